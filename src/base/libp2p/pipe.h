#pragma once
#include <cstddef>
#include <utility>

#include "base/quic/endpoint.h"

// An in-memory byte stream pair: what one end writes the other reads, with a bounded buffer
// each way so a writer waits for its reader. For the layers that run over a byte stream
// (security handshakes, yamux) in tests and fuzzing.
namespace th::libp2p {

std::pair<quic::StreamPtr, quic::StreamPtr> makePipe(size_t capacity = 1 << 20);

}  // namespace th::libp2p
