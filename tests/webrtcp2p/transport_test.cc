// The browser transport without a browser: the signalling frames against hostile bytes, the
// transport's own operations, signalling runs that fail (each costing only itself), the bound
// on answers in progress, an answer to a browser that never completes ICE, and the test delay.
#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/libp2p/complog.h"
#include "base/libp2p/host.h"
#include "base/libp2p/pipe.h"
#include "support/errors.h"
#include "support/jumpclock.h"
#include "support/wait.h"
#include "veldacore/core/host.h"
#include "veldacore/webrtcp2p/transport.h"
#include "webrtc/offer.h"
#include "webrtcp2p/carrier.h"

using namespace th;
using namespace th::test;
using namespace velda;
using namespace std::chrono_literals;

namespace {

// Counts what passes, to show what a reader took and how many writes a frame needed.
struct CountingStream : libp2p::Stream {
  explicit CountingStream(libp2p::StreamPtr s) : s(std::move(s)) {}
  int64_t id() const override { return s->id(); }
  size_t read(const Ctx& ctx, void* buf, size_t n) override {
    size_t k = s->read(ctx, buf, n);
    bytesRead += k;
    return k;
  }
  void write(const Ctx& ctx, std::string_view d) override {
    writes++;
    s->write(ctx, d);
  }
  void closeWrite() override { s->closeWrite(); }
  void reset(uint64_t c) override { s->reset(c); }
  void stopSending(uint64_t c) override { s->stopSending(c); }
  libp2p::StreamPtr s;
  std::atomic<size_t> bytesRead{0};
  std::atomic<int> writes{0};
};

std::string uvarint(uint64_t v) {
  std::string o;
  while (v >= 0x80) {
    o.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  o.push_back(char(v));
  return o;
}
std::string framed(const std::string& body) { return uvarint(body.size()) + body; }

std::string errorOf(const std::function<void()>& f) { return th::test::errorOf<std::exception>(f); }

TEST(Signaling, FramesAsWrittenAndRead) {
  // Both fields always, the type first, prefix and body in one write.
  EXPECT_EQ(encodeMsg(0, ""), std::string("\x04\x08\x00\x12\x00", 5));
  EXPECT_EQ(encodeMsg(2, "null"), std::string("\x08\x08\x02\x12\x04null", 9));
  auto [a, b] = libp2p::makePipe();
  CountingStream w(a), r(b);
  writeMsg(within(), w, sdpAnswer, std::string(300, 'x'));
  writeMsg(within(), w, iceCandidate, "{}");
  EXPECT_EQ(w.writes, 2);
  // The reader takes one frame and not a byte of the next.
  auto m = readMsg(within(), r);
  EXPECT_EQ(m.typ, 1u);
  EXPECT_EQ(m.data, std::string(300, 'x'));
  EXPECT_EQ(r.bytesRead, encodeMsg(1, std::string(300, 'x')).size());
  m = readMsg(within(), r);
  EXPECT_EQ(m.typ, 2u);
  EXPECT_EQ(m.data, "{}");
  a->closeWrite();
  EXPECT_EQ(errorOf([&] { readMsg(within(), r); }), "EOF");
}

TEST(Signaling, HostileFrames) {
  // A body of exactly 65536 bytes: the data fills what the two field heads leave.
  std::string big = encodeMsg(0, std::string(65536 - 6, 'o'));
  ASSERT_EQ(big.substr(0, 3), std::string("\x80\x80\x04", 3));
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: reads
    uint64_t typ = 0;
    std::string data;
  };
  std::vector<Case> cases = {
      {"65536 is read", big, "", 0, std::string(65530, 'o')},
      {"extra fields 3 and 4", framed(std::string("\x18\x07\x22\x02zz\x08\x02\x12\x01q", 11)), "", 2, "q"},
      {"no type is an offer", framed(std::string("\x12\x03sdp", 5)), "", 0, "sdp"},
      {"later fields win", framed(std::string("\x08\x01\x12\x01" "a\x08\x02\x12\x01" "b", 10)), "", 2, "b"},
      {"empty body", framed(""), "", 0, ""},
      {"wire type 5", framed(std::string("\x0d\x01\x02\x03\x04", 5)), "bad pb"},
      {"varint cut short", framed(std::string("\x08\x80", 2)), "bad pb"},
      {"length beyond the body", framed(std::string("\x12\x0a" "ab", 4)), "bad pb"},
      {"varint of eleven bytes in the body", framed("\x08" + std::string(10, '\x80') + "\x01"), "bad pb"},
      {"prefix of eleven bytes", std::string(10, '\x80') + "\x01", "signalling length prefix too long"},
      {"prefix cut short", std::string("\x80", 1), "unexpected EOF"},
      {"body cut short", std::string("\x05\x08", 2), "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = libp2p::makePipe();
    a->write(within(), c.bytes);
    a->closeWrite();
    sigMsg m;
    std::string err = errorOf([&] { m = readMsg(within(), *b); });
    EXPECT_EQ(err, c.err.empty() ? "(no error)" : c.err);
    if (c.err.empty()) {
      EXPECT_EQ(m.typ, c.typ);
      EXPECT_EQ(m.data, c.data);
      // What was accepted reads the same once written back.
      EXPECT_EQ(decodeMsg(encodeMsg(m.typ, m.data).substr(uvarint(encodeMsg(m.typ, m.data).size() - 1).size()))
                    .data,
                m.data);
    }
  }
  // 65537 is refused before a byte of the body is taken.
  auto [a, b] = libp2p::makePipe();
  CountingStream r(b);
  a->write(within(), uvarint(65537) + std::string(100, '\0'));
  EXPECT_EQ(errorOf([&] { readMsg(within(), r); }), "牽線訊息太大");
  EXPECT_EQ(r.bytesRead, 3u);
}

TEST(BrowserTransport, Operations) {
  auto t = std::make_shared<Transport>();
  auto addr = libp2p::Multiaddr::parse("/webrtc");
  EXPECT_FALSE(t->CanDial(addr));
  EXPECT_EQ(errorOf([&] { t->Dial(within(), addr, newPeer()); }),
            "webrtcp2p: 只接收");
  EXPECT_EQ(t->Protocols(), std::vector<uint32_t>{281});
  EXPECT_FALSE(t->Proxy());

  auto ln = t->Listen(addr);
  EXPECT_EQ(ln->Multiaddr().toString(), "/webrtc");
  EXPECT_EQ(ln->Addr().ip, "");
  EXPECT_EQ(ln->Addr().port, 0);
  EXPECT_EQ(errorOf([&] { t->Listen(addr); }), "webrtcp2p: 已經在聽");
  // A waiting Accept ends with the close; a later one fails at once.
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { ln->Accept(); }); });
  ln->Close();
  EXPECT_EQ(waiting.get(), "listener closed");
  EXPECT_EQ(errorOf([&] { ln->Accept(within()); }), "listener closed");
  EXPECT_TRUE(ln->Multiaddr().empty());  // the peer stack's accept loop stops on this

  // A new listener after the close; closing the old one again leaves the new one in place.
  auto ln2 = t->Listen(addr);
  ln->Close();
  EXPECT_EQ(errorOf([&] { t->Listen(addr); }), "webrtcp2p: 已經在聽");
  EXPECT_EQ(errorOf([&] { ln2->Accept(Context::withTimeout(Context::background(), 10ms)); }),
            "context deadline exceeded");
  ln2->Close();
}

