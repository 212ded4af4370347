// Serves the same 1 GiB file and the same tiny reply with this server and with nginx on
// loopback, measures both with wrk in one run and prints ours/nginx: throughput at 16, 64 and
// 256 connections, the 99th-percentile latency at 1,000, how soon the threads of closed
// connections are gone, and the resident memory that 1,000 idle keep-alive connections cost.
// The file is measured in alternating rounds with the CPU time each side spent per GiB;
// "bench_http file" measures the file alone. wrk connects from 127.0.0.1 alone, so the server's
// cap on connections from one address is raised for the run (the line naming it says so); every
// wrk line prints wrk's socket errors and non-2xx replies, and any of them fails the run. The idle
// connections are opened by a child process, and the connections each server really holds are
// counted from /proc/net/tcp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/serve.h"
#include "base/http/server.h"
#include "goal.h"
#include "shell.h"

extern char** environ;

namespace {

using th::bench::freePort;
using th::bench::run;

double unitValue(const std::string& num, const std::string& unit) {
  double v = std::atof(num.c_str());
  if (unit == "KB") v *= 1024;
  if (unit == "MB") v *= 1024 * 1024;
  if (unit == "GB") v *= 1024.0 * 1024 * 1024;
  return v;
}

struct Wrk {
  double reqPerSec = 0, bytesPerSec = 0, p99ms = 0;
  long errors = 0;  // socket errors (connect, read, write, timeout) and non-2xx/3xx replies
};

// Every wrk error of the run; a measure taken while wrk saw errors measures something else.
long wrkErrors = 0;

double toMs(const std::string& num, const std::string& unit) {
  double v = std::atof(num.c_str());
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Wrk wrk(int port, const std::string& path, int threads, int conns, int seconds) {
  std::string out = run("wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                        std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  Wrk w;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) w.p99ms = toMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) w.reqPerSec = std::atof(m[1].str().c_str());
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))"))) w.bytesPerSec = unitValue(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    for (int i = 1; i <= 4; i++) w.errors += std::atol(m[i].str().c_str());
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) w.errors += std::atol(m[1].str().c_str());
  if (w.reqPerSec == 0 && w.bytesPerSec == 0) {
    std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
    w.errors++;
  }
  wrkErrors += w.errors;
  return w;
}

int threadCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Fields 14 and 15 of /proc/<pid>/stat: the user and system time, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; i++) rest >> skip;
  long user = 0, sys = 0;
  rest >> user >> sys;
  return user + sys;
}

// Sums `f` over nginx's master and its workers.
long overNginx(pid_t master, long (*f)(pid_t)) {
  long total = f(master);
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s;
    std::getline(st, s);
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == master) total += f(pid_t(std::atol(name.c_str())));
  }
  return total;
}

long nginxRss(pid_t master) { return overNginx(master, rssKiB); }

// Opens n keep-alive connections that each complete one request and then stay idle.
std::vector<int> openIdle(int port, int n) {
  std::vector<int> fds;
  std::string req = "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;
    }
    if (send(fd, req.data(), req.size(), 0) < 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char buf[1024];
    recv(fd, buf, sizeof buf, 0);
  }
  return fds;
}

// The established connections whose local end is `port`: the ones a server on it holds.
int heldConnections(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "01" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) n++;
    }
  }
  return n;
}

// The resident memory that n idle connections cost the server `pid`. A child process holds the
// client ends, so they weigh on neither side; the server's held connections are counted.
long idleCost(pid_t pid, int port, long (*rss)(pid_t), int n, int* held) {
  long before = rss(pid);
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    std::vector<int> fds = openIdle(port, n);
    char c = 1;
    if (write(ready[1], &c, 1) < 0) _exit(1);
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  if (read(ready[0], &c, 1) < 0) c = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*held = heldConnections(port)) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rss(pid);
  if (write(done[1], &c, 1) < 0) c = 0;
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  return after - before;
}

}  // namespace

