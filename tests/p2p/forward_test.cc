#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/libp2p/transport.h"
#include "base/process.h"
#include "support/jspeer.h"
#include "support/jumpclock.h"
#include "support/quicflood.h"
#include "support/tempdir.h"
#include "support/udpblock.h"
#include "support/wait.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/node.h"
#include "veldacore/forward/datagram.h"
#include "veldacore/forward/registry.h"
#include "veldacore/forward/tcp.h"
#include "veldacore/forward/udp.h"
#include "veldacore/p2p_fixture.h"

// The forwarder between two of our nodes over real QUIC inside the suite's own namespace:
// the registry and its application.json, the opening exchange against hostile peers and TCP
// relays with half-close to loopback services of the test.
using namespace th;
using namespace std::chrono_literals;
using th::test::errorOf;
using th::test::eventually;
using th::test::within;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string be32(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
std::string framed(const std::string& json) { return be32(uint32_t(json.size())) + json; }
std::string errorFrame(const std::string& text) {
  return framed(R"({"version":1,"type":"error","error":")" + text + "\"}");
}
std::string openFrame(const std::string& service) {
  return framed(R"({"version":1,"type":"open","service_id":")" + service + "\"}");
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t k = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (k <= 0) return;
    s.remove_prefix(size_t(k));
  }
}

// What arrives until the end, or until `max` bytes came; "<timeout>" appended when nothing
// ended it within 20 s.
std::string recvUntilEnd(int fd, size_t max = SIZE_MAX) {
  std::string out;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + 20s;
  while (out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 0) {
      if (std::chrono::steady_clock::now() > until) return out + "<timeout>";
      continue;
    }
    ssize_t k = ::recv(fd, buf, std::min(sizeof(buf), max - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

int freePort() {
  auto l = velda::tcpListener::listen("127.0.0.1:0");
  return l->port();
}

// Whether a listener of kind L can take the loopback `port` (again).
template <class L>
bool portFree(int port) {
  try {
    L::listen("127.0.0.1:" + std::to_string(port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A loopback TCP service of the test: each connection handed to `serve` on a thread of its own.
class TcpService {
 public:
  explicit TcpService(std::function<void(int)> serve) : serve_(std::move(serve)) {
    l_ = velda::tcpListener::listen("127.0.0.1:0");
    port = l_->port();
    accept_ = std::thread([this] {
      while (auto c = l_->accept()) {
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve_(c->fd()); });
      }
    });
  }
  ~TcpService() {
    l_->close();
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->close();
    for (auto& t : threads_) t.join();
  }
  int port = 0;

 private:
  std::function<void(int)> serve_;
  std::shared_ptr<velda::tcpListener> l_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<velda::TcpConnPtr> conns_;
  std::list<std::thread> threads_;
};

// Answers one HTTP request with `body` and closes.
std::function<void(int)> httpReply(std::string body) {
  return [body](int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
      if (k <= 0) return;
      req.append(buf, size_t(k));
    }
    sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ::shutdown(fd, SHUT_WR);
  };
}

// Sends back all it reads, then ends its side.
void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
    if (k <= 0) break;
    sendAll(fd, std::string_view(buf, size_t(k)));
  }
  ::shutdown(fd, SHUT_WR);
}

// Drops TCP to a loopback port and counts what it dropped.
void dropTcpTo(int port) {
  std::string cmd = "nft add table inet thfwd && nft add chain inet thfwd out '{ type filter hook output priority 0; }' "
                    "&& nft add rule inet thfwd out tcp dport " + std::to_string(port) + " counter drop";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
// Counts (without dropping) what goes to `ip`.
void countTo(const std::string& ip) {
  std::string cmd = "nft add table inet thfwd && nft add chain inet thfwd out '{ type filter hook output priority 0; }' "
                    "&& nft add rule inet thfwd out ip daddr " + ip + " counter";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
bool counted() {
  auto r = runProcess({{"nft", "list", "table", "inet", "thfwd"}, std::chrono::seconds(10), true});
  return r.out.find("packets 0 ") == std::string::npos && r.out.find("packets ") != std::string::npos;
}

std::string udpForwardJson(const std::string& id, int port, const std::string& peer, const std::string& service) {
  return R"({"id":")" + id + R"(","protocol":"udp","listen":"127.0.0.1:)" + std::to_string(port) + R"(","peer_id":")" +
         peer + R"(","service_id":")" + service + "\"}";
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(test::addPrivateAddress());
    setClock(&jc);
    a = velda::NewNode(Context::background(), da.path(), {}, {"0.0.0.0", 0, nullptr, false});
    b = velda::NewNode(Context::background(), db.path(), {}, {"0.0.0.0", 0, nullptr, false});
    ida = a->Host->ID().toString();
    idb = b->Host->ID().toString();
    a->Pair(within(), b->Code());
    b->Pair(within(), a->Code());
  }
  void TearDown() override {
    for (auto& m : managers) m->Close();
    // The relays end with their sessions; their tasks hold the registries until then.
    for (auto& m : managers) EXPECT_TRUE(eventually([&] { return m->sessions().empty(); })) << "sessions left";
    managers.clear();
    if (a) a->Close();
    if (b) b->Close();
    setClock(nullptr);
  }
  velda::ManagerPtr manager(const velda::NodePtr& n, const test::TempDir& dir) {
    auto m = velda::NewManager(Context::background(), n, dir.path());
    managers.push_back(m);
    return m;
  }
  // A forward of `node`'s folder `dir`, written before its registry starts.
  static std::string forwardJson(const std::string& id, int port, const std::string& peer, const std::string& service) {
    return R"({"id":")" + id + R"(","protocol":"tcp","listen":"127.0.0.1:)" + std::to_string(port) +
           R"(","peer_id":")" + peer + R"(","service_id":")" + service + "\"}";
  }
  // b's UDP forward on a fresh port to a's service "uecho", the UDP echo on `echoPort`, both
  // registries started: the forward's port, a's registry and b's.
  std::tuple<int, velda::ManagerPtr, velda::ManagerPtr> udpEchoForward(int echoPort) {
    int port = freePort();
    writeForwards(fb, {udpForwardJson("u", port, ida, "uecho")});
    auto ma = manager(a, fa);
    auto mb = manager(b, fb);
    ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoPort), {idb});
    return {port, ma, mb};
  }
  // A stream of b to a's UDP service "uecho" in framed mode, once a packet went there and back.
  th::libp2p::NetStreamPtr framedUdpStream(const Ctx& ctx) {
    auto s = b->OpenPeerStream(ctx, ida, velda::kForwardUDPProtocol);
    velda::writeControl(velda::streamWriter(s, ctx), velda::controlFrame{1, "open", "uecho", "", "framed", 0});
    EXPECT_EQ(velda::readControl(velda::streamReader(s, ctx)).Mode, "framed");
    velda::writePacket(velda::streamWriter(s, ctx), "ping");
    char buf[16];
    EXPECT_EQ(velda::readPacket(velda::streamReader(s, ctx), buf, sizeof(buf)), "ping");
    return s;
  }
  static void writeForwards(const test::TempDir& dir, const std::vector<std::string>& fwds) {
    std::string list;
    for (auto& f : fwds) list += (list.empty() ? "" : ",") + f;
    spit(dir.file("application.json"), R"({"version":1,"services":null,"forwards":[)" + list + "]}");
  }
  // One opening exchange from `from` to `peer` with raw bytes: all that comes back until the
  // stream ends, "<reset>" when it was cut off.
  std::string raw(const velda::NodePtr& from, const std::string& peer, const std::string& bytes,
                  const std::function<void()>& meanwhile = {}, Ctx ctx = nullptr) {
    if (!ctx) ctx = within(30s);
    std::string got;
    try {
      auto s = from->OpenPeerStream(ctx, peer, velda::kForwardTCPProtocol);
      if (!bytes.empty()) s->write(ctx, bytes);
      if (meanwhile) meanwhile();
      char buf[8192];
      for (;;) {
        size_t k = s->read(ctx, buf, sizeof(buf));
        if (k == 0) break;
        got.append(buf, k);
      }
    } catch (const std::exception& e) {
      return got + "<reset>";
    }
    return got;
  }

  // Never freed: a node's dial to an unreachable peer goes on after the node's Close and still
  // reads the clock when the test is over.
  test::JumpClock& jc = *new test::JumpClock;
  test::TempDir da, db, fa, fb;
  velda::NodePtr a, b;
  std::string ida, idb;
  std::vector<velda::ManagerPtr> managers;
};

}  // namespace

