/*
 * Runs a real nginx over TLS for download tests. The constructor picks a port, makes the
 * certificates, writes the configuration and then waits until the port accepts connections, so a
 * constructed object is ready for requests. Tests put files into www(), build addresses with
 * url(), give ca() to the client, and read the outcome from log(). Configuration and port stay the
 * same for the life of the object, so addresses handed out before killAndRestart() still work
 * after it.
 */
#pragma once
// nginx on 127.0.0.1 with a certificate of a test CA, serving files a test writes into www():
//   /r/NAME   with ranges            /nr/NAME  answers 200 to a ranged request
//   /slow/NAME at 1 MiB/s           /go/NAME  redirects to https .../r/NAME
//   /plain/NAME redirects to an http:// address
// The access log holds "<uri> <Range header> <status>" per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "base/spawn.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace th::test {

class NginxSite {
 public:
  // dir_ is declared first, so it exists before the body uses it and is removed after nginx has
  // been stopped.
  NginxSite() : port_(freePort()) {
    std::filesystem::create_directories(www());
    std::filesystem::create_directories(dir_.file("tmp"));
    makeCert();
    const std::string d = dir_.path(), p = std::to_string(port_);
    // The temporary stream closes at the end of the statement, so the configuration is complete on
    // disk before start(). With "daemon off" and "master_process off" nginx stays a single direct
    // child, and one SIGKILL ends the whole server without leaving workers behind.
    std::ofstream(dir_.file("nginx.conf"))
        << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
        << "  log_format th '$uri $http_range $status';\n  access_log " << d << "/access.log th;\n"
        << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
        << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d
        << "/tmp;\n  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" << p << " ssl;\n"
        << "    ssl_certificate " << d << "/srv.pem;\n    ssl_certificate_key " << d << "/srv.key;\n"
        << "    location /r/ { alias " << www() << "/; }\n"
        << "    location /nr/ { alias " << www() << "/; max_ranges 0; }\n"
        << "    location /slow/ { alias " << www() << "/; limit_rate 1m; }\n"
        << "    location ~ ^/go/(.*)$ { return 302 https://127.0.0.1:" << p << "/r/$1; }\n"
        << "    location ~ ^/plain/(.*)$ { return 302 http://127.0.0.1:" << p << "/r/$1; }\n"
        << "  }\n}\n";
    start();
  }
  ~NginxSite() { stop(); }
  // The object owns a process and a folder; a copy would stop or delete them twice.
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  std::string www() const { return dir_.file("www"); }
  const std::string& ca() const { return ca_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string log() const { return readFile(dir_.file("access.log")); }
  // nginx keeps the log open in append mode, so after the file is emptied its next line lands at
  // the start and no reopen is needed.
  void clearLog() const { std::ofstream(dir_.file("access.log"), std::ios::trunc); }

  // Ends nginx at once (every open connection drops) and starts it again.
  void killAndRestart() {
    nginx_->signal(SIGKILL);
    // The old process has to be gone before the new one binds the same port.
    nginx_->wait();
    nginx_.reset();
    start();
  }

 private:
  // Makes a CA, then a server key with a signing request, then the server certificate signed by
  // that CA. The third command reads the output of the first two, so the order is fixed.
  void makeCert() {
    const std::string d = dir_.path();
    ca_ = d + "/ca.pem";
    // Clients compare an IP address with the alternative names of a certificate, not with its
    // common name, so the address must be listed here.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    for (auto argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/ca.key", "-out", ca_, "-days", "2", "-subj", "/CN=Tarnhold test CA"},
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"},
             {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", ca_, "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext.cnf"}}) {
      auto r = runProcess({.argv = argv, .timeout = std::chrono::seconds(30), .captureErr = true});
      if (!r.ok()) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.error + " " + r.err);
    }
  }
  void start() {
    std::string err;
    nginx_ = Child::start({.argv = {"nginx", "-p", dir_.path(), "-c", dir_.file("nginx.conf")}}, &err);
    if (!nginx_) throw std::runtime_error("nginx: " + err);
    // A started process does not yet mean an open port. Polling every 10 ms for up to 20 s lets
    // callers send requests at once, and on a timeout the error carries nginx's own log.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts()) {
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("nginx did not start: " + readFile(dir_.file("error.log")));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Does nothing when no process is held, so it may be called again.
  void stop() {
    if (!nginx_) return;
    nginx_->signal(SIGKILL);
    nginx_->wait();
    nginx_.reset();
  }
  // Tests just the TCP connect, without a TLS handshake, so it leaves no line in the access log.
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  int port_;
  std::string ca_;
  std::shared_ptr<Child> nginx_;
};

}  // namespace th::test
