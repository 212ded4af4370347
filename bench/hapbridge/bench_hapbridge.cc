/*
 * Runs the server twice on a test network: the first start creates its state file, which is then
 * edited to hold one plug, and the second start serves that plug through the bridge. A controller
 * on another host pairs and sends its timed writes, after which the same host sends the plug the
 * same sequence of switches itself. Both loops share one failure count, and the per-switch times
 * and their ratio decide the goals.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "goal.h"
#include "support/hapctl.h"
#include "support/proc.h"
#include "support/smartnet.h"

// 200 controller writes of On through the real binary's bridge (the write switching a fake
// plug on the LAN of namespaces), against the same 200 switches sent straight to the plug over
// UDP in the same run; prints ours/direct per switch.
namespace {

using namespace th;
using Clock = std::chrono::steady_clock;

constexpr int kSwitches = 200;
const char* kPlugIP = "10.77.0.10";

// One control request straight to the plug; false when no answer came within 2 s.
bool direct(int fd, bool on) {
  std::string req = std::string("cmd=ctrl&devices={[pA]}&op={\"cmd\":5,\"op\":") + (on ? "1" : "0") + "}\r\n";
  // send names no destination, so fd must already be connected to the plug.
  if (::send(fd, req.data(), req.size(), 0) != (ssize_t)req.size()) return false;
  pollfd p{fd, POLLIN, 0};
  // Zero is a timeout and a negative value an error; both count as a failed switch.
  if (::poll(&p, 1, 2000) <= 0) return false;
  char buf[2048];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

int run() {
  std::string why;
  if (!test::SmartNet::available(&why)) {
    std::printf("hapbridge: skipped: %s\n", why.c_str());
    return 0;
  }
  test::SmartNet net;
  auto plug = std::make_unique<test::LineProc>(
      net.cmd(net.addHost(kPlugIP), {"python3", test::supportFile("fake_dohome.py"), "--id", "pA"}));
  int phone = net.addHost("10.77.0.50");

  std::unique_ptr<test::ServerProc> srv;
  test::ServerProc::Options o;
  // Built inside net.in so that the server starts on the server host, but held outside the lambda
  // because the later steps still need it.
  net.in(test::SmartNet::kServer, [&] { srv = std::make_unique<test::ServerProc>(o); });
  if (!srv->waitFor("HomeKit 橋接器啟動：", 30000)) {
    std::printf("hapbridge: the bridge did not start\n%s\n", srv->output().c_str());
    return 1;
  }
  // Stopped first, so that the state file is not in use by a running server while it is rewritten.
  srv->stop();
  // Only the device list and nextAid are replaced; the rest of the saved state, including the pin
  // read below, goes back as it was.
  Json st = parseJson(test::readFile(srv->dataFile("state.json")));
  st["smart"]["devices"] = Json::array({{{"id", "pA"}, {"kind", "dohome"}, {"model", "Plug-1"}, {"name", "Desk lamp"},
                                         {"type", "outlet"}, {"ip", kPlugIP}, {"aid", 2}, {"bridge", true},
                                         {"on", false}}});
  st["smart"]["nextAid"] = 2;
  writeFileSync(srv->dataFile("state.json"), st.dump(), 0600);
  net.in(test::SmartNet::kServer, [&] { srv->start(); });
  // The device count in the awaited text shows that this start picked up the plug added above.
  if (!srv->waitFor("HomeKit 橋接器啟動：1 個設備", 30000)) {
    std::printf("hapbridge: the bridge did not start with the plug\n%s\n", srv->output().c_str());
    return 1;
  }
  std::string log = srv->log();
  // The last match is wanted, since the log may also hold the port of the first start. The label's
  // size is taken in bytes, as its characters are multibyte, and atoi stops at the first
  // non-digit.
  size_t at = log.rfind("連接埠 ");
  int port = std::atoi(log.c_str() + at + std::string("連接埠 ").size());
  std::string pin = st["smart"]["pin"];
  // HAP writes a setup code as 3-2-3 digits: 12345678 becomes 123-45-678.
  std::string code = pin.substr(0, 3) + "-" + pin.substr(3, 2) + "-" + pin.substr(5);

  test::HapController c;
  int failed = 0;
  double ours = 0, straight = 0;
  net.in(phone, [&] {
    c.connect(port, test::SmartNet::kServerIP);
    if (c.pairSetup(code) != 0) throw std::runtime_error("pair-setup failed");
    // Pair-verify gets a fresh connection, and the writes below go over it; all pairing is over
    // before the clock starts.
    c.connect(port, test::SmartNet::kServerIP);
    if (c.pairVerify() != 0) throw std::runtime_error("pair-verify failed");
    auto t0 = Clock::now();
    for (int i = 0; i < kSwitches; i++) {
      // Even rounds switch on and odd ones off, so each write reverses the last. The 200th leaves
      // the plug off, and the direct loop can start with an on that is again a change.
      Json body{{"characteristics", Json::array({{{"aid", 3}, {"iid", 10}, {"value", i % 2 == 0}}})}};
      // HAP answers 204 when a write succeeded in full, so any other status is a failure.
      if (c.call("PUT", "/characteristics", dumpJson(body)).status != 204) failed++;
      // Runs after rounds 49, 99, 149 and 199 in both timed loops, so its cost falls on both
      // sides.
      if (i % 50 == 49) plug->drain(0);
    }
    ours = std::chrono::duration<double>(Clock::now() - t0).count();

    // Opened inside net.in, so the datagrams leave from the controller's host. Connecting it fixes
    // the destination and limits what it receives to the plug's replies.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6091);
    inet_pton(AF_INET, kPlugIP, &to.sin_addr);
    ::connect(fd, (sockaddr*)&to, sizeof to);
    t0 = Clock::now();
    for (int i = 0; i < kSwitches; i++) {
      if (!direct(fd, i % 2 == 0)) failed++;
      if (i % 50 == 49) plug->drain(0);
    }
    straight = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
  });
  // Seconds for the whole loop become milliseconds per switch: 0.8 s over 200 switches is 4 ms,
  // and against 3 ms direct the ratio is 1.33, within the goal.
  double per = ours / kSwitches * 1000, perDirect = straight / kSwitches * 1000;
  std::printf("hapbridge (%d switches, %d failed): bridge %.2f ms, direct %.2f ms per switch, ours/direct %.2f (goal <= 1.50)\n",
              kSwitches, failed, per, perDirect, per / perDirect);
  bench::goal(failed == 0, "every switch answered");
  bench::goal(per / perDirect <= 1.5, "a switch through the bridge at most 1.5 times a direct one");
  return bench::goalStatus();
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::printf("hapbridge: %s\n", e.what());
    return 1;
  }
}
