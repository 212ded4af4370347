#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/server.h"
#include "base/json.h"
#include "household/records.h"
#include "remote/seams.h"
#include "veldacore/core/node.h"
#include "veldacore/forward/registry.h"

// The server's remote-access worker: the loopback entry port through which phones reach the
// web API, the household's one peer node with its forward registry and the one service
// "tarnhold", the relay, the phones' claims and the owner's switch.
namespace th {

inline constexpr const char* kP2PService = "tarnhold";
inline constexpr const char* kInviteProtocol = "/tarnhold/invite/1.0.0";

// Runs one node until a restart is asked for (a wake message or a long relay outage) or
// `ctx` ends, then returns. Throws "節點無法啟動：…", "轉送無法啟動：…" or the service's
// error. Needs the entry address set (p2pSetEntry) before a service is made.
void p2pRun(const Ctx& ctx);
// What the worker runs (p2pRun; tests put their own in).
std::function<void(const Ctx&)>& p2pRunFn();
// The worker's loop: while remote access is off, state "disabled" until a wake message; else
// `run`, and after a failure state "error", a log line and a pause of 10 s that doubles while
// below 300 s, cut short by a wake message (chans().p2pWake); ends with `ctx`.
void p2pWorkerLoop(const Ctx& ctx, const std::function<void(const Ctx&)>& run);
// While the worker pauses: the clock time (Unix nanoseconds) of its next run; else 0.
int64_t p2pNextRunNanos();

// Binds the entry port (127.0.0.1 at the first free of `ports`) and serves p2pHandler on it;
// stores its address. Null after state "error" and its log line when none is free.
std::shared_ptr<http::Listener> p2pServeEntry(const std::vector<int>& ports);
// The entry port's handler: forwarding headers gone, client address 198.18.0.1, then handle.
void p2pHandler(http::ResponseWriter& w, http::Request& r);

// The ticks of a running node: a relay attempt at once and at 30 s ticks (the retry delays
// 30, 60, 120, 240, 480 s, then 480 s), the pruning and heal at every tick, and once the
// relay is up a look at its status, asking for a restart once the reservation has been gone
// for more than 10 minutes. With an empty `relay` no attempt is made. True for a restart (a
// wake message or the outage), false when `ctx` ends.
struct P2PRelayOps {
  std::string relay;
  std::function<void(const Ctx&)> useRelay;  // throws on failure
  std::function<velda::RelayHealth()> status;
  std::function<void()> heal;   // after each tick's pruning and after the relay came up
  std::function<void()> prune;  // first at each tick
};
bool p2pRelayLoop(const Ctx& ctx, const P2PRelayOps& ops);
// While the tick loop waits: the clock time (Unix nanoseconds) of its next tick; else 0.
int64_t p2pRelayNextNanos();
// The relay the node uses: TARNHOLD_RELAY, else the built-in default (none).
std::string p2pRelayAddr();
// The identification server the hole punching asks: TARNHOLD_RELAY_IDENT, else none.
std::string p2pRelayIdentAddr();

// The running node and registry; null while none runs.
velda::NodePtr p2pNode();
velda::ManagerPtr p2pManager();

// Repairs the target of "tarnhold" when it moved; nothing when the service does not exist.
void p2pEnsureService(velda::Manager& m, const std::string& target);
// Allows `peer` on "tarnhold", making the service on the entry address when it is missing.
// Registry errors propagate unchanged.
void p2pGrant(velda::Manager& m, const std::string& peer);
// Restores the pairings and grants of the devices' peers; failures are silent.
void p2pHeal(const velda::NodePtr& node, const velda::ManagerPtr& m);
// Withdraws grants that no device and no live invite holds (invites bind phones later).
void p2pPruneInvites();
// Handler of the invite protocol on each node run.
void p2pInviteHandler(const Ctx& ctx, const libp2p::NetStreamPtr& s);
// The browser dial address and the browser relay's last error (empty while browsers have no
// path).
std::string p2pWebAddr();
std::string p2pWebErr();

// A phone's claim from home: pairs by its code, grants it and records it on the device.
// Throws p2pNotReady, p2pBadCode, a registry error or the state's save error.
Json p2pClaim(const Device& d, const std::string& code);
Json p2pInfo();
// The owner's switch; throws p2pSelfLock, p2pNeeded or the save error.
void p2pSetRemote(bool on, bool tunnel);
Json p2pAdminView();
// A peer id in log lines: longer than 12 characters as its first 6, "…" and its last 6.
std::string p2pShort(const std::string& peer);

}  // namespace th
