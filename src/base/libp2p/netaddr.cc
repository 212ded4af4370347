/*
 * Parses one IPv4 address and looks it up in a table of network ranges; an address inside a range,
 * or text that does not parse, is not public.
 */
#include "base/libp2p/netaddr.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace th::libp2p {

bool isPublicIPv4(std::string_view dotted) {
  in_addr a{};
  std::string s(dotted);
  if (s.find(':') != std::string::npos || inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  uint32_t ip = ntohl(a.s_addr);
  struct Range {
    uint32_t net;
    int bits;
  };
  static constexpr Range closed[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (auto& r : closed) {
    uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
    if ((ip & mask) == r.net) return false;
  }
  return true;
}

}  // namespace th::libp2p
