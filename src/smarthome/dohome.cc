/*
 * Finds DoHome plugs on the local network and controls them with UDP text datagrams. For
 * discovery, doHomePlan works out the addresses without any I/O, then doHomeDiscover pings them
 * and turns the replies into devices through doHomeDecodePong. Control is one request and one
 * reply per try, with the reply's "op" value read by the same key=value parser. Each call opens
 * its own sockets and blocks until it is done, so calls share no socket. Device ids go into
 * requests unescaped and have to pass doHomeSafeID beforehand.
 */
#include "smarthome/dohome.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "base/text.h"
#include "server/state.h"
#include "smarthome/smarthome.h"

namespace th {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

bool parseIP(std::string_view s) {
  std::string t(s);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, t.c_str(), &a4) == 1 || inet_pton(AF_INET6, t.c_str(), &a6) == 1;
}

std::string addrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

std::string endpoint(const sockaddr_in& a) { return addrText(a) + ":" + std::to_string(ntohs(a.sin_port)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t v4(const std::array<uint8_t, 4>& b) { return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]; }
std::string v4Text(uint32_t a) {
  return sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// The prefix length of a contiguous IPv4 mask, or -1.
int prefixLen(const std::vector<uint8_t>& mask, uint32_t* m) {
  // A 16-byte mask carries the IPv4 part in its last four bytes.
  if (mask.size() != 4 && mask.size() != 16) return -1;
  size_t off = mask.size() - 4;
  *m = (uint32_t)mask[off] << 24 | mask[off + 1] << 16 | mask[off + 2] << 8 | mask[off + 3];
  int n = __builtin_popcount(*m);
  uint32_t want = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
  return *m == want ? n : -1;
}

// Discovery ignores the result: a target that is not IPv4 text or cannot be reached is passed over
// and the other pings still go out.
bool sendTo(int fd, const std::string& ip, std::string_view msg) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDoHomePort);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  return ::sendto(fd, msg.data(), msg.size(), 0, (sockaddr*)&to, sizeof to) == (ssize_t)msg.size();
}

}  // namespace

KVMap parseKV(std::string_view text) {
  KVMap out;
  std::string t = trimSpace(text);
  size_t start = 0;
  // After a trailing "&", start equals the size; find and substr accept that position, and the
  // empty piece is ignored.
  while (start <= t.size()) {
    size_t amp = t.find('&', start);
    std::string_view piece = std::string_view(t).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0)
      out[std::string(piece.substr(0, eq))] = {std::string(piece.substr(eq + 1))};
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string kvGet(const KVMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? "" : it->second.front();
}

std::optional<doHomePong> doHomeDecodePong(std::string_view datagram, std::string_view sender) {
  KVMap kv = parseKV(datagram);
  if (kvGet(kv, "cmd") != "pong") return std::nullopt;
  doHomePong p;
  p.ID = kvGet(kv, "device_id");
  if (p.ID.empty()) return std::nullopt;
  std::string sta = kvGet(kv, "sta_ip");
  // The address the device reports wins; the datagram's sender stands in when that is missing or
  // not an IP address.
  p.IP = parseIP(sta) ? sta : std::string(sender);
  p.Name = kvGet(kv, "device_name");
  p.Type = kvGet(kv, "device_type");
  // Just one leading underscore goes: "_plug" becomes "plug".
  if (hasPrefix(p.Type, "_")) p.Type.erase(0, 1);
  return p;
}

DiscoverPlan doHomePlan(const std::vector<LanNet>& nets, const std::vector<std::string>& ownAddrs,
                        const std::vector<std::string>& recordAddrs, bool sweep) {
  DiscoverPlan plan;
  std::set<std::string> seen;
  // Overlapping networks and recorded devices can name the same address; the first mention fixes
  // its place and repeats are dropped.
  auto target = [&](const std::string& ip) {
    if (seen.insert(ip).second) plan.targets.push_back(ip);
  };
  target("255.255.255.255");
  std::set<std::string> own(ownAddrs.begin(), ownAddrs.end());
  for (auto& n : nets) own.insert(v4Text(v4(n.ip)));
  for (auto& n : nets) {
    uint32_t mask = 0;
    if (n.mask.size() != 4 && n.mask.size() != 16) continue;
    int len = prefixLen(n.mask, &mask);
    if (len < 0) {
      // A mask with holes still has a directed broadcast, but no sweep.
      size_t off = n.mask.size() - 4;
      mask = (uint32_t)n.mask[off] << 24 | n.mask[off + 1] << 16 | n.mask[off + 2] << 8 | n.mask[off + 3];
    }
    uint32_t ip = v4(n.ip), bcast = ip | ~mask;
    target(v4Text(bcast));
    // The limits keep a sweep between 2 hosts (/30) and 1022 hosts (/22) per network. Masks with
    // holes have len -1 and stop here too.
    if (!sweep || len < 22 || len > 30) continue;
    uint32_t net = ip & mask;
    // Starts after the network address and ends before the broadcast, so neither is pinged as a
    // host.
    for (uint32_t h = net + 1; h < bcast; h++) {
      std::string t = v4Text(h);
      if (!own.count(t)) plan.sweep.push_back(t);
    }
  }
  for (auto& a : recordAddrs)
    if (!a.empty()) target(a);
  return plan;
}

std::vector<doHomePong> doHomeDiscover(milliseconds wait, bool sweep) {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; the plugs answer to it.
  if (::bind(s.fd, (sockaddr*)&any, sizeof any) != 0) return {};
  int one = 1, buf = 1 << 20;
  setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);

  std::vector<std::string> own, record;
  for (auto& a : interfaceAddrs())
    if (a.ip.find(':') == std::string::npos) own.push_back(a.ip);
  // Recorded addresses are an extra: when the record cannot be read, discovery goes on with the
  // broadcasts and the sweep.
  try {
    for (auto& d : smartLoad().Devices)
      if (!d.IP.empty()) record.push_back(d.IP);
  } catch (const std::exception&) {
  }
  LanNets nets = lanNets();
  DiscoverPlan plan = doHomePlan(*nets, own, record, sweep);

  static constexpr std::string_view ping = "cmd=ping\r\n";
  // UDP may lose a datagram, so the main targets are pinged twice. Replies that arrive meanwhile
  // wait in the socket's queue until the loop below reads them.
  for (int round = 0; round < 2; round++) {
    for (auto& t : plan.targets) sendTo(s.fd, t, ping);
    std::this_thread::sleep_for(milliseconds(150));
  }
  for (size_t i = 0; i < plan.sweep.size(); i++) {
    sendTo(s.fd, plan.sweep[i], ping);
    // Spreads the burst: 1022 pings get 31 pauses, about 310 ms in all.
    if ((i + 1) % 32 == 0) std::this_thread::sleep_for(milliseconds(10));
  }

  std::vector<doHomePong> out;
  std::set<std::string> ids;
  // The deadline is fixed once, so neither a stream of replies nor an interrupted poll can
  // lengthen the wait.
  auto until = Steady::now() + wait;
  char data[2048];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now()).count();
    if (left <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(s.fd, data, sizeof data, 0, (sockaddr*)&from, &fl);
    if (n < 0) continue;  // an ICMP error from one target
    auto pong = doHomeDecodePong(std::string_view(data, n), addrText(from));
    // A plug may answer both rounds and the sweep; only its first pong counts.
    if (!pong || !ids.insert(pong->ID).second) continue;
    out.push_back(std::move(*pong));
  }
  return out;
}

