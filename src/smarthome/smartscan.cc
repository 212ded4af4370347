/*
 * Searches the home network in three ways at once and turns the answers into one sorted list.
 * smartScan gives each search its own thread and result vector, joins them all, merges plugs and
 * Tuya devices into the record and only then builds the rows, because scanRows looks names up in
 * that record. In the multicast DNS browse, reader threads pass raw datagrams through a bounded
 * queue while the calling thread sends the questions. Decoding waits until the readers have ended,
 * since one device's records may be spread over several datagrams.
 */
#include "smarthome/smartscan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/mdns/dns.h"
#include "base/text.h"
#include "household/netrole.h"
#include "server/log.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"
#include "smarthome/tuya_beacon.h"

namespace th {

// Types may share a label, as the two matter ones do; their hits at one address then fall into one
// row.
const std::vector<std::pair<std::string, std::string>> scanServiceTypes = {
    {"_hap._tcp", "homekit"},   {"_airplay._tcp", "apple"},    {"_googlecast._tcp", "cast"},
    {"_shelly._tcp", "shelly"}, {"_esphomelib._tcp", "esphome"}, {"_hue._tcp", "hue"},
    {"_ewelink._tcp", "ewelink"}, {"_miio._udp", "xiaomi"},    {"_matter._tcp", "matter"},
    {"_matterc._udp", "matter"}, {"_sonos._tcp", "sonos"},     {"_spotify-connect._tcp", "speaker"}};

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// With kMaxDatagram this bounds the queued payload to 256 × 9000 = 2,304,000 bytes.
constexpr size_t kQueueRoom = 256;
constexpr size_t kMaxDatagram = 9000;
const char* kGroup = "224.0.0.251";

// The position in the list is the sort key: "connected" gives 0, "hub" 5, and an unknown status 6,
// which puts it last.
int rank(const std::string& status) {
  static const std::vector<std::string> order = {"connected", "needKey", "hkFree", "later", "inHome", "hub"};
  return int(std::find(order.begin(), order.end(), status) - order.begin());
}

std::string labelOf(const std::string& type) {
  for (auto& [t, label] : scanServiceTypes)
    if (t == type) return label;
  return "";
}

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Keys must be asked for in lower case, as mdnsHits stores them. A missing key and an empty value
// look the same.
std::string txtOf(const mdnsHit& h, const char* key) {
  auto it = h.Txt.find(key);
  return it == h.Txt.end() ? "" : it->second;
}

// Datagrams of both readers, dropped when full so that readers never wait.
struct Queue {
  std::mutex mu;  // guards q
  std::condition_variable cv;
  std::deque<pkt> q;
  void put(pkt p) {
    {
      std::lock_guard l(mu);
      // The newest datagram is the one lost; those already queued stay.
      if (q.size() >= kQueueRoom) return;
      q.push_back(std::move(p));
    }
    cv.notify_one();
  }
  // The next datagram, or false once the deadline passed.
  bool take(pkt& out, Steady::time_point deadline) {
    std::unique_lock l(mu);
    // The condition is tested once more at the deadline, so datagrams already queued are still
    // handed out after it. False means that the queue is empty as well.
    if (!cv.wait_until(l, deadline, [&] { return !q.empty(); })) return false;
    out = std::move(q.front());
    q.pop_front();
    return true;
  }
};

void readUntil(int fd, Steady::time_point deadline, Queue& q) {
  std::string buf(kMaxDatagram, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
    // Whole milliseconds are counted, so the reader stops when less than one is left.
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    // A timeout and an interrupted wait both go back to the deadline check.
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr*)&from, &fl);
    if (n < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    q.put(pkt{buf.substr(0, size_t(n)), ip});
  }
}

// Joins the multicast group on port 5353. Returns -1 when that fails, and the browse then goes on
// with its other socket alone.
int groupSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Both options must be set before bind, because another mDNS service on this machine may already
  // hold the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq mr{};
  inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, (sockaddr*)&a, sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Failures are ignored: the question is simply not sent, and the browse repeats its questions in
// later passes.
void sendQuestion(int fd, const std::string& type, uint16_t cls) {
  mdns::Message m;
  m.questions.push_back(mdns::Question{type + ".local.", mdns::kPTR, cls});
  std::string bytes;
  try {
    bytes = mdns::encode(m);
  } catch (const mdns::DnsError&) {
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, (sockaddr*)&to, sizeof to);
}

}  // namespace

