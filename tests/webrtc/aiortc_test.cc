// Our answer-only WebRTC stack against aiortc, a second offerer independent of Chromium: the
// script in one namespace of a veth pair makes the offers (its candidates inline, as aiortc
// gathers before it offers), our side in the other answers.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/webrtc/peer.h"
#include "support/jspeer.h"
#include "support/netns.h"
#include "webrtc/offerer.h"

using namespace th;
using namespace th::webrtc;
using namespace th::test;
using json = nlohmann::json;

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, where python3-aiortc lives

class WebrtcAiortc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VethPair::available()) return;
    if (std::system((std::string(kPython) + " -c 'import aiortc' 2>/dev/null").c_str()) != 0) return;
    net_ = new VethPair();
    peer_ = new Offerer(*net_, "aiortc", {kPython, sourceDir() + "/tests/support/webrtc_aiortc.py"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete net_;
    peer_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "needs a namespace of our own with ip and python3-aiortc";
  }
  void TearDown() override {
    if (a_ && a_->pc) a_->pc->close();
  }
  Answered& answer(std::vector<std::string> labels, OfferOptions o = {}) {
    a_ = answerOffer(*net_, *peer_, std::move(labels), o);
    return *a_;
  }
  // Until connected with the offer's candidates in, or failed.
  void settle(Answered& a) {
    trickleUntil(*peer_, a, [&] { return (a.has(PeerState::Connected) && a.peerGathered) || a.has(PeerState::Failed); });
  }

  static VethPair* net_;
  static Offerer* peer_;
  std::unique_ptr<Answered> a_;
};
VethPair* WebrtcAiortc::net_ = nullptr;
Offerer* WebrtcAiortc::peer_ = nullptr;

TEST_F(WebrtcAiortc, AiortcOffersAndWeAnswer) {
  {
    SCOPED_TRACE("host candidates, three channels, 16 MiB echoed on one, closes from either side");
    auto& a = answer({"a", "b", "c"});
    settle(a);
    ASSERT_TRUE(a.has(PeerState::Connected)) << peer_->log();
    auto pair = a.pc->selectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, "host");
    EXPECT_EQ(pair->remote.type, "host");
    EXPECT_EQ(pair->remote.address, VethPair::addr(VethPair::B));

    auto ca = a.channel("a"), cb = a.channel("b"), cc = a.channel("c");
    ASSERT_TRUE(ca && cb && cc);
    auto sa = ca->detach(), sb = cb->detach(), sc = cc->detach();

    // aiortc takes messages of at most 64 KiB (its max-message-size).
    uint64_t maxBuffered = 0;
    int lows = 0;
    const size_t limit = 1 << 20, msg = 64 << 10;
    echoThrough(*ca, *sa, 16 << 20, msg, limit, &maxBuffered, &lows);
    EXPECT_LE(maxBuffered, limit + msg);
    EXPECT_GT(maxBuffered, limit / 2);
    EXPECT_GT(lows, 0);

    // aiortc resets "b": our read ends. We reset "c": aiortc's channel closes. "a" goes on.
    peer_->send({{"op", "close"}, {"label", "b"}});
    char buf[16];
    sb->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
    EXPECT_EQ(sb->read(buf, sizeof buf), 0u);
    sc->close();
    std::string closed;
    while (closed != "c") {
      closed = peer_->next("close")["label"];
      EXPECT_NE(closed, "a");
    }
    sa->write("still here");
    sa->setReadDeadline(th::clock().nowNanos() + int64_t(20e9));
    size_t n = sa->read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "still here");
    EXPECT_EQ(a.pc->state(), PeerState::Connected);
    a.pc->close();
    a_.reset();
  }
  {
    SCOPED_TRACE("a fingerprint other than its certificate's fails the connection");
    auto& a = answer({"f"}, {.editOffer = [](std::string& offer) {
                               auto p = offer.find("a=fingerprint:sha-256 ");
                               ASSERT_NE(p, std::string::npos);
                               p += 22;
                               offer[p] = offer[p] == 'A' ? 'B' : 'A';
                             }});
    settle(a);
    EXPECT_TRUE(a.has(PeerState::Failed));
    EXPECT_FALSE(a.has(PeerState::Connected));
    std::lock_guard l(a.mu);
    EXPECT_TRUE(a.channels.empty());
  }
}

}  // namespace
