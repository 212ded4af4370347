/*
 * Describes this machine's addresses and the clients it refused, as admin JSON, a log line and an
 * HTML page. One set of rules sorts interface addresses into LAN, tunnel or dropped; the live
 * entry points only feed it the current interfaces, the LAN address and the overlay prefixes.
 * Warning sources are caught one by one, so a failing source costs its own entries and not the
 * whole answer. The state kept between calls is a mutex-guarded map from refused address to the
 * time of its last log line, which holds repeated lines back.
 */
#include "remote/netinfo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ai/cloud.h"
#include "ai/house.h"
#include "base/clock.h"
#include "base/text.h"
#include "household/accounts.h"
#include "household/appapi.h"
#include "host/service.h"
#include "remote/p2p.h"
#include "server/api.h"
#include "server/config.h"
#include "server/denied.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "storage/mirrorapi.h"

namespace th {

namespace {

constexpr int64_t kSeenSecs = 2'592'000;  // a public client is warned about for 30 days
constexpr int64_t kDeniedQuiet = 600;     // one log line per address per 10 minutes

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The IPv4 address of a plain or IPv4-mapped text; false for anything else.
bool ipv4Of(std::string_view text, in_addr& out) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  if (inet_pton(AF_INET, t.c_str(), &out) == 1) return true;
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  std::memcpy(&out, a6.s6_addr + 12, 4);
  return true;
}

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}


// FNV-1a, 32 bits.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  // Unsigned bytes keep values above 127 from being sign-extended into the hash, and the 32-bit
  // product is meant to wrap.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The tunnel rules with the overlay prefixes given; first match wins.
std::string tunnelNoteWith(std::string_view name, std::string_view ip, std::string_view owner, std::string_view guest) {
  in_addr a{};
  const bool v4 = ipv4Of(ip, a);
  const std::string text = v4 ? ipv4Text(a) : std::string(ip);
  // Prefixes come before names: an overlay address on an interface called tun0 would otherwise be
  // noted as "vpn".
  if (hasPrefix(text, owner) || hasPrefix(text, guest)) return "tarnlume";
  const std::string n = toLowerAscii(name);
  if (has(n, "tailscale")) return "tailscale";
  if (hasPrefix(n, "zt") || has(n, "zerotier")) return "zerotier";
  for (const char* p : {"utun", "tun", "tap", "wg", "ppp", "ipsec"})
    if (hasPrefix(n, p)) return "vpn";
  if (has(n, "wireguard") || has(n, "vpn")) return "vpn";
  if (v4 && (ntohl(a.s_addr) & 0xFFC00000u) == 0x64400000u) return "tailscale";  // 100.64.0.0/10
  return "";
}

// The refused-client memory: address → Unix seconds of its last log line.
std::mutex deniedMu;
std::unordered_map<std::string, int64_t> deniedSeen;

// True when a line is due for `address` at `t`, remembering it. A full memory first drops
// the addresses whose quiet time is over; when it is still full the address is neither
// remembered nor logged, so a scan keeps both the memory and the log bounded.
bool deniedDue(const std::string& address, int64_t t) {
  // The look-up and the update share one lock, so two threads refusing the same address together
  // cannot both find a line due.
  std::lock_guard l(deniedMu);
  auto it = deniedSeen.find(address);
  if (it != deniedSeen.end()) {
    // A quiet attempt does not move the stored time. A client logged at 1000 that keeps trying is
    // silent until 1599 and logged again at 1600.
    if (t - it->second < kDeniedQuiet) return false;
    it->second = t;
    return true;
  }
  if (deniedSeen.size() >= kDeniedCap) {
    // The sweep runs only for a new address at the cap; an address already remembered is handled
    // above, even when the memory is full.
    std::erase_if(deniedSeen, [&](const auto& e) { return t - e.second >= kDeniedQuiet; });
    if (deniedSeen.size() >= kDeniedCap) return false;
  }
  deniedSeen.emplace(address, t);
  return true;
}

}  // namespace

Json netWarn::json() const {
  Json o = Json::object();
  if (!Code.empty()) o["code"] = Code;
  if (!IP.empty()) o["ip"] = IP;
  if (!Name.empty()) o["name"] = Name;
  // Zero stands for "not given" here and in At, so neither is ever sent as 0.
  if (Index) o["index"] = Index;
  if (At) o["at"] = At;
  return o;
}

Json netAddr::json() const {
  Json o = Json::object();
  if (!IP.empty()) o["ip"] = IP;
  if (!Iface.empty()) o["iface"] = Iface;
  if (!Kind.empty()) o["kind"] = Kind;
  if (Main) o["main"] = true;
  if (!Note.empty()) o["note"] = Note;
  return o;
}

