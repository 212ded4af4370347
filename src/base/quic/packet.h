#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/quic/pool.h"

namespace th::quic {

// One received datagram (or one segment of a coalesced one). The record holds one reference
// to its buffer; whoever consumes it releases that reference.
struct ReceivedPacket {
  Buffer* buffer = nullptr;
  uint8_t* data = nullptr;
  size_t len = 0;
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  sockaddr_storage local{};  // from packet info; family 0 when not known
  socklen_t localLen = 0;
  uint8_t ecn = 0;
  int64_t rcvTime = 0;       // Unix nanoseconds on the replaceable clock
  size_t groSize = 0;        // segment size of a coalesced buffer, 0 for one packet
};

}  // namespace th::quic