TEST_F(Forward, RegistryLoadsWhatIsValidAndMovesBrokenFilesAside) {
  // No file: nothing is written until the first change.
  {
    test::TempDir dir;
    auto m = manager(a, dir);
    EXPECT_TRUE(m->Services().empty() && m->Forwards().empty());
    EXPECT_TRUE(test::folderNames(dir.path()).empty());
  }
  const std::string tenMiB = std::string(10 << 20, '\x9c');
  for (std::string text : {std::string(R"({"version":1,"services":[)"), std::string(R"([{"version":1}])"),
                           std::string(R"({"version":2,"services":null,"forwards":null})"), tenMiB}) {
    test::TempDir dir;
    spit(dir.file("application.json"), text);
    int64_t t0 = now();
    auto m = manager(a, dir);
    EXPECT_TRUE(m->Services().empty());
    auto names = test::folderNames(dir.path());
    ASSERT_EQ(names.size(), 1u) << text.substr(0, 40);
    ASSERT_EQ(names[0].rfind("application.json.broken-", 0), 0u) << names[0];
    int64_t secs = std::stoll(names[0].substr(strlen("application.json.broken-")));
    EXPECT_TRUE(secs >= t0 && secs <= now()) << names[0];
    EXPECT_EQ(slurp(dir.file(names[0])), text);
  }

  // Entries: every bad one is skipped, the first of an id kept, the file left as it is.
  test::TestPeer unpaired;
  std::string peers65;
  for (int i = 0; i < 65; i++) {
    test::TestPeer p;
    a->Peers->Add(p.record());
    peers65 += (i ? ",\"" : "\"") + p.text + "\"";
  }
  auto svc = [](const std::string& id, const std::string& target, const std::string& peers) {
    return R"({"id":")" + id + R"(","protocol":"tcp","target":")" + target + R"(","allowed_peers":[)" + peers + "]}";
  };
  const std::string b1 = "\"" + idb + "\"";
  std::string text = R"({"version":1,"services":[)" + svc("web", "127.0.0.1:8080", b1) + "," +
                     svc("web", "127.0.0.1:9999", b1) + "," + svc("gone", "127.0.0.1:80", b1 + ",\"" + unpaired.text + "\"") +
                     "," + svc("many", "127.0.0.1:80", peers65) + "," + svc("name", "localhost:80", b1) + "," +
                     svc("port0", "127.0.0.1:0", b1) + "," + svc("port65536", "[::1]:65536", b1) + "," +
                     svc("far", "10.0.0.1:22", b1) + "," + svc("v6", "[::1]:8080", b1) + "," +
                     svc("bad/id", "127.0.0.1:80", b1) + "," + svc("none", "127.0.0.1:80", "") + R"(],"forwards":[)" +
                     forwardJson("to-unpaired", 1, unpaired.text, "web") + "," + forwardJson("bad service", 1, idb, "a b") +
                     "]}";
  test::TempDir dir;
  spit(dir.file("application.json"), text);
  auto m = manager(a, dir);
  auto got = m->Services();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (velda::Service{"v6", "tcp", "[::1]:8080", {idb}}));
  EXPECT_EQ(got[1], (velda::Service{"web", "tcp", "127.0.0.1:8080", {idb}}));
  EXPECT_TRUE(m->Forwards().empty());
  EXPECT_EQ(slurp(dir.file("application.json")), text);
}