Json netWarnings() {
  Json items = Json::array();
  // The try encloses the whole loop, so warnings added before a failure stay in the list.
  try {
    for (const std::string& ip : publicIfaceIPs()) items.push_back(netWarn{.Code = "pubIface", .IP = ip}.json());
  } catch (const std::exception&) {
  }
  try {
    const HouseAI h = houseGet();
    // PubAt is zero until a public client is recorded. An age of exactly 2592000 seconds still
    // warns, and the stored address must still count as public.
    if (h.PubAt > 0 && now() - h.PubAt <= kSeenSecs && isPublicIPv4(h.PubIP))
      items.push_back(netWarn{.Code = "pubSeen", .IP = h.PubIP, .At = h.PubAt}.json());
  } catch (const std::exception&) {
  }
  try {
    if (!dockerMode() && !systemMode()) items.push_back(netWarn{.Code = "loginOnly", .Name = "linux"}.json());
  } catch (const std::exception&) {
  }
  try {
    for (const Json& w : mirrorWarnings()) items.push_back(w);
  } catch (const std::exception&) {
  }
  return items;
}

bool dockerIface(std::string_view name) {
  // The first group matches anywhere in the name, the second only at its start: br-1a2b is taken
  // for a container bridge, while br0 is not and stays listed.
  const std::string n = toLowerAscii(name);
  for (const char* p : {"docker", "veth", "virbr", "vethernet (wsl"})
    if (has(n, p)) return true;
  for (const char* p : {"br-", "lxc", "cni", "flannel", "kube"})
    if (hasPrefix(n, p)) return true;
  return false;
}

std::string tunnelNote(std::string_view name, std::string_view ip) {
  return tunnelNoteWith(name, ip, ownerNetPrefix(), guestNetPrefix());
}

