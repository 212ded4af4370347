/*
 * Decides from the raw bytes of an IP address whether a download may connect to it. Both dlBlocked
 * forms reduce their input to bytes in network order and pass them to blocked4 or blocked6. A null
 * pointer, another family or unreadable text counts as blocked. ownerJob lifts only the private
 * and shared ranges.
 */
#include "downloads/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace th {
namespace {

bool blocked4(const uint8_t* a, bool ownerJob) {
  if (a[0] == 0 || a[0] == 127) return true;       // this network, loopback
  if (a[0] == 169 && a[1] == 254) return true;     // link-local
  if (a[0] >= 224 && a[0] <= 239) return true;     // multicast, link-local multicast included
  if (ownerJob) return false;
  // The masks compare leading bits: after 172, a second byte of 31 (0x1f) masks to 16 and is
  // blocked, while 32 (0x20) masks to 32 and is not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64);
}

bool blocked6(const uint8_t* a, bool ownerJob) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Has to come first, since a mapped address matches none of the IPv6 tests below.
  if (std::memcmp(a, mapped, 12) == 0) return blocked4(a + 12, ownerJob);
  static const uint8_t zero[16] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // ::, ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                           // fe80::/10
  if (a[0] == 0xff) return true;                                                     // multicast
  return !ownerJob && (a[0] & 0xfe) == 0xfc;                                         // fc00::/7
}

}  // namespace

bool dlBlocked(const sockaddr* sa, bool ownerJob) {
  if (!sa) return true;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return blocked4(reinterpret_cast<const uint8_t*>(&in->sin_addr), ownerJob);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    return blocked6(in->sin6_addr.s6_addr, ownerJob);
  }
  return true;
}

bool dlBlocked(std::string_view ip, bool ownerJob) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return blocked4(reinterpret_cast<const uint8_t*>(&a4), ownerJob);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return blocked6(a6.s6_addr, ownerJob);
  return true;
}

}  // namespace th