TEST_F(Forward, RegistryChangesAreWrittenSortedAndUndoneWhenTheWriteFails) {
  auto m = manager(a, fa);
  m->AddService("web", "tcp", "127.0.0.1:8080", {idb});
  m->AddService("api", "udp", "[::1]:53", {idb, idb});
  std::string file = slurp(fa.file("application.json"));
  EXPECT_EQ(file, "{\n  \"version\": 1,\n  \"services\": [\n    {\n      \"id\": \"api\",\n      \"protocol\": \"udp\",\n"
                  "      \"target\": \"[::1]:53\",\n      \"allowed_peers\": [\n        \"" + idb + "\",\n        \"" + idb +
                  "\"\n      ]\n    },\n    {\n      \"id\": \"web\",\n      \"protocol\": \"tcp\",\n      \"target\": "
                  "\"127.0.0.1:8080\",\n      \"allowed_peers\": [\n        \"" + idb + "\"\n      ]\n    }\n  ],\n"
                  "  \"forwards\": null\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(fa.file("application.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Granting a peer already allowed writes nothing; the 65th peer is refused.
  m->GrantServicePeer("web", idb);
  EXPECT_EQ(slurp(fa.file("application.json")), file);
  for (int i = 0; i < 63; i++) {
    test::TestPeer p;
    a->Peers->Add(p.record());
    m->GrantServicePeer("web", p.text);
  }
  test::TestPeer last;
  a->Peers->Add(last.record());
  EXPECT_EQ(errorOf([&] { m->GrantServicePeer("web", last.text); }), "service allows at most 64 peers");
  EXPECT_EQ(m->Services()[1].AllowedPeers.size(), 64u);

  test::TestPeer stranger;
  struct Case {
    std::function<void()> op;
    std::string err;
  } cases[] = {
      {[&] { m->AddService("web", "tcp", "127.0.0.1:1", {idb}); }, "service web already exists"},
      {[&] { m->AddService("a b", "tcp", "127.0.0.1:1", {idb}); }, "invalid service ID or protocol (tcp/udp)"},
      {[&] { m->AddService("x", "sctp", "127.0.0.1:1", {idb}); }, "invalid service ID or protocol (tcp/udp)"},
      {[&] { m->AddService("x", "tcp", "localhost:80", {idb}); }, "invalid target: only numeric loopback IP is allowed: \"localhost:80\""},
      {[&] { m->AddService("x", "tcp", "10.0.0.1:22", {idb}); }, "invalid target: only numeric loopback IP is allowed: \"10.0.0.1:22\""},
      {[&] { m->AddService("x", "tcp", "127.0.0.1:0", {idb}); }, "invalid target: invalid port in \"127.0.0.1:0\""},
      {[&] { m->AddService("x", "tcp", "[::1]:65536", {idb}); }, "invalid target: invalid port in \"[::1]:65536\""},
      {[&] { m->AddService("x", "tcp", "127.0.0.1", {idb}); }, "invalid target: address 127.0.0.1: missing port in address"},
      {[&] { m->AddService("x", "tcp", "127.0.0.1:1", {}); }, "service requires 1-64 allowed peers"},
      {[&] { m->AddService("x", "tcp", "127.0.0.1:1", {"nonsense"}); }, "invalid allowed peer: "},
      {[&] { m->AddService("x", "tcp", "127.0.0.1:1", {stranger.text}); }, "allowed peer " + stranger.text + " has not been paired"},
      {[&] { m->GrantServicePeer("web", "nonsense"); }, "invalid peer: "},
      {[&] { m->GrantServicePeer("web", stranger.text); }, "peer " + stranger.text + " is not paired"},
      {[&] { m->GrantServicePeer("nope", idb); }, "service nope not found"},
      {[&] { m->DenyServicePeer("nope", idb); }, "service nope not found"},
      {[&] { m->DenyServicePeer("web", stranger.text); }, "peer " + stranger.text + " is not authorized for service web"},
      {[&] { m->RemoveService("nope"); }, "service nope not found"},
  };
  // A text ending in a blank is followed by the decoder's own words.
  for (auto& c : cases) {
    std::string err = errorOf(c.op);
    if (c.err.back() == ' ') EXPECT_TRUE(err.size() > c.err.size() && err.rfind(c.err, 0) == 0) << err;
    else EXPECT_EQ(err, c.err);
  }
  m->AddService("v6", "tcp", "[::1]:8080", {idb});

  // Denying the only peer removes the service.
  m->DenyServicePeer("api", idb);
  EXPECT_EQ(m->Services().size(), 2u);
  EXPECT_EQ(slurp(fa.file("application.json")).find("\"api\""), std::string::npos);

  // A write that fails: its error, memory as before, no temporary file left.
  auto before = m->Services();
  ASSERT_EQ(::unlink(fa.file("application.json").c_str()), 0);
  ASSERT_EQ(::mkdir(fa.file("application.json").c_str(), 0700), 0);
  spit(fa.file("application.json") + "/keep", "x");
  for (auto& op : std::vector<std::function<void()>>{[&] { m->AddService("new", "tcp", "127.0.0.1:1", {idb}); },
                                                     [&] { m->DenyServicePeer("web", idb); },
                                                     [&] { m->RemoveService("v6"); }}) {
    EXPECT_NE(errorOf(op).find("rename"), std::string::npos);
    EXPECT_EQ(m->Services(), before);
  }
  EXPECT_EQ(test::folderNames(fa.path()), std::vector<std::string>{"application.json"});

  m->Close();
  m->Close();
  EXPECT_EQ(errorOf([&] { m->AddService("late", "tcp", "127.0.0.1:1", {idb}); }), "use of closed network connection");
  EXPECT_EQ(errorOf([&] { m->GrantServicePeer("web", idb); }), "use of closed network connection");
  EXPECT_EQ(errorOf([&] { m->beginSession([] {}, {}); }), "session limit reached or manager closed");
}

TEST_F(Forward, StoredForwardsOpenAndAPortInUseStopsTheStart) {
  auto taken = velda::tcpListener::listen("127.0.0.1:0");
  int free1 = freePort();
  writeForwards(fb, {forwardJson("b-second", taken->port(), ida, "web"), forwardJson("a-first", free1, ida, "web")});
  std::string err = errorOf([&] { velda::NewManager(Context::background(), b, fb.path()); });
  EXPECT_EQ(err, "restore forward b-second: listen tcp 127.0.0.1:" + std::to_string(taken->port()) +
                     ": bind: address already in use");
  // The first forward's listener went with the failed start; the port is free again, and
  // the handlers were removed.
  EXPECT_TRUE(eventually([&] { return portFree<velda::tcpListener>(free1); }));
  EXPECT_EQ(raw(a, idb, openFrame("web")), "<reset>");
}

TEST_F(Forward, AStopActionThatEndsItsSessionRunsWithoutDeadlock) {
  auto m = manager(a, fa);
  m->AddService("web", "tcp", "127.0.0.1:8080", {idb});
  m->AddService("other", "tcp", "127.0.0.1:8081", {idb});
  std::atomic<int> stopped{0};
  velda::Session mine, other, local;
  mine = m->beginSession([&] { m->endSession(mine); stopped++; }, {0, "", "web", idb});
  other = m->beginSession([&] { stopped += 100; }, {0, "", "other", idb});
  local = m->beginSession([&] { stopped += 1000; }, {0, "fwd", "web", idb});
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(10ms);
    if (!done) {
      ADD_FAILURE() << "DenyServicePeer did not return within 5 s";
      std::_Exit(1);
    }
  });
  m->DenyServicePeer("web", idb);
  done = true;
  watchdog.join();
  EXPECT_EQ(stopped, 1);
  auto left = m->sessions();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, other.ID);
  EXPECT_EQ(left[1].ID, local.ID);
  m->ClosePeer(idb);
  EXPECT_EQ(stopped, 1101);
  m->endSession(other);
  m->endSession(local);
}

TEST_F(Forward, TcpThroughAStoredForward) {
  std::string body(3 << 20, 'b');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = char('a' + (i / 4096) % 26);
  TcpService web(httpReply(body));
  std::string afterHalfClose;
  std::mutex gotMu;
  TcpService firstToClose([&](int fd) {
    sendAll(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    std::string got = recvUntilEnd(fd);
    std::lock_guard lk(gotMu);
    afterHalfClose = got;
  });
  int closedPort = freePort();
  int fwdWeb = freePort(), fwdHalf = freePort(), fwdNope = freePort(), fwdClosed = freePort();
  writeForwards(fb, {forwardJson("web", fwdWeb, ida, "web"), forwardJson("half", fwdHalf, ida, "half"),
                     forwardJson("nope", fwdNope, ida, "nope"), forwardJson("closed", fwdClosed, ida, "closed")});
  auto ma = manager(a, fa);
  auto mb = manager(b, fb);
  ma->AddService("web", "tcp", "127.0.0.1:" + std::to_string(web.port), {idb});
  ma->AddService("half", "tcp", "127.0.0.1:" + std::to_string(firstToClose.port), {idb});
  ma->AddService("closed", "tcp", "127.0.0.1:" + std::to_string(closedPort), {idb});
  ASSERT_EQ(mb->Forwards().size(), 4u);

  auto r = runProcess({{"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + std::to_string(fwdWeb) + "/"},
                       std::chrono::seconds(40), true});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.out == body) << r.out.size();

  // The client half-closes after its request and still gets the whole reply.
  r = runProcess({{"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -N 127.0.0.1 " + std::to_string(fwdWeb)},
                  std::chrono::seconds(40), true});
  EXPECT_EQ(r.out.size(), body.size() + 37 + std::to_string(body.size()).size()) << r.error;
  EXPECT_TRUE(r.out.size() > body.size() && r.out.substr(r.out.size() - body.size()) == body);

  // The service half-closes first and still receives what the client sends afterwards.
  int c = dialLoopback(fwdHalf);
  ASSERT_GE(c, 0);
  EXPECT_EQ(recvUntilEnd(c), "hello");
  sendAll(c, "after the service ended its side");
  ::shutdown(c, SHUT_WR);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(gotMu);
    return afterHalfClose == "after the service ended its side";
  }));
  ::close(c);

  // An unknown service and a closed target port: the client's connection ends without a byte.
  for (int port : {fwdNope, fwdClosed}) {
    int k = dialLoopback(port);
    ASSERT_GE(k, 0);
    sendAll(k, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(recvUntilEnd(k), "") << port;
    ::close(k);
  }
  EXPECT_EQ(raw(b, ida, openFrame("closed")), errorFrame("service unavailable"));
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty() && mb->sessions().empty(); }));
}

