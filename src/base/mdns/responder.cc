/*
 * Announces services on the local network over multicast DNS and answers queries for them. The
 * first add opens the socket and starts one background thread; each add puts an entry in a table
 * shared with that thread. The thread alternates between tick, which sends probes and
 * announcements as they fall due, and handle, which treats a received packet either as a possible
 * name conflict or as a query. add returns before any probing is done, so an entry's name can
 * still change until it has been announced.
 */
#include "base/mdns/responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/mdns/dns.h"

namespace th::mdns {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 5353;
constexpr const char* kGroup = "224.0.0.251";

struct Iface {
  int index;
  in_addr addr;
};

// An interface with several IPv4 addresses yields several entries with the same index. Index 0 is
// skipped: it signals failure here and means "no particular interface" in records and sendTo.
std::vector<Iface> lanInterfaces() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int idx = int(if_nametoindex(i->ifa_name));
    if (idx) out.push_back({idx, ((sockaddr_in*)i->ifa_addr)->sin_addr});
  }
  freeifaddrs(list);
  return out;
}

// "my_box.lan" becomes "my-box": the name is cut at its first dot and other characters turn into
// dashes.
std::string hostLabel() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  std::string h;
  for (char* p = buf; *p && *p != '.'; p++) h += (isalnum((unsigned char)*p) || *p == '-') ? *p : '-';
  if (h.empty()) h = "host";
  return h;
}

}  // namespace

// records, sendTo, sendAll and tick do not lock; their callers hold mu, which is not recursive.
// handle takes mu itself, so loop lets go of it first.
struct Responder::Impl {
  // probes runs from 0 to 3 and announces from 0 to 2. The entry answers queries once probes is 3,
  // and a conflict before the first announcement puts both back to 0. next is when the following
  // step is due.
  struct Entry {
    Service svc;
    std::string name;  // the instance label in force
    int probes = 0;    // probes sent
    int announces = 0;
    int renames = 1;
    Clock::time_point next;
    bool done() const { return announces > 0; }
  };

  std::mutex mu;  // guards everything below but the socket
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;
  uint64_t nextId = 1;
  bool stopping = false;
  std::thread thread;
  int fd = -1;
  std::string host;
  std::vector<Iface> ifaces;
  std::deque<std::string> sent;  // our last multicasts: their loopback copies are ignored

