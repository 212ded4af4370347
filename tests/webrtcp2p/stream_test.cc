// The data-channel stream against an in-process channel whose buffered amount the test sets:
// message sizes under the send limit, partial reads, half-closes, resets, the FIN_ACK wait
// and hostile messages.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/libp2p/complog.h"
#include "support/wait.h"
#include "webrtcp2p/chandouble.h"
#include "veldacore/webrtcp2p/stream.h"

using namespace th;
using namespace th::test;
using namespace velda;
using namespace std::chrono_literals;

namespace {

// Joins a stream under test to its channel double: a test calls `s` as the local side and uses
// `ch` to play the peer and set how full the channel is. `ch` is passed twice because it serves as
// both the data channel and its byte stream. `done` counts runs of the stream's end callback,
// which holds a bare `this`, so the tests can check that it ran exactly once.
struct Pair {
  std::shared_ptr<ChannelDouble> ch;
  StreamPtr s;
  std::atomic<int> done{0};
  explicit Pair(bool grow = false) : ch(std::make_shared<ChannelDouble>(4, grow)) {
    s = stream::newStream(ch, ch, [this] { done++; });
  }
  // Ending the channel first makes a blocked channel read return 0 and later channel writes throw;
  // the shutdown then ends the stream itself, whatever state the test left it in.
  ~Pair() {
    ch->end();
    s->closeForShutdown(std::make_exception_ptr(libp2p::Error("test over")));
  }
};

// Messages that carry only a flag are skipped, so the sizes show how a write was split and nothing
// else.
std::vector<size_t> payloadSizes(const std::vector<StreamMessage>& ms) {
  std::vector<size_t> out;
  for (auto& m : ms)
    if (m.message) out.push_back(m.message->size());
  return out;
}

// Gives nullopt both when nothing was written and when the last message has no flag.
std::optional<uint32_t> lastFlag(ChannelDouble& ch) {
  auto ms = ch.messages();
  return ms.empty() ? std::nullopt : ms.back().flag;
}

StreamMessage flagMsg(uint32_t flag, std::optional<uint32_t> code = std::nullopt) {
  StreamMessage m;
  m.flag = flag;
  m.errorCode = code;
  return m;
}

std::string errText(const std::exception_ptr& e) { return errorText(e); }

// Copies the caught exception into `keep`, since the reference is only good inside the handler,
// and returns a pointer to that copy. Another exception type gives nullptr and leaves `keep` as it
// was. `e` must hold an exception: rethrowing a null pointer is undefined.
template <class E>
const E* as(const std::exception_ptr& e, std::optional<E>& keep) {
  try {
    std::rethrow_exception(e);
  } catch (const E& x) {
    keep = x;
    return &*keep;
  } catch (...) {
  }
  return nullptr;
}

class StreamTest : public ::testing::Test {
 protected:
  // The clock is shared by the whole process, so one installed by a test must not reach the next.
  void TearDown() override { setClock(nullptr); }
};

// Payload sizes under different amounts already buffered in the channel.
TEST_F(StreamTest, MessageSizesFollowTheSendSpace) {
  {
    Pair p;
    EXPECT_EQ(p.ch->threshold(), 524288u);
    // 40,000 splits as 2 × 16,377 + 7,246. A full payload is 7 bytes under 16,384: 3 for the
    // message field's head, 2 for a flag and 2 for the length prefix.
    auto r = p.s->Write(std::string(40000, 'x'));
    EXPECT_FALSE(r.err) << errText(r.err);
    EXPECT_EQ(r.n, 40000u);
    EXPECT_EQ(payloadSizes(p.ch->messages()), (std::vector<size_t>{16377, 16377, 7246}));
  }
  {
    // The channel's buffered amount grows with every write: 1,000,000 leaves room for two full
    // messages, then one of the 15,805 bytes that fit, then too little for any.
    TestClock tc(1'700'000'000);
    setClock(&tc);
    Pair p(true);
    // The limit is 1,048,576. Two full messages without a flag add 16,382 bytes each, leaving
    // 15,812; less the 7 bytes reserved for framing, that is a payload of 15,805. Sending it takes
    // 15,810 and leaves 2 bytes.
    p.ch->setBuffered(1'000'000);
    p.s->SetWriteDeadline(tc.nowNanos() + int64_t(5e9));
    auto f = std::async(std::launch::async, [&] { return p.s->Write(std::string(100000, 'y')); });
    // Three messages make six channel writes, because prefix and body go out separately.
    ASSERT_TRUE(eventually([&] { return p.ch->writes().size() == 6; }));
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "the writer must wait below 1,024 bytes of room";
    // Lands exactly on the write deadline, which already counts as passed. The result must still
    // report the 48,559 bytes sent before it.
    tc.advance(5s);
    auto r = f.get();
    EXPECT_EQ(r.n, 16377u + 16377u + 15805u);
    std::optional<TimeoutError> t;
    ASSERT_TRUE(as<TimeoutError>(r.err, t)) << errText(r.err);
    EXPECT_TRUE(t->temporary());
    EXPECT_EQ(payloadSizes(p.ch->messages()), (std::vector<size_t>{16377, 16377, 15805}));
    // Past the deadline a write fails at once.
    EXPECT_EQ(p.s->Write("z").n, 0u);
  }
}

TEST_F(StreamTest, FullBufferWaitsForTheLowWaterCallback) {
  Pair p;
  p.ch->setBuffered(1'047'800);  // 776 bytes of room
  auto f = std::async(std::launch::async, [&] { return p.s->Write(std::string(1000, 'a')); });
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(p.ch->writes().empty());
  // The double runs the low-water callback only if the new amount is at or below the stream's
  // threshold. 524,288 equals it, so this is the highest amount that can wake the writer.
  p.ch->setBuffered(524'288, true);
  auto r = f.get();
  EXPECT_FALSE(r.err) << errText(r.err);
  EXPECT_EQ(payloadSizes(p.ch->messages()), (std::vector<size_t>{1000}));
}

TEST_F(StreamTest, OverfullChannelIsLoggedAndStillWaits) {
  std::vector<libp2p::LogRecord> logged;
  std::mutex mu;
  // The sink refers to locals of this test, so it has to be removed before they go out of scope.
  libp2p::setLogSink([&](const libp2p::LogRecord& r) {
    std::lock_guard l(mu);
    logged.push_back(r);
  });
  Pair p;
  // 51 bytes over the limit is the first amount that is logged; 50 over, set below, is tolerated.
  // Just one record may therefore appear, with buffered = 1,048,576 + 51.
  p.ch->setBuffered(1'048'576 + 51);
  EXPECT_LT(p.s->availableSendSpace(), 0);
  p.ch->setBuffered(1'048'576 + 50);
  p.s->availableSendSpace();
  libp2p::setLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].component, "webrtcp2p");
  EXPECT_EQ(logged[0].level, libp2p::LogLevel::Error);
  EXPECT_EQ(logged[0].message, "data channel buffered more data than the maximum amount");
  EXPECT_EQ(logged[0].fields, (libp2p::ComponentLog::Fields{{"max", "1048576"}, {"buffered", "1048627"}}));
}

TEST_F(StreamTest, SmallReadsHandOutAMessageBeforeItsFin) {
  Pair p;
  StreamMessage m;
  m.flag = FIN;
  std::string payload;
  for (int i = 0; i < 100; i++) payload += char('a' + i % 26);
  m.message = payload;
  p.ch->deliver(m);
  std::string got;
  for (int i = 0; i < 10; i++) {
    char buf[10];
    auto r = p.s->Read(buf, sizeof buf);
    ASSERT_FALSE(r.err) << errText(r.err);
    ASSERT_EQ(r.n, 10u);
    got.append(buf, r.n);
    EXPECT_EQ(p.s->receiveState(), 0) << "FIN applied before the payload was read, at read " << i;
  }
  EXPECT_EQ(got, payload);
  // The FIN_ACK must not go out while payload is unread. Ten reads of 10 bytes drain the 100, and
  // the eleventh applies the FIN and answers it.
  EXPECT_TRUE(p.ch->writes().empty());
  char buf[10];
  auto r = p.s->Read(buf, sizeof buf);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(lastFlag(*p.ch), std::optional<uint32_t>(FIN_ACK));
  EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
}

TEST_F(StreamTest, HalfCloseAndResetRules) {
  {
    Pair p;
    EXPECT_FALSE(p.s->CloseWrite());
    EXPECT_FALSE(p.s->CloseWrite());
    EXPECT_EQ(p.ch->messages().size(), 1u) << "the second CloseWrite sent again";
    // With the write side closed no writer can be waiting, so the low-water callback has to be
    // gone.
    EXPECT_FALSE(p.ch->hasLowCallback());
    auto r = p.s->Write("more");
    EXPECT_EQ(errText(r.err), "write after close");
  }
  {
    // A finished exchange both ways: a Reset after it sends nothing.
    Pair p;
    EXPECT_FALSE(p.s->CloseWrite());
    // The acknowledgement finishes the send side (state 2) and the FIN finishes the receive side,
    // which leaves Reset nothing to end.
    p.ch->deliver(flagMsg(FIN_ACK));
    p.ch->deliver(flagMsg(FIN));
    char buf[8];
    EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
    ASSERT_TRUE(eventually([&] { return p.s->sendState() == 2; }));
    size_t before = p.ch->writes().size();
    EXPECT_FALSE(p.s->Reset());
    EXPECT_EQ(p.ch->writes().size(), before);
    EXPECT_EQ(p.done, 1);
  }
  {
    // FIN sent but not acknowledged: a Reset still resets the send side.
    Pair p;
    p.s->CloseWrite();
    p.s->ResetWithError(9);
    // Message 0 is the FIN from CloseWrite, so the RESET is expected at index 1.
    auto ms = p.ch->messages();
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[1].flag, std::optional<uint32_t>(RESET));
    EXPECT_EQ(ms[1].errorCode, std::optional<uint32_t>(9));
    char buf[4];
    std::optional<libp2p::StreamError> se;
    ASSERT_TRUE(as<libp2p::StreamError>(p.s->Read(buf, 4).err, se));
    EXPECT_EQ(se->code, 9u);
    EXPECT_FALSE(se->remote);
  }
}

