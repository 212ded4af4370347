/*
 * Finds SMB servers by sending a multicast DNS query and collecting the replies until a fixed
 * window closes. discoverSMB owns the socket and the clock, and passes each datagram to
 * readAnswers, which only files records into FoundTables. joinFound then links instance, host and
 * address, so it has to run after the last datagram.
 */
#include "storage/smbfind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/mdns/dns.h"
#include "base/namebytes.h"

namespace th {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(1500);
// With a window of 1500 ms the repeat is due after 600 ms; as one poll may wait 300 ms, it can go
// out as late as about 900 ms.
constexpr auto kRepeatBefore = std::chrono::milliseconds(900);  // the repeat goes out once less remains
constexpr int kReadDeadlineMs = 300;
constexpr size_t kDatagram = 9000;

unsigned u16at(std::string_view b, size_t p) { return (unsigned char)b[p] << 8 | (unsigned char)b[p + 1]; }

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// "\032" is how DNS-SD writes a blank inside a label.
std::string unescapeBlanks(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 4, "\\032") == 0) {
      o += ' ';
      // Together with the loop's own step this passes the four characters of the escape:
      // "My\032NAS" becomes "My NAS".
      i += 3;
    } else {
      o += s[i];
    }
  }
  return o;
}

struct Sock {
  int fd = -1;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Any machine of the network can announce any bytes: the name is shown as text, never kept.
Json toJson(const Found& f) { return Json{{"name", replaceBadUtf8(f.Name)}, {"host", f.Host}, {"port", f.Port}}; }

void readAnswers(std::string_view b, const std::string& source, FoundTables& t) {
  if (b.size() < 12) return;
  const unsigned qd = u16at(b, 4);
  const size_t records = size_t(u16at(b, 6)) + u16at(b, 8) + u16at(b, 10);
  size_t pos = 12;
  // A question is a name followed by two bytes of type and two of class, hence the 4.
  for (unsigned i = 0; i < qd && pos < b.size(); i++) pos = mdns::dnsName(b, pos).next + 4;
  for (size_t i = 0; i < records && pos < b.size() && b.size() - pos >= 10; i++) {
    const mdns::NameAt owner = mdns::dnsName(b, pos);
    pos = owner.next;
    // The loop's test was made before the owner name was passed, so the room for the fixed part
    // (type, class, lifetime, length: 10 bytes) is checked again.
    if (pos + 10 > b.size()) return;
    const unsigned type = u16at(b, pos), len = u16at(b, pos + 8);
    pos += 10;
    if (len > b.size() - pos) return;
    const size_t data = pos;
    pos += len;
    if (type == mdns::kA && len == 4) {
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, b.data() + data, ip, sizeof ip);
      t.addrs[lowerAscii(owner.name)] = ip;
    } else if (type == mdns::kPTR && lowerAscii(owner.name) == kSmbService) {
      // The name is read from the whole datagram, not from the record's data alone, because a
      // compressed DNS name may point back to earlier bytes.
      const std::string inst = mdns::dnsName(b, data).name;
      t.instances.push_back(inst);
      // try_emplace leaves an SRV answer that came earlier in place; otherwise the instance starts
      // with no host and port 445.
      t.services.try_emplace(inst, std::string(), 445);
      std::string& src = t.addrs["@" + inst];
      if (src.empty()) src = source;
    } else if (type == mdns::kSRV && len > 6) {
      // Priority and weight take the first four bytes, then come the port and the target: port
      // bytes 01 BD give 445.
      t.services[owner.name] = {mdns::dnsName(b, data + 6).name, int(u16at(b, data + 4))};
    }
  }
}

std::vector<Found> joinFound(const FoundTables& t) {
  static const std::string suffix = std::string("._smb._tcp.local");
  std::vector<Found> out;
  std::set<std::string> seen;
  for (const std::string& inst : t.instances) {
    if (!seen.insert(inst).second) continue;
    auto svc = t.services.find(inst);
    std::string addr;
    if (svc != t.services.end() && !svc->second.first.empty()) {
      auto a = t.addrs.find(lowerAscii(svc->second.first));
      if (a != t.addrs.end()) addr = a->second;
    }
    // Without an address for the SRV target, the sender of the instance's first PTR answer stands
    // in; an instance with neither is left out.
    if (addr.empty()) {
      auto a = t.addrs.find("@" + inst);
      if (a != t.addrs.end()) addr = a->second;
    }
    if (addr.empty()) continue;
    std::string name = inst;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    name = unescapeBlanks(name);
    out.push_back(Found{name, addr, svc != t.services.end() ? svc->second.second : 445});
  }
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Found> discoverSMB() {
  Sock s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return {};
  const std::string query = mdns::mdnsQuery(kSmbService);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  auto send = [&] {
    (void)::sendto(s.fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
  };
  send();
  const auto end = Clock::now() + kWindow;
  bool repeated = false;
  FoundTables t;
  std::string buf(kDatagram, '\0');
  while (Clock::now() < end) {
    if (!repeated && end - Clock::now() < kRepeatBefore) {
      send();
      repeated = true;
    }
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // MSG_DONTWAIT keeps a datagram that is dropped after poll reported it from blocking the loop
    // beyond its window.
    const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    readAnswers(std::string_view(buf.data(), size_t(n)), ip, t);
  }
  return joinFound(t);
}

}  // namespace th
