/*
 * Tells relayed connections from direct ones, and wraps stream shutdown and peer id parsing so
 * that a standard exception does not reach the caller.
 */
#include "veldacore/core/connection_protection.h"

namespace velda {

bool isCircuitConn(const th::libp2p::ConnPtr& c) {
  if (!c) return false;
  if (c->stat().limited) return true;
  return c->remoteMultiaddr().find(th::libp2p::proto::p2pCircuit) != nullptr;
}

// A null or closed connection is not direct, though a closed relayed one still counts as a
// circuit.
bool isDirectConn(const th::libp2p::ConnPtr& c) { return c && !c->isClosed() && !isCircuitConn(c); }

void closeStream(const th::libp2p::NetStreamPtr& s) {
  try {
    s->closeWrite();
  } catch (const std::exception&) {
  }
  // A separate try, so a failed closeWrite still lets the read side be stopped.
  try {
    s->stopSending(0);
  } catch (const std::exception&) {
  }
}

void resetStream(const th::libp2p::NetStreamPtr& s) {
  try {
    s->reset(0);
  } catch (const std::exception&) {
  }
}

std::optional<th::libp2p::PeerId> tryDecode(const std::string& text) {
  try {
    return th::libp2p::PeerId::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velda
