// Our answer-only WebRTC stack against the system's headless Chromium: the browser in one
// namespace of a veth pair makes the offers, our side in the other answers, and the test
// carries the signalling over the browser script's standard input and output.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
#include "webrtc/offerer.h"

using namespace th;
using namespace th::webrtc;
using namespace th::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Holds one veth pair and one browser for the whole suite, and in a_ the connection of the current
// case. A case calls answer() to have the browser offer and our side answer, then connect() to
// carry candidates until the connection is up, and then works on the returned Answered. finish()
// must run before the next case starts.
class WebrtcBrowser : public ::testing::Test {
 protected:
  // Returning early leaves browser_ null, which SetUp turns into a skip.
  static void SetUpTestSuite() {
    std::string why;
    if (!VethPair::available(&why)) return;
    if (!JsPeer::available()) return;
    net_ = new VethPair();
    browser_ = new Offerer(*net_, "browser", {"node", sourceDir() + "/tests/support/webrtc_browser.js"});
  }
  // The browser goes first because it was built on the veth pair. After an early return in
  // SetUpTestSuite both are null, and delete does nothing.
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

  // The reference points into a_, so it is valid until the next answer() or finish().
  Answered& answer(std::vector<std::string> labels, OfferOptions o = {}) {
    a_ = answerOffer(*net_, *browser_, std::move(labels), o);
    return *a_;
  }
  // The member hides the helper of the same name, so the helper has to be called by its full name.
  void trickleUntil(Answered& a, const std::function<bool()>& done) { th::test::trickleUntil(*browser_, a, done); }
  void connect(Answered& a) {
    // Waits for the browser's candidates as well as for the connection, so that none are still on
    // their way when a case goes on. Failed ends the wait early.
    trickleUntil(a, [&] { return (a.has(PeerState::Connected) && a.peerGathered) || a.has(PeerState::Failed); });
    ASSERT_TRUE(a.has(PeerState::Connected)) << browser_->log();
  }

  // The browser cases, run one after the other by one test: each test of a suite runs in a
  // process of its own, and one browser start is most of the time they take.
  void AnswersOnHostCandidatesAndEchoesOverThreeChannels();
  void ChannelWeOpenReachesTheBrowserWithOurStreamId();
  void ReadDeadlineInThePastWakesABlockedRead();
  void CertificateOtherThanTheOfferedFingerprintFailsTheConnection();
  void RelayOnlyBrowserIsSelectedThroughTurn();
  void IdleConnectionStaysConnectedOverFiveMinutesOfTheClock();
  void SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock();
  // TearDown runs once, after the last case, so this does its work between cases and also drops
  // the connection.
  void finish() {
    if (a_ && a_->pc) a_->pc->close();
    a_.reset();
    setClock(nullptr);
  }

  static VethPair* net_;
  static Offerer* browser_;
  std::unique_ptr<Answered> a_;
};
VethPair* WebrtcBrowser::net_ = nullptr;
Offerer* WebrtcBrowser::browser_ = nullptr;