std::vector<netAddr> netAddrsFrom(const std::vector<IfAddr>& addrs, const std::string& lan,
                                  std::string_view ownerPrefix, std::string_view guestPrefix) {
  std::vector<netAddr> out;
  for (const IfAddr& i : addrs) {
    if (!i.up || i.loopback || dockerIface(i.name)) continue;
    in_addr a{};
    // IPv6 addresses end here, apart from IPv4-mapped ones, which go on in dotted form.
    if (!ipv4Of(i.ip, a)) continue;
    const uint32_t h = ntohl(a.s_addr);
    if ((h & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
    const std::string ip = ipv4Text(a);
    std::string note = tunnelNoteWith(i.name, ip, ownerPrefix, guestPrefix);
    netAddr e{.IP = ip, .Iface = i.name, .Main = !lan.empty() && ip == lan};
    if (!note.empty()) {
      e.Kind = "tunnel";
      e.Note = note;
    } else if (isPrivate(ip)) {
      e.Kind = "lan";
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  // In a container the interfaces may show only an inner address such as 172.17.0.2. A LAN address
  // that no listed entry has is therefore put first, and an entry marked Main exists whenever
  // `lan` is not empty.
  if (!lan.empty() && std::none_of(out.begin(), out.end(), [&](const netAddr& e) { return e.IP == lan; }))
    out.insert(out.begin(), netAddr{.IP = lan, .Iface = "NAS", .Kind = "lan", .Main = true});
  return out;
}

std::vector<netAddr> netAddrs() {
  std::vector<IfAddr> addrs;
  // When the interfaces cannot be read, the list goes on empty and a known LAN address still gets
  // its "NAS" entry.
  try {
    addrs = interfaceAddrs();
  } catch (const std::exception&) {
  }
  return netAddrsFrom(addrs, lanIP(), ownerNetPrefix(), guestNetPrefix());
}

std::pair<std::string, std::string> connectURLs(std::string_view peer) {
  const uint32_t h = fnv1a(peer);
  const unsigned p = 39000 + h % 9000;
  char mac[64], win[64];
  std::snprintf(mac, sizeof mac, "http://th-%08x.localhost:%u", h, p);
  std::snprintf(win, sizeof win, "http://127.0.0.%u:%u", h % 253 + 2, p);
  return {mac, win};
}

std::vector<std::string> p2pAddrsShown(const std::vector<std::string>& addrs, const std::string& own) {
  std::vector<std::string> out;
  const std::string tail = "/p2p/" + own;
  for (const std::string& a : addrs) {
    // Only an id at the very end that is this node's own is cut. A circuit address is a route
    // through another node, so its final id is part of the way to this one.
    if (!has(a, "/p2p-circuit") && a.size() >= tail.size() && a.ends_with(tail))
      out.push_back(a.substr(0, a.size() - tail.size()));
    else
      out.push_back(a);
  }
  return out;
}

Json netInfoView() {
  // Read once, so that all the URLs below carry the same port.
  const int port = settings().port;
  Json o = Json::object();
  o["port"] = port;
  Json addrs = Json::array();
  for (const netAddr& a : netAddrs()) addrs.push_back(a.json());
  o["addrs"] = addrs;
  if (std::string lan = lanIP(); !lan.empty()) o["home"] = "http://" + lan + ":" + std::to_string(port);
  if (!dockerMode())
    if (std::string m = mdnsHost(); !m.empty()) o["mdns"] = "http://" + m + ":" + std::to_string(port);
  if (std::string t = tarnlumeIP(); !t.empty()) o["tarnlume"] = t;
  if (const char* f = std::getenv("TARNHOLD_LAN_IP"); f && *f) o["lanFixed"] = true;
  // Without a running node the object ends here; a missing "peer" therefore means there is no node
  // to describe.
  velda::NodePtr node = p2pNode();
  if (!node) return o;
  std::string peer;
  try {
    peer = node->Host->ID().toString();
  } catch (const std::exception&) {
    return o;  // the run ended under us
  }
  o["peer"] = peer;
  auto [mac, win] = connectURLs(peer);
  o["connectMac"] = mac;
  o["connectWin"] = win;
  // A failure here leaves out "p2pAddrs" alone; the peer id and the helper URLs are already in
  // place.
  try {
    o["p2pAddrs"] = p2pAddrsShown(node->PairingInfo().Addrs, peer);
  } catch (const std::exception&) {
  }
  return o;
}

void winSetPrivate(int64_t) { throw E("badAction"); }

std::string htmlEsc(std::string_view s) { return xmlEscape(s); }

void noteDenied(const std::string& address, const std::string& path) {
  // This comes first because it also records the time: a reason is worked out only for a line that
  // will be written.
  if (!deniedDue(address, now())) return;
  const char* reason = "不是家中網路，也不是 Tarnlume";
  // The closed LAN is tested before the network segment, since with it closed the segment is no
  // longer what keeps a private address out.
  if (isPrivate(address) && lanOffNow())
    reason = "家中網路直連已關閉（只允許 Tarnlume）";
  else if (isPrivate(address) && !dockerMode() && !isLanIP(address))
    reason = "私人位址，但不在這台電腦的區網網段裡";
  else if (isPublicIPv4(address))
    reason = "來自公開網路";
  logf("擋下連線：%s（%s，%s）", address, reason, path);
}

std::string deniedPage(const std::string& address) {
  const char* head;
  const char* text;
  const bool lanOff = lanOffNow();
  // With LAN access on, a private address is told to join the same router. With it off that advice
  // would not help, so the next branch points to the app and the helpers instead.
  if (isPrivate(address) && !lanOff) {
    head = "這個網路不能連到潭赫匯所";
    text = "潭赫匯所只接受同一個家中網路（同一台路由器、同一個網段）的裝置。請確認手機和這台電腦連在同一個 Wi-Fi；"
           "家裡有兩台路由器時，要連同一台。在外面請用 Tarnhold App。";
  } else if (isPrivate(address) || isLoopback(address)) {
    head = "家中網路直連已關閉";
    text = "請用 Tarnhold App、連線小幫手或 Chrome 擴充功能連入。";
  } else {
    head = "潭赫匯所不開放公開網路";
    text = "為了安全，潭赫匯所不接受從公開網路直接連進來。在外面請用 Tarnhold App。";
  }
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>潭赫匯所 Tarnhold</title><link rel=\"icon\" href=\"/icon.png\">"
      "<style>"
      "body{margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;"
      "font:16px/1.6 system-ui,-apple-system,\"PingFang TC\",\"Noto Sans TC\",sans-serif;background:#f7f1e6;color:#2b2620;"
      "padding:24px;box-sizing:border-box}"
      "img{width:72px;height:72px;border-radius:18px;margin-bottom:16px}"
      ".card{max-width:460px;width:100%;box-sizing:border-box;background:#fffdf8;border-radius:16px;padding:24px;"
      "box-shadow:0 2px 12px rgba(60,40,10,.10)}"
      "h2{margin:0 0 12px;font-size:1.25em}p{margin:0 0 12px}.small{font-size:.85em;color:#7a6f62}"
      "@media (prefers-color-scheme: dark){body{background:#1d1a16;color:#ece4d8}.card{background:#2a2620;"
      "box-shadow:0 2px 12px rgba(0,0,0,.4)}.small{color:#a89c8c}}"
      "</style></head><body>"
      "<img src=\"/icon.png\" alt=\"\">"
      "<div class=\"card\"><h2>";
  page += head;
  page += "</h2><p>";
  page += text;
  page += "</p><p class=\"small\">你的裝置位址：";
  // The address is the one part not written in this function, so it alone is escaped; head and
  // text are literals.
  page += htmlEsc(address);
  page += "</p><p class=\"small\">Please connect from the same home network, or use the Tarnhold app. · "
          "同じ家庭内ネットワークから接続するか、Tarnhold アプリを使ってください。</p></div></body></html>\n";
  return page;
}

void deniedResetForTest() {
  std::lock_guard l(deniedMu);
  deniedSeen.clear();
}

size_t deniedRemembered() {
  std::lock_guard l(deniedMu);
  return deniedSeen.size();
}

void registerNetwarnRoutes() {
  apiRoute("/rapi/admin/netwarn", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    writeJSON(w, Json{{"items", netWarnings()}, {"local", isLocalRequest(r)}});
  });
  apiRoute("/rapi/admin/winprivate", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    const Json body = readBody(r);
    // The check stands before the action, so a caller from elsewhere gets "localOnly" whatever
    // index it sent.
    if (!isLocalRequest(r)) throw E("localOnly");
    winSetPrivate(jint(body, "index"));
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