TEST_F(StreamTest, PeerStopSendingFailsTheNextWriteWithItsCode) {
  Pair p;
  // This Read waits through the STOP_SENDING, which holds no data for it, and returns only at the
  // FIN sent below: the peer's refusal ends the send side alone (state 3).
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.s->Read(buf, sizeof buf);
  });
  p.ch->deliver(flagMsg(STOP_SENDING, 7));
  ASSERT_TRUE(eventually([&] { return p.s->sendState() == 3; }));
  auto r = p.s->Write("x");
  std::optional<libp2p::StreamError> se;
  ASSERT_TRUE(as<libp2p::StreamError>(r.err, se)) << errText(r.err);
  EXPECT_EQ(se->code, 7u);
  EXPECT_TRUE(se->remote);
  p.ch->deliver(flagMsg(FIN));
  EXPECT_TRUE(reader.get().eof);
}

TEST_F(StreamTest, RemoteEndWithoutFinIsARemoteResetWithCodeZero) {
  Pair p;
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.s->Read(buf, sizeof buf);
  });
  // The channel's read now returns 0 with no FIN before it, which must not pass for a clean end of
  // data.
  p.ch->end();
  auto r = reader.get();
  std::optional<libp2p::StreamError> se;
  ASSERT_TRUE(as<libp2p::StreamError>(r.err, se)) << errText(r.err);
  EXPECT_EQ(se->code, 0u);
  EXPECT_TRUE(se->remote);
}