void WebrtcBrowser::AnswersOnHostCandidatesAndEchoesOverThreeChannels() {
  auto& a = answer({"a", "b", "c"});
  connect(a);
  std::string local = a.pc->localDescription();
  // Our side takes the active role, so it starts the DTLS handshake.
  EXPECT_NE(local.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(local.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(local.find("a=fingerprint:sha-256 "), std::string::npos);
  // The three channels share one SCTP association, so the answer has a single media section.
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
  // A channel hands over its stream once; a second detach throws.
  EXPECT_THROW(ca->detach(), Error);

  uint64_t maxBuffered = 0;
  const size_t limit = 1 << 20, msg = 64 << 10;
  echoThrough(*ca, *sa, 16 << 20, msg, limit, &maxBuffered);
  // One message may go past the limit: 1048576 + 65536 = 1114112 bytes at most.
  EXPECT_LE(maxBuffered, limit + msg);
  EXPECT_GT(maxBuffered, 0u);

  // Closing from the browser ends ours; closing ours ends the browser's; "a" goes on.
  browser_->send({{"op", "close"}, {"label", "b"}});
  char buf[16];
  // Deadlines are absolute times in nanoseconds on th::clock(), here 20 s ahead.
  sb->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  // Zero means the stream has ended. A read that runs out of time throws instead, so the two can't
  // be confused.
  EXPECT_EQ(sb->read(buf, sizeof buf), 0u);
  sc->close();
  // The browser may report the closing of "b" first, so events are read until the one for "c"
  // comes.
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
    // The datagram goes out after send() may have returned, on another thread, and possibly out of
    // order; the stack has to cope with that. The lambda owns both the data and the callback
    // because the detached thread can outlive the call.
    std::thread([d = std::move(d), out = std::move(out)] { out(d); }).detach();
  }
};

void WebrtcBrowser::ChannelWeOpenReachesTheBrowserWithOurStreamId() {
  auto counting = std::make_shared<CountingNet>();
  auto& a = answer({"x"}, {.net = counting});
  connect(a);
  auto ch = a.pc->createDataChannel("", 0);
  // Stream id 0 is taken by the channel above, so asking for it again throws.
  EXPECT_THROW(a.pc->createDataChannel("", 0), Error);
  auto dc = browser_->next("dc");
  // The browser must see the same empty label and the id we chose.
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
  // Written by the thread and read after join(), so it needs no lock.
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
  // Gives the thread time to enter read(), which has no deadline yet. That done is still false
  // then shows that the read is waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  // The new deadline has already passed and must wake the read in progress, not just affect later
  // ones.
  s->setReadDeadline(th::clock().nowNanos() - 1);
  // Not an ASSERT: returning here would destroy a thread not yet joined, which ends the process.
  EXPECT_TRUE(eventually([&] { return done.load(); }, 5s));
  t.join();
  EXPECT_EQ(err, "i/o timeout");
}

void WebrtcBrowser::CertificateOtherThanTheOfferedFingerprintFailsTheConnection() {
  auto& a = answer({"f"}, {.editOffer = [](std::string& offer) {
                         auto p = offer.find("a=fingerprint:sha-256 ");
                         ASSERT_NE(p, std::string::npos);
                         // The searched text is 22 characters long, so p now stands on the first
                         // hex digit of the fingerprint.
                         p += 22;
                         // The digit changes in every case and stays valid hex: "A" becomes "B",
                         // anything else becomes "A", so "3F" turns into "AF". The browser still
                         // presents its real certificate, which no longer matches.
                         offer[p] = offer[p] == 'A' ? 'B' : 'A';
                       }});
  // connect() can't be used, as it asserts success. Waiting for either state lets a wrongly
  // accepted connection end the wait too.
  trickleUntil(a, [&] { return a.has(PeerState::Failed) || a.has(PeerState::Connected); });
  EXPECT_TRUE(a.has(PeerState::Failed));
  EXPECT_FALSE(a.has(PeerState::Connected));
  // The channel list is shared with the connection's callbacks, so it is read under the lock.
  std::lock_guard l(a.mu);
  EXPECT_TRUE(a.channels.empty());
}

void WebrtcBrowser::RelayOnlyBrowserIsSelectedThroughTurn() {
  // The process id keeps the files of parallel runs apart.
  std::string tmp = "/tmp/th-webrtc-turn-" + std::to_string(getpid()) + ".log";
  int err = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string why, ip = VethPair::addr(VethPair::A);
  // The server runs in our namespace and listens and relays on our address, which the browser
  // reaches over the veth pair.
  auto turn = Child::start({{"ip", "netns", "exec", net_->name(VethPair::A), "turnserver", "-n", "--lt-cred-mech",
                             "--listening-ip", ip, "--relay-ip", ip, "--listening-port", "3478", "--user", "u:p",
                             "--realm", "test", "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log",
                             "--log-file", "stdout", "--simple-log", "--pidfile", tmp + ".pid"},
                            false, 0, err},
                           &why);
  ::close(err);
  if (!turn) GTEST_SKIP() << "turnserver: " << why;
  // Its destructor stops the server on every way out, a failed ASSERT included, and wait() then
  // collects the ended process.
  struct Stop {
    std::shared_ptr<Child> c;
    ~Stop() {
      c->killGroup();
      c->wait();
    }
  } stop{turn};
  // Without its header line ss prints nothing until a UDP socket is bound to the port, so any
  // output means the server is up. An earlier offer could find no relay.
  ASSERT_TRUE(eventually([&] { return !net_->run(VethPair::A, {"ss", "-Hlun", "sport = :3478"}).empty(); }, 20s));
  auto& a = answer({"r"}, {.ice = json::array({{{"urls", "turn:" + ip + ":3478?transport=udp"}, {"username", "u"}, {"credential", "p"}}}),
                          .relayOnly = true});
  connect(a);
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  // The remote candidate is the browser's, so its type shows that the path runs through the relay.
  EXPECT_EQ(pair->remote.type, "relay");
  auto s = a.channel("r")->detach();
  s->write("via relay");
  char buf[16];
  s->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
  size_t n = s->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "via relay");
}

