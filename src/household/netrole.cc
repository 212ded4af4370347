/*
 * Decides what network role an address has and which addresses the server offers for itself.
 * clientIP picks the address of a request; netRole tests it against the overlay prefixes, then
 * this machine and the tunnel, then the private networks. The LAN networks start as
 * interfaceAddrs, are filtered by lanNetsFrom and kept by lanNets, which both isLanIP and lanIP
 * read. The LAN list and the raw interface list are two caches, each with its own mutex and age.
 */
#include "household/netrole.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/text.h"
#include "host/gateway.h"
#include "household/firstrun.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {

namespace {

using V4 = std::array<uint8_t, 4>;

// The IPv4 bytes of a plain or IPv4-mapped address text.
std::optional<V4> parseV4(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  V4 out{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out.data(), a6.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string prefixOr(const std::string& v, std::string_view dflt) { return v.empty() ? std::string(dflt) : v; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The last 4 bytes of a 4- or 16-byte mask, or none.
std::optional<V4> mask4(const std::vector<uint8_t>& m) {
  // An interface that reports no netmask has an empty mask; it yields none here, so netHolds
  // matches no address against that network.
  if (m.size() != 4 && m.size() != 16) return std::nullopt;
  V4 out{};
  std::copy(m.end() - 4, m.end(), out.begin());
  return out;
}

bool sameNet(const V4& a, const V4& b, const V4& m) {
  for (int i = 0; i < 4; i++)
    if ((a[i] & m[i]) != (b[i] & m[i])) return false;
  return true;
}

bool netHolds(const LanNet& n, const V4& a) {
  auto m = mask4(n.mask);
  return m && sameNet(a, n.ip, *m);
}

// A forwarded address worth believing: an IP address that is neither a loopback address
// nor the tunnel address, which no real client beyond a proxy can have.
std::string usableForwarded(const std::string& ip) {
  return ip.empty() || isLoopback(ip) || ip == kTunnelIP ? "" : ip;
}

std::mutex lanMu;  // guards lanList and lanAt; never held while taking the state lock
LanNets lanList;
int64_t lanAt = 0;  // Unix milliseconds of the replaceable clock

std::mutex ifMu;  // guards ifList and ifAt
std::shared_ptr<const std::vector<IfAddr>> ifList;
int64_t ifAt = 0;  // nanoseconds of the replaceable clock

// The interface addresses, read again once they are 5 s old (or the clock went back).
std::shared_ptr<const std::vector<IfAddr>> interfaceAddrsRecent() {
  std::lock_guard lk(ifMu);
  int64_t t = clock().nowNanos();
  if (ifList && t >= ifAt && t - ifAt < scaledNanos(5'000'000'000)) return ifList;
  ifList = std::make_shared<const std::vector<IfAddr>>(interfaceAddrs());
  ifAt = t;
  return ifList;
}

}  // namespace

std::string ownerNetPrefix() { return prefixOr(LoadState()->OwnerNet, "10.100.0."); }
std::string guestNetPrefix() { return prefixOr(LoadState()->GuestNet, "10.100.255."); }

std::string clientIP(const http::Request& r) {
  std::string a = peerIP(r);
  // The headers count just for a loopback peer, as a local proxy is; a remote peer could write any
  // address into them. When neither header gives a usable address, the loopback one stays and
  // netRole treats the request as this machine's own.
  if (isLoopback(a)) {
    std::string f = usableForwarded(forwardedIP(r));
    if (f.empty()) f = usableForwarded(listen_detail::canonicalIP(trimSpace(r.header.get("X-Real-IP"))));
    if (!f.empty()) a = f;
  }
  if (devMode() && r.header.has("X-Dev-IP")) a = r.header.get("X-Dev-IP");
  return a;
}

bool isLoopback(std::string_view ip) {
  if (auto v4 = parseV4(ip)) return (*v4)[0] == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, std::string(ip).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool isPrivate(std::string_view ip) {
  auto v = parseV4(ip);
  if (!v) return false;
  auto [a, b, c, d] = *v;
  // The mask keeps the upper four bits of the second byte: 172.31.x.x gives 16 and is private,
  // 172.32.x.x gives 32 and is not.
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
}

std::string netRole(std::string_view ip) {
  StatePtr s = LoadState();
  if (hasPrefix(ip, prefixOr(s->GuestNet, "10.100.255."))) return "guest";
  if (hasPrefix(ip, prefixOr(s->OwnerNet, "10.100.0."))) return "admin";
  if (isLoopback(ip) || ip == kTunnelIP) return "lan";
  if (dockerMode() && isPrivate(ip)) {
    // In container mode a private address is accepted without a look at the interfaces. LanOff
    // refuses it once hasAdminDevice is true, unless the environment variable is "1"; before that
    // the LAN stays open whatever LanOff says.
    if (s->LanOff && envText("TARNHOLD_FORCE_LAN") != "1" && hasAdminDevice()) return "";
    return "lan";
  }
  if (s->LanDirect && isLanIP(ip)) return "lan";
  return "";
}

bool virtualIfName(std::string_view name) {
  std::string n = toLowerAscii(name);
  static constexpr std::string_view kParts[] = {
      "docker", "veth", "br-", "vmnet", "virbr", "vethernet", "tun", "tap", "wintun", "wireguard", "wg",
      "vpn", "zerotier", "tailscale", "utun", "ppp", "hyper-v", "virtualbox", "vbox", "loopback"};
  static constexpr std::string_view kStarts[] = {"lxc", "cni", "flannel", "kube"};
  // These match anywhere in the lowercased name, the second list just at its start. The hyphen in
  // "br-" matters: "br-1a2b" counts as virtual, "br0" does not.
  for (auto p : kParts)
    if (contains(n, p)) return true;
  for (auto p : kStarts)
    if (hasPrefix(n, p)) return true;
  return false;
}

std::vector<IfAddr> interfaceAddrs() {
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr) continue;
    int fam = p->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IfAddr a;
    a.name = p->ifa_name ? p->ifa_name : "";
    a.up = p->ifa_flags & IFF_UP;
    a.loopback = p->ifa_flags & IFF_LOOPBACK;
    char buf[INET6_ADDRSTRLEN] = {};
    if (fam == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      if (p->ifa_netmask) {
        auto* m = reinterpret_cast<sockaddr_in*>(p->ifa_netmask);
        a.mask.resize(4);
        std::memcpy(a.mask.data(), &m->sin_addr, 4);
      }
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      if (p->ifa_netmask) {
        auto* m = reinterpret_cast<sockaddr_in6*>(p->ifa_netmask);
        a.mask.assign(m->sin6_addr.s6_addr, m->sin6_addr.s6_addr + 16);
      }
    }
    a.ip = buf;
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

std::vector<LanNet> lanNetsFrom(const std::vector<IfAddr>& addrs, std::string_view ownerPrefix,
                                std::string_view guestPrefix) {
  std::vector<LanNet> out;
  for (const IfAddr& a : addrs) {
    if (!a.up || a.loopback) continue;
    in_addr a4{};
    if (inet_pton(AF_INET, a.ip.c_str(), &a4) != 1) continue;
    if (!isPrivate(a.ip) || hasPrefix(a.ip, ownerPrefix) || hasPrefix(a.ip, guestPrefix)) continue;
    LanNet n;
    std::memcpy(n.ip.data(), &a4, 4);
    n.mask = a.mask;
    std::string name = toLowerAscii(a.name);
    n.gw = !virtualIfName(name);
    // A name with "vethernet" contains "ethernet" and is marked wired as well, but its gw is false
    // and pickLanIP compares gw first.
    n.wired = hasPrefix(name, "eth") || hasPrefix(name, "en") || contains(name, "ethernet") || contains(name, "乙太");
    out.push_back(std::move(n));
  }
  return out;
}

LanNets lanNets() {
  // The prefixes come from the state; read them before taking the list's lock.
  std::string owner = ownerNetPrefix(), guest = guestNetPrefix();
  std::lock_guard lk(lanMu);
  int64_t t = nowMs();
  // An empty list is not served from the cache, so a network that comes up after start is found on
  // the next call.
  if (lanList && !lanList->empty() && t - lanAt < scaled(std::chrono::seconds(30)).count()) return lanList;
  std::vector<LanNet> nets;
  std::string devLan = envText("TARNHOLD_DEV_LAN");
  if (devMode() && !devLan.empty()) {
    if (auto v = parseV4(devLan)) nets.push_back(LanNet{*v, {255, 255, 255, 0}, true, true});
  } else {
    nets = lanNetsFrom(interfaceAddrs(), owner, guest);
  }
  lanList = std::make_shared<const std::vector<LanNet>>(std::move(nets));
  lanAt = t;
  return lanList;
}

void lanNetsResetForTest() {
  std::lock_guard lk(lanMu);
  lanList.reset();
  lanAt = 0;
}

bool ipInNets(std::string_view ip, const std::vector<LanNet>& nets) {
  if (!isPrivate(ip)) return false;
  auto v = parseV4(ip);
  return std::any_of(nets.begin(), nets.end(), [&](const LanNet& n) { return netHolds(n, *v); });
}

bool isLanIP(std::string_view ip) { return isPrivate(ip) && ipInNets(ip, *lanNets()); }

static std::string v4Text(const V4& ip) { return sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }

std::string pickLanIP(const std::vector<LanNet>& nets, std::string_view gateway) {
  if (auto g = parseV4(gateway)) {
    for (const LanNet& n : nets)
      if (netHolds(n, *g)) return v4Text(n.ip);
  }
  std::vector<LanNet> sorted = nets;
  // The sort is stable, so networks equal in both gw and wired keep the order in which the system
  // reported them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const LanNet& a, const LanNet& b) {
    if (a.gw != b.gw) return a.gw;
    return a.wired && !b.wired;
  });
  return sorted.empty() ? "" : v4Text(sorted.front().ip);
}

std::string lanIP() {
  // A variable that is set but empty is returned too; getBases then leaves the LAN address out.
  if (const char* v = std::getenv("TARNHOLD_LAN_IP")) return v;
  LanNets nets = lanNets();
  return pickLanIP(*nets, gatewayIPCached());
}

std::string tarnlumeIP() {
  if (devMode()) {
    if (std::string v = envText("TARNHOLD_DEV_IP"); !v.empty()) return v;
  }
  if (!settings().tarnlumeIP.empty()) return settings().tarnlumeIP;
  std::string owner = ownerNetPrefix();
  for (const IfAddr& a : *interfaceAddrsRecent()) {
    in_addr a4{};
    if (a.up && inet_pton(AF_INET, a.ip.c_str(), &a4) == 1 && hasPrefix(a.ip, owner)) return a.ip;
  }
  return "";
}

Bases getBases() {
  Bases b;
  int port = settings().port;
  if (LoadState()->LanDirect) {
    if (std::string ip = lanIP(); !ip.empty()) b.Lan = sprintf("http://%s:%d/", ip, port);
  }
  if (std::string ip = tarnlumeIP(); !ip.empty()) b.Tarnlume = sprintf("http://%s:%d/", ip, port);
  return b;
}

}  // namespace th
