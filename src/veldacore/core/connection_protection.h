#pragma once
#include "base/libp2p/conn.h"

// The two classes of connection the node tells apart.
namespace velda {

// Relayed: the stack marks it limited, or its remote address goes through /p2p-circuit.
bool isCircuitConn(const th::libp2p::ConnPtr& c);
// Direct: open and not relayed.
bool isDirectConn(const th::libp2p::ConnPtr& c);

}  // namespace velda
