#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/tempdir.h"

// A private Samba smbd for network-folder tests: its own smb.conf, private, lock, state, cache
// and pid folders inside a temp folder, listening on loopback only. Shares "photos" (accounts)
// and "guest" (guest ok, unknown users become the guest) are backed by temp folders. The Unix
// accounts of the Samba users come from a test passwd file through nss_wrapper, so nothing is
// added to the machine's users. Use only inside a network namespace of the test's own.
namespace th::test {

class SmbServer {
 public:
  struct Options {
    int port = 445;
    std::string interfaces = "lo";       // smb.conf "interfaces" (with "bind interfaces only")
    std::string mapToGuest = "Bad User";  // smb.conf "map to guest"
    std::string extra;                    // more smb.conf text after the shares (more shares)
  };
  explicit SmbServer(int port = 445) : SmbServer(Options{.port = port}) {}
  explicit SmbServer(const Options& o);
  ~SmbServer();  // kills smbd
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // Adds a Samba account (and its Unix account in the test passwd file).
  void addUser(const std::string& name, const std::string& pass);
  // Adds a share backed by a temp folder, with extra smb.conf lines (before start).
  void addShare(const std::string& name, const std::string& extra = "");
  // Starts smbd through this command line (for example scripts/mntns-run with its options and
  // "--"), which must run the rest of its arguments (before start).
  void runUnder(std::vector<std::string> prefix) { wrap_ = std::move(prefix); }
  void start();    // waits until the port accepts connections
  void stop();     // SIGTERM, then SIGKILL; waits for the exit
  void restart() { stop(); start(); }
  void freeze();   // SIGSTOP to smbd and its session processes
  void thaw();     // SIGCONT to them
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }

  // The test's own folder of the server (for the folders of extra shares).
  const std::string& dir() const { return dir_.path(); }
  // The folder behind a share ("photos", "guest").
  std::string shareDir(const std::string& share) const { return dir_.path() + "/share-" + share; }
  // Writes a file into a share's folder (making its folders), readable and writable by smbd.
  void put(const std::string& share, const std::string& rel, const std::string& data) const;
  // `smbstatus -b` with the same configuration.
  std::string status() const;
  // smbd's output so far.
  std::string log() const;
  // Runs a program with the nss_wrapper environment; returns its exit code and merged output.
  int runTool(const std::vector<std::string>& argv, std::string* out, const std::string& input = "") const;
  const std::string& conf() const { return conf_; }

 private:
  std::vector<std::string> env() const;
  TempDir dir_;
  int port_;
  std::string conf_;
  int nextUid_ = 60001;
  pid_t pid_ = -1;
  std::vector<std::string> wrap_;
};

// An smbd for a whole suite with the user alice ("secret1") and what `extra` adds, started;
// null where this machine gives no isolated namespace with Samba (the suite then skips).
inline SmbServer* startSuiteSmbd(int port, const std::function<void(SmbServer&)>& extra = {}) {
  std::string why;
  if (!isolatedNetns(&why, {"smbd", "smbpasswd"})) return nullptr;
  auto* srv = new SmbServer(port);
  srv->addUser("alice", "secret1");
  if (extra) extra(*srv);
  srv->start();
  return srv;
}

}  // namespace th::test
