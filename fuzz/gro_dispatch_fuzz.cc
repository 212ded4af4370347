// The coalesced-buffer dispatcher: random buffers, segment sizes and headers.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/quic/gro.h"

using namespace th::quic;

namespace {

struct Conn : PacketTarget {
  PacketQueue q;
  bool acceptsGRO() const override { return true; }
  void handleGROPacket(ReceivedPacket&& p) override { q.handleGROPacket(std::move(p)); }
};

struct D : Dispatcher {
  std::map<std::string, Conn> conns;
  explicit D(bool fixedBit) : Dispatcher(4, fixedBit) {
    // Indexing creates each Conn in place. Both keys have four bytes, matching the length 4 given
    // to Dispatcher and destinationCid.
    conns["AAAA"];
    conns["BBBB"];
  }
  PacketTarget* lookup(std::string_view cid) override {
    auto it = conns.find(std::string(cid));
    return it == conns.end() ? nullptr : &it->second;
  }
  void handleOrdinary(ReceivedPacket&& p) override {
    assert(p.len <= p.buffer->cap && p.data >= p.buffer->data && p.data + p.len <= p.buffer->data + p.buffer->cap);
    std::string_view cid;
    if (destinationCid(p.data, p.len, 4, cid, false))
      if (auto it = conns.find(std::string(cid)); it != conns.end()) {
        it->second.q.push(std::move(p));
        return;
      }
    // No queue took the packet, so its buffer goes back here; otherwise the lent counts at the end
    // would differ.
    release(p.buffer);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three header bytes come first, and the rest must fit the one large buffer that memcpy fills.
  if (size < 3 || size - 3 > kLargeBufferSize) return 0;
  int64_t large0 = largePool().lent(), small0 = smallPool().lent();
  {
    D d(data[0] & 1);
    ReceivedPacket p;
    p.buffer = largePool().get();
    std::memcpy(p.buffer->data, data + 3, size - 3);
    p.data = p.buffer->data;
    p.len = size - 3;
    // Big-endian, so bytes 0x05 and 0xDC give a segment size of 1500.
    p.groSize = size_t(data[1]) << 8 | data[2];
    d.dispatch(std::move(p));
    // Queued packets still hold their buffers, so each queue is drained before the lent counts are
    // compared.
    for (auto& [k, c] : d.conns) {
      ReceivedPacket r;
      while (c.q.pop(r)) release(r.buffer);
    }
  }
  assert(largePool().lent() == large0 && smallPool().lent() == small0);
  return 0;
}
