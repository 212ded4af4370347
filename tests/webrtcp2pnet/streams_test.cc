// Data-channel streams over our WebRTC stack against headless Chromium, whose page speaks the
// stream messages by hand: the browser in one namespace of a veth pair makes the offer, our
// side in the other answers and wraps the peer connection as the peer stack's connection.
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/pipe.h"
#include "base/libp2p/peerid.h"
#include "base/webrtc/peer.h"
#include "support/jspeer.h"
#include "support/jumpclock.h"
#include "support/netns.h"
#include "support/wait.h"
#include "veldacore/webrtcp2p/connection.h"
#include "veldacore/webrtcp2p/transport.h"
#include "webrtcp2p/carrier.h"
#include "webrtcp2pnet/page.h"

using namespace th;
using namespace th::test;
using namespace velda;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string pattern(int seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((seed * 31 + i * 7) & 255);
  return s;
}

std::string errText(const std::exception_ptr& e) { return errorText(e); }

// Reads until the end of the stream (or an error, returned through `err`).
std::string readAll(stream& s, std::exception_ptr* err = nullptr) {
  std::string got;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = s.Read(buf.data(), buf.size(), within(60s));
    if (r.err) {
      if (err) *err = r.err;
      return got;
    }
    if (r.eof) return got;
    got.append(buf.data(), r.n);
  }
}

class StreamsBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VethPair::available() || !JsPeer::available()) return;
    net_ = new VethPair();
    page_ = new PageProcess(*net_, "tests/support/webrtc_streams.js");
  }
  static void TearDownTestSuite() {
    delete page_;
    delete net_;
    page_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!page_) GTEST_SKIP() << "needs a namespace of our own with ip, node and playwright-core";
  }
  void TearDown() override {
    finish();
    setClock(nullptr);
  }
  void finish() {
    if (a_ && a_->conn) a_->conn->Close();
    if (a_ && a_->pc) a_->pc->close();
    a_.reset();
    page_->take("close");
    page_->take("dc");
    page_->take("done");
  }

  // A fresh browser connection whose page handles the channels we open by `mode`.
  AnsweredPage& connect(const std::string& mode) {
    finish();
    page_->send({{"op", "mode"}, {"mode", mode}});
    a_ = answerPage(*net_, *page_);
    return *a_;
  }

  void HundredStreamsEachWayIntactWithHalfCloses();
  void ClosedWithoutFinAckAfterTheWaitAndWithoutFinAsRemoteReset();
  void IdentifiersFromTheDtlsRoleUpToTheEnd();
  void ClosingTheConnectionEndsEveryWaiter();
  void AcceptQueueHoldsTwoHundredFiftySix();
  void AnsweredThroughSignalling();
  void LostAnswersToOurIceChecksEndNothingWhileRecordsCome();

  static VethPair* net_;
  static PageProcess* page_;
  std::unique_ptr<AnsweredPage> a_;
};
VethPair* StreamsBrowser::net_ = nullptr;
PageProcess* StreamsBrowser::page_ = nullptr;

void StreamsBrowser::HundredStreamsEachWayIntactWithHalfCloses() {
  auto& a = connect("echo");
  constexpr int kStreams = 100;
  constexpr size_t kSize = 256 * 1024;
  // Ours: write, FIN, read the echo to the page's FIN.
  std::vector<std::thread> ts;
  std::atomic<int> ourOk{0};
  std::mutex idMu;
  std::vector<int> ids;
  for (int i = 0; i < kStreams; i++) {
    ts.emplace_back([&, i] {
      auto s = a.conn->OpenStream(within());
      {
        std::lock_guard l(idMu);
        ids.push_back(s->id());
      }
      std::string data = pattern(i, kSize);
      std::string got;
      std::exception_ptr rerr;
      std::thread reader([&] { got = readAll(*s, &rerr); });
      auto w = s->Write(data, within(60s));
      EXPECT_FALSE(w.err) << errText(w.err);
      EXPECT_FALSE(s->CloseWrite());
      reader.join();
      EXPECT_FALSE(rerr) << errText(rerr);
      if (got == data) ourOk++;
      EXPECT_FALSE(s->Close());
    });
  }
  // The page's: read to its FIN, send it all back, close.
  page_->send({{"op", "open"}, {"n", kStreams}, {"size", kSize}});
  for (int i = 0; i < kStreams; i++) {
    ts.emplace_back([&] {
      auto s = a.conn->AcceptStream(within(60s));
      EXPECT_EQ(s->id() % 2, a.dtlsClient ? 1 : 0);
      std::string got = readAll(*s);
      EXPECT_EQ(got.size(), kSize);
      auto w = s->Write(got, within(60s));
      EXPECT_FALSE(w.err) << errText(w.err);
      EXPECT_FALSE(s->Close());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ourOk, kStreams);
  int pageOk = 0;
  for (int i = 0; i < kStreams; i++) pageOk += page_->next("done", 60s)["ok"].get<bool>();
  EXPECT_EQ(pageOk, kStreams);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), size_t(kStreams));
  for (int i = 0; i < kStreams; i++) EXPECT_EQ(ids[i], 2 * i + (a.dtlsClient ? 0 : 1));
  // Every stream leaves the table once its close ran; the channels end on the FIN_ACKs.
  EXPECT_TRUE(eventually([&] { return a.conn->streamCount() == 0; }));
  size_t closes = 0;
  EXPECT_TRUE(eventually([&] {
    closes += page_->take("close").size();
    return closes == 2 * kStreams;
  })) << closes << " channels closed";
}

