#pragma once
#include <optional>
#include <string>

#include "base/libp2p/conn.h"
#include "base/libp2p/swarm.h"

// The two classes of connection the node tells apart.
namespace velda {

// Relayed: the stack marks it limited, or its remote address goes through /p2p-circuit.
bool isCircuitConn(const th::libp2p::ConnPtr& c);
// Direct: open and not relayed.
bool isDirectConn(const th::libp2p::ConnPtr& c);

// Closes both directions of a stream; one already gone is left as it is.
void closeStream(const th::libp2p::NetStreamPtr& s);
// Aborts a stream; one already gone is left as it is.
void resetStream(const th::libp2p::NetStreamPtr& s);
// A peer id text decoded, nullopt when it does not decode.
std::optional<th::libp2p::PeerId> tryDecode(const std::string& text);

}  // namespace velda
