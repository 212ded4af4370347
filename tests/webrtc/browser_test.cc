// Our answer-only WebRTC stack against the system's headless Chromium: the browser in one
// namespace of a veth pair makes the offers, our side in the other answers, and the test
// carries the signalling over a TCP connection on the link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/spawn.h"
#include "base/webrtc/peer.h"
#include "support/jspeer.h"
#include "support/jumpclock.h"
#include "support/netns.h"
#include "support/wait.h"

using namespace th;
using namespace th::webrtc;
using namespace th::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The browser process and its line connection.
class Browser {
 public:
  explicit Browser(const VethPair& net) {
    net.in(VethPair::A, [&] {
      lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, VethPair::addr(VethPair::A).c_str(), &a.sin_addr);
      if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 1) != 0)
        throw std::runtime_error("listen failed");
    });
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    errPath_ = "/tmp/th-webrtc-browser-" + std::to_string(getpid()) + ".log";
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string why;
    child_ = Child::start({{"ip", "netns", "exec", net.name(VethPair::B), "node",
                            sourceDir() + "/tests/support/webrtc_browser.js", VethPair::addr(VethPair::A),
                            std::to_string(ntohs(a.sin_port))},
                           false, 0, err},
                          &why);
    ::close(err);
    if (!child_) throw std::runtime_error("cannot start the browser: " + why);
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    reader_ = std::thread([this] {
      std::string buf;
      char tmp[65536];
      for (;;) {
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, size_t(n));
        size_t i;
        while ((i = buf.find('\n')) != std::string::npos) {
          auto j = json::parse(buf.substr(0, i), nullptr, false);
          buf.erase(0, i + 1);
          std::lock_guard l(mu_);
          events_.push_back(j);
          cv_.notify_all();
        }
      }
      std::lock_guard l(mu_);
      gone_ = true;
      cv_.notify_all();
    });
    next("ready", 60s);
  }
  ~Browser() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
    ::close(lfd_);
    if (child_) {
      child_->killGroup();
      child_->wait();
    }
  }

  void send(const json& j) {
    std::string s = j.dump() + "\n";
    std::lock_guard l(wmu_);
    if (::write(fd_, s.data(), s.size()) != ssize_t(s.size())) throw std::runtime_error("browser gone");
  }
  // The next event named `ev` (events before it of other names stay queued).
  json next(const std::string& ev, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["ev"] == "error") throw std::runtime_error("browser: " + (*it)["text"].get<std::string>() + log());
        if ((*it)["ev"] == ev) {
          json j = *it;
          events_.erase(it);
          return j;
        }
      }
      if (gone_) throw std::runtime_error("browser ended" + log());
      if (cv_.wait_until(l, until) == std::cv_status::timeout) throw std::runtime_error("no " + ev + " from the browser");
    }
  }
  // Hands every candidate event to `f` as it comes, until told to stop.
  std::vector<json> take(const std::string& ev) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (auto it = events_.begin(); it != events_.end();) {
      if ((*it)["ev"] == ev) {
        out.push_back(*it);
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::string log() const {
    std::ifstream f(errPath_);
    return "\n" + std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  int lfd_ = -1, fd_ = -1;
  std::string errPath_;
  std::shared_ptr<Child> child_;
  std::thread reader_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::deque<json> events_;
  bool gone_ = false;
};

Settings browserSettings() {
  Settings s;
  s.detachDataChannels = true;
  s.sctpMaxReceiveBuffer = 2 << 20;
  s.iceDisconnectedTimeout = 20s;
  s.iceFailedTimeout = 30s;
  s.iceKeepaliveInterval = 2s;
  return s;
}

// One answered connection with what its callbacks saw.
struct Answered {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::atomic<bool> gatheringDone{false};
  bool browserGathered = false;

  bool has(PeerState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return channels.count(label) > 0; });
    return channels.count(label) ? channels[label] : nullptr;
  }
};

class WebrtcBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!VethPair::available(&why)) return;
    if (!JsPeer::available()) return;
    net_ = new VethPair();
    browser_ = new Browser(*net_);
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete net_;
    browser_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!browser_) GTEST_SKIP() << "needs a namespace of our own with ip, node and playwright-core";
  }
  void TearDown() override {
    if (a_ && a_->pc) a_->pc->close();
    setClock(nullptr);
  }

  // Has the browser offer with channels `labels`, lets `editOffer` change the offer, and
  // answers it on side A with candidates going both ways.
  Answered& answer(std::vector<std::string> labels, const std::function<void(std::string&)>& editOffer = {},
                   json browserIce = json::array(), bool relayOnly = false, std::shared_ptr<NetLayer> netLayer = {}) {
    Settings settings = browserSettings();
    settings.net = netLayer;
    a_ = std::make_unique<Answered>();
    browser_->take("cand");
    browser_->send({{"op", "offer"}, {"labels", labels}, {"ice", browserIce}, {"relay", relayOnly}});
    std::string offer = browser_->next("offer")["sdp"];
    if (editOffer) editOffer(offer);
    Answered* a = a_.get();
    net_->in(VethPair::A, [&] {
      a->pc = PeerConnection::create(settings, {});
      a->pc->onConnectionStateChange([a](PeerState s) {
        std::lock_guard l(a->mu);
        a->states.push_back(s);
        a->cv.notify_all();
      });
      a->pc->onDataChannel([a](std::shared_ptr<DataChannel> c) {
        std::lock_guard l(a->mu);
        a->channels[c->label()] = c;
        a->cv.notify_all();
      });
      a->pc->onIceCandidate([a](std::optional<IceCandidateInit> c) {
        if (!c) {
          a->gatheringDone = true;
          return;
        }
        browser_->send({{"op", "cand"}, {"c", json::parse(candidateJSON(*c))}});
      });
      a->pc->setRemoteDescription(offer);
      std::string ans = a->pc->createAnswer();
      browser_->send({{"op", "answer"}, {"sdp", ans}});
      a->pc->setLocalDescription(ans);
    });
    return *a;
  }
  // Moves the browser's candidates to our side until `done` holds.
  void trickleUntil(Answered& a, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      for (auto& c : browser_->take("cand")) {
        if (c["c"].is_null()) {
          a.browserGathered = true;
          continue;
        }
        auto init = parseCandidateJSON(c["c"].dump());
        if (init) {
          try {
            a.pc->addIceCandidate(*init);
          } catch (const Error&) {
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  void connect(Answered& a) {
    trickleUntil(a, [&] { return (a.has(PeerState::Connected) && a.browserGathered) || a.has(PeerState::Failed); });
    ASSERT_TRUE(a.has(PeerState::Connected)) << browser_->log();
  }

  // The browser cases, run one after the other by one test: each test of a suite runs in a
  // process of its own, and one browser start is most of the time they take.
  void AnswersOnHostCandidatesAndEchoesOverThreeChannels();
  void ChannelWeOpenReachesTheBrowserWithOurStreamId();
  void ReadDeadlineInThePastWakesABlockedRead();
  void CertificateOtherThanTheOfferedFingerprintFailsTheConnection();
  void RelayOnlyBrowserIsSelectedThroughTurn();
  void SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock();
  void finish() {
    if (a_ && a_->pc) a_->pc->close();
    a_.reset();
    setClock(nullptr);
  }

  static VethPair* net_;
  static Browser* browser_;
  std::unique_ptr<Answered> a_;
};
VethPair* WebrtcBrowser::net_ = nullptr;
Browser* WebrtcBrowser::browser_ = nullptr;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return s;
}

// Writes `total` bytes in messages of `msg` bytes, holding the buffered amount near `limit`
// with the low-water callback, while another thread reads the echo back.
void echoThrough(DataChannel& ch, ChannelStream& s, size_t total, size_t msg, size_t limit, uint64_t* maxBuffered) {
  std::string data = pattern(total, 7);
  std::mutex mu;
  std::condition_variable cv;
  ch.setBufferedAmountLowThreshold(limit / 2);
  ch.onBufferedAmountLow([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::string got, readErr;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(100000);
    try {
      while (got.size() < total && !stop) {
        // A stall fails, a slow machine does not: each read may wait 30 s for the next bytes.
        s.setReadDeadline(th::clock().nowNanos() + int64_t(30e9));
        size_t n = s.read(buf.data(), buf.size());
        if (n == 0) break;
        got.append(buf.data(), n);
      }
    } catch (const std::exception& e) {
      readErr = e.what();
    }
  });
  *maxBuffered = 0;
  std::string writeErr;
  try {
    for (size_t off = 0; off < total; off += msg) {
      {
        std::unique_lock l(mu);
        cv.wait_for(l, 30s, [&] { return ch.bufferedAmount() < limit; });
      }
      s.write(std::string_view(data).substr(off, msg));
      *maxBuffered = std::max(*maxBuffered, ch.bufferedAmount());
    }
  } catch (const std::exception& e) {
    writeErr = e.what();
    stop = true;
    s.setReadDeadline(th::clock().nowNanos() - 1);  // the reader waits no longer
  }
  reader.join();
  ASSERT_EQ(writeErr, "");
  ASSERT_EQ(got.size(), total) << readErr;
  EXPECT_TRUE(got == data) << "echo differs";
}

void WebrtcBrowser::AnswersOnHostCandidatesAndEchoesOverThreeChannels() {
  auto& a = answer({"a", "b", "c"});
  connect(a);
  std::string local = a.pc->localDescription();
  EXPECT_NE(local.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(local.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(local.find("a=fingerprint:sha-256 "), std::string::npos);
  size_t sections = 0;
  for (size_t p = 0; (p = local.find("m=", p)) != std::string::npos; p++) sections++;
  EXPECT_EQ(sections, 1u);
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.type, "host") << pair->remote.address << ":" << pair->remote.port;
  EXPECT_EQ(pair->local.address, VethPair::addr(VethPair::A));
  EXPECT_EQ(pair->remote.address, VethPair::addr(VethPair::B));

  auto ca = a.channel("a"), cb = a.channel("b"), cc = a.channel("c");
  ASSERT_TRUE(ca && cb && cc);
  auto sa = ca->detach(), sb = cb->detach(), sc = cc->detach();
  EXPECT_THROW(ca->detach(), Error);

  uint64_t maxBuffered = 0;
  const size_t limit = 1 << 20, msg = 64 << 10;
  echoThrough(*ca, *sa, 16 << 20, msg, limit, &maxBuffered);
  EXPECT_LE(maxBuffered, limit + msg);
  EXPECT_GT(maxBuffered, 0u);

  // Closing from the browser ends ours; closing ours ends the browser's; "a" goes on.
  browser_->send({{"op", "close"}, {"label", "b"}});
  char buf[16];
  sb->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  EXPECT_EQ(sb->read(buf, sizeof buf), 0u);
  sc->close();
  std::string closed;
  while (closed != "c") closed = browser_->next("close")["label"];
  sa->write("still here");
  sa->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  size_t n = sa->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "still here");
  EXPECT_EQ(a.pc->state(), PeerState::Connected);
}

// Passes every datagram on after counting it, from a thread of its own.
struct CountingNet : NetLayer {
  std::atomic<int> seen{0};
  void send(std::string d, std::function<void(const std::string&)> out) override {
    seen++;
    std::thread([d = std::move(d), out = std::move(out)] { out(d); }).detach();
  }
};

void WebrtcBrowser::ChannelWeOpenReachesTheBrowserWithOurStreamId() {
  auto counting = std::make_shared<CountingNet>();
  auto& a = answer({"x"}, {}, json::array(), false, counting);
  connect(a);
  auto ch = a.pc->createDataChannel("", 0);
  EXPECT_THROW(a.pc->createDataChannel("", 0), Error);
  auto dc = browser_->next("dc");
  EXPECT_EQ(dc["label"], "");
  EXPECT_EQ(dc["id"], 0);
  auto s = ch->detach();
  s->write("ping");
  char buf[16];
  s->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  size_t n = s->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_GT(counting->seen.load(), 3);  // the handshake and the channel's messages went through it
  // The peer takes at most its announced message size; a larger one is refused before sending.
  EXPECT_THROW(s->write(std::string(300000, 'x')), Error);
}

void WebrtcBrowser::ReadDeadlineInThePastWakesABlockedRead() {
  auto& a = answer({"r"});
  connect(a);
  auto s = a.channel("r")->detach();
  std::atomic<bool> done{false};
  std::string err;
  std::thread t([&] {
    char buf[8];
    try {
      s->read(buf, sizeof buf);
    } catch (const Error& e) {
      err = e.what();
    }
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  s->setReadDeadline(th::clock().nowNanos() - 1);
  EXPECT_TRUE(eventually([&] { return done.load(); }, 5s));
  t.join();
  EXPECT_EQ(err, "i/o timeout");
}

void WebrtcBrowser::CertificateOtherThanTheOfferedFingerprintFailsTheConnection() {
  auto& a = answer({"f"}, [](std::string& offer) {
    auto p = offer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(p, std::string::npos);
    p += 22;
    offer[p] = offer[p] == 'A' ? 'B' : 'A';
  });
  trickleUntil(a, [&] { return a.has(PeerState::Failed) || a.has(PeerState::Connected); });
  EXPECT_TRUE(a.has(PeerState::Failed));
  EXPECT_FALSE(a.has(PeerState::Connected));
  std::lock_guard l(a.mu);
  EXPECT_TRUE(a.channels.empty());
}

void WebrtcBrowser::RelayOnlyBrowserIsSelectedThroughTurn() {
  std::string tmp = "/tmp/th-webrtc-turn-" + std::to_string(getpid()) + ".log";
  int err = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string why, ip = VethPair::addr(VethPair::A);
  auto turn = Child::start({{"ip", "netns", "exec", net_->name(VethPair::A), "turnserver", "-n", "--lt-cred-mech",
                             "--listening-ip", ip, "--relay-ip", ip, "--listening-port", "3478", "--user", "u:p",
                             "--realm", "test", "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log",
                             "--log-file", "stdout", "--simple-log", "--pidfile", tmp + ".pid"},
                            false, 0, err},
                           &why);
  ::close(err);
  if (!turn) GTEST_SKIP() << "turnserver: " << why;
  struct Stop {
    std::shared_ptr<Child> c;
    ~Stop() {
      c->killGroup();
      c->wait();
    }
  } stop{turn};
  ASSERT_TRUE(eventually([&] { return !net_->run(VethPair::A, {"ss", "-Hlun", "sport = :3478"}).empty(); }, 20s));
  auto& a = answer({"r"}, {}, json::array({{{"urls", "turn:" + ip + ":3478?transport=udp"}, {"username", "u"}, {"credential", "p"}}}),
                   true);
  connect(a);
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.type, "relay");
  auto s = a.channel("r")->detach();
  s->write("via relay");
  char buf[16];
  s->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  size_t n = s->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "via relay");
}

void WebrtcBrowser::SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock() {
  JumpClock jc;
  setClock(&jc);
  auto& a = answer({"t"});
  connect(a);
  // An idle live connection: heartbeats every 2 s keep it connected over real seconds.
  auto received = [&] {
    std::string out = net_->run(VethPair::A, {"nstat", "-az", "UdpInDatagrams"});
    auto p = out.find("UdpInDatagrams");
    return p == std::string::npos ? 0L : std::stol(out.substr(p + 14));
  };
  long before = received();
  std::this_thread::sleep_for(6s);
  EXPECT_GE(received() - before, 3);
  EXPECT_FALSE(a.has(PeerState::Disconnected));
  // Everything from the browser is dropped from now on.
  net_->run(VethPair::A, {"nft", "add", "table", "inet", "thsilent"});
  net_->run(VethPair::A, {"nft", "add", "chain", "inet", "thsilent", "in", "{ type filter hook prerouting priority 0 ; }"});
  net_->run(VethPair::A, {"nft", "add", "rule", "inet", "thsilent", "in", "meta", "l4proto", "udp", "drop"});
  std::this_thread::sleep_for(300ms);
  jc.jump(21s);
  EXPECT_TRUE(eventually([&] { return a.has(PeerState::Disconnected); }, 10s));
  EXPECT_FALSE(a.has(PeerState::Failed));
  jc.jump(10s);
  EXPECT_TRUE(eventually([&] { return a.has(PeerState::Failed); }, 10s));
  net_->run(VethPair::A, {"nft", "delete", "table", "inet", "thsilent"});
  a.pc->close();
  setClock(nullptr);
}

TEST_F(WebrtcBrowser, ChromiumOffersAndWeAnswer) {
  {
    SCOPED_TRACE("AnswersOnHostCandidatesAndEchoesOverThreeChannels");
    AnswersOnHostCandidatesAndEchoesOverThreeChannels();
    finish();
  }
  {
    SCOPED_TRACE("ChannelWeOpenReachesTheBrowserWithOurStreamId");
    ChannelWeOpenReachesTheBrowserWithOurStreamId();
    finish();
  }
  {
    SCOPED_TRACE("ReadDeadlineInThePastWakesABlockedRead");
    ReadDeadlineInThePastWakesABlockedRead();
    finish();
  }
  {
    SCOPED_TRACE("CertificateOtherThanTheOfferedFingerprintFailsTheConnection");
    CertificateOtherThanTheOfferedFingerprintFailsTheConnection();
    finish();
  }
  {
    SCOPED_TRACE("RelayOnlyBrowserIsSelectedThroughTurn");
    RelayOnlyBrowserIsSelectedThroughTurn();
    finish();
  }
  {
    SCOPED_TRACE("SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock");
    SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock();
    finish();
  }
}

}  // namespace