void WebrtcBrowser::IdleConnectionStaysConnectedOverFiveMinutesOfTheClock() {
  JumpClock jc;
  // Installed before the offer, so the connection runs on this clock from its start.
  setClock(&jc);
  // Heartbeats every 100 ms instead of 2 s: the clock may then jump by 10 s once per real
  // heartbeat, and five minutes pass in a few real seconds.
  OfferOptions o;
  o.settings.iceKeepaliveInterval = 100ms;
  auto& a = answer({"i"}, o);
  connect(a);
  // Counts the DTLS records (first byte 20 to 63) that reach this connection: the heartbeat
  // answers. (The browser's connections of earlier cases may still send to their old ports.)
  auto pair = a.pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  net_->run(VethPair::A, {"nft", "add", "table", "inet", "thidle"});
  net_->run(VethPair::A, {"nft", "add", "chain", "inet", "thidle", "in", "{ type filter hook input priority 0 ; }"});
  // Matches UDP to our port and reads 8 bits at bit 64 of the transport header, which is the first
  // payload byte after the 8-byte UDP header. The rule has a counter and no verdict, so the
  // packets still get through.
  net_->run(VethPair::A, {"nft", "add", "rule", "inet", "thidle", "in", "udp", "dport", std::to_string(pair->local.port),
                          "@th,64,8", "20-63", "counter"});
  // Reads the number after "packets ", 8 characters long: "packets 12 bytes 900" gives 12. Without
  // that text the count is 0.
  auto records = [&] {
    std::string out = net_->run(VethPair::A, {"nft", "list", "chain", "inet", "thidle", "in"});
    auto p = out.find("packets ");
    return p == std::string::npos ? 0L : std::stol(out.substr(p + 8));
  };
  // Thirty rounds of 10 s. Each jump waits for a fresh record from the browser, so the silence
  // seen on the clock stays short of the 20 s that count as a disconnect.
  for (auto passed = 0s; passed < 5min; passed += 10s) {
    long before = records();
    // Measured on the steady clock, since the installed one is moved by the test.
    auto until = std::chrono::steady_clock::now() + 8s;
    while (records() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(records(), before) << "no heartbeat answer after " << passed.count() << " s of the clock";
    jc.jump(10s);
  }
  std::this_thread::sleep_for(300ms);  // a tick or two on the last jump
  EXPECT_EQ(a.pc->state(), PeerState::Connected);
  EXPECT_FALSE(a.has(PeerState::Disconnected));
  // The namespace is shared by the cases, so the table must not outlive this one.
  net_->run(VethPair::A, {"nft", "delete", "table", "inet", "thidle"});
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
    // The counter's name is 14 characters long, and stol skips the blanks between it and the
    // value.
    return p == std::string::npos ? 0L : std::stol(out.substr(p + 14));
  };
  long before = received();
  std::this_thread::sleep_for(6s);
  // Six seconds hold about three heartbeats of 2 s, each of which brings an answer.
  EXPECT_GE(received() - before, 3);
  EXPECT_FALSE(a.has(PeerState::Disconnected));
  // Everything from the browser is dropped from now on.
  net_->run(VethPair::A, {"nft", "add", "table", "inet", "thsilent"});
  // Prerouting comes before delivery to a socket, so our side hears nothing more while its own
  // sending goes on.
  net_->run(VethPair::A, {"nft", "add", "chain", "inet", "thsilent", "in", "{ type filter hook prerouting priority 0 ; }"});
  net_->run(VethPair::A, {"nft", "add", "rule", "inet", "thsilent", "in", "meta", "l4proto", "udp", "drop"});
  // Lets datagrams that had already passed the hook be handled first; one read after the jump
  // would count as a fresh sign of life.
  std::this_thread::sleep_for(300ms);
  // 21 s is past the 20 s mark and short of 30 s, so Disconnected must come without Failed. The
  // next 10 s make 31 and pass the second mark.
  jc.jump(21s);
  EXPECT_TRUE(eventually([&] { return a.has(PeerState::Disconnected); }, 10s));
  EXPECT_FALSE(a.has(PeerState::Failed));
  jc.jump(10s);
  EXPECT_TRUE(eventually([&] { return a.has(PeerState::Failed); }, 10s));
  net_->run(VethPair::A, {"nft", "delete", "table", "inet", "thsilent"});
  // The connection is closed and the clock taken out while jc, a local, still exists.
  a.pc->close();
  setClock(nullptr);
}

// A failed ASSERT inside a case returns from that case alone, so finish() and the later cases
// still run. Each block ends its SCOPED_TRACE, so a failure names just the case it came from.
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
    SCOPED_TRACE("IdleConnectionStaysConnectedOverFiveMinutesOfTheClock");
    IdleConnectionStaysConnectedOverFiveMinutesOfTheClock();
    finish();
  }
  {
    SCOPED_TRACE("SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock");
    SilentPeerIsDisconnectedAt20sAndFailedAt30sOnTheClock();
    finish();
  }
}

}  // namespace
