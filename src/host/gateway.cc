/*
 * Finds the default gateway's IPv4 address and MAC address from the kernel's text tables under
 * /proc/net. The parsers take the table as text and the small wrappers supply the real files; an
 * unreadable file counts as an empty table. Every lookup answers "" when nothing usable is found.
 */
#include "host/gateway.h"

#include <re2/re2.h>

#include <mutex>
#include <sstream>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "server/timescale.h"

namespace th {
namespace {

std::vector<std::string> fields(const std::string& line) {
  std::istringstream f(line);
  std::vector<std::string> out;
  for (std::string w; f >> w;) out.push_back(std::move(w));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight hex digits as the kernel prints an address (its bytes in memory order, read as a
// little-endian number): the dotted form, last byte first; "" for anything else.
std::string routeAddr(const std::string& hex) {
  if (hex.size() != 8) return "";
  int b[4];
  for (int i = 0; i < 4; i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return "";
    b[i] = hi * 16 + lo;
  }
  return sprintf("%d.%d.%d.%d", b[3], b[2], b[1], b[0]);
}

std::string procText(const char* path) {
  auto r = readFile(path);
  return r.ok() ? r.data : "";
}

}  // namespace

std::string gatewayFromRoutes(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    auto f = fields(line);
    // Fields 1, 2 and 7 are destination, gateway and mask; a zero destination with a zero mask is
    // the default route. The size check protects the access to f[7].
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") continue;
    std::string ip = routeAddr(f[2]);
    if (!ip.empty()) return ip;
  }
  return "";
}

std::string gatewayIP() { return gatewayFromRoutes(procText("/proc/net/route")); }

std::string gatewayIPCached() {
  static std::mutex mu;
  static std::string cached;  // guarded by mu
  static int64_t at = 0;      // nanoseconds on the replaceable clock
  static bool have = false;
  // Held during the read as well, so simultaneous callers wait for one lookup. An empty result is
  // cached like any other.
  std::lock_guard lk(mu);
  int64_t t = clock().nowNanos();
  if (have && t - at <= scaledNanos(20'000'000'000)) return cached;
  cached = gatewayIP();
  at = t;
  have = true;
  return cached;
}

std::string normMAC(std::string_view text) {
  // Accepts one-digit groups and either separator: "0:1B:2c:3:4:5" becomes "00:1b:2c:03:04:05".
  static const RE2 pattern(R"((?i)((?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}))");
  std::string m;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &m)) return "";
  m = toLowerAscii(m);
  std::vector<std::string> groups;
  std::string cur;
  for (char c : m) {
    if (c == ':' || c == '-') {
      groups.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  groups.push_back(cur);
  if (groups.size() != 6) return "";
  std::string out;
  for (auto& g : groups) {
    if (!out.empty()) out += ':';
    out += g.size() == 1 ? "0" + g : g;
  }
  // The kernel lists an unresolved neighbour with an all-zero address, and all ones is broadcast;
  // neither identifies a device.
  if (out == "00:00:00:00:00:00" || out == "ff:ff:ff:ff:ff:ff") return "";
  return out;
}

std::string macFromArp(std::string_view table, std::string_view ip) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    auto f = fields(line);
    // The first row for the address decides, even if its MAC is rejected.
    if (f.size() >= 4 && f[0] == ip) return normMAC(f[3]);
  }
  return "";
}

std::string gatewayMAC(const std::string& ip) { return macFromArp(procText("/proc/net/arp"), ip); }

}  // namespace th
