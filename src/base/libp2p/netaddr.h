#pragma once
#include <string_view>

// Which IPv4 addresses the whole Internet can reach.
namespace th::libp2p {

// True for a dotted-quad IPv4 address outside the ranges that are not globally reachable:
// this network (0/8), private use (10/8, 172.16/12, 192.168/16), shared address space
// (100.64/10), loopback (127/8), link-local (169.254/16), IETF protocol assignments
// (192.0.0/24), documentation (192.0.2/24, 198.51.100/24, 203.0.113/24), benchmarking
// (198.18/15), multicast (224/4), reserved (240/4) and broadcast. False for anything that
// does not parse.
bool isPublicIPv4(std::string_view dotted);

}  // namespace th::libp2p
