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

// The running node; null while none runs.
velda::NodePtr p2pNode();

}  // namespace th
