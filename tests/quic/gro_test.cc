#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/quic/gro.h"
#include "base/quic/pool.h"

using namespace th::quic;

namespace {

// A short-header packet of `len` bytes for connection ID `cid` (4 bytes here).
std::string shortPacket(const std::string& cid, size_t len) {
  std::string p(len, 'x');
  p[0] = 0x40;
  std::memcpy(p.data() + 1, cid.data(), std::min(cid.size(), len - 1));
  return p;
}

ReceivedPacket record(const std::string& data, size_t groSize) {
  ReceivedPacket r;
  r.buffer = largePool().get();
  std::memcpy(r.buffer->data, data.data(), data.size());
  r.data = r.buffer->data;
  r.len = data.size();
  r.groSize = groSize;
  return r;
}

struct FakeConn : PacketTarget {
  PacketQueue queue;
  bool acceptsGRO() const override { return true; }
  void handleGROPacket(ReceivedPacket&& p) override { queue.handleGROPacket(std::move(p)); }
};

struct FakeDispatcher : Dispatcher {
  std::map<std::string, FakeConn*> conns;
  std::vector<std::pair<std::string, size_t>> ordinary;  // (cid, length) in order
  FakeDispatcher() : Dispatcher(4) {}
  PacketTarget* lookup(std::string_view cid) override {
    auto it = conns.find(std::string(cid));
    return it == conns.end() ? nullptr : it->second;
  }
  void handleOrdinary(ReceivedPacket&& p) override {
    std::string_view cid;
    destinationCid(p.data, p.len, 4, cid);
    ordinary.emplace_back(std::string(cid), p.len);
    release(p.buffer);
  }
};

std::vector<size_t> drain(PacketQueue& q) {
  std::vector<size_t> lens;
  ReceivedPacket p;
  while (q.pop(p)) {
    lens.push_back(p.len);
    release(p.buffer);
  }
  return lens;
}

}  // namespace

TEST(GroDispatch, CoalescedBuffersAreSharedCopiedOrSingle) {
  int64_t small0 = smallPool().lent(), large0 = largePool().lent();
  FakeConn a, b;
  FakeDispatcher d;
  d.conns = {{"AAAA", &a}, {"BBBB", &b}};

  // 5,000 bytes with segment 1,200 for one connection: one call, five packets, the last of 200.
  std::string buf;
  for (int i = 0; i < 4; i++) buf += shortPacket("AAAA", 1200);
  buf += shortPacket("AAAA", 200);
  d.dispatch(record(buf, 1200));
  EXPECT_EQ(d.sharedBuffers(), 1u);
  EXPECT_EQ(drain(a.queue), (std::vector<size_t>{1200, 1200, 1200, 1200, 200}));

  // Two connection IDs: copied, each segment to its own connection in order.
  buf = shortPacket("AAAA", 1000) + shortPacket("BBBB", 1000) + shortPacket("AAAA", 500);
  d.dispatch(record(buf, 1000));
  EXPECT_EQ(d.copiedBuffers(), 1u);
  EXPECT_EQ(d.ordinary, (std::vector<std::pair<std::string, size_t>>{{"AAAA", 1000}, {"BBBB", 1000}, {"AAAA", 500}}));

  // Unknown connection, or a segment without the header bits: copied as well.
  d.ordinary.clear();
  buf = shortPacket("CCCC", 100) + shortPacket("CCCC", 100);
  d.dispatch(record(buf, 100));
  buf = shortPacket("AAAA", 100) + std::string(100, '\0');
  d.dispatch(record(buf, 100));
  EXPECT_EQ(d.copiedBuffers(), 3u);
  EXPECT_EQ(d.ordinary.size(), 4u);

  // A segment size equal to the length (or 0) is one packet on the ordinary path.
  d.ordinary.clear();
  d.dispatch(record(shortPacket("AAAA", 1200), 1200));
  d.dispatch(record(shortPacket("AAAA", 1200), 0));
  EXPECT_EQ(d.ordinary.size(), 2u);
  EXPECT_EQ(d.sharedBuffers(), 1u);

  // A segment size of 1 never yields a connection ID: copied byte by byte without a crash.
  d.ordinary.clear();
  d.dispatch(record(shortPacket("AAAA", 40), 1));
  EXPECT_EQ(d.ordinary.size(), 40u);

  EXPECT_EQ(smallPool().lent(), small0);
  EXPECT_EQ(largePool().lent(), large0);
}

