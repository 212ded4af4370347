#pragma once
#include <sys/socket.h>

#include <string_view>

// The address guard of every download connection.
namespace th {

// True when a download may not connect to the address: loopback, unspecified, link-local,
// multicast and 0.0.0.0/8 for everyone; for jobs not added by the owner also the private
// ranges (10/8, 172.16/12, 192.168/16, fc00::/7) and the shared space 100.64/10. IPv4-mapped
// IPv6 addresses follow the IPv4 rules. Addresses of other families are refused.
bool dlBlocked(const sockaddr* sa, bool ownerJob);
// The same for an address in text form; text that is no address is refused.
bool dlBlocked(std::string_view ip, bool ownerJob);

}  // namespace th
