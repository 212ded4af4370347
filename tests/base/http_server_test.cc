/*
 * Runs the HTTP server on loopback ports and talks to it through a curl-style client, raw sockets
 * and the project's own fetch. The fixtures open a listener on a free port, start a server with a
 * test handler and close the listener on teardown. Raw connections serve where the exact bytes or
 * the timing matter, such as pipelining, half-sent headers, stalled bodies and clients that leave
 * early. The last test replaces the server with a bare socket, to see how fetch reports silence
 * and an early close.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/serve.h"
#include "base/http/server.h"
#include "server/listen.h"
#include "support/curl.h"
#include "support/tempdir.h"

namespace th::http {
namespace {

using test::Client;
using test::RawConn;
using test::Response;

// A server on 127.0.0.1 with a test handler, short time limits and TLS settings.
class ServerTest : public ::testing::Test {
 protected:
  // Generates the key pair once for the suite, since the tests can share it. The config is made
  // from the file contents, not from the paths.
  static void SetUpTestSuite() {
    data_ = new test::DataDirFixture();
    auto [cert, key] = std::make_pair(data_->file("c.pem"), data_->file("k.pem"));
    ASSERT_EQ(tlsGenerate(cert, key), "");
    std::string err;
    tlsShared_ = makeTlsConfig(readFile(cert).data, readFile(key).data, &err);
    ASSERT_TRUE(tlsShared_) << err;
  }
  static void TearDownTestSuite() {
    delete data_;
    tlsShared_.reset();
  }

  // The listener is opened before base_ is built because port 0 lets the system choose, and the
  // number is known only afterwards. Passing the TLS config makes the same port answer both plain
  // and TLS clients.
  void start(Handler h, ServerOptions o = {}) {
    server_ = std::make_unique<Server>(std::move(h), o);
    listener_ = Listener::open("127.0.0.1:0");
    server_->serve(listener_, tlsShared_);
    base_ = "http://127.0.0.1:" + std::to_string(listener_->port());
  }
  // Runs before the members are destroyed, so the listener is closed while the server still
  // exists. A test that closed it itself resets the pointer first.
  void TearDown() override {
    if (listener_) listener_->close();
  }

  static inline test::DataDirFixture* data_ = nullptr;
  static inline std::shared_ptr<TlsConfig> tlsShared_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
  std::string base_;
};

// Reports what the server parsed as X- headers and returns the body unchanged, so a client can
// check both from one reply.
Handler echo() {
  return [](ResponseWriter& w, Request& r) {
    std::string body = r.readAll(1 << 30);
    w.header().set("X-Method", r.method);
    w.header().set("X-Path", r.path);
    w.header().set("X-Query", r.query("q"));
    w.header().set("X-TLS", r.tls ? "1" : "0");
    w.header().set("X-Remote", r.remoteAddr);
    w.header().set("X-Len", std::to_string(r.contentLength));
    w.header().set("Content-Type", "text/plain");
    w.write(body);
  };
}

TEST_F(ServerTest, PlainAndTlsReachTheSameHandler) {
  start(echo());
  Client c(base_);
  // %20 decodes to a space in the path, and %2B to a literal plus in the query value.
  Response plain = c.post("/a%20b?q=x%2By", "hello");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello");
  EXPECT_EQ(plain.header("X-Path"), "/a b");
  EXPECT_EQ(plain.header("X-Query"), "x+y");
  EXPECT_EQ(plain.header("X-TLS"), "0");
  EXPECT_EQ(plain.header("X-Len"), "5");
  EXPECT_EQ(plain.header("X-Remote").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(plain.header("Content-Length"), "5");

  Client t("https://127.0.0.1:" + std::to_string(listener_->port()));
  t.offerH2 = true;
  Response tls = t.get("/x");
  EXPECT_EQ(tls.status, 200) << tls.error;
  EXPECT_EQ(tls.header("X-TLS"), "1");
  EXPECT_EQ(tls.httpVersion, 11);  // h2 offered, http/1.1 chosen
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  start(echo());
  RawConn c("127.0.0.1", listener_->port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.send("GET /k" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.recv(3000, "X-Path: /k" + std::to_string(i));
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  }
  // Two pipelined requests in one packet are both answered, in order.
  ASSERT_TRUE(c.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = c.recv(3000);
  auto p1 = both.find("X-Path: /p1"), p2 = both.find("X-Path: /p2");
  EXPECT_NE(p1, std::string::npos);
  EXPECT_NE(p2, std::string::npos);
  // Comparing the offsets in the received bytes proves that the replies came in request order.
  EXPECT_LT(p1, p2);
  EXPECT_TRUE(c.waitClosed(2000));
}

TEST_F(ServerTest, StreamsChunkedRepliesAndBodies) {
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/upload") {
      // Reads the body in pieces; never holds it whole.
      char buf[65536];
      int64_t total = 0;
      uint64_t sum = 0;
      // A read of 0 marks the end of the body and stops the loop.
      while (size_t n = r.body->read(buf, sizeof buf)) {
        total += int64_t(n);
        for (size_t i = 0; i < n; i++) sum += static_cast<unsigned char>(buf[i]);
      }
      w.write(std::to_string(total) + " " + std::to_string(sum));
      return;
    }
    for (int i = 0; i < 5; i++) {
      w.write(std::string(3000, char('a' + i)));
      // Flushing after the first block sends the headers before the total length is known, so the
      // reply has to be chunked.
      w.flush();
    }
  });
  Client c(base_);
  Response s = c.get("/stream");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.body.size(), 15000u);
  // Blocks are 3000 bytes long, so offset 12000 is the start of the fifth one, filled with 'e'.
  EXPECT_EQ(s.body.substr(12000, 3), "eee");

  // 20 MiB is far larger than the handler's 64 KiB buffer, so the body must arrive over many
  // reads.
  std::string big(20 << 20, 'z');
  Response u = c.post("/upload", big);
  // The sum is 20971520 * 122 = 2558525440, too large for a signed 32-bit integer, hence the
  // 64-bit arithmetic.
  EXPECT_EQ(u.body, std::to_string(big.size()) + " " + std::to_string(uint64_t(big.size()) * 'z'));
  Response chunked = c.post("/upload", "abc", {.headers = {{"Transfer-Encoding", "chunked"}}});
  // Three bytes, and 97 + 98 + 99 = 294.
  EXPECT_EQ(chunked.body, "3 294");
}

TEST_F(ServerTest, ExpectContinueAndBadRequests) {
  start(echo());
  RawConn c("127.0.0.1", listener_->port());
  // The body is held back until the interim reply arrives. A server that waited for the body first
  // would leave both sides waiting.
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(c.recv(2000, "\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  ASSERT_TRUE(c.send("abcd"));
  EXPECT_NE(c.recv(2000, "abcd").find("200 OK"), std::string::npos);

  // HTTP/1.1 requires a Host header, so a request without one is answered with 400.
  RawConn noHost("127.0.0.1", listener_->port());
  ASSERT_TRUE(noHost.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(noHost.recv(2000).rfind("HTTP/1.1 400 Bad Request", 0), 0u);

  RawConn bad("127.0.0.1", listener_->port());
  ASSERT_TRUE(bad.send("GARBAGE\r\n\r\n"));
  std::string got = bad.recv(2000);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << got;
  EXPECT_TRUE(bad.waitClosed(2000));
}

TEST_F(ServerTest, HandlerFailureAnswers500AndTheServerGoesOn) {
  // The exception leaves the handler before anything is written, so the status can still become
  // 500.
  start([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.write("fine");
  });
  Client c(base_);
  EXPECT_EQ(c.get("/boom").status, 500);
  EXPECT_EQ(c.get("/ok").body, "fine");
}

TEST_F(ServerTest, SilentClientIsDroppedWithoutHoldingUpOthers) {
  ServerOptions o;
  o.firstByteTimeoutMs = 500;
  o.headerTimeoutMs = 800;
  o.idleTimeoutMs = 600;
  start(echo(), o);
  // Sends nothing at all, so the first-byte limit of 500 ms applies to it.
  RawConn silent("127.0.0.1", listener_->port());
  RawConn halfHeader("127.0.0.1", listener_->port());
  // The blank line that ends the headers is missing, so this connection waits on the header limit
  // instead.
  ASSERT_TRUE(halfHeader.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  Client c(base_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.get("/meanwhile").status, 200);
  // 400 ms is below the shortest limit set above, so the request cannot pass by merely waiting for
  // one of the stuck connections to be dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_TRUE(silent.waitClosed(2000));
  EXPECT_TRUE(halfHeader.waitClosed(2000));
  // An idle keep-alive connection is closed after the idle time.
  RawConn idle("127.0.0.1", listener_->port());
  // A complete request without "Connection: close", so after the reply only the idle limit ends
  // the connection.
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.recv(1000, "\r\n\r\n").find("200"), std::string::npos);
  EXPECT_TRUE(idle.waitClosed(2000));
}

TEST_F(ServerTest, ServesFilesWithRangesOverBothTransports) {
  std::string path = data_->file("blob.bin");
  std::string content;
  // The repeating alphabet makes a wrong offset visible. Byte 100000 is 'E', as 100000 % 26 is 4,
  // so the range asked for below reads "EFGHIJKLMN".
  for (int i = 0; i < 300000; i++) content += char('A' + i % 26);
  writeFileDirect(path, content, 0644);
  // path is captured by value because the server is a fixture member and outlives this local. The
  // handler opens a descriptor for each request and closes it itself after serveFile returns.
  start([path](ResponseWriter& w, Request& r) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // The content type follows the name given here, "blob.txt", and not the file's own name on
    // disk.
    serveFile(w, r, "blob.txt", 1700000000, fd, int64_t(*fileSize(path)));
    ::close(fd);
  });
  for (std::string b : {base_, "https://127.0.0.1:" + std::to_string(listener_->port())}) {
    Client c(b);
    Response whole = c.get("/f");
    EXPECT_EQ(whole.status, 200) << b;
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
    Response part = c.get("/f", {.headers = {{"Range", "bytes=100000-100009"}}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, content.substr(100000, 10));
    EXPECT_EQ(part.header("Content-Range"), "bytes 100000-100009/300000");
  }
}

TEST_F(ServerTest, ClientThatLeavesMidFileDoesNotHurtTheServer) {
  std::string path = data_->file("big.bin");
  // 64 MiB is more than the socket buffers normally hold, so the server is still sending when the
  // client goes away.
  writeFileDirect(path, std::string(64 << 20, 'x'), 0644);
  start([path](ResponseWriter& w, Request& r) {
    int fd = ::open(path.c_str(), O_RDONLY);
    serveFile(w, r, "big.bin", 0, fd, int64_t(*fileSize(path)));
    ::close(fd);
  });
  for (int i = 0; i < 3; i++) {
    RawConn c("127.0.0.1", listener_->port());
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(c.recv(1000, "xxxx").empty());
  }  // each closes with most of the file unsent
  // Gives the server time to run into the closed connections before it is asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client c(base_);
  Response r = c.get("/big", {.headers = {{"Range", "bytes=0-3"}}});
  EXPECT_EQ(r.body, "xxxx");
}

TEST_F(ServerTest, LoopbackClientReadsRepliesAndReportsErrors) {
  start(echo());
  Headers h;
  h.set("X-A", "1");
  ClientResponse r = fetch("POST", base_ + "/c?q=1", "body", h, 2000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.header.get("X-Query"), "1");
  int port = listener_->port();
  listener_->close();
  // Without the reset, TearDown would close the same listener again.
  listener_.reset();
  // Lets the server release the port, since the test needs the next connect to be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  try {
    fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/health", "", {}, 800);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Get \"http://127.0.0.1:" + std::to_string(port) + "/health\": dial tcp 127.0.0.1:" +
                                         std::to_string(port) + ": connect: connection refused");
  }
}

TEST(Listener, OpenErrorsReadLikeTheSystemSaysThem) {
  // Held for the whole test, so the second open finds the address taken.
  auto a = Listener::open("127.0.0.1:0");
  try {
    Listener::open("127.0.0.1:" + std::to_string(a->port()));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(a->port()) + ": bind: address already in use");
  }
  EXPECT_EQ(a->addr(), "127.0.0.1:" + std::to_string(a->port()));
}

}  // namespace
}  // namespace th::http

namespace th::http {
namespace {

// Stalled bodies and replies end, an early reply reaches a client that is still sending,
// and one address cannot take every connection.
class ServerLimits : public ::testing::Test {
 protected:
  // The early path leaves the body unread, so the server itself must deal with the bytes still
  // arriving. With a null TLS config this fixture uses plain connections.
  void start(ServerOptions o) {
    server_ = std::make_unique<Server>(
        [](ResponseWriter& w, Request& r) {
          if (r.path == "/early") {  // answers before it reads anything
            w.writeHeader(409);
            w.write("early");
            return;
          }
          std::string body = r.readAll(1 << 30);
          w.write("got " + std::to_string(body.size()));
        },
        o);
    listener_ = Listener::open("127.0.0.1:0");
    server_->serve(listener_, nullptr);
  }
  void TearDown() override {
    if (listener_) listener_->close();
  }
  int port() const { return listener_->port(); }
  std::unique_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
};

// Builds the request head alone. The caller appends the body, and can therefore declare more bytes
// than it sends.
std::string post(const std::string& path, int64_t len) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

TEST_F(ServerLimits, StalledBodiesEndAndEarlyRepliesAreRead) {
  ServerOptions o;
  o.stallTimeoutMs = 300;
  o.drainBytes = 8 << 20;
  o.lingerMs = 2000;
  start(o);
  RawConn stall("127.0.0.1", port());
  // Declares 1000 bytes and sends one, so the handler's read stalls until the 300 ms limit ends
  // it.
  ASSERT_TRUE(stall.send(post("/read", 1000) + "x"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stall.waitClosed(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // A 4 MiB body sent whole before reading: drained, and the connection serves on.
  RawConn early("127.0.0.1", port());
  // 4 MiB is under the 8 MiB drain limit. The second request is understood only if exactly the
  // unread body was skipped, so "got 2" proves that the count was right.
  ASSERT_TRUE(early.send(post("/early", 4 << 20) + std::string(4 << 20, 'b') + post("/read", 2) + "ok"));
  std::string replies = early.recv(20000, "got 2");
  EXPECT_NE(replies.find("HTTP/1.1 409"), std::string::npos);
  EXPECT_NE(replies.find("got 2"), std::string::npos);
  // Past the drain limit the reply still arrives; then the connection ends.
  RawConn big("127.0.0.1", port());
  // Declares 64 MiB and sends 9, which is past the drain limit, so the connection cannot be kept
  // for another request.
  ASSERT_TRUE(big.send(post("/early", 64 << 20) + std::string(9 << 20, 'b')));
  EXPECT_NE(big.recv(20000, "early").find("HTTP/1.1 409"), std::string::npos);
  EXPECT_TRUE(big.waitClosed(20000));
}

TEST_F(ServerLimits, ConnectionsArePerAddressCapped) {
  ServerOptions o;
  o.maxPerAddress = 3;
  // Atomic because the server may call the log function from a thread other than the test's.
  std::atomic<int> logged{0};
  o.log = [&](const std::string&) { logged++; };
  start(o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<RawConn>("127.0.0.1", port()));
    // The unfinished header keeps the connection open and its place under the cap taken.
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 2; i++) {
    RawConn over("127.0.0.1", port());
    // The result is ignored, since the server may already have closed the connection. A refused
    // client receives no bytes at all, not even an error status.
    over.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(over.recv(20000), "");
  }
  EXPECT_EQ(logged.load(), 1);  // one line a minute at most
  Client other("http://127.0.0.1:" + std::to_string(port()));
  other.localAddress = "127.0.0.2";
  EXPECT_EQ(other.get("/").status, 200);
  held.pop_back();
  bool served = false;
  // The server notices the dropped connection a little later, so the test retries, up to 200 times
  // with 20 ms between tries, instead of expecting the place at once.
  for (int i = 0; i < 200 && !served; i++) {
    RawConn again("127.0.0.1", port());
    again.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = again.recv(20000).find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// The loopback client against a server that takes the connection and says nothing, or closes it
// at once: neither is ever a reply, however close to the deadline the wait ends.
TEST(FetchTest, SilenceAndAnEarlyCloseAreErrorsNeverAnEmptyReply) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  // The port stays zero from the initialisation, so bind picks a free one and getsockname reads it
  // back for the URL.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 64), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/x";
  std::atomic<bool> closeAtOnce{false}, stop{false};
  // Touched only by the acceptor thread until it is joined, and by the test after that, so it
  // needs no lock.
  std::vector<int> held;
  std::thread acceptor([&] {
    while (!stop) {
      int fd = ::accept(ls, nullptr, nullptr);
      // Failed accepts lead back to the stop check, which is how the loop ends once the listening
      // socket is shut down.
      if (fd < 0) continue;
      if (closeAtOnce) ::close(fd);
      else held.push_back(fd);
    }
  });
  for (int i = 0; i < 40; ++i) {
    try {
      // Deadlines run from 5 to 11 ms, so the wait ends at varying points of the exchange. Any
      // reply is an error, because the server never writes.
      ClientResponse r = fetch("POST", url, "{}", {}, 5 + i % 7);
      ADD_FAILURE() << "a silent server gave a reply with status " << r.status;
    } catch (const std::runtime_error& e) {
      // Ran out while waiting for the reply or, on a loaded machine, already while connecting.
      const std::string what = e.what();
      EXPECT_TRUE(what.find("deadline exceeded") != std::string::npos || what.find("i/o timeout") != std::string::npos)
          << what;
    }
  }
  closeAtOnce = true;
  // The 2000 ms deadline leaves ample time, so the error has to report the close and not a
  // time-out.
  try {
    fetch("GET", url, "", {}, 2000);
    ADD_FAILURE() << "an early close gave a reply";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("EOF"), std::string::npos) << e.what();
  }
  // Set before the shutdown, so that the accept it wakes is followed by a check that ends the
  // loop.
  stop = true;
  ::shutdown(ls, SHUT_RDWR);
  ::close(ls);
  // The held descriptors may be closed only when the thread can no longer add to them.
  acceptor.join();
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace th::http