TEST_F(Forward, HostileRequestsGetInvalidRequestAndAClosedStream) {
  auto ma = manager(a, fa);
  ma->AddService("web", "tcp", "127.0.0.1:8080", {idb});
  const std::string invalid = errorFrame("invalid request"), unauthorized = errorFrame("service not authorized");
  struct Case {
    std::string wire, answer;
  } cases[] = {
      {be32(0), invalid},
      {be32(4097) + std::string(64, 'x'), invalid},
      {be32(0xFFFFFFFF) + std::string(64, 'x'), invalid},
      {framed("[1,2,3]"), invalid},
      {framed(std::string(2048, '[') + std::string(2048, ']')), invalid},
      {framed(R"({"version":2,"type":"open","service_id":"web"})"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":")" + std::string(129, 's') + "\"}"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":"web","error":")" + std::string(513, 'e') + "\"}"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":"web","mode":"Datagram"})"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":"web","flow_id":18446744073709551616})"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":"web","flow_id":-1})"), invalid},
      {framed(R"({"version":1,"type":"ok"})"), invalid},
      {framed(R"({"version":1,"type":"error","error":"x"})"), invalid},
      {framed(R"({"version":1,"type":"open","service_id":")" + std::string(100, 's') + "\"}"), unauthorized},
      {framed(R"({"version":1,"type":"open","service_id":"web","extra":true})"), errorFrame("service unavailable")},
  };
  for (auto& c : cases) EXPECT_EQ(raw(b, ida, c.wire), c.answer) << c.wire.substr(4, 60);
  // An unpaired peer is not authorized, whatever it asks.
  a->Unpair(idb);
  // The unpair closed the connection: the next request must come over a new one, not race the
  // close of the old one (a stream opened on it just before it ends is reset).
  const auto aid = a->Host->ID();
  ASSERT_TRUE(test::eventually([&] {
    for (auto& c : b->Host->Network().connsToPeer(aid))
      if (!c->isClosed()) return false;
    return true;
  }));
  EXPECT_EQ(raw(b, ida, openFrame("web")), unauthorized);
  EXPECT_TRUE(ma->sessions().empty());
}

TEST_F(Forward, DeadlinesRunOnTheReplaceableClock) {
  auto ma = manager(a, fa);
  int blackHole = freePort();
  ma->AddService("slow", "tcp", "127.0.0.1:" + std::to_string(blackHole), {idb});
  dropTcpTo(blackHole);
  // The target dial gives up after 8 s: the first SYN was dropped, then the clock moves 9 s.
  EXPECT_EQ(raw(b, ida, openFrame("slow"), [&] {
              ASSERT_TRUE(eventually(counted));
              jc.jump(9s);
            }),
            errorFrame("service unavailable"));
  // A silent peer and one that trickles part of a header: the stream ends after 12 s with
  // no answer.
  for (std::string start : {std::string(), std::string("\x00\x00", 2)}) {
    std::atomic<int> jumped{0};
    std::atomic<bool> ended{false};
    auto ctx = Context::withCancel(Context::background());
    std::thread mover([&] {
      while (!ended && jumped < 60) {
        std::this_thread::sleep_for(100ms);
        jc.jump(2s);
        jumped += 2;
      }
      ctx->cancel();
    });
    std::string got = raw(b, ida, start, {}, ctx);
    ended = true;
    mover.join();
    EXPECT_EQ(got, "");
    EXPECT_GE(jumped, 12);
    EXPECT_LT(jumped, 60);
  }
}

TEST_F(Forward, AForwardToAnUnreachablePeerClosesTheClientWithoutAByte) {
  test::TestPeer far;
  velda::PeerRecord rec{1, far.text, {"/ip4/10.200.0.2/udp/4001/quic-v1/p2p/" + far.text}};
  b->Peers->Add(rec);
  int port = freePort();
  writeForwards(fb, {forwardJson("far", port, far.text, "web")});
  manager(b, fb);
  countTo("10.200.0.2");
  int c = dialLoopback(port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(eventually(counted));
  jc.jump(13s);
  EXPECT_EQ(recvUntilEnd(c), "");
  ::close(c);
}

// A serving peer that takes the open frame and never answers: after the exchange's 12 s the
// forwarding side resets the stream and ends the client's connection without a byte.
TEST_F(Forward, ASilentServingPeerIsGivenUpAfterTheExchangeDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<th::libp2p::NetStreamPtr> held;
  bool gotOpen = false, over = false;
  a->Host->SetStreamHandler(velda::kForwardTCPProtocol, [&](const Ctx& ctx, const th::libp2p::NetStreamPtr& s) {
    // The frame may come in more than one read (its length prefix first).
    char buf[256];
    size_t n = 0;
    auto hasOpen = [&] { return n > 4 && std::string_view(buf + 4, n - 4).find("\"open\"") != std::string_view::npos; };
    try {
      while (n < sizeof(buf) && !hasOpen()) {
        size_t k = s->read(ctx, buf + n, sizeof(buf) - n);
        if (k == 0) break;
        n += k;
      }
    } catch (const std::exception&) {
    }
    std::unique_lock l(mu);
    held.push_back(s);
    gotOpen = hasOpen();
    cv.notify_all();
    cv.wait(l, [&] { return over; });
  });
  int port = freePort();
  writeForwards(fb, {forwardJson("quiet", port, ida, "web")});
  manager(b, fb);
  int c = dialLoopback(port);
  ASSERT_GE(c, 0);
  sendAll(c, "GET / HTTP/1.0\r\n\r\n");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !held.empty(); }));
    EXPECT_TRUE(gotOpen) << "the forwarding side sent its open frame";
  }
  jc.jump(13s);
  EXPECT_EQ(recvUntilEnd(c), "");
  ::close(c);
  {
    std::lock_guard l(mu);
    over = true;
    for (auto& s : held) s->reset(0);
  }
  cv.notify_all();
  a->Host->RemoveStreamHandler(velda::kForwardTCPProtocol);
}

