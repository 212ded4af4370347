#include "remote/seams.h"

#include <mutex>

#include "server/seamnote.h"

namespace th {

void startHPProxy() { seamNote("startHPProxy"); }

namespace {
std::mutex p2pMu;  // the peer-to-peer lock; guards `ready`
P2PReady ready;
}  // namespace

P2PReady p2pReady() {
  std::lock_guard l(p2pMu);
  return ready;
}

void p2pSetReady(P2PReady r) {
  std::lock_guard l(p2pMu);
  ready = std::move(r);
}

}  // namespace th