std::string unescapeDNS(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Cuts at the first "._", where the service type begins. A name that starts with "._" is left
  // whole.
  if (size_t cut = s.find("._"); cut != std::string::npos && cut > 0) s.resize(cut);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A lone backslash at the very end is kept as an ordinary character.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char next = s[i + 1];
    if (next >= '0' && next <= '9' && i + 3 < s.size()) {
      // Three characters of which only the first must be a digit: their leading digits count.
      int v = 0;
      for (size_t k = i + 1; k <= i + 3 && s[k] >= '0' && s[k] <= '9'; k++) v = v * 10 + (s[k] - '0');
      // "\032" gives 32, a space. Values over 255 wrap, so "\999" gives the byte 231.
      out += char(v % 256);
      // Together with the loop's own step this passes the backslash and its three characters.
      i += 3;
      continue;
    }
    out += next;
    i++;
  }
  return out;
}

// Collects records from all datagrams first and joins them by name afterwards, so their order does
// not matter. A later record replaces an earlier one of the same name, and an instance without a
// PTR record gives no hit.
std::vector<mdnsHit> mdnsHits(const std::vector<pkt>& received) {
  std::map<std::string, std::string> typeOf, sender, host, addr;
  std::map<std::string, std::map<std::string, std::string>> txt;
  for (const pkt& p : received) {
    mdns::Message m;
    try {
      m = mdns::decode(p.b);
    } catch (const mdns::DnsError&) {
      continue;
    }
    for (const auto* section : {&m.answers, &m.authority, &m.additional})
      for (const mdns::Record& r : *section) {
        if (r.type == mdns::kPTR) {
          std::string owner = r.name;
          // Takes off the 7 characters of ".local.", so that "_hap._tcp.local." becomes
          // "_hap._tcp" and can be looked up.
          if (owner.size() >= 7 && owner.compare(owner.size() - 7, 7, ".local.") == 0) owner.resize(owner.size() - 7);
          if (labelOf(owner).empty()) continue;
          typeOf[r.target] = owner;
          sender[r.target] = p.src;
        } else if (r.type == mdns::kSRV) {
          host[r.name] = r.target;
        } else if (r.type == mdns::kTXT) {
          std::map<std::string, std::string> kv;
          for (const std::string& t : r.txt) {
            size_t eq = t.find('=');
            // Entries without "=" or with an empty key are skipped. Only the first "=" splits, so
            // "a=b=c" gives the key "a" with the value "b=c".
            if (eq == std::string::npos || eq == 0) continue;
            kv[lowerAscii(t.substr(0, eq))] = t.substr(eq + 1);
          }
          txt[r.name] = std::move(kv);
        } else if (r.type == mdns::kA && r.addr.size() == 4) {
          char ip[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, r.addr.data(), ip, sizeof ip);
          addr[r.name] = ip;
        }
      }
  }
  std::vector<mdnsHit> out;
  for (auto& [instance, type] : typeOf) {
    mdnsHit h;
    h.Type = type;
    h.Instance = instance;
    if (auto it = host.find(instance); it != host.end()) h.Host = it->second;
    // Without an SRV record or an address for its host, the sender of the PTR answer stands in.
    auto a = h.Host.empty() ? addr.end() : addr.find(h.Host);
    h.IP = a != addr.end() ? a->second : sender[instance];
    if (auto it = txt.find(instance); it != txt.end()) h.Txt = it->second;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<mdnsHit> mdnsScan(const std::vector<std::string>& types, milliseconds timeout) {
  auto deadline = Steady::now() + timeout;
  int q = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (q < 0) return {};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(q, (sockaddr*)&any, sizeof any) != 0) {
    ::close(q);
    return {};
  }
  Queue queue;
  std::vector<std::thread> readers;
  readers.emplace_back([&] { readUntil(q, deadline, queue); });
  int g = groupSocket();
  if (g >= 0) readers.emplace_back([&] { readUntil(g, deadline, queue); });
  for (int pass = 0; pass < 3 && Steady::now() < deadline; pass++) {
    for (const std::string& t : types) {
      // The top bit of the class asks for a unicast reply to this socket's own port; the group
      // socket asks for the usual multicast reply.
      sendQuestion(q, t, mdns::kClassIN | mdns::kTopBit);
      if (g >= 0) sendQuestion(g, t, mdns::kClassIN);
    }
    // Pauses of 0.8, 1.5 and 2.2 s put the passes at about 0, 0.8 and 2.3 s, each cut short by the
    // deadline.
    auto pause = milliseconds(800 + 700 * pass);
    std::this_thread::sleep_until(std::min(deadline, Steady::now() + pause));
  }
  // The queue is emptied only after the last pass, so its 256 places must hold what arrives until
  // then.
  std::vector<pkt> got;
  pkt p;
  while (queue.take(p, deadline)) got.push_back(std::move(p));
  // The readers use the sockets, the queue and the deadline by reference, so they must end before
  // the sockets close and this function returns.
  for (auto& t : readers) t.join();
  ::close(q);
  if (g >= 0) ::close(g);
  return mdnsHits(got);
}

std::vector<ScanItem> scanRows(const std::vector<doHomePong>& answers, const std::vector<tuyaBeacon>& beacons,
                               const std::vector<mdnsHit>& hits, const std::set<std::string>& own) {
  std::map<std::string, ScanItem> rows;
  auto put = [&](ScanItem it) {
    // One row per address and kind: a later find of the same pair replaces the earlier, while one
    // device found as two kinds keeps two rows.
    std::string key = it.IP + "|" + it.Kind;
    rows[key] = std::move(it);
  };
  std::set<std::string> dohomeIPs;
  for (const doHomePong& a : answers) {
    auto d = smartFind(a.ID);
    put({a.IP, d ? d->Name : a.Name, "dohome", "connected", a.Type});
    // Remembered so that a plug's own HomeKit announcement does not add a second row below.
    dohomeIPs.insert(a.IP);
  }
  for (const tuyaBeacon& b : beacons) {
    auto d = smartFind(b.ID);
    if (d && d->Kind == "tuya")
      put({b.IP, d->Name, "tuya", "connected", d->Model});
    else
      put({b.IP, "", "tuya", "needKey", ""});
  }
  for (const mdnsHit& h : hits) {
    std::string label = labelOf(h.Type), name = unescapeDNS(h.Instance);
    if (label.empty()) continue;
    if (label == "apple") {
      std::string model = txtOf(h, "model");
      // Other AirPlay devices get no row at all.
      if (hasPrefix(model, "AppleTV") || hasPrefix(model, "AudioAccessory")) put({h.IP, name, "apple", "hub", model});
      continue;
    }
    std::string md = txtOf(h, "md");
    if (label == "homekit") {
      if (md == "Tarnhold" || dohomeIPs.count(h.IP) || hasPrefix(lowerAscii(md), "dohome") ||
          hasPrefix(name, "HomePodSensor"))
        continue;
      // In HomeKit announcements "sf" is 1 while an accessory is not yet paired; any value not
      // starting with 1, or none, counts as taken.
      put({h.IP, name, "homekit", hasPrefix(txtOf(h, "sf"), "1") ? "hkFree" : "inHome", md});
      continue;
    }
    if (own.count(h.IP)) continue;
    put({h.IP, name, label, "later", md});
  }
  std::vector<ScanItem> out;
  for (auto& [k, it] : rows) out.push_back(std::move(it));
  // Rows equal in status and name keep the map's order, which compares the address as text.
  std::stable_sort(out.begin(), out.end(), [](const ScanItem& a, const ScanItem& b) {
    int ra = rank(a.Status), rb = rank(b.Status);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  return out;
}

std::vector<ScanItem> smartScan() {
  std::vector<doHomePong> answers;
  std::vector<mdnsHit> hits;
  std::vector<tuyaBeacon> beacons;
  std::vector<std::string> types;
  for (auto& [t, label] : scanServiceTypes) types.push_back(t);
  // Each search ends by its own deadline; a failure only means fewer rows.
  std::thread dohome([&] {
    try {
      answers = doHomeDiscover(milliseconds(2500), true);
    } catch (const std::exception& e) {
      logf("智慧家庭：%v", e.what());
    }
  });
  std::thread browse([&] { hits = mdnsScan(types, milliseconds(6000)); });
  // The longest of the three searches; as they overlap, its 7 s set the length of the scan.
  std::thread tuya([&] {
    try {
      beacons = tuyaBeacons(milliseconds(7000));
    } catch (const std::exception& e) {
      logf("智慧家庭：%v", e.what());
    }
  });
  dohome.join();
  browse.join();
  tuya.join();
  try {
    // Each merge has its own try, so a failed save costs neither the other merge nor the rows.
    smartMerge(answers);
  } catch (const std::exception& e) {
    logf("智慧家庭：%v", e.what());
  }
  std::set<std::string> own;
  for (const LanNet& n : *lanNets()) own.insert(sprintf("%d.%d.%d.%d", n.ip[0], n.ip[1], n.ip[2], n.ip[3]));
  try {
    tuyaMerge(beacons);
  } catch (const std::exception& e) {
    logf("智慧家庭：%v", e.what());
  }
  std::vector<ScanItem> rows = scanRows(answers, beacons, hits, own);
  logf("智慧家庭：搜尋家中網路，找到 %d 個設備", rows.size());
  return rows;
}

}  // namespace th
