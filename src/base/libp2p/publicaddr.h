#pragma once
#include <string>

#include "base/libp2p/multiaddr.h"

// Which addresses are reachable from the whole internet: the test behind every address we
// hand out as a way in from outside (hole punching, mapped ports, pairing codes).
namespace th::libp2p {

// A dotted quad outside the private-use, shared (100.64/10), loopback, link-local, multicast,
// reserved and the other ranges that are not globally reachable (documentation and
// benchmarking ranges among them). False for text that is no IPv4 address.
bool isPublicIPv4(const std::string& ip);
// An IPv6 address in global unicast space (2000::/3) outside the documentation range.
bool isPublicIPv6(const std::string& ip);
// The first component of `a` is /ip4 or /ip6 with a public address; relayed addresses
// (holding /p2p-circuit) never are.
bool isPublicAddr(const Multiaddr& a);

}  // namespace th::libp2p