// NewHost given the transport adds that very instance and listens on "/webrtc" through it;
// Attach takes the signalling protocol.
TEST(BrowserTransport, JoinsTheNodeHost) {
  auto t = std::make_shared<Transport>();
  auto h = NewHost(Context::background(), libp2p::PrivateKey::generateEd25519(), {"127.0.0.1", 0, t, false});
  EXPECT_EQ(errorOf([&] { t->Listen(libp2p::Multiaddr::parse("/webrtc")); }), "webrtcp2p: 已經在聽");
  t->Attach(h);
  auto ps = h->protocols();
  EXPECT_NE(std::find(ps.begin(), ps.end(), kSignalingProtocol), ps.end());
  h->Close();
}

// ----- signalling runs

struct CountingScope : libp2p::ConnScope {
  explicit CountingScope(std::atomic<int>* n) : releases(n) {}
  ~CountingScope() override { releaseAtEnd(); }
  void release() override { (*releases)++; }
  std::atomic<int>* releases;
};
struct CountingManager : libp2p::ResourceManager {
  std::atomic<int> opened{0}, releases{0};
  std::shared_ptr<libp2p::ConnScope> openConnection(libp2p::Direction, bool, const libp2p::Multiaddr&) override {
    opened++;
    return std::make_shared<CountingScope>(&releases);
  }
  std::shared_ptr<libp2p::StreamScope> openInboundStream(const libp2p::PeerId&, bool) override {
    return std::make_shared<libp2p::StreamScope>();
  }
};

