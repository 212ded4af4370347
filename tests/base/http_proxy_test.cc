/*
 * Drives the reverse proxy against a real upstream server on loopback. A test builds a request in
 * memory, hands it to the proxy's serve with a recording writer, and then inspects what the writer
 * received. The upstream echoes the request as it arrived, so one body string shows which paths,
 * headers and client addresses the proxy passed on. The streaming test instead samples this
 * process's resident memory while 64 MiB flows through.
 */
#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "base/http/server.h"

using namespace th;

namespace {

long rssKiB();

// A body sink that keeps only the count, and the most resident memory seen while writing.
struct CountingWriter : http::ResponseWriter {
  http::Headers h, sentHdr;
  int code = 0;
  int64_t bytes = 0;
  long peakKiB = 0;
  int writes = 0;
  http::Headers& header() override { return h; }
  // The first status wins, and the headers are copied at that moment, so later changes to h do not
  // show in sentHdr.
  void writeHeader(int s) override {
    if (!code) {
      code = s;
      sentHdr = h;
    }
  }
  void write(std::string_view d) override {
    writeHeader(200);
    bytes += int64_t(d.size());
    // Samples on writes 0, 32, 64 and so on, because reading /proc for each write would be slow.
    if (writes++ % 32 == 0) peakKiB = std::max(peakKiB, rssKiB());
  }
  void flush() override {}
  bool wroteHeader() const override { return code != 0; }
  int status() const override { return code; }
};

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// An upstream on loopback: "/big" 64 MiB chunked, "/echo" the request as it arrived.
struct Upstream {
  std::mutex mu;
  std::set<std::string> peers;  // the client addresses it saw
  std::shared_ptr<http::Listener> l = http::Listener::open("127.0.0.1:0");
  http::Server srv{[this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard g(mu);
      peers.insert(r.remoteAddr);
    }
    if (r.path == "/big") {
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 64; i++) w.write(block);
      return;
    }
    std::string body = r.readAll(1 << 20);
    // Connection names X-Gone as belonging to this hop alone, so the proxy has to drop both
    // headers, while X-Up must reach the client.
    w.header().set("Connection", "X-Gone");
    w.header().set("X-Gone", "1");
    w.header().set("X-Up", "1");
    w.write(r.method + " " + r.target + "|" + r.header.get("Host") + "|" + r.header.get("X-Hop") + "|" +
            r.header.get("X-Forwarded-For") + "|" + body);
  }};
  Upstream() { srv.serve(l, nullptr); }
  ~Upstream() { l->close(); }
  std::string url(const std::string& prefix = "") const { return "http://127.0.0.1:" + std::to_string(l->port()) + prefix; }
};

TEST(ReverseProxy, StreamsWithoutHoldingTheBody) {
  Upstream up;
  http::ReverseProxy p({.upstream = up.url()});
  auto r = http::makeRequest("GET", "/big");
  CountingWriter w;
  // The upstream runs in the same process, so its 1 MiB block counts toward the growth measured
  // from here.
  long before = rssKiB();
  p.serve(w, *r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.bytes, int64_t(64) << 20);
  EXPECT_LT(w.peakKiB - before, 24 * 1024);  // far below the 64 MiB that went through
}

TEST(ReverseProxy, RewritesPathsDropsHopHeadersAndKeepsConnections) {
  Upstream up;
  http::ReverseProxy p({.upstream = up.url("/base/?k=1"), .rewrite = [](const http::Request&, http::Headers& h) {
                          h.set("Host", "player");
                        }});
  for (int i = 0; i < 3; i++) {
    auto r = http::makeRequest("POST", "/a/b?q=2", "hello",
                               {{"Connection", "X-Hop"}, {"X-Hop", "secret"}, {"Transfer-Encoding", "identity"}},
                               "10.1.2.3:5000");
    r->host = "proxy:9443";
    http::Recorder w;
    p.serve(w, *r);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "POST /base/a/b?k=1&q=2|player||10.1.2.3|hello");
    EXPECT_EQ(w.sent.get("X-Up"), "1");
    EXPECT_FALSE(w.sent.has("X-Gone"));
    EXPECT_FALSE(w.sent.has("Connection"));
  }
  // The handler fills peers under this mutex. Entries include the client port, so a second
  // connection would add a second entry.
  std::lock_guard g(up.mu);
  EXPECT_EQ(up.peers.size(), 1u);  // one kept connection served all three
}

TEST(ReverseProxy, UpstreamFailuresGoToTheErrorHandler) {
  std::string seen;
  // Relies on nothing listening on loopback port 1, so the dial is refused.
  http::ReverseProxy p({.upstream = "http://127.0.0.1:1",
                        .onError = [&](http::ResponseWriter& w, http::Request&, const std::string& e) {
                          seen = e;
                          w.writeHeader(502);
                        }});
  auto r = http::makeRequest("GET", "/");
  http::Recorder w;
  p.serve(w, *r);
  EXPECT_EQ(w.code, 502);
  EXPECT_NE(seen.find("connection refused"), std::string::npos) << seen;
  for (const char* bad : {"ftp://x", "https://", "http://[::1", "http://h:99999", "http://u@h", "nohost"})
    EXPECT_THROW(http::parseProxyURL(bad), std::invalid_argument) << bad;
  EXPECT_EQ(http::parseProxyURL("HTTPS://[::1]:8443/p?x").port, "8443");
  EXPECT_EQ(http::parseProxyURL("https://h").port, "443");
}

}  // namespace