void StreamsBrowser::ClosedWithoutFinAckAfterTheWaitAndWithoutFinAsRemoteReset() {
  JumpClock clock;
  setClock(&clock);
  struct Restore {
    ~Restore() { setClock(nullptr); }
  } restore;
  {
    auto& a = connect("silent");
    auto s = a.conn->OpenStream(within());
    auto dc = page_->next("dc");
    EXPECT_EQ(dc["id"].get<int>(), s->id());
    EXPECT_FALSE(s->Write("hello", within()).err);
    EXPECT_FALSE(s->Close());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(page_->take("close").empty()) << "closed before the FIN_ACK wait ended";
    clock.jump(kFinAckWait + 1s);
    auto c = page_->next("close");
    EXPECT_EQ(c["id"].get<int>(), s->id());
  }
  {
    auto& a = connect("abort");
    auto s = a.conn->OpenStream(within());
    std::exception_ptr err;
    readAll(*s, &err);
    try {
      std::rethrow_exception(err);
    } catch (const libp2p::StreamError& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_TRUE(e.remote);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a stream error: " << e.what();
    }
  }
}

void StreamsBrowser::IdentifiersFromTheDtlsRoleUpToTheEnd() {
  auto& a = connect("echo");
  ASSERT_TRUE(a.dtlsClient) << "our answer takes the DTLS client role";
  auto s0 = a.conn->OpenStream(within());
  auto s2 = a.conn->OpenStream(within());
  EXPECT_EQ(s0->id(), 0);
  EXPECT_EQ(s2->id(), 2);
  // The last identifiers: the one that gets 65534 is the last open.
  a.conn->setNextStreamID(65534);
  auto last = a.conn->OpenStream(within());
  EXPECT_EQ(last->id(), 65534);
  try {
    a.conn->OpenStream(within());
    ADD_FAILURE() << "opened past 65535";
  } catch (const libp2p::Error& e) {
    EXPECT_STREQ(e.what(), "exhausted stream ID space");
  }
  // The connection still carries the streams it has.
  EXPECT_FALSE(s2->Write("ping", within()).err);
  s2->CloseWrite();
  EXPECT_EQ(readAll(*s2), "ping");
}