// An offer a browser could send, without candidates: nothing is sent anywhere.
std::string quietOffer() {
  return std::regex_replace(sampleOffer(), std::regex("a=candidate:[^\r]*\r\n"), "");
}

struct Runs : ::testing::Test {
  void SetUp() override {
    libp2p::setLogSink([this](const libp2p::LogRecord& r) {
      if (r.component != "webrtcp2p" || r.level != libp2p::LogLevel::Debug) return;
      std::lock_guard l(mu);
      lines.push_back(r.message);
    });
    rm = std::make_shared<CountingManager>();
    t = std::make_shared<Transport>();
    t->OnState = [this](const libp2p::PeerId&, const std::string& s) {
      std::lock_guard l(mu);
      states.push_back(s);
    };
    libp2p::HostConfig cfg;
    cfg.key = libp2p::PrivateKey::generateEd25519();
    cfg.transports = {t};
    cfg.resourceManager = rm;
    host = libp2p::Host::create(std::move(cfg));
    t->Attach(host);
  }
  void TearDown() override {
    if (ln) ln->Close();
    for (auto& r : running) r.join();
    host->Close();
    libp2p::setLogSink(nullptr);
  }
  // Starts a run for `peer` with `first` already sent (and the sending side closed when
  // `end`); the test holds the browser's end.
  libp2p::StreamPtr signal(const libp2p::PeerId& peer, const std::string& first = "", bool end = false) {
    auto [ours, theirs] = libp2p::makePipe();
    if (!first.empty()) ours->write(within(), first);
    if (end) ours->closeWrite();
    auto ns = signalingStream(theirs, peer);
    running.emplace_back([this, ns] { t->handleSignaling(ns); });
    return ours;
  }
  // The browser's end was reset: its reads fail rather than end.
  static bool wasReset(const libp2p::StreamPtr& s) {
    char c;
    try {
      while (s->read(within(), &c, 1) > 0) {
      }
    } catch (const std::exception&) {
      return true;
    }
    return false;
  }
  std::vector<std::string> logLines() {
    std::lock_guard l(mu);
    return lines;
  }
  std::shared_ptr<CountingManager> rm;
  WebTransportPtr t;
  libp2p::HostPtr host;
  WebListenerPtr ln;
  std::vector<std::thread> running;
  std::mutex mu;
  std::vector<std::string> lines, states;
};

TEST_F(Runs, WithoutListenerResetAtOnce) {
  auto s = signal(newPeer(), encodeMsg(0, quietOffer()));
  EXPECT_TRUE(wasReset(s));
  EXPECT_EQ(rm->opened, 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Runs, BadStartsFailAlone) {
  ln = t->Listen(libp2p::Multiaddr::parse("/webrtc"));
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // in the debug line
  };
  std::vector<Case> cases = {
      {"candidate first", encodeMsg(2, "null"), "第一則要是 SDP offer"},
      {"too large", uvarint(65537), "牽線訊息太大"},
      {"wire type 5", framed(std::string("\x0d\x01\x02\x03\x04", 5)), "bad pb"},
      {"garbage offer", encodeMsg(0, "not an sdp at all"), ""},
      {"nothing at all", "", "EOF"},
  };
  auto peer = newPeer();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = logLines().size();
    auto s = signal(peer, c.bytes, true);
    EXPECT_TRUE(wasReset(s));
    ASSERT_TRUE(eventually([&] { return logLines().size() == before + 1; }));
    std::string line = logLines().back();
    EXPECT_EQ(line.rfind("webrtc 牽線失敗 " + peer.toString() + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(c.err), std::string::npos) << line;
  }
  // Each scope went back once; nothing is left running and the listener still serves.
  EXPECT_TRUE(eventually([&] { return rm->releases == int(cases.size()) && t->answersRunning() == 0; }));
  EXPECT_EQ(rm->opened, int(cases.size()));
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(errorOf([&] { t->Listen(libp2p::Multiaddr::parse("/webrtc")); }), "webrtcp2p: 已經在聽");
}

