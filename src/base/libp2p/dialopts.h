#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"

// Dial options carried on a context: each is set with the reason the caller has for it.
namespace th::libp2p {

// Connections under a relay's limits may be used (dialled to, streams opened on).
Ctx WithAllowLimitedConn(const Ctx& ctx, const std::string& reason);
std::optional<std::string> GetAllowLimitedConn(const Ctx& ctx);

// Dial the peer directly: relayed addresses are skipped and an existing limited connection
// does not count as success.
Ctx WithForceDirectDial(const Ctx& ctx, const std::string& reason);
std::optional<std::string> GetForceDirectDial(const Ctx& ctx);

// A simultaneous connect in which we take the client role.
Ctx WithSimultaneousConnect(const Ctx& ctx, bool isClient, const std::string& reason);
struct SimConnect {
  bool isClient = false;
  std::string reason;
};
std::optional<SimConnect> GetSimultaneousConnect(const Ctx& ctx);

// The time-out of each dial to a peer (instead of the host's).
Ctx WithDialPeerTimeout(const Ctx& ctx, std::chrono::nanoseconds timeout);
std::optional<std::chrono::nanoseconds> GetDialPeerTimeout(const Ctx& ctx);

}  // namespace th::libp2p