int main(int argc, char** argv) {
  // "bench_http file": the file line only.
  const bool fileOnly = argc > 1 && std::string(argv[1]) == "file";
  rlimit rl{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &rl);
  if (run("command -v wrk").empty() || run("command -v nginx || ls /usr/sbin/nginx").empty()) {
    std::printf("bench/http: needs wrk and nginx (scripts/deps.sh installs them)\n");
    return 0;
  }
  std::string dir = (std::filesystem::temp_directory_path() / ("thbench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir + "/www");
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::string big = dir + "/www/big.bin", tiny = dir + "/www/tiny";
  {
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char(i * 131 % 251);
    for (int i = 0; i < 1024; i++) {
      if (write(fd, block.data(), block.size()) < 0) break;
    }
    close(fd);
    std::ofstream(tiny) << "ok";
  }

  // This server: /big through serveFile (sendfile), /tiny a two-byte reply.
  // wrk's clients all come from 127.0.0.1; the server's default cap of 128 connections from one
  // address would refuse most of the 256 and 1,000.
  th::http::ServerOptions opts;
  opts.maxPerAddress = 4096;
  th::http::Server ours([&](th::http::ResponseWriter& w, th::http::Request& r) {
    if (r.path == "/big.bin") {
      int fd = open(big.c_str(), O_RDONLY);
      struct stat st{};
      fstat(fd, &st);
      th::http::serveFile(w, r, "big.bin", st.st_mtime, fd, st.st_size);
      close(fd);
      return;
    }
    w.header().set("Content-Type", "text/plain");
    w.write("ok");
  }, opts);
  auto listener = th::http::Listener::open("127.0.0.1:0");
  ours.serve(listener, nullptr);
  int ourPort = listener->port();

  int ngPort = freePort();
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log "
                                     << dir << "/error.log;\nevents { worker_connections 8192; }\nhttp {\n"
                                     << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000000;\n"
                                     << "  keepalive_timeout 120s;\n  default_type text/plain;\n"
                                     << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n"
                                     << "  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir << ";\n"
                                     << "  scgi_temp_path " << dir << ";\n"
                                     << "  server { listen 127.0.0.1:" << ngPort << "; root " << dir << "/www; }\n}\n";
  std::string conf = dir + "/nginx.conf";
  char prog[] = "/usr/sbin/nginx", cflag[] = "-c";
  char* ngArgv[] = {prog, cflag, conf.data(), nullptr};
  pid_t ng = 0;
  if (posix_spawn(&ng, prog, nullptr, nullptr, ngArgv, environ) != 0) {
    std::printf("bench/http: cannot start nginx\n");
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::printf("bench/http: this server vs nginx on loopback (wrk)\n");
  std::printf("  (this server's cap of connections from one address raised from 128 to %d for the run: "
              "wrk connects from 127.0.0.1 alone)\n", opts.maxPerAddress);
  // The file line takes turns (ours, nginx, nginx, ours, ...) so that a change in the
  // machine's load during the run weighs on both sides alike.
  // The CPU time each side spends per GiB tells a slower path from a busier machine.
  const int rounds = 4, roundSeconds = 3;
  double bigOurs = 0, bigNg = 0;
  long ticksOurs = 0, ticksNg = 0, bigErrors = 0;
  for (int round = 0; round < rounds; round++) {
    bool oursFirst = round % 2 == 0;
    for (int side = 0; side < 2; side++) {
      bool isOurs = (side == 0) == oursFirst;
      auto ticks = [&] { return isOurs ? cpuTicks(getpid()) : overNginx(ng, cpuTicks); };
      long before = ticks();
      Wrk w = wrk(isOurs ? ourPort : ngPort, "/big.bin", 2, 4, roundSeconds);
      double bps = w.bytesPerSec;
      bigErrors += w.errors;
      (isOurs ? ticksOurs : ticksNg) += ticks() - before;
      (isOurs ? bigOurs : bigNg) += bps / rounds;
    }
  }
  double bigRatio = bigNg > 0 ? bigOurs / bigNg : 0;
  std::printf("1 GiB file, 4 connections: ours %.2f GiB/s, nginx %.2f GiB/s, ratio %.2f (target >= 0.9), errors %ld\n",
              bigOurs / (1 << 30), bigNg / (1 << 30), bigRatio, bigErrors);
  th::bench::goal(bigRatio >= 0.9, "1 GiB file ratio >= 0.9");
  auto cpuPerGiB = [&](long ticks, double bps) {
    double gib = bps * rounds * roundSeconds / (1 << 30);
    return gib > 0 ? double(ticks) / double(sysconf(_SC_CLK_TCK)) / gib * 1000 : 0;
  };
  std::printf("  CPU per GiB sent: ours %.0f ms, nginx %.0f ms\n", cpuPerGiB(ticksOurs, bigOurs),
              cpuPerGiB(ticksNg, bigNg));
  auto finish = [&] {
    kill(ng, SIGQUIT);
    waitpid(ng, nullptr, 0);
    std::filesystem::remove_all(dir);
    th::bench::goal(wrkErrors == 0, "wrk saw no errors");
    int status = th::bench::goalStatus();
    std::fflush(stdout);
    std::_Exit(status);
  };
  if (fileOnly) finish();
  for (int conns : {16, 64, 256}) {
    Wrk tinyOurs = wrk(ourPort, "/tiny", 4, conns, 8), tinyNg = wrk(ngPort, "/tiny", 4, conns, 8);
    double r = tinyNg.reqPerSec > 0 ? tinyOurs.reqPerSec / tinyNg.reqPerSec : 0;
    std::printf("tiny reply, %d keep-alive connections: ours %.0f req/s, nginx %.0f req/s, ratio %.2f (target >= 1.0), "
                "errors %ld\n",
                conns, tinyOurs.reqPerSec, tinyNg.reqPerSec, r, tinyOurs.errors + tinyNg.errors);
    th::bench::goal(r >= 1.0, "tiny reply ratio >= 1.0");
  }
  int threadsBefore = threadCount();
  Wrk manyOurs = wrk(ourPort, "/tiny", 4, 1000, 8);
  // Threads of closed connections end with them.
  auto closed = std::chrono::steady_clock::now();
  while (threadCount() > threadsBefore + 2 && std::chrono::steady_clock::now() - closed < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double goneIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  Wrk manyNg = wrk(ngPort, "/tiny", 4, 1000, 8);
  double p99Ratio = manyNg.p99ms > 0 ? manyOurs.p99ms / manyNg.p99ms : 0;
  std::printf("tiny reply, 1,000 keep-alive connections: p99 ours %.1f ms, nginx %.1f ms, ratio %.2f (target <= 1.5); "
              "ours %.0f req/s, nginx %.0f req/s, errors %ld\n",
              manyOurs.p99ms, manyNg.p99ms, p99Ratio, manyOurs.reqPerSec, manyNg.reqPerSec,
              manyOurs.errors + manyNg.errors);
  th::bench::goal(p99Ratio <= 1.5, "1,000 connections p99 ratio <= 1.5");
  std::printf("threads of the 1,000 connections gone %.2f s after they closed (target <= 1)\n", goneIn);
  th::bench::goal(goneIn <= 1, "threads gone within 1 s");
  int heldOurs = 0, heldNg = 0;
  long oursKiB = idleCost(getpid(), ourPort, rssKiB, 1000, &heldOurs);
  long ngKiB = idleCost(ng, ngPort, nginxRss, 1000, &heldNg);
  std::printf("1,000 idle keep-alive connections (held: ours %d, nginx %d), resident memory: ours +%.1f MiB, "
              "nginx +%.1f MiB (target < 64 MiB)\n",
              heldOurs, heldNg, oursKiB / 1024.0, ngKiB / 1024.0);
  th::bench::goal(heldOurs == 1000 && heldNg == 1000, "both servers hold the 1,000 idle connections");
  th::bench::goal(oursKiB < 64 * 1024, "idle connections cost < 64 MiB");

  finish();
}
