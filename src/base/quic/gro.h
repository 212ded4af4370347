#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/quic/packet.h"

// Delivery of received datagrams, coalesced ones (UDP GRO) included, to connections.
namespace th::quic {

// The destination connection ID of a QUIC packet: long headers carry its length, short
// headers use `shortCidLen`. False when the packet is too short or (with `fixedBit`) has
// neither the long header bit nor the fixed bit.
bool destinationCid(const uint8_t* d, size_t len, size_t shortCidLen, std::string_view& cid, bool fixedBit = true);

// The packets a connection received and has not processed yet, at most 256.
class PacketQueue {
 public:
  static constexpr size_t kMax = 256;
  ~PacketQueue();
  // Queues one packet; drops it (releasing its buffer) when the queue is full.
  bool push(ReceivedPacket&& p);
  // Queues every segment of a coalesced buffer sharing its buffer, or drops it whole.
  bool handleGROPacket(ReceivedPacket&& p);
  bool pop(ReceivedPacket& out);
  size_t size();
  uint64_t dropped();

 private:
  std::mutex mu_;
  std::deque<ReceivedPacket> q_;
  uint64_t dropped_ = 0;
};

// Something a connection ID can name: a connection accepts whole coalesced buffers.
class PacketTarget {
 public:
  virtual ~PacketTarget() = default;
  virtual bool acceptsGRO() const = 0;
  virtual void handleGROPacket(ReceivedPacket&& p) = 0;
};

// The dispatcher of one socket. The endpoint supplies the lookup and the ordinary path.
class Dispatcher {
 public:
  // `fixedBit`: a segment must carry the long-header or the fixed bit. Endpoints whose peers
  // may grease the fixed bit (RFC 9287) turn it off and rely on the connection ID alone.
  explicit Dispatcher(size_t shortCidLen, bool fixedBit = true) : shortCidLen_(shortCidLen), fixedBit_(fixedBit) {}
  virtual ~Dispatcher() = default;

  // Delivers one received record: coalesced buffers whole when they can be, else by copying.
  void dispatch(ReceivedPacket&& p);
  // True when the whole buffer went to one connection (the record is consumed).
  bool handleSharedGROPacket(ReceivedPacket& p);
  // Splits the buffer, copying every segment after the first, and sends each the ordinary way.
  void handleCopiedGROPacket(ReceivedPacket&& p);

  uint64_t sharedBuffers() const { return shared_; }
  uint64_t copiedBuffers() const { return copied_; }

 protected:
  virtual PacketTarget* lookup(std::string_view cid) = 0;
  virtual void handleOrdinary(ReceivedPacket&& p) = 0;

 private:
  size_t shortCidLen_;
  bool fixedBit_;
  uint64_t shared_ = 0, copied_ = 0;
};

}  // namespace th::quic
