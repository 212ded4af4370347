#pragma once
#include <functional>
#include <string>

#include "base/context.h"
#include "veldacore/core/node.h"

// The server's peer-to-peer worker: it runs the household's one peer node, starts it again
// after a failure and publishes it to the rest of the server.
namespace th {

// Runs one node until `ctx` ends. Throws "節點無法啟動：…" when it cannot start.
void p2pRun(const Ctx& ctx);
// What the worker runs (p2pRun; tests put their own in).
std::function<void(const Ctx&)>& p2pRunFn();
// The worker's loop: `run` again after a failure, after a pause of 10 s that doubles while it
// is below 300 s, cut short by a restart request (chans().p2pWake); ends with `ctx`.
void p2pWorkerLoop(const Ctx& ctx, const std::function<void(const Ctx&)>& run);
// While the worker pauses: the clock time (Unix nanoseconds) of its next run; else 0.
int64_t p2pNextRunNanos();

// The relay part of a running node: UseRelay at once and then at 30 s ticks, with a pause
// growing after each failure (30, 60, 120, 240, 300 s …); after that a look at the relay's
// status at every 30 s tick, asking for a restart (true) once the reservation has been gone
// for more than 10 minutes. False when `ctx` ends.
struct P2PRelayOps {
  std::function<void(const Ctx&)> useRelay;  // throws on failure
  std::function<velda::RelayHealth()> status;
};
bool p2pRelayLoop(const Ctx& ctx, const P2PRelayOps& ops);
// While the relay loop waits: the clock time (Unix nanoseconds) of its next step; else 0.
int64_t p2pRelayNextNanos();
// The relay the node uses: TARNHOLD_RELAY, else the built-in default (none).
std::string p2pRelayAddr();
// The identification server the hole punching asks: TARNHOLD_RELAY_IDENT, else none.
std::string p2pRelayIdentAddr();

// The running node; null while none runs.
velda::NodePtr p2pNode();

}  // namespace th