  ~Impl() {
    {
      // Records with a zero TTL tell listeners to forget them. The thread sees stopping the next
      // time it takes the lock, and the socket is closed only after the join because the thread
      // polls it until then.
      std::lock_guard l(mu);
      stopping = true;
      if (fd >= 0) {
        for (auto& [id, e] : entries)
          if (e.probes >= 3) sendAll(records(e, 0), {});
      }
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }

  // add calls this with mu held, so the new thread waits at its first lock until the entry is in
  // the table. fd is set only once bind succeeds, so after a failure a later add tries again.
  void open() {
    if (fd >= 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("mdns: cannot open a socket");
    int one = 1, ttl = 255;
    unsigned char mloop = 1, mttl = 255;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl);
    // Loopback lets other programs on this machine hear us. It also brings back our own packets,
    // which handle recognises through sent.
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &mloop, sizeof mloop);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, (sockaddr*)&a, sizeof a) != 0) {
      ::close(s);
      throw std::runtime_error(std::string("mdns: cannot bind UDP 5353: ") + strerror(errno));
    }
    fd = s;
    host = hostLabel() + ".local.";
    joinInterfaces();
    thread = std::thread([this] { loop(); });
  }

  void joinInterfaces() {
    ifaces = lanInterfaces();
    for (auto& i : ifaces) {
      ip_mreqn m{};
      inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
      m.imr_ifindex = i.index;
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);  // EADDRINUSE when joined already
    }
  }

  // Only the instance label is escaped: "A.B" of type "_hap._tcp" gives "A\.B._hap._tcp.local.",
  // where the dots of the type still separate labels.
  std::string fullName(const Entry& e) const { return escapeLabel(e.name) + "." + e.svc.type + ".local."; }

  // Every record of an instance; the A records carry the addresses of `iface` (all when 0).
  std::vector<Record> records(const Entry& e, uint32_t ttlScale, int iface = 0) const {
    // The order is fixed: PTR, SRV, TXT, then addresses. Callers index by it: tick takes 1 and 2,
    // updateTxt takes 2, remove keeps the first three, and handle finds the addresses from 3 on.
    std::vector<Record> rs;
    rs.reserve(3 + ifaces.size());
    auto rec = [&](std::string name, uint16_t type, bool unique, uint32_t ttl) -> Record& {
      Record r;
      r.name = std::move(name);
      r.type = type;
      // Other hosts may hold PTR records under the same type name, so the PTR goes without the
      // cache-flush bit, which would push theirs out of caches.
      r.cls = unique ? uint16_t(kClassIN | kTopBit) : kClassIN;
      r.ttl = ttlScale ? ttl : 0;
      rs.push_back(std::move(r));
      return rs.back();
    };
    rec(e.svc.type + ".local.", kPTR, false, 4500).target = fullName(e);
    Record& srv = rec(fullName(e), kSRV, true, 120);
    srv.port = e.svc.port;
    srv.target = host;
    rec(fullName(e), kTXT, true, 4500).txt = e.svc.txt;
    for (auto& i : ifaces) {
      if (iface && i.index != iface) continue;
      rec(host, kA, true, 120).addr.assign((const char*)&i.addr, 4);
    }
    return rs;
  }

  void sendTo(const std::string& bytes, const sockaddr_in& to, int iface) {
    // With iface 0 the socket's multicast interface stays as it was, which suits replies sent
    // straight to one address.
    if (iface) {
      ip_mreqn m{};
      m.imr_ifindex = iface;
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
    ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, (const sockaddr*)&to, sizeof to);
    if (IN_MULTICAST(ntohl(to.sin_addr.s_addr))) {
      sent.push_back(bytes);
      if (sent.size() > 32) sent.pop_front();
    }
  }

  static sockaddr_in groupAddr() {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &g.sin_addr);
    return g;
  }

  // Multicasts a response (or, with questions, a probe) on every interface.
  void sendAll(const std::vector<Record>& answers, const std::vector<Question>& questions,
               const std::vector<Record>& authority = {}) {
    for (auto& i : ifaces) {
      Message m;
      m.flags = questions.empty() ? (kFlagResponse | kFlagAuthoritative) : 0;
      m.questions = questions;
      m.authority = authority;
      // Each network is told only the address this host has on it, which is why the message is
      // built anew for each interface.
      for (auto& r : answers)
        if (r.type != kA || std::memcmp(r.addr.data(), &i.addr, 4) == 0) m.answers.push_back(r);
      // tick runs this on the background thread, where an escaping exception would end the
      // process.
      try {
        sendTo(encode(m), groupAddr(), i.index);
      } catch (const DnsError&) {
      }
    }
  }

  void tick(Clock::time_point now) {
    for (auto& [id, e] : entries) {
      if (now < e.next) continue;
      // If the first step is due at t, probes go out at about t, t + 250 ms and t + 500 ms, and
      // announcements at t + 750 ms and t + 1750 ms. After that next is the maximum time and the
      // entry rests.
      if (e.probes < 3) {
        Question q{fullName(e), kANY, uint16_t(kClassIN | kTopBit)};
        auto rs = records(e, 1);
        // The SRV and TXT records go into the authority section to show what this host means to
        // claim.
        std::vector<Record> auth(rs.begin() + 1, rs.begin() + 3);
        sendAll({}, {q}, auth);
        e.probes++;
        e.next = now + 250ms;
      } else if (e.announces < 2) {
        sendAll(records(e, 1), {});
        e.announces++;
        e.next = e.announces < 2 ? now + 1s : Clock::time_point::max();
      }
    }
  }

  Clock::time_point nextEvent() const {
    auto t = Clock::now() + 500ms;
    for (auto& [id, e] : entries) t = std::min(t, e.next);
    return t;
  }

  void handle(const std::string& bytes, const sockaddr_in& from, int iface) {
    Message m;
    try {
      m = decode(bytes);
    } catch (const DnsError&) {
      return;
    }
    std::lock_guard l(mu);
    // Without this, our own looped-back probes would be taken for queries from another host.
    if (ntohs(from.sin_port) == kPort && std::find(sent.begin(), sent.end(), bytes) != sent.end()) return;
    if (m.flags & kFlagResponse) {
      // Another host answering for a name we are probing: take the next name.
      for (auto& [id, e] : entries) {
        // An entry that has been announced keeps its name; only one still on its way there gives
        // way.
        if (e.probes >= 3 && e.done()) continue;
        for (auto* sec : {&m.answers, &m.additional})
          for (auto& r : *sec)
            if ((r.type == kSRV || r.type == kTXT) && sameName(r.name, fullName(e))) {
              // The same record is no conflict (another copy of our own answer).
              if (r.type == kSRV && r.port == e.svc.port && sameName(r.target, host)) continue;
              if (r.type == kTXT && r.txt == e.svc.txt) continue;
              // "Lamp" becomes "Lamp (2)", then "Lamp (3)". Building on svc.instance keeps the
              // suffixes from piling up, and probing starts again because the new name may be
              // taken too.
              e.name = e.svc.instance + " (" + std::to_string(++e.renames) + ")";
              e.probes = 0;
              e.announces = 0;
              e.next = Clock::now() + 250ms;
              return;
            }
      }
      return;
    }
    if (m.questions.empty()) return;
    std::vector<Record> answers, extra;
    bool allUnicast = true;
    for (auto& q : m.questions) {
      allUnicast = allUnicast && q.unicast();
      bool any = q.type == kANY;
      for (auto& [id, e] : entries) {
        if (e.probes < 3) continue;
        // Limits the addresses to the interface the query came in on, or gives them all when iface
        // is 0.
        auto rs = records(e, 1, iface);
        // This name asks which service types exist, so the answer points to the type and not to an
        // instance.
        if (sameName(q.name, "_services._dns-sd._udp.local") && (any || q.type == kPTR)) {
          Record r;
          r.name = "_services._dns-sd._udp.local.";
          r.type = kPTR;
          r.ttl = 4500;
          r.target = e.svc.type + ".local.";
          answers.push_back(r);
          continue;
        }
        for (size_t i = 0; i < rs.size(); i++) {
          auto& r = rs[i];
          if (!sameName(q.name, r.name) || !(any || q.type == r.type)) continue;
          answers.push_back(r);
          // A PTR answer brings the SRV, TXT and address records along, and an SRV answer the
          // addresses, which saves the asker further queries. Those already among the answers are
          // dropped again below.
          if (r.type == kPTR) extra.insert(extra.end(), rs.begin() + 1, rs.end());
          if (r.type == kSRV)
            for (size_t k = 3; k < rs.size(); k++) extra.push_back(rs[k]);
        }
      }
    }
    if (answers.empty()) return;
    std::erase_if(extra, [&](const Record& x) {
      for (auto& a : answers)
        if (a.type == x.type && sameName(a.name, x.name)) return true;
      return false;
    });
    Message out;
    out.flags = kFlagResponse | kFlagAuthoritative;
    out.answers = std::move(answers);
    out.additional = std::move(extra);
    bool legacy = ntohs(from.sin_port) != kPort;
    if (legacy) {
      // A one-shot query from an ordinary socket: answer it directly, echoing the id and
      // questions, without cache-flush bits and with short TTLs.
      out.id = m.id;
      out.questions = m.questions;
      for (auto* sec : {&out.answers, &out.additional})
        for (auto& r : *sec) {
          r.cls &= ~kTopBit;
          r.ttl = std::min<uint32_t>(r.ttl, 10);
        }
    }
    std::string bytesOut;
    try {
      bytesOut = encode(out);
    } catch (const DnsError&) {
      return;
    }
    // One question without the unicast bit is enough to make the reply a multicast, unless the
    // query came from a port other than 5353.
    if (legacy || allUnicast)
      sendTo(bytesOut, from, 0);
    else
      sendTo(bytesOut, groupAddr(), iface);
  }

  void loop() {
    std::vector<char> buf(9000);
    for (;;) {
      {
        std::unique_lock l(mu);
        if (stopping) return;
        tick(Clock::now());
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextEvent() - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // The lower bound keeps an overdue step from giving a negative timeout, which would make
      // poll wait without end. The upper bound limits how long a new entry or stopping can go
      // unnoticed to about 200 ms.
      if (::poll(&p, 1, int(std::clamp<long long>(wait, 1, 200))) <= 0) continue;
      sockaddr_in from{};
      char ctl[256];
      iovec iov{buf.data(), buf.size()};
      msghdr h{};
      h.msg_name = &from;
      h.msg_namelen = sizeof from;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctl;
      h.msg_controllen = sizeof ctl;
      ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT);
      if (n <= 0) continue;
      int iface = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) iface = ((in_pktinfo*)CMSG_DATA(c))->ipi_ifindex;
      handle(std::string(buf.data(), size_t(n)), from, iface);
    }
  }
};

