// The player proxy's forwarding against nginx's, both in front of the same fake player over TLS
// on loopback in one run: a 256 MiB download (curl, best of two rounds each, taken in turns) and
// small requests over 8 keep-alive connections for 5 s each (wrk; at least 2,000 requests each,
// or the goal counts as missed). Prints ours/nginx in MiB/s and requests per second. nginx keeps its upstream
// connections open as ours does (HTTP/1.1, keepalive 16).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/selfcert.h"
#include "goal.h"
#include "shell.h"
#include "remote/qvproxy.h"

extern char** environ;

namespace {

using th::bench::freePort;
using th::bench::run;

// Starts a program found through PATH, with its stdout in `out` and its stdin empty; stderr stays
// that of this process. Returns 0 when the start failed, otherwise a child that the caller has to
// wait for.
pid_t spawn(std::vector<std::string> args, const std::string& out) {
  // The pointers lead into the strings of `args`, which is taken by value so that they are
  // writable and live until the spawn has returned. The list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns an error number and may leave pid unspecified on failure, hence the reset
  // to 0.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Speed in MiB/s as curl measured it, or 0 when the body was not exactly 256 MiB (268435456
// bytes), so a broken transfer can't win the best of two. A speed of 1073741824 bytes per second
// gives 1024.
double download(int port) {
  std::string s = run("curl -sk --http1.1 -o /dev/null -w '%{speed_download} %{size_download}' https://127.0.0.1:" +
                      std::to_string(port) + "/big?n=268435456");
  double speed = 0, size = 0;
  std::sscanf(s.c_str(), "%lf %lf", &speed, &size);
  if (size != 268435456.0) return 0;
  return speed / (1 << 20);
}

// Reads wrk's report from its text. `errors` is added to, so one counter can serve several runs,
// while `count` is overwritten; a line missing from the report leaves its value as it was.
double small(int port, int seconds, long* errors, long* count) {
  std::string out = run("wrk -t2 -c8 -d" + std::to_string(seconds) + "s https://127.0.0.1:" + std::to_string(port) + "/small 2>&1");
  std::smatch m;
  double rps = 0;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) *count = std::stol(m[1]);
  // wrk prints this line and the socket error line only when there is something to report, so no
  // match means nothing to add.
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) *errors += std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    *errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  return rps;
}

}  // namespace

