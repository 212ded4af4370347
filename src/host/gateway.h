#pragma once
#include <string>
#include <string_view>

// The default gateway of this machine: its IPv4 address from the kernel's routing table and
// its hardware address from the neighbour table. Unreadable files give "".
namespace th {

// The default gateway's IPv4 address in dotted form from /proc/net/route, read now; "" when none.
std::string gatewayIP();
// The same, read again only when the last read is more than 20 s old (scaled in developer mode).
std::string gatewayIPCached();
// The gateway of a /proc/net/route text: the first line after the header with more than seven
// fields whose destination and mask are both "00000000" and whose gateway is exactly eight hex
// digits (little-endian); "" when none.
std::string gatewayFromRoutes(std::string_view table);

// The normalised hardware address of `ip` from /proc/net/arp, or "".
std::string gatewayMAC(const std::string& ip);
// The same from a /proc/net/arp text.
std::string macFromArp(std::string_view table, std::string_view ip);
// The first MAC address in `text` as six two-digit lower-case groups joined by ":" (dashes and
// one-digit groups accepted); "" when there is none or it is all-zero or the broadcast address.
std::string normMAC(std::string_view text);

}  // namespace th