void StreamsBrowser::ClosingTheConnectionEndsEveryWaiter() {
  auto& a = connect("silent");
  auto reading = a.conn->OpenStream(within());
  auto writing = a.conn->OpenStream(within());
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return reading->Read(buf, sizeof buf);
  });
  std::atomic<bool> stop{false};
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(1 << 20, 'w');
    for (;;) {
      auto r = writing->Write(chunk);
      if (r.err || stop) return r;
    }
  });
  auto acceptor = std::async(std::launch::async, [&]() -> std::string {
    try {
      a.conn->AcceptStream(within(60s));
      return "accepted";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  EXPECT_TRUE(eventually([&] { return writing->availableSendSpace() < 1024 * 1024; }));
  std::this_thread::sleep_for(100ms);
  a.conn->Close();
  stop = true;
  EXPECT_EQ(errText(reader.get().err), "connection closed");
  EXPECT_EQ(errText(writer.get().err), "connection closed");
  EXPECT_EQ(acceptor.get(), "connection closed");
  EXPECT_TRUE(a.conn->IsClosed());
  EXPECT_EQ(a.conn->closeError(), std::optional<std::string>("connection closed"));
  try {
    a.conn->OpenStream(within());
    ADD_FAILURE() << "opened on a closed connection";
  } catch (const libp2p::Error& e) {
    EXPECT_STREQ(e.what(), "connection closed");
  }
  EXPECT_EQ(a.conn->streamCount(), 0u);
}

void StreamsBrowser::AcceptQueueHoldsTwoHundredFiftySix() {
  auto& a = connect("echo");
  page_->send({{"op", "open"}, {"n", 300}});
  page_->next("opened");
  EXPECT_TRUE(eventually([&] { return a.queue->size() == 256; }));
  size_t closed = 0;
  // Only the page's channels count: ours of the case before may still be closing.
  EXPECT_TRUE(eventually([&] {
    for (auto& e : page_->take("close")) closed += e["label"].get<std::string>().starts_with("s");
    return closed == 44;
  })) << closed;
  EXPECT_EQ(a.queue->size(), 256u);
  auto s = a.conn->AcceptStream(within());
  EXPECT_EQ(s->id() % 2, 1);
}

// The browser transport's own answer, through a signalling stream and its listener: our answer
// comes before our candidates and "null" ends them, the browser's "null" and empty candidates
// are nothing, the state text and the remote address name the host pair, the first stream we
// open has identifier 0 when we are the DTLS client, and an "init" channel is no stream.
void StreamsBrowser::AnsweredThroughSignalling() {
  finish();
  page_->send({{"op", "mode"}, {"mode", "echo"}});
  auto t = std::make_shared<Transport>();
  std::mutex mu;
  std::vector<std::string> states;
  t->OnState = [&](const libp2p::PeerId&, const std::string& s) {
    std::lock_guard l(mu);
    states.push_back(s);
  };
  libp2p::HostConfig cfg;
  cfg.key = libp2p::PrivateKey::generateEd25519();
  cfg.transports = {t};
  auto host = libp2p::Host::create(std::move(cfg));
  t->Attach(host);
  auto ln = t->Listen(libp2p::Multiaddr::parse("/webrtc"));

  auto [ours, theirs] = libp2p::makePipe();
  auto ns = signalingStream(theirs, newPeer());
  auto run = std::async(std::launch::async, [&] { net_->in(VethPair::A, [&] { t->handleSignaling(ns); }); });
  struct Ends {
    std::function<void()> f;
    ~Ends() { f(); }
  } ends{[&] {
    ln->Close();
    ours->reset(0);
  }};
  page_->take("cand");
  page_->send({{"op", "offer"}, {"media", true}});
  writeMsg(within(), *ours, sdpOffer, page_->next("offer")["sdp"].get<std::string>());
  // The page's host candidate before our answer reaches it, so that its checks come from an
  // address we know (else the pair's remote side is peer-reflexive).
  auto first = page_->next("cand");
  writeMsg(within(), *ours, iceCandidate, first["c"].is_null() ? "null" : first["c"].dump());

  // Ours to the page until our "null" or the stream's end (a connection made before our
  // gathering ended closes it first); the page's to us as they come.
  std::vector<sigMsg> got;
  auto toUs = [&] {
    for (auto& c : page_->take("cand")) {
      try {
        writeMsg(within(), *ours, iceCandidate, c["c"].is_null() ? "null" : c["c"].dump());
      } catch (const std::exception&) {  // the signalling is over
      }
    }
  };
  auto ctx = within(60s);
  for (;;) {
    try {
      got.push_back(readMsg(ctx, *ours));
    } catch (const libp2p::Error& e) {
      ASSERT_STREQ(e.what(), "EOF");
      break;
    }
    auto& m = got.back();
    if (m.typ == sdpAnswer) {
      page_->send({{"op", "answer"}, {"sdp", m.data}});
      writeMsg(within(), *ours, iceCandidate, R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})");
    } else if (m.data != "null") {
      page_->send({{"op", "cand"}, {"c", json::parse(m.data)}});
    }
    toUs();
  }
  auto accepted = std::async(std::launch::async, [&] { return ln->Accept(within(60s)); });
  while (accepted.wait_for(20ms) != std::future_status::ready) toUs();
  auto conn = std::dynamic_pointer_cast<connection>(accepted.get());
  run.get();
  ASSERT_TRUE(conn);

  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].typ, sdpAnswer);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].typ, iceCandidate);
    if (got[i].data == "null") EXPECT_EQ(i + 1, got.size());
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(std::regex_match(states[0], std::regex("direct 對方 10\\.77\\.0\\.2:[0-9]+（host）↔ 我方 "
                                                       "10\\.77\\.0\\.1:[0-9]+（host）")))
        << states[0];
  }
  EXPECT_TRUE(std::regex_match(conn->remoteMultiaddr().toString(), std::regex("/ip4/10\\.77\\.0\\.2/udp/[0-9]+/webrtc")))
      << conn->remoteMultiaddr().toString();
  EXPECT_EQ(conn->localMultiaddr().toString(), "/webrtc");
  bool active = got[0].data.find("a=setup:active") != std::string::npos;
  auto s = conn->OpenStream(within());
  EXPECT_EQ(s->id(), active ? 0 : 1);
  s->Reset();

  // "init" is drained and closed, never queued; a channel after it is.
  page_->send({{"op", "init"}});
  for (;;) {
    if (page_->next("close", 60s)["label"] == "init") break;
  }
  page_->send({{"op", "open"}, {"n", 1}});
  auto in = conn->AcceptStream(within(60s));
  EXPECT_THROW(conn->AcceptStream(Context::withTimeout(Context::background(), 500ms)), std::exception);
  in->Reset();
  conn->Close();
  host->Close();
}

