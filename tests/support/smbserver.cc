/*
 * Runs a Samba server from configuration and account files written into a temp folder, and
 * controls it through its process tree. The constructor writes the files, addUser and addShare
 * append to them, and start launches smbd and waits for its port. Both smbd and the command-line
 * tools get their environment from env(), so they see the same test accounts. pid_ tells whether a
 * server is running, and stopping, freezing and thawing work on the processes found below it in
 * /proc.
 */
#include "support/smbserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace th::test {

namespace fs = std::filesystem;

namespace {

const char* kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// Whether the port accepts connections on 127.0.0.1 or ::1.
bool portOpen(int port) {
  // One family that answers is enough. A family whose socket cannot be made is passed over.
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

// Returns in the parent alone, with the child's pid or -1 when fork fails. Without an inFd the
// program reads from /dev/null, and a program that cannot be run shows up as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int inFd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A process group of its own: smbd signals its whole group when it ends.
  ::setpgid(0, 0);
  if (inFd >= 0) ::dup2(inFd, 0);
  else ::dup2(::open("/dev/null", O_RDONLY), 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::execvpe(a[0], a.data(), e.data());
  ::_exit(127);
}

// The process and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> out{root};
  std::map<pid_t, std::vector<pid_t>> kids;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    // The name in parentheses may itself hold spaces or brackets, so parsing starts after the last
    // ")". From "812 (smbd) S 640 ..." it reads state S and parent 640, and files 812 under 640.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) kids[ppid].push_back(std::stoi(n));
  }
  // `out` grows while it is walked, so children of children are reached too, and parents come
  // before their children.
  for (size_t i = 0; i < out.size(); i++)
    for (pid_t k : kids[out[i]]) out.push_back(k);
  return out;
}

void signalTree(pid_t root, int sig) {
  for (pid_t p : processTree(root)) ::kill(p, sig);
}

}  // namespace

