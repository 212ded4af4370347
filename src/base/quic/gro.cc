/*
 * Routes received QUIC datagrams to connections by destination connection ID and holds them in a
 * queue until they are processed. A coalesced buffer goes whole to one target when its segments
 * agree on the ID and the target accepts it; otherwise it is split and each piece takes the
 * ordinary path. Each packet record carries one buffer reference, so queueing, dropping and
 * splitting all have to keep that count exact.
 */
#include "base/quic/gro.h"

#include <cstring>

namespace th::quic {

bool destinationCid(const uint8_t* d, size_t len, size_t shortCidLen, std::string_view& cid, bool fixedBit) {
  if (len == 0) return false;
  if (d[0] & 0x80) {
    // Byte 0, a four-byte version and the length byte come first, so the ID starts at offset 6;
    // with n = 8 the packet needs at least 14 bytes.
    if (len < 6) return false;
    size_t n = d[5];
    if (n > 20 || len < 6 + n) return false;
    cid = std::string_view(reinterpret_cast<const char*>(d + 6), n);
    return true;
  }
  if ((fixedBit && !(d[0] & 0x40)) || len < 1 + shortCidLen) return false;
  cid = std::string_view(reinterpret_cast<const char*>(d + 1), shortCidLen);
  return true;
}

PacketQueue::~PacketQueue() {
  for (auto& p : q_) release(p.buffer);
}

bool PacketQueue::push(ReceivedPacket&& p) {
  std::lock_guard l(mu_);
  if (q_.size() >= kMax) {
    dropped_++;
    release(p.buffer);
    return false;
  }
  q_.push_back(p);
  return true;
}

bool PacketQueue::handleGROPacket(ReceivedPacket&& p) {
  // Needs groSize above 0. The count rounds up: 3000 bytes in segments of 1200 give (3000 + 1199)
  // / 1200 = 3, so two references join the one the record brought.
  size_t n = (p.len + p.groSize - 1) / p.groSize;
  std::lock_guard l(mu_);
  if (q_.size() + n > kMax) {
    dropped_ += n;
    release(p.buffer);
    return false;
  }
  // Every segment holds a reference before any of them can be taken.
  retain(p.buffer, int(n) - 1);
  for (size_t off = 0; off < p.len; off += p.groSize) {
    ReceivedPacket s = p;
    s.data = p.data + off;
    s.len = std::min(p.groSize, p.len - off);
    s.groSize = 0;
    q_.push_back(s);
  }
  return true;
}

bool PacketQueue::pop(ReceivedPacket& out) {
  std::lock_guard l(mu_);
  if (q_.empty()) return false;
  out = q_.front();
  q_.pop_front();
  return true;
}

size_t PacketQueue::size() {
  std::lock_guard l(mu_);
  return q_.size();
}

uint64_t PacketQueue::dropped() {
  std::lock_guard l(mu_);
  return dropped_;
}

void Dispatcher::dispatch(ReceivedPacket&& p) {
  if (p.groSize > 0 && p.groSize < p.len) {
    if (handleSharedGROPacket(p)) return;
    handleCopiedGROPacket(std::move(p));
    return;
  }
  p.groSize = 0;
  handleOrdinary(std::move(p));
}

// Checks every segment before handing anything over, since a false return must leave the record
// intact for the copying path.
bool Dispatcher::handleSharedGROPacket(ReceivedPacket& p) {
  std::string_view first;
  size_t count = 0;
  for (size_t off = 0; off < p.len; off += p.groSize, count++) {
    size_t n = std::min(p.groSize, p.len - off);
    const uint8_t* d = p.data + off;
    std::string_view cid;
    if (n == 0 || !destinationCid(d, n, shortCidLen_, cid, fixedBit_)) return false;
    if (count == 0)
      first = cid;
    else if (cid != first)
      return false;
  }
  if (count < 2) return false;
  PacketTarget* t = lookup(first);
  if (!t || !t->acceptsGRO()) return false;
  shared_++;
  t->handleGROPacket(std::move(p));
  return true;
}

void Dispatcher::handleCopiedGROPacket(ReceivedPacket&& p) {
  copied_++;
  size_t seg = p.groSize;
  // Copy the later segments out before the first one travels on with the buffer.
  std::vector<ReceivedPacket> rest;
  for (size_t off = seg; off < p.len; off += seg) {
    size_t n = std::min(seg, p.len - off);
    ReceivedPacket s = p;
    s.buffer = bufferFor(n);
    std::memcpy(s.buffer->data, p.data + off, n);
    s.data = s.buffer->data;
    s.len = n;
    s.groSize = 0;
    rest.push_back(s);
  }
  p.len = std::min(seg, p.len);
  p.groSize = 0;
  handleOrdinary(std::move(p));
  for (auto& s : rest) handleOrdinary(std::move(s));
}

}  // namespace th::quic