// A busy browser drops some of our ICE checks or their answers while its records still come.
// With every answer lost for 14 s (libnice's own consent check gives up for good after 10 s)
// the stream keeps echoing: the idle timers, on authenticated records, decide.
void StreamsBrowser::LostAnswersToOurIceChecksEndNothingWhileRecordsCome() {
  auto& a = connect("echo");
  auto s = a.conn->OpenStream(within());
  auto echo = [&](const std::string& text) {
    EXPECT_FALSE(s->Write(text, within(10s)).err);
    std::string got;
    std::vector<char> buf(256);
    while (got.size() < text.size()) {
      auto r = s->Read(buf.data(), buf.size(), within(10s));
      if (r.err || r.eof) return got + "<" + (r.err ? errText(r.err) : "EOF") + ">";
      got.append(buf.data(), r.n);
    }
    return got;
  };
  EXPECT_EQ(echo("before"), "before");
  // Binding success answers (STUN type 0x0101) that reach our side are dropped.
  net_->run(VethPair::A, {"nft", "add", "table", "inet", "thnoanswer"});
  net_->run(VethPair::A,
            {"nft", "add", "chain", "inet", "thnoanswer", "in", "{ type filter hook prerouting priority 0 ; }"});
  net_->run(VethPair::A,
            {"nft", "add", "rule", "inet", "thnoanswer", "in", "meta", "l4proto", "udp", "@th,64,16", "0x0101", "drop"});
  struct Drop {
    VethPair* net;
    ~Drop() {
      try {
        net->run(VethPair::A, {"nft", "delete", "table", "inet", "thnoanswer"});
      } catch (const std::exception&) {
      }
    }
  } drop{net_};
  auto until = std::chrono::steady_clock::now() + 14s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = "round " + std::to_string(rounds++);
    ASSERT_EQ(echo(text), text);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(a.has(webrtc::PeerState::Failed));
  EXPECT_EQ(echo("after"), "after");
  s->CloseWrite();
  s->Close();
}

// The browser cases one after the other: each test of a suite runs in a process of its own,
// and the browser's start is most of the time they take.
TEST_F(StreamsBrowser, Cases) {
  HundredStreamsEachWayIntactWithHalfCloses();
  ClosedWithoutFinAckAfterTheWaitAndWithoutFinAsRemoteReset();
  IdentifiersFromTheDtlsRoleUpToTheEnd();
  ClosingTheConnectionEndsEveryWaiter();
  AcceptQueueHoldsTwoHundredFiftySix();
  AnsweredThroughSignalling();
  LostAnswersToOurIceChecksEndNothingWhileRecordsCome();
}

}  // namespace
