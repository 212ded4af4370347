#pragma once
#include <string>

namespace th {

// The default gateway's IPv4 address in dotted form from /proc/net/route (the first route
// whose destination and mask are both zero), read again when older than 20 s; "" when none.
std::string gatewayIPCached();
// The gateway of a /proc/net/route text, or "".
std::string gatewayFromRoutes(const std::string& table);

}  // namespace th