// o.extra is written last: lines in it before a new [section] header belong to the guest share.
SmbServer::SmbServer(const Options& o) : port_(o.port) {
  const std::string d = dir_.path();
  ::chmod(d.c_str(), 0755);
  for (auto sub : {"private", "lock", "state", "cache", "pid", "log"}) fs::create_directories(d + "/" + sub);
  for (auto share : {"photos", "guest"}) {
    fs::create_directories(shareDir(share));
    ::chmod(shareDir(share).c_str(), 0777);
  }
  // These entries replace the machine's own accounts for the wrapped programs. "nobody" must be
  // here because the configuration names it as the guest account.
  std::ofstream(d + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
  std::ofstream(d + "/group") << "root:x:0:\nnogroup:x:65534:\n";
  conf_ = d + "/smb.conf";
  std::ofstream(conf_) << "[global]\n"
                       << "  interfaces = " << o.interfaces << "\n  bind interfaces only = yes\n"
                       << "  smb ports = " << port_ << "\n"
                       << "  private dir = " << d << "/private\n"
                       << "  lock directory = " << d << "/lock\n"
                       << "  state directory = " << d << "/state\n"
                       << "  cache directory = " << d << "/cache\n"
                       << "  pid directory = " << d << "/pid\n"
                       << "  ncalrpc dir = " << d << "/lock/ncalrpc\n"
                       << "  log file = " << d << "/log/log.%m\n"
                       << "  map to guest = " << o.mapToGuest << "\n  guest account = nobody\n"
                       << "  server role = standalone server\n  disable netbios = yes\n"
                       << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
                       << "  disable spoolss = yes\n  server min protocol = SMB2_02\n"
                       << "[photos]\n  path = " << shareDir("photos") << "\n  read only = no\n"
                       << "  create mask = 0666\n  directory mask = 0777\n"
                       << "[guest]\n  path = " << shareDir("guest") << "\n  read only = no\n  guest ok = yes\n"
                       << "  create mask = 0666\n  directory mask = 0777\n"
                       << o.extra;
}

SmbServer::~SmbServer() {
  if (pid_ > 0) {
    // Continued first, in case the tree is still frozen; the kill then takes the sessions along
    // with smbd.
    signalTree(pid_, SIGCONT);
    signalTree(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Inherited preload and wrapper settings are dropped before the new ones are added, so that each
// variable has a single value and the lookups go to this server's files.
std::vector<std::string> SmbServer::env() const {
  std::vector<std::string> e;
  for (char** p = environ; *p; p++) {
    std::string s = *p;
    if (s.rfind("LD_PRELOAD=", 0) == 0 || s.rfind("NSS_WRAPPER_", 0) == 0) continue;
    e.push_back(s);
  }
  e.push_back(std::string("LD_PRELOAD=") + kNssWrapper);
  e.push_back("NSS_WRAPPER_PASSWD=" + dir_.path() + "/passwd");
  e.push_back("NSS_WRAPPER_GROUP=" + dir_.path() + "/group");
  return e;
}

// The parent closes its copies of the child's pipe ends, since the read loop would otherwise never
// see the end of the output. Closing the input pipe likewise tells the program that no more input
// comes.
int SmbServer::runTool(const std::vector<std::string>& argv, std::string* out, const std::string& input) const {
  int pipeOut[2], pipeIn[2];
  if (::pipe2(pipeOut, O_CLOEXEC) != 0 || ::pipe2(pipeIn, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, env(), pipeOut[1], pipeIn[0]);
  ::close(pipeOut[1]);
  ::close(pipeIn[0]);
  if (!input.empty()) (void)!::write(pipeIn[1], input.data(), input.size());
  ::close(pipeIn[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeOut[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(pipeOut[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = text;
  // -1 stands for a program that did not exit by itself, such as one ended by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void SmbServer::addUser(const std::string& name, const std::string& pass) {
  int uid = nextUid_++;
  std::ofstream(dir_.path() + "/passwd", std::ios::app)
      << name << ":x:" << uid << ":" << uid << ":" << name << ":/nonexistent:/bin/false\n";
  std::ofstream(dir_.path() + "/group", std::ios::app) << name << ":x:" << uid << ":\n";
  std::string out;
  // The Unix account has to be in the passwd file by now, because smbpasswd looks it up when
  // adding the user. With -s it reads the password from standard input, new and repeated, hence
  // the two lines.
  int rc = runTool({"smbpasswd", "-a", "-s", "-c", conf_, name}, &out, pass + "\n" + pass + "\n");
  if (rc != 0) throw std::runtime_error("smbpasswd: " + out);
}

void SmbServer::addShare(const std::string& name, const std::string& extra) {
  fs::create_directories(shareDir(name));
  ::chmod(shareDir(name).c_str(), 0777);
  // The section goes at the end of the file, so the `extra` lines apply to this share.
  std::ofstream(conf_, std::ios::app) << "[" << name << "]\n  path = " << shareDir(name) << "\n  read only = no\n"
                                      << "  create mask = 0666\n  directory mask = 0777\n" << extra;
}

void SmbServer::start() {
  if (pid_ > 0) return;
  // Opened for appending, so log() still shows the output of earlier runs after a restart.
  int fd = ::open((dir_.path() + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The prefix from runUnder comes first and takes smbd's command line as its last arguments; pid_
  // is then the process started from that prefix.
  std::vector<std::string> argv = wrap_;
  for (auto a : {"smbd", "--foreground", "--no-process-group"}) argv.push_back(a);
  argv.push_back("--configfile=" + conf_);
  argv.push_back("--debug-stdout");
  pid_ = spawn(argv, env(), fd, -1);
  ::close(fd);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!portOpen(port_)) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("smbd did not start: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SmbServer::stop() {
  if (pid_ <= 0) return;
  // Listed before the signal: once smbd has ended, its children get another parent and could no
  // longer be found below pid_.
  std::vector<pid_t> all = processTree(pid_);
  // A stopped process does not act on SIGTERM until it is continued, so a frozen server is woken
  // first.
  for (pid_t p : all) ::kill(p, SIGCONT);
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int st;
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // Its per-client children (the sessions) end with it.
  for (pid_t p : all) ::kill(p, SIGKILL);
  // Waits up to ten seconds for the port to close, so that a following start() does not take a
  // leftover listener for the new server.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (portOpen(port_) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SmbServer::freeze() {
  // The kernel still completes connections to the listening port while smbd is stopped, so clients
  // can connect but get no answer.
  if (pid_ > 0) signalTree(pid_, SIGSTOP);
}
void SmbServer::thaw() {
  if (pid_ > 0) signalTree(pid_, SIGCONT);
}

// `rel` must be a relative path, as joining an absolute one would discard the share's folder.
void SmbServer::put(const std::string& share, const std::string& rel, const std::string& data) const {
  fs::path p = fs::path(shareDir(share)) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  // Opens up the file and each folder above it, stopping below the share's own folder: for
  // "a/b.txt" that is b.txt, then a.
  for (fs::path q = p; q != fs::path(shareDir(share)); q = q.parent_path()) ::chmod(q.c_str(), 0777);
}

// The exit code is not looked at, so a failing smbstatus returns its error text here.
std::string SmbServer::status() const {
  std::string out;
  runTool({"smbstatus", "-b", "-s", conf_}, &out);
  return out;
}

std::string SmbServer::log() const {
  std::ifstream f(dir_.path() + "/smbd.out");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace th::test
