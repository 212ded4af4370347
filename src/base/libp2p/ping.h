#pragma once
#include <chrono>

#include "base/context.h"
#include "base/libp2p/multistream.h"

// The libp2p ping protocol: 32 random bytes, echoed back.
namespace th::libp2p {

inline constexpr const char* kPingProtocol = "/ipfs/ping/1.0.0";

// Opens a stream, negotiates ping and measures one round trip. Throws on failure or when the
// echo differs.
std::chrono::nanoseconds ping(const Ctx& ctx, const quic::ConnPtr& conn);

// Adds the echo side to `handlers`.
void addPingHandler(ProtocolHandlers& handlers);

}  // namespace th::libp2p