int main() {
  if (run("command -v wrk").empty() || run("command -v curl").empty() || !std::filesystem::exists("/usr/sbin/nginx")) {
    std::printf("bench/qv-proxy: needs wrk, curl and nginx (scripts/deps.sh installs them)\n");
    return 0;
  }
  // The proxy runs inside this process, where a write to a connection the client has already
  // closed would otherwise end the whole benchmark.
  signal(SIGPIPE, SIG_IGN);
  // The process id in the name keeps runs at the same time apart.
  std::string dir = (std::filesystem::temp_directory_path() / ("thbench-qv-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  // When nginx is started as root its workers run as another user, who must be able to pass
  // through this folder.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  int webPort = freePort(), mgmtPort = freePort();
  pid_t player = spawn({"python3", TH_FAKE_PLAYER, dir, "--web", "127.0.0.1:" + std::to_string(webPort), "--mgmt",
                        "127.0.0.1:" + std::to_string(mgmtPort)},
                       dir + "/player.out");
  // Polls the player's output for "ready" every 50 ms, for at most 1200 turns or about 60 s.
  for (int i = 0; i < 1200 && th::readFile(dir + "/player.out").data.find("ready") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  th::SelfCert cert = th::makeSelfCert({.subject = {{"CN", "Tarnhold"}}, .serialBits = 62, .notBefore = 0,
                                        .notAfter = 4102444800, .markNotCA = false, .altNames = "DNS:localhost"});
  // nginx gets the same certificate and key from these files as our server gets in memory, so both
  // sides present the same ones to the clients.
  std::ofstream(dir + "/px.crt") << cert.certPem;
  std::ofstream(dir + "/px.key") << cert.keyPem;
  std::string err;
  auto tls = th::http::makeTlsConfig(cert.certPem, cert.keyPem, &err);
  const std::string upstream = "https://127.0.0.1:" + std::to_string(webPort);
  std::shared_ptr<th::http::ReverseProxy> proxy = th::qvMakeProxy(upstream);
  // The handler holds `proxy` by reference, so that variable has to outlive the serving.
  th::http::Server ours([&](th::http::ResponseWriter& w, th::http::Request& r) { proxy->serve(w, r); });
  // Port 0 lets the kernel choose a free port, which is read back from the listener below.
  auto listener = th::http::Listener::open("127.0.0.1:0");
  ours.serve(listener, tls);
  int ourPort = listener->port();

  int ngPort = freePort();
  // "daemon off" keeps nginx the child that spawn returned, so the signal and the wait at the end
  // reach it. The empty Connection header replaces the "close" nginx would send by default,
  // without which the keepalive pool would go unused. The stream is a temporary, so the file is
  // flushed and closed before nginx reads it.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
      << "events { worker_connections 4096; }\nhttp {\n  access_log off;\n  keepalive_requests 100000000;\n"
      << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir
      << ";\n  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir << ";\n"
      << "  upstream player { server 127.0.0.1:" << webPort << "; keepalive 16; }\n"
      << "  server {\n    listen 127.0.0.1:" << ngPort << " ssl;\n    ssl_certificate " << dir
      << "/px.crt;\n    ssl_certificate_key " << dir << "/px.key;\n"
      << "    location / {\n      proxy_pass https://player;\n      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n      proxy_ssl_session_reuse on;\n      proxy_buffering off;\n"
      << "      proxy_read_timeout 60s;\n    }\n  }\n}\n";
  std::string conf = dir + "/nginx.conf";
  pid_t ng = spawn({"/usr/sbin/nginx", "-c", conf}, dir + "/nginx.out");
  // Time for nginx to bind its port before the first download.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::printf("bench/qv-proxy: the player proxy vs nginx in front of the same fake player over TLS on loopback\n");
  double dlOurs = 0, dlNg = 0;
  for (int round = 0; round < 2; round++) {
    // The second round swaps the order, so neither side always runs first.
    if (round == 0) {
      dlOurs = std::max(dlOurs, download(ourPort));
      dlNg = std::max(dlNg, download(ngPort));
    } else {
      dlNg = std::max(dlNg, download(ngPort));
      dlOurs = std::max(dlOurs, download(ourPort));
    }
  }
  // Without a valid nginx download the ratio is 0, which misses the goal instead of dividing by
  // zero.
  double dlRatio = dlNg > 0 ? dlOurs / dlNg : 0;
  std::printf("256 MiB download: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f (target >= 1.0)\n", dlOurs, dlNg, dlRatio);
  th::bench::goal(dlRatio >= 1.0, "256 MiB download ratio >= 1.0");
  long errors = 0, nOurs = 0, nNg = 0;
  small(ourPort, 1, &errors, &nOurs);  // warms both sides' kept connections
  small(ngPort, 1, &errors, &nNg);
  // Errors of the warm-up are dropped; from here the counter covers both measured runs.
  errors = 0;
  double rpsOurs = small(ourPort, 5, &errors, &nOurs);
  double rpsNg = small(ngPort, 5, &errors, &nNg);
  double rpsRatio = rpsNg > 0 ? rpsOurs / rpsNg : 0;
  std::printf("small requests, 8 keep-alive connections for 5 s (ours %ld, nginx %ld): ours %.0f req/s, nginx %.0f "
              "req/s, ratio %.2f (target >= 0.7), errors %ld\n",
              nOurs, nNg, rpsOurs, rpsNg, rpsRatio, errors);
  // The error counter is shared, so a single failed request on either side misses the goal,
  // whatever the ratio.
  th::bench::goal(rpsRatio >= 0.7 && errors == 0 && nOurs >= 2000 && nNg >= 2000,
                  "small request ratio >= 0.7 over at least 2,000 requests each, without errors");

  // SIGQUIT asks nginx for a graceful stop. Both children are waited for before the folder is
  // removed, since their output and log files lie in it.
  kill(ng, SIGQUIT);
  kill(player, SIGTERM);
  waitpid(ng, nullptr, 0);
  waitpid(player, nullptr, 0);
  listener->close();
  std::filesystem::remove_all(dir);
  return th::bench::goalStatus();
}