TEST_F(Forward, SessionLimitAndDenyCutOnlyThatPeersRelaysOnThatService) {
  TcpService echoSvc(echo);
  const std::string target = "127.0.0.1:" + std::to_string(echoSvc.port);
  int f1 = freePort(), f2 = freePort(), f3 = freePort();
  writeForwards(fb, {forwardJson("f1", f1, ida, "echo1"), forwardJson("f2", f2, ida, "echo2")});
  writeForwards(fa, {forwardJson("f3", f3, idb, "echo3")});
  auto ma = manager(a, fa);
  auto mb = manager(b, fb);
  ma->AddService("echo1", "tcp", target, {idb});
  ma->AddService("echo2", "tcp", target, {idb});
  mb->AddService("echo3", "tcp", target, {ida});
  auto roundTrip = [](int fd, const std::string& text) {
    sendAll(fd, text);
    return recvUntilEnd(fd, text.size());
  };

  // 128 relays on a: 127 through f1 and one through f2; the next stream is refused.
  std::vector<int> clients;
  for (int i = 0; i < 128; i++) {
    int c = dialLoopback(i < 127 ? f1 : f2);
    ASSERT_GE(c, 0);
    ASSERT_EQ(roundTrip(c, "ping " + std::to_string(i)), "ping " + std::to_string(i));
    clients.push_back(c);
  }
  ASSERT_EQ(ma->sessions().size(), 128u);
  EXPECT_EQ(raw(b, ida, openFrame("echo1")), errorFrame("session limit reached"));
  for (int i = 0; i < 128; i += 17) EXPECT_EQ(roundTrip(clients[i], "still " + std::to_string(i)), "still " + std::to_string(i));
  EXPECT_EQ(ma->sessions().back().ID, 128u);

  // One ends: the next relay gets the next id.
  ::shutdown(clients[0], SHUT_WR);
  EXPECT_EQ(recvUntilEnd(clients[0]), "");
  ::close(clients[0]);
  clients.erase(clients.begin());
  ASSERT_TRUE(eventually([&] { return ma->sessions().size() == 127; }));
  int next = dialLoopback(f1);
  ASSERT_EQ(roundTrip(next, "next"), "next");
  clients.insert(clients.begin(), next);
  EXPECT_EQ(ma->sessions().back().ID, 129u);
  EXPECT_EQ(ma->sessions().back().RuleID, "");

  // A relay of a's own forward towards b, in the room another relay leaves.
  ::close(clients[1]);
  clients.erase(clients.begin() + 1);
  ASSERT_TRUE(eventually([&] { return ma->sessions().size() == 127; }));
  int local = dialLoopback(f3);
  ASSERT_EQ(roundTrip(local, "local"), "local");
  ASSERT_EQ(ma->sessions().size(), 128u);

  // Denying b on echo1 cuts its 126 relays there at once; echo2 and a's own forward go on.
  ma->DenyServicePeer("echo1", idb);
  ASSERT_EQ(clients.size(), 127u);
  for (size_t i = 0; i < 126; i += 25) EXPECT_EQ(recvUntilEnd(clients[i]), "") << i;
  EXPECT_EQ(roundTrip(clients.back(), "echo2 lives"), "echo2 lives");
  EXPECT_EQ(roundTrip(local, "local lives"), "local lives");
  EXPECT_TRUE(eventually([&] { return ma->sessions().size() == 2; }));
  for (int c : clients) ::close(c);
  ::close(local);
}

namespace {

class ForwardJs : public Forward {
 protected:
  void SetUp() override {
    Forward::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test::JsPeer::available()) GTEST_SKIP() << "node or the js-libp2p packages are missing";
  }
  std::string quicAddrOf(const velda::NodePtr& n) {
    for (auto& addr : velda::ParsePairingCode(n->Code()).Addrs)
      if (addr.find("/quic-v1/") != std::string::npos) return addr;
    return "";
  }
};

}  // namespace

TEST_F(ForwardJs, TheJsForwardClientReachesOurServiceAndOurForwardReachesTheJsServer) {
  std::string body(1 << 20, 'j');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = char('0' + (i / 1000) % 10);
  TcpService web(httpReply(body));
  const std::string target = "127.0.0.1:" + std::to_string(web.port);
  auto ma = manager(a, fa);
  test::JsPeer phone("forward-client", {quicAddrOf(a), "web"});
  test::JsPeer stranger("forward-client", {quicAddrOf(a), "nope"});
  const std::string pid = a->Pair(within(), phone.hello()["code"].get<std::string>());
  a->Pair(within(), stranger.hello()["code"].get<std::string>());
  ma->AddService("web", "tcp", target, {pid});
  const std::string phonePort = std::to_string(phone.hello()["port"].get<int>());

  auto r = runProcess({{"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + phonePort + "/"}, std::chrono::seconds(40), true});
  EXPECT_TRUE(r.ok() && r.out == body) << r.error << " " << r.out.size();
  r = runProcess({{"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -N 127.0.0.1 " + phonePort}, std::chrono::seconds(40), true});
  EXPECT_TRUE(r.out.size() > body.size() && r.out.substr(r.out.size() - body.size()) == body) << r.out.size();
  int c = dialLoopback(stranger.hello()["port"].get<int>());
  ASSERT_GE(c, 0);
  EXPECT_EQ(recvUntilEnd(c), "");
  ::close(c);
  EXPECT_EQ(phone.result({{"op", "counts"}}), (Json{{"relayed", 2}, {"refused", 0}}));
  EXPECT_EQ(stranger.result({{"op", "counts"}}), (Json{{"relayed", 0}, {"refused", 1}}));

  // Our forwarding side against the js serving side.
  test::JsPeer server("forward-server", {target});
  const std::string sid = b->Pair(within(), server.hello()["code"].get<std::string>());
  int port = freePort();
  writeForwards(fb, {forwardJson("to-js", port, sid, "web")});
  manager(b, fb);
  r = runProcess({{"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -N 127.0.0.1 " + std::to_string(port)},
                  std::chrono::seconds(40), true});
  EXPECT_TRUE(r.out.size() > body.size() && r.out.substr(r.out.size() - body.size()) == body) << r.out.size();
}

namespace {

// A loopback UDP echo of the test that notes the source port of every datagram.
class UdpEcho {
 public:
  UdpEcho() : l_(velda::udpListener::listen("127.0.0.1:0")), port(l_->port()) {
    t_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{l_->fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(l_->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard lk(mu_);
          sources_.insert(ntohs(from.sin_port));
        }
        ::sendto(l_->fd(), buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    t_.join();
  }
  size_t sources() {
    std::lock_guard lk(mu_);
    return sources_.size();
  }

 private:
  std::shared_ptr<velda::udpListener> l_;

 public:
  const int port;

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::set<int> sources_;
};

// A UDP client socket of the test: what it sends to `port` and the next datagram back ("" after 10 s).
struct UdpClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~UdpClient() { ::close(fd); }
  std::string roundTrip(int port, const std::string& out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "";
    std::string in(65536, '\0');
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    return in.substr(0, n > 0 ? size_t(n) : 0);
  }
};

}  // namespace

TEST_F(Forward, UdpPacketsOfNoLengthOrTooLongEndTheFlow) {
  UdpEcho echoSvc;
  auto ma = manager(a, fa);
  ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoSvc.port), {idb});
  for (std::string bad : {std::string("\x00\x00", 2), std::string("\xff\xe4", 2) + std::string(100, 'x')}) {
    auto ctx = within();
    // A good packet first comes back; then the bad one ends the relay.
    auto s = framedUdpStream(ctx);
    char buf[64];
    EXPECT_EQ(ma->sessions().size(), 1u);
    s->write(ctx, bad);
    EXPECT_EQ(errorOf([&] { velda::readPacket(velda::streamReader(s, ctx), buf, sizeof(buf)); }), "EOF");
    EXPECT_TRUE(eventually([&] { return ma->sessions().empty(); }));
    s->closeWrite();
  }
}

TEST_F(ForwardJs, TheJsUdpForwardClientReachesOurUdpService) {
  UdpEcho echoSvc;
  auto ma = manager(a, fa);
  test::JsPeer phone("udp-forward-client", {quicAddrOf(a), "uecho"});
  const std::string pid = a->Pair(within(), phone.hello()["code"].get<std::string>());
  ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoSvc.port), {pid});
  const int port = phone.hello()["port"].get<int>();
  UdpClient c1, c2;
  EXPECT_EQ(c1.roundTrip(port, "one"), "one");
  EXPECT_EQ(c2.roundTrip(port, "two"), "two");
  std::string big(velda::kMaxUDPPayload, 'j');
  big[7] = 'x';
  EXPECT_EQ(c1.roundTrip(port, big), big);
  EXPECT_EQ(echoSvc.sources(), 2u);
  EXPECT_EQ(ma->sessions().size(), 2u);
  EXPECT_EQ(phone.result({{"op", "counts"}}), (Json{{"flows", 2}, {"refused", 0}}));
}