// Built on first use and destroyed at normal program exit, when ~Impl withdraws what is still
// registered.
Responder& Responder::shared() {
  static Responder r;
  return r;
}

Responder::Responder() : impl_(std::make_unique<Impl>()) {}
Responder::~Responder() = default;

// Throws when the socket cannot be opened or bound, and then no entry is added. Ids start at 1.
uint64_t Responder::add(const Service& s) {
  std::lock_guard l(impl_->mu);
  impl_->open();
  impl_->joinInterfaces();
  Impl::Entry e;
  e.svc = s;
  e.name = s.instance;
  // The random delay keeps hosts that start together from probing at the same moment.
  e.next = Clock::now() + std::chrono::milliseconds(randomUniform(250));
  uint64_t id = impl_->nextId++;
  impl_->entries.emplace(id, std::move(e));
  return id;
}

void Responder::updateTxt(uint64_t id, std::vector<std::string> txt) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  it->second.svc.txt = std::move(txt);
  if (it->second.probes < 3) return;  // the announcement that follows the probes carries it
  auto rs = impl_->records(it->second, 1);
  // Only the TXT record goes out now. With announces at 1, tick later sends the full set once and
  // then lets the entry rest.
  impl_->sendAll({rs[2]}, {});
  it->second.announces = 1;  // and once more a second later
  it->second.next = Clock::now() + 1s;
}

void Responder::remove(uint64_t id) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  // An entry still probing has announced nothing, so there is nothing to withdraw.
  if (it->second.probes >= 3) {
    auto rs = impl_->records(it->second, 0);
    rs.resize(3);  // the host's address stays: others may use it
    impl_->sendAll(rs, {});
  }
  impl_->entries.erase(it);
}

std::string Responder::instanceName(uint64_t id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->entries.find(id);
  return it == impl_->entries.end() ? "" : it->second.name;
}

// Once true, this stays true until the entry is removed, and the name from instanceName no longer
// changes. An unknown id gives false.
bool Responder::announced(uint64_t id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->entries.find(id);
  return it != impl_->entries.end() && it->second.done();
}

}  // namespace th::mdns