// Ten streams over one peer's bound of eight are reset unread; another peer still gets in;
// the listener's close ends every answer in progress, each scope released once.
TEST_F(Runs, AnswersInProgressAreBounded) {
  ln = t->Listen(libp2p::Multiaddr::parse("/webrtc"));
  auto busy = newPeer();
  std::vector<libp2p::StreamPtr> held;
  for (int i = 0; i < kMaxAnswersPerPeer; i++) held.push_back(signal(busy));
  ASSERT_TRUE(eventually([&] { return t->answersRunning() == kMaxAnswersPerPeer; }));
  for (int i = 0; i < 10; i++) {
    auto s = signal(busy);
    EXPECT_TRUE(wasReset(s));
  }
  EXPECT_EQ(rm->opened, kMaxAnswersPerPeer);
  auto other = signal(newPeer());
  ASSERT_TRUE(eventually([&] { return t->answersRunning() == kMaxAnswersPerPeer + 1; }));
  EXPECT_TRUE(logLines().empty());  // refusals are not logged
  ln->Close();
  ln.reset();
  for (auto& s : held) EXPECT_TRUE(wasReset(s));
  EXPECT_TRUE(wasReset(other));
  EXPECT_TRUE(eventually([&] { return t->answersRunning() == 0 && rm->releases == rm->opened; }));
  EXPECT_EQ(rm->opened, kMaxAnswersPerPeer + 1);
}

// A browser that offers and never completes ICE: the answer comes first, every candidate after
// it and "null" last; the browser's own "null", empty, broken and unusable candidates are
// nothing; the run ends when its 30 s are up, with no state reported.
struct ClockInstalled {
  explicit ClockInstalled(Clock* c) { setClock(c); }
  ~ClockInstalled() { setClock(nullptr); }
};

TEST_F(Runs, AnsweredThenGivenUp) {
  JumpClock clock;
  ClockInstalled installed(&clock);
  ln = t->Listen(libp2p::Multiaddr::parse("/webrtc"));
  auto s = signal(newPeer(), encodeMsg(0, quietOffer()));
  std::vector<sigMsg> got;
  auto ctx = within(30s);
  for (;;) {
    got.push_back(readMsg(ctx, *s));
    if (got.back().typ == iceCandidate && got.back().data == "null") break;
  }
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].typ, sdpAnswer);
  EXPECT_NE(got[0].data.find("a=setup:"), std::string::npos);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].typ, iceCandidate);
    if (i + 1 < got.size()) {
      EXPECT_TRUE(webrtc::parseCandidateJSON(got[i].data)) << got[i].data;
    }
  }
  writeMsg(within(), *s, iceCandidate, "null");
  writeMsg(within(), *s, iceCandidate, R"({"candidate":"","sdpMid":"1","sdpMLineIndex":1})");
  writeMsg(within(), *s, iceCandidate, "{not json");
  writeMsg(within(), *s, sdpAnswer, "ignored");
  // A flood of candidates that cannot be used changes nothing either.
  std::string flood;
  for (int i = 0; i < 10000; i++) flood += encodeMsg(iceCandidate, R"({"candidate":"candidate:x 1 udp"})");
  s->write(within(), flood);
  EXPECT_EQ(t->answersRunning(), 1);
  clock.jump(kAnswerLimit + 1s);
  EXPECT_TRUE(wasReset(s));
  ASSERT_TRUE(eventually([&] { return logLines().size() == 1; }));
  // The answer's own time or ICE's, whichever the clock reached first.
  auto line = logLines()[0];
  EXPECT_TRUE(line.find("context deadline exceeded") != std::string::npos ||
              line.find("peerconnection failed") != std::string::npos)
      << line;
  EXPECT_TRUE(eventually([&] { return rm->releases == 1; }));
  EXPECT_TRUE(states.empty());
}

// ----- the test delay

TEST(TestDelay, Switch) {
  struct Case {
    const char* text;
    int ms;
  } cases[] = {{"200", 200}, {"0", 0}, {"abc", 0}, {"", 0}, {nullptr, 0}, {"-5", 0}, {"12x", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(parseTestDelay(c.text).count(), c.ms);
    webrtc::Settings st;
    applyTestDelay(st, parseTestDelay(c.text));
    EXPECT_EQ(st.net != nullptr, c.ms >= 1);
  }
}

TEST(TestDelay, DatagramsLeaveLateInOrder) {
  auto net = delayNet(150ms);
  ASSERT_TRUE(net);
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
  std::vector<std::chrono::steady_clock::time_point> given;
  for (int i = 0; i < 20; i++) {
    given.push_back(std::chrono::steady_clock::now());
    std::string d = std::to_string(i);
    net->send(d, [&](const std::string& x) {
      std::lock_guard l(mu);
      sent.push_back({x, std::chrono::steady_clock::now()});
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return sent.size() == 20;
  }));
  std::lock_guard l(mu);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(sent[i].first, std::to_string(i));
    EXPECT_GE(sent[i].second - given[i], 150ms);
  }
}

}  // namespace