namespace {

void sendTo(int fd, int port, const std::string& out) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// A forwarded datagram with any magic and version.
std::string vcu(uint64_t id, const std::string& payload, const std::string& magic = "VCU\x01") {
  std::string d = magic;
  for (int shift = 56; shift >= 0; shift -= 8) d.push_back(char(id >> shift));
  return d + payload;
}

th::libp2p::ConnPtr connTo(const velda::NodePtr& from, const velda::NodePtr& to) {
  auto conns = from->Host->Network().connsToPeer(to->Host->ID());
  return conns.empty() ? nullptr : conns.front();
}

// The next payload of a flow's queue within `d` of real time; "<none>" when none came.
std::string nextOf(velda::packetQueue& q, std::chrono::milliseconds d = 5000ms) {
  auto p = q.pop(Context::withDeadline(Context::background(), th::clock().nowNanos() + int64_t(d.count()) * 1'000'000));
  return p ? *p : "<none>";
}

}  // namespace

TEST_F(Forward, UdpFlowsUseQuicDatagramsOnADirectConnection) {
  UdpEcho echoSvc;
  auto [port, ma, mb] = udpEchoForward(echoSvc.port);

  UdpClient c1, c2;
  const std::string fits(1151, 'd');
  EXPECT_EQ(c1.roundTrip(port, fits), fits);
  EXPECT_EQ(c2.roundTrip(port, "two"), "two");
  // Both flows in datagram mode on the one connection: one receiver on each side.
  EXPECT_EQ(ma->datagramReceivers(), 1u);
  EXPECT_EQ(mb->datagramReceivers(), 1u);
  EXPECT_EQ(echoSvc.sources(), 2u);
  ASSERT_EQ(mb->sessions().size(), 2u);

  // Above 1,268 bytes the payload is refused before it is sent; between the path's limit and
  // that, the send refuses it. Either is dropped and the flow goes on.
  auto conn = connTo(b, a);
  ASSERT_TRUE(conn);
  size_t pathMax = 0;
  try {
    conn->SendDatagram(std::string(1280, 'x'));
  } catch (const quic::DatagramTooLarge& e) {
    pathMax = e.maxPayload;
  } catch (const std::exception&) {
  }
  // (With the path already raised above 1,280 bytes only the first case is left.)
  EXPECT_TRUE(pathMax == 0 || pathMax >= 1151 + 12) << pathMax;
  EXPECT_EQ(errorOf([&] { velda::sendNativeDatagram(*conn, 5, std::string(1269, 'x')); }),
            "UDP payload exceeds QUIC datagram MTU: 1281 > 1280");
  EXPECT_EQ(errorOf([&] { velda::sendNativeDatagram(*conn, 5, ""); }), "invalid UDP payload length");
  sendTo(c1.fd, port, std::string(1269, 'x'));
  EXPECT_EQ(c1.roundTrip(port, "after the big one"), "after the big one");
  if (pathMax) {
    const std::string aboveThePath(pathMax - 12 + 1, 'p');
    sendTo(c1.fd, port, aboveThePath);
    std::string back = c1.roundTrip(port, "after the path's limit");
    if (back == aboveThePath) {
      // Only when path MTU discovery raised the path meanwhile.
      auto q = std::dynamic_pointer_cast<th::libp2p::QuicConn>(conn->underlying());
      ASSERT_TRUE(q);
      EXPECT_GT(q->quicConn()->maxDatagramPayload(), pathMax);
      back = c1.roundTrip(port, "after the path's limit");
    }
    EXPECT_EQ(back, "after the path's limit");
  }
  EXPECT_EQ(mb->sessions().size(), 2u);

  // Closing the stream on one side ends the flow on both at once.
  const uint64_t c2Session = mb->sessions().back().ID;
  mb->stopSessions([&](const velda::Session& s) { return s.ID == c2Session; });
  EXPECT_TRUE(eventually([&] { return ma->sessions().size() == 1 && mb->sessions().size() == 1; }, 1s));

  // 60 s without a datagram: the flow ends on both sides by the next 2 s check.
  for (int i = 0; i < 31; i++) {
    jc.jump(2s);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty() && mb->sessions().empty(); }, 5s));
  // The receivers outlive their flows while the connection is open.
  EXPECT_EQ(ma->datagramReceivers(), 1u);
  EXPECT_EQ(c1.roundTrip(port, "again"), "again");

  // The connection closes: its flows end and its receivers go.
  b->Host->Network().closePeer(a->Host->ID());
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty() && mb->sessions().empty(); }, 5s));
  EXPECT_TRUE(eventually([&] { return ma->datagramReceivers() == 0 && mb->datagramReceivers() == 0; }, 5s));
}

// With the peer unreachable each opening attempt runs its 12 s and ends; the client's next
// datagram starts the next one.
// Flows at rest, datagram ones and framed ones, on the system clock: the serving side's target
// readers sleep until an answer, the flow's end or the next idle check, and the forward's
// reader until a datagram or its end, not in short slices (twenty flows of those would wake
// the process a thousand times a second).
TEST_F(Forward, IdleUdpFlowsLetTheServingSideSleep) {
  setClock(nullptr);  // the fixture's clock has not been moved: the same time
  UdpEcho echoSvc;
  auto [port, ma, mb] = udpEchoForward(echoSvc.port);
  std::list<UdpClient> clients(10);
  for (auto& c : clients) ASSERT_EQ(c.roundTrip(port, "hello"), "hello");
  auto ctx = within();
  std::vector<th::libp2p::NetStreamPtr> framed;
  for (int i = 0; i < 10; i++) framed.push_back(framedUdpStream(ctx));
  ASSERT_EQ(ma->sessions().size(), 20u);
  const double rate = test::restingWakeupRate(300, 3, 1s);
  RecordProperty("wakeupsPerSecond", std::to_string(rate));
  EXPECT_LE(rate, 300.0);
  for (auto& s : framed) s->closeWrite();
  // The forward's reader, asleep on its socket, wakes for the registry's end: the port is free.
  mb->Close();
  EXPECT_TRUE(eventually([&] { return portFree<velda::udpListener>(port); }));
}