std::string doHomeCtrlText(const std::string& id, const Json& op) {
  // For id ab12 and op {"cmd":5,"op":1} the text is cmd=ctrl&devices={[ab12]}&op={"cmd":5,"op":1}
  // followed by CR LF.
  return "cmd=ctrl&devices={[" + id + "]}&op=" + op.dump() + "\r\n";
}

// Send errors, timeouts, receive errors and unreadable replies lead to another try, and the last
// reason is thrown after the third. Failing to open or connect the socket ends the call at once.
// When only the reply is lost the plug gets the same request again, so op should name a state to
// reach, not a toggle.
Json doHomeCtrl(const std::string& ip, const std::string& id, const Json& op) {
  std::string req = doHomeCtrlText(id, op);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDoHomePort);
  if (!parseIP(ip)) throw DoHomeError("bad ip");
  std::string last;
  for (int attempt = 0; attempt < 3; attempt++) {
    // A new socket per try keeps a late reply to an earlier try from being queued for this one.
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) throw DoHomeError(std::string("socket: ") + std::strerror(errno));
    // Connecting limits replies to this address and port and lets the socket report ICMP errors.
    // An IPv6 address passes parseIP but stops here, since the socket is IPv4.
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 || ::connect(s.fd, (sockaddr*)&to, sizeof to) != 0)
      throw DoHomeError("dial udp " + ip + ":6091: " + (errno ? std::strerror(errno) : "address family not supported"));
    sockaddr_in local{};
    socklen_t ll = sizeof local;
    getsockname(s.fd, (sockaddr*)&local, &ll);
    std::string where = "udp " + endpoint(local) + "->" + endpoint(to);
    if (::send(s.fd, req.data(), req.size(), 0) != (ssize_t)req.size()) {
      last = "write " + where + ": " + std::strerror(errno);
      continue;
    }
    char data[2048];
    ssize_t n = -1;
    auto until = Steady::now() + milliseconds(1200);
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now()).count();
      if (left <= 0) {
        last = "read " + where + ": i/o timeout";
        break;
      }
      pollfd p{s.fd, POLLIN, 0};
      int r = ::poll(&p, 1, (int)left);
      if (r < 0 && errno == EINTR) continue;
      // Back to the top, where the expired deadline records the timeout.
      if (r == 0) continue;
      n = ::recv(s.fd, data, sizeof data, 0);
      if (n < 0) last = "read " + where + ": " + std::strerror(errno);
      break;
    }
    if (n < 0) continue;
    Json obj;
    try {
      // A missing or malformed "op" leaves obj a non-object, which counts as a bad reply below.
      obj = parseJson(kvGet(parseKV(std::string_view(data, n)), "op"));
    } catch (const std::exception&) {
    }
    if (!obj.is_object()) {
      last = "bad reply";
      continue;
    }
    auto res = obj.find("res");
    // A missing, non-numeric or zero "res" is success.
    if (res == obj.end() || !res->is_number() || res->get<double>() == 0) return obj;
    std::string v = res->is_number_float() ? textOf(res->get<double>()) : res->dump();
    // The plug has answered and refused, so this is thrown without another try.
    throw DoHomeError("res " + v);
  }
  throw DoHomeError(last);
}

bool doHomeSafeID(std::string_view id) {
  if (id.empty() || hasControlChar(id)) return false;
  for (unsigned char c : id)
    if (c == '&' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' || c == '\t' || c == '\n' ||
        c == '\r' || c == '\v' || c == '\f')
      return false;
  // trimSpace looks only at the ends; the search also finds a no-break space (UTF-8 C2 A0) inside
  // the id.
  return trimSpace(id) == id && id.find("\xc2\xa0") == std::string_view::npos;
}

}  // namespace th