TEST_F(StreamTest, CloseWaitsTenSecondsForFinAckThenClosesTheChannel) {
  TestClock tc(1'700'000'000);
  setClock(&tc);
  {
    Pair p;
    EXPECT_FALSE(p.s->Close());
    // The stream reports its end as soon as Close returns, while the channel stays open for the
    // FIN_ACK.
    EXPECT_EQ(p.done, 1);
    auto ms = p.ch->messages();
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].flag, std::optional<uint32_t>(FIN));
    EXPECT_EQ(ms[1].flag, std::optional<uint32_t>(STOP_SENDING));
    // These sleeps are real time that lets other threads run. After 9 s of clock time the channel
    // must still be open; the next second completes the ten.
    std::this_thread::sleep_for(50ms);
    tc.advance(9s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(p.ch->closed());
    tc.advance(1s);
    EXPECT_TRUE(eventually([&] { return p.ch->closed(); }));
  }
  {
    // A FIN_ACK inside the wait ends it at once.
    Pair p;
    p.s->Close();
    // The test clock does not move in this block, so only the FIN_ACK can close the channel.
    p.ch->deliver(flagMsg(FIN_ACK));
    EXPECT_TRUE(eventually([&] { return p.ch->closed(); }));
  }
}

// What a hostile peer may send; each ends that read or stream with an error, never a crash.
TEST_F(StreamTest, HostileMessages) {
  char buf[20000];
  std::optional<libp2p::StreamError> se;
  {
    Pair p;
    // One byte over the largest message accepted, 16,384.
    p.ch->deliverRaw(uvarintEncode(16385));
    p.ch->deliverRaw(std::string(16385, 'x'));
    auto r = p.s->Read(buf, sizeof buf);
    EXPECT_NE(errText(r.err).find("over the limit"), std::string::npos) << errText(r.err);
  }
  {
    Pair p;
    // Ten continuation bytes and a final one make eleven, while a 64-bit varint needs at most ten.
    p.ch->deliverRaw(std::string(10, '\x80') + '\x01');
    auto r = p.s->Read(buf, sizeof buf);
    EXPECT_NE(errText(r.err).find("length prefix too long"), std::string::npos) << errText(r.err);
  }
  {
    // An unknown flag is no flag: the payload still arrives, the states stay.
    Pair p;
    StreamMessage m;
    m.message = "hi";
    // Field 1, the flag, as a varint of value 9, put in front of an ordinary encoded payload.
    std::string body = "\x08\x09" + encodeMessage(m);
    p.ch->deliverRaw(uvarintEncode(body.size()));
    p.ch->deliverRaw(body);
    auto r = p.s->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, r.n), "hi");
    EXPECT_EQ(p.s->receiveState(), 0);
    EXPECT_EQ(p.s->sendState(), 0);
  }
  {
    // The largest payload with a flag fits the limit; the flag follows the payload.
    Pair p;
    StreamMessage m;
    m.flag = FIN;
    // The body is 16,377 + 3 for the message field's head + 2 for the flag = 16,382 bytes, within
    // 16,384.
    m.message = std::string(16377, 'q');
    p.ch->deliver(m);
    auto r = p.s->Read(buf, sizeof buf);
    EXPECT_EQ(r.n, 16377u);
    EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
  }
  {
    // FIN twice: both acknowledged, the stream stays at its end.
    Pair p;
    p.ch->deliver(flagMsg(FIN));
    p.ch->deliver(flagMsg(FIN));
    EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
    // Read may return at the first FIN, so the second acknowledgement can come later and is waited
    // for.
    EXPECT_TRUE(eventually([&] {
      int acks = 0;
      for (auto& m : p.ch->messages()) acks += m.flag == std::optional<uint32_t>(FIN_ACK);
      return acks == 2;
    }));
    EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
  }
  {
    // FIN_ACK unasked: the send side counts as finished.
    Pair p;
    p.ch->deliver(flagMsg(FIN_ACK));
    p.ch->deliver(flagMsg(FIN));
    EXPECT_TRUE(p.s->Read(buf, sizeof buf).eof);
    EXPECT_EQ(errText(p.s->Write("x").err), "write after close");
  }
  {
    // A RESET whose code does not fit 32 bits is no stream message.
    Pair p;
    // Flag 2 (RESET), then the key of field 3, the error code. The value 2^32 appended next is one
    // more than 32 bits hold; the largest that fits, 4294967295, is accepted in the last block.
    std::string body = "\x08\x02\x18";
    uvarintAppend(body, uint64_t(1) << 32);
    p.ch->deliverRaw(uvarintEncode(body.size()));
    p.ch->deliverRaw(body);
    auto r = p.s->Read(buf, sizeof buf);
    EXPECT_NE(errText(r.err).find("beyond 32 bits"), std::string::npos) << errText(r.err);
    EXPECT_EQ(p.s->receiveState(), 0);
  }
  {
    // A RESET both ways with its code.
    Pair p;
    p.ch->deliver(flagMsg(RESET, 4294967295u));
    auto r = p.s->Read(buf, sizeof buf);
    ASSERT_TRUE(as<libp2p::StreamError>(r.err, se)) << errText(r.err);
    EXPECT_EQ(se->code, 4294967295u);
    EXPECT_TRUE(se->remote);
    ASSERT_TRUE(as<libp2p::StreamError>(p.s->Write("x").err, se));
    EXPECT_TRUE(se->remote);
  }
}