TEST(GroDispatch, QueueTakesACoalescedBufferAllOrNothing) {
  int64_t large0 = largePool().lent(), small0 = smallPool().lent();
  PacketQueue q;
  for (int i = 0; i < 250; i++) ASSERT_TRUE(q.push(record(shortPacket("AAAA", 50), 0)));
  std::string seven, six;
  for (int i = 0; i < 7; i++) seven += shortPacket("AAAA", 100);
  for (int i = 0; i < 6; i++) six += shortPacket("AAAA", 100);
  EXPECT_FALSE(q.handleGROPacket(record(seven, 100)));
  EXPECT_EQ(q.size(), 250u);
  EXPECT_EQ(q.dropped(), 7u);
  EXPECT_TRUE(q.handleGROPacket(record(six, 100)));
  EXPECT_EQ(q.size(), 256u);
  // A single packet is dropped at 256 too.
  EXPECT_FALSE(q.push(record(shortPacket("AAAA", 50), 0)));
  // The six segments share one buffer; it goes back to its pool after the last.
  auto lens = drain(q);
  EXPECT_EQ(lens.size(), 256u);
  EXPECT_EQ(largePool().lent(), large0);
  EXPECT_EQ(smallPool().lent(), small0);
}

TEST(GroDispatch, ConnectionIdsOfBothHeaderForms) {
  std::string_view cid;
  std::string lng = std::string("\xc0\x00\x00\x00\x01\x03"
                                "abc",
                                9);
  EXPECT_TRUE(destinationCid(reinterpret_cast<const uint8_t*>(lng.data()), lng.size(), 4, cid));
  EXPECT_EQ(cid, "abc");
  EXPECT_FALSE(destinationCid(reinterpret_cast<const uint8_t*>(lng.data()), 7, 4, cid));  // cut
  std::string bad = lng;
  bad[5] = 21;  // longer than any connection ID
  EXPECT_FALSE(destinationCid(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), 4, cid));
  std::string shrt = shortPacket("WXYZ", 10);
  EXPECT_TRUE(destinationCid(reinterpret_cast<const uint8_t*>(shrt.data()), shrt.size(), 4, cid));
  EXPECT_EQ(cid, "WXYZ");
  EXPECT_FALSE(destinationCid(reinterpret_cast<const uint8_t*>(shrt.data()), 3, 4, cid));
  shrt[0] = 0x00;  // neither bit
  EXPECT_FALSE(destinationCid(reinterpret_cast<const uint8_t*>(shrt.data()), shrt.size(), 4, cid));
}

// After a burst, a pool keeps only a bounded free list (about 4 MiB of buffers, 64 at least)
// and gives the rest back to the allocator; the kept ones are reused.
TEST(QuicPools, FreeListsStayBoundedAfterABurst) {
  for (Pool* p : {&smallPool(), &largePool()}) {
    std::vector<Buffer*> burst;
    for (int i = 0; i < 5000; i++) burst.push_back(p->get());
    for (Buffer* b : burst) p->put(b);
    EXPECT_EQ(p->freeCount(), p->maxFree()) << p->name();
    EXPECT_LE(p->freeCount() * p->bufferSize(), std::max<size_t>(kPoolKeepBytes, 64 * p->bufferSize())) << p->name();
    uint64_t before = p->freeCount();
    p->put(p->get());
    EXPECT_EQ(p->freeCount(), before) << p->name();
  }
}
