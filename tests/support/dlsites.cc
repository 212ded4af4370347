/*
 * Stands up local web servers for download tests by running ip, nginx and python3. DlSites makes a
 * network link, puts both addresses on it, writes an nginx config and starts nginx; TlsSite then
 * runs its script on the public address, so the DlSites object has to be built first and outlive
 * it. Both constructors return once accepts() gets through to the new server, so a test can send
 * its first request without waiting. The destructors stop the child processes.
 */
#include "support/dlsites.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <thread>

#include "base/spawn.h"
#include "support/netns.h"
#include "support/smartnet.h"

namespace th::test {

// addr has to be a dotted IPv4 address, as names are not looked up. The probe sends no data and
// closes at once, so the server sees an empty connection.
bool DlSites::accepts(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool DlSites::available(std::string* why) { return isolatedNetns(why, {"nginx", "ip"}); }

DlSites::DlSites(const std::string& serverConf) {
  std::string why;
  if (!available(&why)) throw std::runtime_error("download sites refused: " + why);
  root_ = dir_.path() + "/www";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_.path() + "/tmp");
  // The process id keeps the names of parallel test processes apart. Linux allows 15 characters:
  // pid 4194304 gives thdl4194304p for the peer, which is 12.
  link_ = "thdl" + std::to_string(getpid());
  // A veth pair whose far end stays here too (the kernel may lack the dummy type).
  runChecked({"ip", "link", "add", link_, "type", "veth", "peer", "name", link_ + "p"});
  runChecked({"ip", "link", "set", link_ + "p", "up"});
  runChecked({"ip", "addr", "add", std::string(kPublic) + "/32", "dev", link_});
  runChecked({"ip", "addr", "add", std::string(kHome) + "/32", "dev", link_});
  runChecked({"ip", "link", "set", link_, "up"});
  const std::string conf = dir_.path() + "/nginx.conf", tmp = dir_.path() + "/tmp";
  // nginx stays in the foreground as a single process, so signals and waits on nginx_ reach the
  // server itself. The temporary stream closes at the end of the statement, so the config is
  // complete before nginx starts.
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " << dir_.path()
                      << "/nginx.pid;\nerror_log " << dir_.path() << "/error.log;\nevents { worker_connections 64; }\n"
                      << "http {\n  access_log off;\n  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp
                      << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path " << tmp
                      << ";\n  default_type application/octet-stream;\n  server {\n    listen " << kPublic << ":" << kPort
                      << ";\n    listen " << kHome << ":" << kPort << ";\n    root " << root_ << ";\n" << serverConf << "\n  }\n}\n";
  std::string err;
  nginx_ = Child::start({.argv = {"nginx", "-p", dir_.path(), "-c", conf}}, &err);
  if (!nginx_) throw std::runtime_error("nginx: " + err);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(kPublic, kPort) || !accepts(kHome, kPort)) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nginx did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DlSites::~DlSites() {
  if (nginx_) {
    nginx_->signal(SIGTERM);
    nginx_->wait();
  }
  // Deleting one end of a veth pair removes the other too. A failure is swallowed because an
  // exception leaving a destructor would end the test program.
  try {
    runChecked({"ip", "link", "del", link_});
  } catch (const std::exception&) {
  }
}

std::string DlSites::url(const std::string& addr, const std::string& path) {
  return "http://" + addr + ":" + std::to_string(kPort) + "/" + path;
}

TlsSite::TlsSite(const std::string& root, const std::string& log, int port) : root_(root), log_(log), port_(port) {
  std::filesystem::create_directories(root_);
  // Append mode creates a missing log and keeps the lines of an existing one.
  std::ofstream(log_, std::ios::app).flush();
  std::string err;
  proc_ = Child::start({.argv = {"python3", supportFile("release_site.py"), DlSites::kPublic, std::to_string(port_),
                                 root_, log_}},
                       &err);
  if (!proc_) throw std::runtime_error("release_site.py: " + err);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!DlSites::accepts(DlSites::kPublic, port_)) {
    if (!proc_->signal(0) || std::chrono::steady_clock::now() > until) {
      // The child is stopped here because a constructor that throws gets no destructor call.
      proc_->signal(SIGKILL);
      proc_->wait();
      throw std::runtime_error("release_site.py did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TlsSite::~TlsSite() {
  proc_->signal(SIGKILL);
  proc_->wait();
}

std::string TlsSite::base() const { return "https://" + std::string(DlSites::kPublic) + ":" + std::to_string(port_); }

// Reads the log afresh on every call; a log that cannot be opened gives an empty list.
std::vector<std::string> TlsSite::requests() const {
  std::vector<std::string> out;
  std::ifstream f(log_);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

}  // namespace th::test
