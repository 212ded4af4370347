#include "vlm/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/text.h"

namespace th::vlm {
namespace {

constexpr auto kTurn = std::chrono::milliseconds(500);
constexpr int kHealthMs = 3000;
constexpr auto kDefaultStartup = std::chrono::seconds(300);

std::string dirOfProgram(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

void Exited::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Exited::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool Exited::waitUntil(int64_t untilNanos) {
  std::unique_lock l(mu_);
  while (!closed_) {
    auto slice = waitSlice(untilNanos);
    if (slice.count() <= 0) break;
    cv_.wait_for(l, slice);
  }
  return closed_;
}

bool Exited::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

std::string freePort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "listen tcp 127.0.0.1:0: " + errnoText(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::string e = "listen tcp 127.0.0.1:0: " + errnoText(errno);
    ::close(fd);
    return e;
  }
  *port = ntohs(sa.sin_port);
  ::close(fd);
  return "";
}

std::shared_ptr<Proc> Start(const StartRequest& req, std::string* err) {
  int port = 0;
  if (std::string e = freePort(&port); !e.empty()) {
    *err = e;
    return nullptr;
  }
  const std::string dir = dirOfProgram(req.Server);
  SpawnSpec spec;
  spec.argv = {req.Server, "-m", req.Model, "--mmproj", req.MMProj, "--host", "127.0.0.1", "--port",
               std::to_string(port), "-c", std::to_string(req.Context > 0 ? req.Context : 8192), "-ngl",
               req.GPULayers, "--parallel", "1"};
  if (req.Threads > 0) {
    spec.argv.push_back("-t");
    spec.argv.push_back(std::to_string(req.Threads));
  }
  spec.dir = dir;
  spec.env = {"LD_LIBRARY_PATH=" + dir};
  if (req.StartHook) req.StartHook(spec);
  int logFd = -1;
  if (!req.LogFile.empty()) {
    logFd = ::open(req.LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd >= 0) ::fchmod(logFd, 0600);
  }
  spec.outFd = logFd;
  spec.errFd = logFd;
  std::string why;
  auto child = Child::start(spec, &why);
  if (logFd >= 0) ::close(logFd);
  if (!child) {
    *err = sprintf("開不起來：%v", why);
    return nullptr;
  }
  if (req.AfterStart) req.AfterStart(child->pid());
  auto p = std::make_shared<Proc>();
  p->Base = sprintf("http://127.0.0.1:%d", port);
  p->cmd = child;
  std::thread([child, ex = p->exited] {
    child->wait();
    ex->close();
  }).detach();

  const auto timeout = req.StartTimeout.count() > 0 ? req.StartTimeout : std::chrono::nanoseconds(kDefaultStartup);
  const int64_t until = clock().nowNanos() + timeout.count();
  for (;;) {
    const int64_t now = clock().nowNanos();
    if (now >= until) break;
    p->exited->waitUntil(std::min<int64_t>(until, now + std::chrono::nanoseconds(kTurn).count()));
    if (p->exited->closed()) {
      *err = sprintf("llama-server 結束了，請看 %s", req.LogFile);
      return nullptr;
    }
    if (clock().nowNanos() >= until) break;
    try {
      auto r = http::fetch("GET", p->Base + "/health", "", {}, kHealthMs);
      if (r.status == 200) return p;
    } catch (const std::exception&) {
      // not listening yet: the next turn
    }
  }
  p->Close();
  *err = "模型載入太久，先停";
  return nullptr;
}

std::shared_ptr<Proc> StartAuto(const StartRequest& req, std::string* used, std::string* err) {
  std::vector<std::string> tries = req.GPUTries;
  if (tries.empty()) tries.push_back(req.GPULayers.empty() ? "0" : req.GPULayers);
  for (size_t i = 0; i < tries.size(); ++i) {
    StartRequest one = req;
    one.GPULayers = tries[i];
    std::string e;
    if (auto p = Start(one, &e)) {
      if (used) *used = tries[i];
      return p;
    }
    *err = e;
    if (i + 1 < tries.size() && req.Logf)
      req.Logf(sprintf("AI 描述（這台）：顯示卡層數 %s 開不起來（%v），改少一點", tries[i], e));
  }
  return nullptr;
}

void Proc::Close() {
  if (!cmd) return;
  cmd->killGroup();
  exited->waitFor(std::chrono::seconds(5));
}

bool Proc::Alive() { return cmd && !exited->closed(); }
int Proc::Pid() const { return cmd ? int(cmd->pid()) : 0; }

}  // namespace th::vlm
