#include "veldacore/core/connection_protection.h"

namespace velda {

bool isCircuitConn(const th::libp2p::ConnPtr& c) {
  if (!c) return false;
  if (c->stat().limited) return true;
  return c->remoteMultiaddr().find(th::libp2p::proto::p2pCircuit) != nullptr;
}

bool isDirectConn(const th::libp2p::ConnPtr& c) { return c && !c->isClosed() && !isCircuitConn(c); }

}  // namespace velda