TEST_F(StreamTest, ShutdownEndsWaitingReadAndWriteWithTheReason) {
  Pair p;
  // Leaves 576 bytes of room, below the 1,024 a writer waits for, so the write blocks before
  // sending anything.
  p.ch->setBuffered(1'048'000);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.s->Read(buf, sizeof buf);
  });
  auto writer = std::async(std::launch::async, [&] { return p.s->Write(std::string(5000, 'w')); });
  // Gives both calls time to block, so that the shutdown has to wake them rather than be found on
  // entry.
  std::this_thread::sleep_for(20ms);
  p.s->closeForShutdown(errConnectionTimeout());
  EXPECT_EQ(errText(reader.get().err), "connection timeout");
  EXPECT_EQ(errText(writer.get().err), "connection timeout");
  EXPECT_EQ(p.done, 1);
  EXPECT_FALSE(p.s->Close()) << "Close after a shutdown does nothing";
}

TEST_F(StreamTest, ContextEndsAReadAndAWrite) {
  Pair p;
  auto ctx = Context::withCancel(Context::background());
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.s->Read(buf, sizeof buf, ctx);
  });
  std::this_thread::sleep_for(20ms);
  // Cancelling ends this one call, not the stream: the next Read, without the context, still gets
  // its message.
  ctx->cancel();
  EXPECT_EQ(errText(reader.get().err), "context canceled");
  // The stream reads on afterwards.
  StreamMessage m;
  m.message = "after";
  p.ch->deliver(m);
  char buf[16];
  auto r = p.s->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "after");
  p.ch->setBuffered(1'048'000);
  auto w = p.s->Write("x", Context::withTimeout(Context::background(), 30ms));
  EXPECT_EQ(errText(w.err), "context deadline exceeded");
}

