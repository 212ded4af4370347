#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

// The home LAN of the smart-home suites: a bridge in a namespace of its own, the server's
// namespace (10.77.0.1/24) and one namespace per fake device, all joined to the bridge by veth
// pairs, each with a default route onto the bridge so that limited broadcasts leave. Made
// only inside an isolated namespace (isolatedNetns), so broadcasts and sweeps stay inside.
namespace th::test {

class SmartNet {
 public:
  static constexpr int kServer = 0;
  static constexpr const char* kServerIP = "10.77.0.1";

  static bool available(std::string* why = nullptr);
  SmartNet();  // throws when a step fails or when the namespace is not isolated
  ~SmartNet();
  SmartNet(const SmartNet&) = delete;
  SmartNet& operator=(const SmartNet&) = delete;

  // Adds a device namespace with `ip`/24 on its "eth0"; returns its number.
  int addHost(const std::string& ip);
  // Adds a host outside the LAN: a namespace with `ip`/24 on its "eth0", joined only to the
  // server's namespace by a veth pair whose server end holds the .1 of that network, and
  // routed to the LAN through it. Returns its number.
  int addOutside(const std::string& ip);
  void addAddr(int host, const std::string& ip) const;
  void delAddr(int host, const std::string& ip) const;
  // "nsenter --net=… " for commands run in the host's namespace.
  std::string enter(int host) const;
  // argv run in the host's namespace.
  std::vector<std::string> cmd(int host, std::vector<std::string> argv) const;
  std::string sh(int host, const std::string& cmd) const;
  // Runs `f` on a thread that joined the host's namespace: sockets and children made there stay there.
  void in(int host, const std::function<void()>& f) const;

 private:
  int lan_ = -1;
  std::vector<int> hosts_;
  std::string nsPath(int fd) const;
};

// A helper program that speaks JSON lines on its standard input and output.
class LineProc {
 public:
  // Starts argv (through `sh -c` when `shell`) and waits for its first line.
  explicit LineProc(const std::vector<std::string>& argv, int readyTimeoutMs = 20000);
  ~LineProc();  // kills it and its process group
  LineProc(const LineProc&) = delete;
  LineProc& operator=(const LineProc&) = delete;

  const Json& hello() const { return hello_; }
  void send(const Json& line);
  // The next line within the deadline; null on time-out or end.
  Json next(int timeoutMs);
  // The lines since the last drain (those next() and until() saw included), gathering what
  // has arrived.
  std::vector<Json> drain(int waitMs = 0);
  // Lines until `pred` holds for one (returned), or null after the deadline.
  template <class P>
  Json until(P pred, int timeoutMs);
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_, errFile_;
  Json hello_;
  std::vector<Json> seen_;
  size_t drained_ = 0;
  bool readLine(Json& out, int timeoutMs);
};

template <class P>
Json LineProc::until(P pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Json();
    Json j = next((int)left);
    if (j.is_null()) return j;
    if (pred(j)) return j;
  }
}

// The path of a file of tests/support in the source folder.
std::string supportFile(const std::string& name);

}  // namespace th::test
