#include "host/gateway.h"

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/clock.h"

namespace th {

std::string gatewayFromRoutes(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    // The kernel prints the address in host byte order, which on Linux is the order the
    // bytes sit in memory: reading it back as a number gives the network-order address.
    uint32_t v = 0;
    try {
      v = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    in_addr a{};
    a.s_addr = v;
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) continue;
    return buf;
  }
  return "";
}

std::string gatewayIPCached() {
  static std::mutex mu;
  static std::string cached;
  static int64_t at = 0;
  static bool have = false;
  std::lock_guard lk(mu);
  int64_t t = now();
  if (have && t - at < 20) return cached;
  std::ifstream f("/proc/net/route");
  std::stringstream ss;
  ss << f.rdbuf();
  cached = gatewayFromRoutes(ss.str());
  at = t;
  have = true;
  return cached;
}

}  // namespace th