// Reads, writes, deadlines, Close and Reset racing on one stream while the peer sends and
// ends: every call returns, and the stream leaves its table once.
TEST_F(StreamTest, RacingCallsAllReturn) {
  for (int round = 0; round < 200; round++) {
    // The remainders by 2, 3, 4 and 5 used below repeat every 60 rounds, so 200 rounds meet each
    // combination at least three times. In every third round the writer starts with too little
    // room.
    Pair p(round % 2 == 0);
    p.ch->setBuffered(round % 3 == 0 ? 1'048'000 : 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
      char buf[64];
      for (int i = 0; i < 20; i++) {
        auto r = p.s->Read(buf, sizeof buf);
        if (r.err || r.eof) break;
      }
      finished++;
    });
    ts.emplace_back([&] {
      for (int i = 0; i < 20; i++)
        if (p.s->Write(std::string(3000, 'r')).err) break;
      finished++;
    });
    ts.emplace_back([&] {
      // The deadline falls 0 to 4 ms from now, so it can pass before, during or after the other
      // calls.
      p.s->SetDeadline(th::clock().nowNanos() + int64_t(round % 5) * 1'000'000);
      finished++;
    });
    ts.emplace_back([&] {
      StreamMessage m;
      m.message = "peer";
      p.ch->deliver(m);
      // The peer resets in rounds divisible by four and sends a FIN in the others. A FIN_ACK
      // follows only where the remainder is 1, which are rounds that end in Close.
      p.ch->deliver(flagMsg(round % 4 == 0 ? RESET : FIN, 3));
      if (round % 4 == 1) p.ch->deliver(flagMsg(FIN_ACK));
      finished++;
    });
    ts.emplace_back([&] {
      if (round % 2) p.s->Close();
      else p.s->Reset();
      // Empties the channel and fires the low-water callback if one is still set, as a draining
      // channel would.
      p.ch->setBuffered(0, true);
      finished++;
    });
    // Waiting on the counter before joining lets a stuck call be reported with its round, where
    // join would block without a word.
    ASSERT_TRUE(eventually([&] { return finished == int(ts.size()); }, 20s)) << "a call is stuck in round " << round;
    for (auto& t : ts) t.join();
    EXPECT_EQ(p.done, 1);
  }
}

}  // namespace
