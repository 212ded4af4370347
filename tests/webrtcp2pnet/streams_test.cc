// Data-channel streams over our WebRTC stack against headless Chromium, whose page speaks the
// stream messages by hand: the browser in one namespace of a veth pair makes the offer, our
// side in the other answers and wraps the peer connection as the peer stack's connection.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/peerid.h"
#include "base/webrtc/peer.h"
#include "support/jspeer.h"
#include "support/jumpclock.h"
#include "support/netns.h"
#include "support/wait.h"
#include "veldacore/webrtcp2p/connection.h"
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
    auto c = page_->next("close", 10s);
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

// The browser cases one after the other: each test of a suite runs in a process of its own,
// and the browser's start is most of the time they take.
TEST_F(StreamsBrowser, Cases) {
  HundredStreamsEachWayIntactWithHalfCloses();
  ClosedWithoutFinAckAfterTheWaitAndWithoutFinAsRemoteReset();
  IdentifiersFromTheDtlsRoleUpToTheEnd();
  ClosingTheConnectionEndsEveryWaiter();
  AcceptQueueHoldsTwoHundredFiftySix();
}

}  // namespace
