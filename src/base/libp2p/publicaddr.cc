/*
 * Decides whether an address can be reached from the internet. IPv4 is public unless a listed
 * range holds it; IPv6 is public only inside one block, less an exception. Text that does not
 * parse counts as not public.
 */
#include "base/libp2p/publicaddr.h"

#include <arpa/inet.h>

#include <cstdint>

#include "base/libp2p/relay.h"

namespace th::libp2p {
namespace {

struct Range {
  uint32_t net;
  int bits;
};

constexpr uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// Not globally reachable (RFC 6890 and its updates), plus multicast and the reserved block.
constexpr Range kUnroutable[] = {
    {ip(0, 0, 0, 0), 8},       {ip(10, 0, 0, 0), 8},      {ip(100, 64, 0, 0), 10},  {ip(127, 0, 0, 0), 8},
    {ip(169, 254, 0, 0), 16},  {ip(172, 16, 0, 0), 12},   {ip(192, 0, 0, 0), 24},   {ip(192, 0, 2, 0), 24},
    {ip(192, 88, 99, 0), 24},  {ip(192, 168, 0, 0), 16},  {ip(198, 18, 0, 0), 15},  {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24},  {ip(224, 0, 0, 0), 4},     {ip(240, 0, 0, 0), 4},
};

}  // namespace

bool isPublicIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  // In host order the first octet is the top byte, as ip() builds it, so prefixes compare by
  // shifting.
  uint32_t v = ntohl(a.s_addr);
  for (auto& r : kUnroutable)
    if ((v >> (32 - r.bits)) == (r.net >> (32 - r.bits))) return false;
  return true;
}

bool isPublicIPv6(const std::string& text) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  const uint8_t* b = a.s6_addr;
  if ((b[0] & 0xe0) != 0x20) return false;                                // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

bool isPublicAddr(const Multiaddr& a) {
  // The empty test must come first, as front() needs a component. A relayed address starts with
  // the relay's IP, which says nothing of the peer behind it.
  if (a.empty() || isRelayAddr(a)) return false;
  const Component& first = a.components().front();
  if (first.code == proto::ip4) return isPublicIPv4(first.valueText());
  if (first.code == proto::ip6) return isPublicIPv6(first.valueText());
  return false;
}

}  // namespace th::libp2p
