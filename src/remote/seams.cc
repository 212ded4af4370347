#include "remote/seams.h"

#include <mutex>

#include "base/clock.h"
#include "server/seamnote.h"

namespace th {

namespace {
// The peer-to-peer lock; guards `ready` and `status`. Taken before the state lock, never
// after it, and never held across a call to the node.
std::mutex p2pMu;
P2PReady ready;
P2PStatus status;
}  // namespace

P2PReady p2pReady() {
  std::lock_guard l(p2pMu);
  return ready;
}

void p2pSetReady(P2PReady r) {
  std::lock_guard l(p2pMu);
  ready = std::move(r);
}

void p2pSet(const std::string& state, const std::string& errText) {
  std::lock_guard l(p2pMu);
  if (status.state != state || !status.since) status.since = clock().nowNanos();
  status.state = state;
  status.error = errText;
}

void p2pSetEntry(const std::string& addr) {
  std::lock_guard l(p2pMu);
  status.entry = addr;
}

P2PStatus p2pStatus(const std::function<void()>& alsoLocked) {
  std::lock_guard l(p2pMu);
  if (alsoLocked) alsoLocked();
  return status;
}

}  // namespace th