TEST_F(Forward, UdpToAnUnreachablePeerTriesAgainWithTheNextDatagram) {
  test::TestPeer far;
  b->Peers->Add({1, far.text, {"/ip4/10.200.0.2/udp/4001/quic-v1/p2p/" + far.text}});
  int port = freePort();
  writeForwards(fb, {udpForwardJson("far", port, far.text, "uecho")});
  manager(b, fb);
  countTo("10.200.0.2");
  auto packets = [] {
    auto r = runProcess({{"nft", "list", "table", "inet", "thfwd"}, std::chrono::seconds(10), true});
    size_t at = r.out.find("packets ");
    return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + 8));
  };
  // Quiet: the count holds still for a second.
  auto quiet = [&] {
    long long before = packets();
    std::this_thread::sleep_for(1s);
    return packets() == before;
  };
  UdpClient c;
  for (int attempt = 0; attempt < 2; attempt++) {
    long long before = packets();
    sendTo(c.fd, port, "anyone?");
    ASSERT_TRUE(eventually([&] { return packets() > before; })) << attempt;
    sendTo(c.fd, port, "queued, and lost");
    jc.jump(13s);
    ASSERT_TRUE(eventually(quiet, 30s)) << attempt;
  }
}

TEST_F(Forward, UdpDatagramReceiversDeliverOnlyTheirOwnFlowsWellFormedDatagrams) {
  test::TempDir dc, fc;
  auto c = velda::NewNode(Context::background(), dc.path(), {}, {"0.0.0.0", 0, nullptr, false});
  a->Pair(within(), c->Code());
  c->Pair(within(), a->Code());
  auto ma = manager(a, fa);
  a->Dial(within(), idb);
  a->Dial(within(), c->Host->ID().toString());
  auto ab = connTo(a, b), ac = connTo(a, c);
  auto ba = connTo(b, a), ca = connTo(c, a);
  ASSERT_TRUE(ab && ac && ba && ca);

  auto f42 = ma->registerDatagram(ab, 42);
  auto f44 = ma->registerDatagram(ab, 44);
  auto f43 = ma->registerDatagram(ac, 43);
  EXPECT_EQ(ma->datagramReceivers(), 2u);  // one per connection
  EXPECT_EQ(f42.receiverDone, f44.receiverDone);
  EXPECT_EQ(errorOf([&] { ma->registerDatagram(ab, 42); }), "duplicate UDP flow ID");
  EXPECT_EQ(errorOf([&] { ma->registerDatagram(ab, 0); }), "no direct QUIC datagram transport");

  // What the receiver of a-b ignores, then one for 42: the first thing 42 sees.
  for (const std::string& bad : {vcu(42, "m", "VCX\x01"), vcu(42, "v", std::string("VCU\x02")), vcu(0, "z"),
                                 vcu(42, ""), std::string("VCU\x01\x00\x00\x00\x00\x00\x00\x00", 11),
                                 vcu(43, "another connection's flow"), vcu(7, "no flow")})
    ba->SendDatagram(bad);
  ba->SendDatagram(vcu(44, "for 44"));
  ba->SendDatagram(vcu(42, "for 42"));
  EXPECT_EQ(nextOf(*f42.queue), "for 42");
  EXPECT_EQ(nextOf(*f44.queue), "for 44");
  ca->SendDatagram(vcu(43, "for 43"));
  EXPECT_EQ(nextOf(*f43.queue), "for 43");
  EXPECT_EQ(nextOf(*f42.queue, 200ms), "<none>");
  EXPECT_EQ(nextOf(*f44.queue, 200ms), "<none>");

  // A flood for one flow: its queue keeps 256, another flow on the connection still gets its own.
  for (int i = 0; i < 600; i++) ba->SendDatagram(vcu(42, std::to_string(i)));
  ba->SendDatagram(vcu(44, "still"));
  EXPECT_EQ(nextOf(*f44.queue), "still");
  size_t kept = 0;
  while (nextOf(*f42.queue, 300ms) != "<none>") kept++;
  EXPECT_LE(kept, velda::kDatagramQueue);
  EXPECT_GT(kept, 0u);

  // Withdrawn (twice is once): the id is free again, and nothing reaches the old queue.
  f42.withdraw();
  f42.withdraw();
  auto again = ma->registerDatagram(ab, 42);
  ba->SendDatagram(vcu(42, "new"));
  EXPECT_EQ(nextOf(*again.queue), "new");
  EXPECT_EQ(nextOf(*f42.queue, 200ms), "<none>");

  // The connection to c closes: its receiver ends and goes; a-b's stays.
  c->Close();
  EXPECT_TRUE(f43.receiverDone->waitDone(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return ma->datagramReceivers() == 1; }));
  EXPECT_FALSE(f42.receiverDone->done());

  // After the registry closed, nothing registers.
  ma->Close();
  EXPECT_EQ(errorOf([&] { ma->registerDatagram(ab, 9); }), "use of closed network connection");
  EXPECT_TRUE(f42.receiverDone->waitDone(std::chrono::seconds(10)));
}

TEST_F(Forward, UdpDatagramRequestsGetFramedModeWhereTheyCannotRegister) {
  UdpEcho echoSvc;
  auto ma = manager(a, fa);
  ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoSvc.port), {idb});
  auto ctx = within();
  auto open = [&](const std::string& mode, uint64_t id) {
    auto s = b->OpenPeerStream(ctx, ida, velda::kForwardUDPProtocol);
    velda::writeControl(velda::streamWriter(s, ctx), velda::controlFrame{1, "open", "uecho", "", mode, id});
    return std::pair{s, velda::readControl(velda::streamReader(s, ctx)).Mode};
  };
  auto [s1, m1] = open("datagram", 7);
  EXPECT_EQ(m1, "datagram");
  auto [s2, m2] = open("datagram", 7);  // already registered on this connection
  EXPECT_EQ(m2, "framed");
  auto [s3, m3] = open("datagram", 0);
  EXPECT_EQ(m3, "framed");
  auto [s4, m4] = open("framed", 8);
  EXPECT_EQ(m4, "framed");
  // The framed one of them works as such.
  velda::writePacket(velda::streamWriter(s2, ctx), "ping");
  char buf[64];
  EXPECT_EQ(velda::readPacket(velda::streamReader(s2, ctx), buf, sizeof(buf)), "ping");
  // The datagram one answers over the connection with its flow id.
  auto conn = s1->conn();
  conn->AcceptDatagrams(true);
  conn->SendDatagram(vcu(7, "dgram"));
  EXPECT_EQ(conn->ReceiveDatagram(ctx), vcu(7, "dgram"));
  EXPECT_EQ(ma->sessions().size(), 4u);
  for (auto* s : {&s1, &s2, &s3, &s4}) (*s)->closeWrite();
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty(); }));
}

namespace {

// Our two nodes on loopback reaching each other only through the js relay (their direct path
// blocked), so that every UDP flow between them is framed.
class UdpRelayed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    if (!test::JsPeer::available()) GTEST_SKIP() << "node or the js-libp2p packages are missing";
    setClock(&jc);
    relay = std::make_unique<test::JsPeer>("relay", std::vector<std::string>{"none"});
    for (auto& addr : relay->hello()["addrs"])
      if (addr.get<std::string>().find("/quic-v1") != std::string::npos) relayAddr = addr.get<std::string>();
    ASSERT_FALSE(relayAddr.empty());
    for (auto* n : {&a, &b}) *n = velda::NewNode(Context::background(), (n == &a ? da : db).path(), {}, {"127.0.0.1", 0, nullptr, false});
    bPort = *b->Host->listenAddrs().at(0).udpPort();
    test::blockUdpBetween(*a->Host->listenAddrs().at(0).udpPort(), bPort);
    a->UseRelay(within(), relayAddr);
    b->UseRelay(within(), relayAddr);
    ida = a->Host->ID().toString();
    idb = b->Host->ID().toString();
    a->Pair(within(), b->Code());
    b->Pair(within(), a->Code());
    b->Dial(within(), ida);
    ASSERT_TRUE(eventually([&] {
      auto c = connTo(b, a);
      return c && velda::isCircuitConn(c);
    }, 30s));
  }
  void TearDown() override {
    for (auto& m : managers) m->Close();
    for (auto& m : managers) EXPECT_TRUE(eventually([&] { return m->sessions().empty(); })) << "sessions left";
    managers.clear();
    if (a) a->Close();
    if (b) b->Close();
    setClock(nullptr);
  }
  velda::ManagerPtr manager(const velda::NodePtr& n, const test::TempDir& dir) {
    auto m = velda::NewManager(Context::background(), n, dir.path());
    managers.push_back(m);
    return m;
  }

  test::JumpClock jc;
  std::unique_ptr<test::JsPeer> relay;
  std::string relayAddr;
  test::TempDir da, db, fa, fb;
  velda::NodePtr a, b;
  std::string ida, idb;
  int bPort = 0;
  std::vector<velda::ManagerPtr> managers;
};

}  // namespace

TEST_F(UdpRelayed, FlowsThroughARelayAreFramed) {
  UdpEcho echoSvc;
  int port = freePort();
  spit(fb.file("application.json"), R"({"version":1,"services":null,"forwards":[)" + udpForwardJson("u", port, ida, "uecho") + "]}");
  auto ma = manager(a, fa);
  auto mb = manager(b, fb);
  ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoSvc.port), {idb});

  // Over the relay no flow offers datagram mode, and a request for it is answered framed.
  EXPECT_EQ(velda::udpOffer(connTo(b, a)), (std::pair<std::string, uint64_t>{"framed", 0}));
  {
    auto ctx = within();
    auto s = b->OpenPeerStream(ctx, ida, velda::kForwardUDPProtocol);
    ASSERT_TRUE(velda::isCircuitConn(s->conn()));
    velda::writeControl(velda::streamWriter(s, ctx), velda::controlFrame{1, "open", "uecho", "", "datagram", 9});
    EXPECT_EQ(velda::readControl(velda::streamReader(s, ctx)).Mode, "framed");
    velda::writePacket(velda::streamWriter(s, ctx), "framed anyway");
    char buf[64];
    EXPECT_EQ(velda::readPacket(velda::streamReader(s, ctx), buf, sizeof(buf)), "framed anyway");
    s->closeWrite();
  }
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty(); }));

  // Two local clients, two flows, two more sources at the service; the largest datagram crosses.
  const size_t sources = echoSvc.sources();
  UdpClient c1, c2;
  EXPECT_EQ(c1.roundTrip(port, "one"), "one");
  EXPECT_EQ(c2.roundTrip(port, "two"), "two");
  EXPECT_EQ(echoSvc.sources(), sources + 2);
  EXPECT_EQ(ma->sessions().size(), 2u);
  ASSERT_EQ(mb->sessions().size(), 2u);
  std::string big(velda::kMaxUDPPayload, 'r');
  big[3] = 'x';
  EXPECT_EQ(c1.roundTrip(port, big), big);
  EXPECT_EQ(ma->datagramReceivers() + mb->datagramReceivers(), 0u);
  // Too long and empty datagrams never leave the forwarding side.
  sendTo(c1.fd, port, std::string(velda::kMaxUDPPayload + 1, 'l'));
  sendTo(c1.fd, port, "");
  EXPECT_EQ(c1.roundTrip(port, "next"), "next");

  // A third client's datagrams sent while its stream opens slowly (the relay path dropped
  // for a moment): the first 128 arrive after the open, in order, and the rest are lost.
  UdpClient c3;
  std::string rule = "nft add table inet thslow && nft add chain inet thslow out '{ type filter hook output priority 0; }' "
                     "&& nft add rule inet thslow out udp sport " + std::to_string(bPort) + " drop";
  ASSERT_EQ(std::system(rule.c_str()), 0);
  for (int i = 0; i < 160; i++) sendTo(c3.fd, port, "n" + std::to_string(i));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(std::system("nft delete table inet thslow"), 0);
  std::vector<std::string> got;
  for (;;) {
    pollfd p{c3.fd, POLLIN, 0};
    if (::poll(&p, 1, got.size() < velda::kFlowQueue ? 15000 : 1000) <= 0) break;
    char buf[64];
    ssize_t n = ::recv(c3.fd, buf, sizeof(buf), 0);
    if (n > 0) got.emplace_back(buf, size_t(n));
  }
  ASSERT_EQ(got.size(), velda::kFlowQueue);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], "n" + std::to_string(i));

  // 60 s without a datagram: every flow ends on both sides by the next 5 s check. The clock
  // moves in steps the connections' keep-alives survive.
  EXPECT_TRUE(eventually([&] { return ma->sessions().size() == 3 && mb->sessions().size() == 3; }));
  const uint64_t lastID = mb->sessions().back().ID;
  for (int i = 0; i < 14; i++) {
    jc.jump(5s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty() && mb->sessions().empty(); }));
  // The next datagram opens a new stream (on a loaded machine the relayed connection may have to
  // be dialled again after the clock's jumps first; each datagram tries anew).
  EXPECT_TRUE(eventually([&] { return c1.roundTrip(port, "again") == "again"; }, std::chrono::seconds(90)));
  ASSERT_EQ(mb->sessions().size(), 1u);
  EXPECT_GT(mb->sessions()[0].ID, lastID);
}

// Opens past the session limit, all asking for datagram mode on one connection: the first 128
// get their flows on the one receiver, the rest "session limit reached".
TEST_F(Forward, UdpOpensPastTheSessionLimitAreRefused) {
  UdpEcho echoSvc;
  auto ma = manager(a, fa);
  ma->AddService("uecho", "udp", "127.0.0.1:" + std::to_string(echoSvc.port), {idb});
  auto ctx = within(60s);
  std::vector<th::libp2p::NetStreamPtr> streams;
  std::map<std::string, int> answers;
  for (uint64_t id = 1; id <= velda::kMaxSessions + 20; id++) {
    auto s = b->OpenPeerStream(ctx, ida, velda::kForwardUDPProtocol);
    velda::writeControl(velda::streamWriter(s, ctx), velda::controlFrame{1, "open", "uecho", "", "datagram", id});
    auto f = velda::readControl(velda::streamReader(s, ctx));
    answers[f.Type + " " + f.Mode + f.Err]++;
    streams.push_back(s);
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"ok datagram", 128}, {"error session limit reached", 20}}));
  EXPECT_EQ(ma->sessions().size(), velda::kMaxSessions);
  EXPECT_EQ(ma->datagramReceivers(), 1u);
  for (auto& s : streams) s->closeWrite();
  EXPECT_TRUE(eventually([&] { return ma->sessions().empty(); }));
}
