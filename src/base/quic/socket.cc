/*
 * Sets up a UDP socket for QUIC and moves datagrams through it in batches. The constructor applies
 * the process settings, which are read from the environment on first use, and finds out whether
 * the kernel offers GRO and GSO. read() hands out one slot of the last batch at a time and calls
 * refill() when none is left; the slot's buffer reference leaves with the packet. send() writes
 * all segments in one call while txGSO_ holds and one by one after a refusal. Options set through
 * setInt() may fail without stopping anything.
 */
#include "base/quic/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/quic/debug.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace th::quic {
namespace {

// Held while settings are read or replaced, including during the call to kernelProbe, so a probe
// must not call processSettings() itself.
std::mutex settingsMu;
std::function<int()> kernelProbe;
ProcessSettings settings;
bool settingsRead = false;
std::atomic<bool> bufferWarned{false};

int unameMajor() {
  utsname u{};
  if (uname(&u) != 0) return 0;
  // atoi stops at the first dot, so "5.15.0" gives 5. A failed uname gives 0, which keeps GRO off.
  return std::atoi(u.release);
}

ProcessSettings readSettings() {
  ProcessSettings s;
  if (const char* v = std::getenv("QUIC_SO_MARK"); v && *v) {
    char* end = nullptr;
    errno = 0;
    long m = std::strtol(v, &end, 10);
    // The whole string must be a number in int range, otherwise the default stays: "12x" leaves
    // 10000, while "0" is taken and means no mark. errno is cleared beforehand because strtol
    // reports overflow through it.
    if (errno == 0 && end && *end == 0 && m >= INT32_MIN && m <= INT32_MAX) s.mark = int(m);
  }
  int major = kernelProbe ? kernelProbe() : unameMajor();
  s.gro = major >= 5 && !parseTrue(std::getenv("QUIC_DISABLE_GRO"));
  s.bufferWarning = !parseTrue(std::getenv("QUIC_NO_BUFFER_WARNING"));
  return s;
}

int getInt(int fd, int level, int opt, int& out) {
  socklen_t l = sizeof(out);
  return getsockopt(fd, level, opt, &out, &l) == 0 ? 0 : errno;
}

void setInt(int fd, int level, int opt, int v) { (void)setsockopt(fd, level, opt, &v, sizeof(v)); }

}  // namespace

bool parseTrue(const char* v) {
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

const ProcessSettings& processSettings() {
  std::lock_guard l(settingsMu);
  if (!settingsRead) {
    settings = readSettings();
    settingsRead = true;
  }
  return settings;
}

void reloadProcessSettings() {
  std::lock_guard l(settingsMu);
  settings = readSettings();
  settingsRead = true;
}

void setKernelMajorProbe(std::function<int()> probe) {
  std::lock_guard l(settingsMu);
  kernelProbe = std::move(probe);
}

void resetBufferWarning() { bufferWarned = false; }

bool enableGRO(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
}

std::optional<std::string> setSocketMark(int fd, int mark) {
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

// Tries the ordinary option first, then the FORCE variant, which can pass the system limit but
// needs CAP_NET_ADMIN. The results of both sets are ignored; the size read back decides.
std::optional<std::string> growBuffer(int fd, bool receive) {
  const char* w = receive ? "receive" : "send";
  int opt = receive ? SO_RCVBUF : SO_SNDBUF;
  int force = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  const int wantKiB = kWantedBufferBytes / 1024;
  int size = 0;
  if (int e = getInt(fd, SOL_SOCKET, opt, size))
    return sprintf("failed to determine %s buffer size: %v", w, std::strerror(e));
  if (size >= kWantedBufferBytes) {
    debugf("Conn has %s buffer of %d kiB (wanted: at least %d kiB)", w, size / 1024, wantKiB);
    return std::nullopt;
  }
  setInt(fd, SOL_SOCKET, opt, kWantedBufferBytes);
  int now = 0;
  if (int e = getInt(fd, SOL_SOCKET, opt, now))
    return sprintf("failed to determine %s buffer size: %v", w, std::strerror(e));
  // Linux doubles the value it stores, so a system limit of 16 MiB already reads back as 32 MiB
  // and passes without force.
  if (now < kWantedBufferBytes) {
    setInt(fd, SOL_SOCKET, force, kWantedBufferBytes);
    if (int e = getInt(fd, SOL_SOCKET, opt, now))
      return sprintf("failed to determine %s buffer size: %v", w, std::strerror(e));
  }
  if (now == size) return sprintf("failed to increase %s buffer size (wanted: %d kiB, got %d kiB)", w, wantKiB, now / 1024);
  if (now >= kWantedBufferBytes) {
    debugf("Increased %s buffer size to %d kiB", w, now / 1024);
    return std::nullopt;
  }
  return sprintf("failed to sufficiently increase %s buffer size (was: %d kiB, wanted: %d kiB, got: %d kiB)", w,
                 size / 1024, wantKiB, now / 1024);
}

struct UdpSocket::Slot {
  // Null once read() has given the buffer away; refill() then takes another from the pool.
  Buffer* buf = nullptr;
  iovec iov{};
  mmsghdr msg{};
  sockaddr_storage name{};
  alignas(cmsghdr) uint8_t control[kControlBufferSize];
};

UdpSocket::UdpSocket(int fd) : fd_(fd), slots_(kBatchSlots), hdrs_(kBatchSlots) {
  localLen_ = sizeof(local_);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLen_);
  family_ = local_.ss_family;
  const ProcessSettings& ps = processSettings();

  // Buffers: one warning per process for both, never a reason to stop.
  std::string problems;
  for (bool receive : {true, false}) {
    if (auto e = growBuffer(fd_, receive)) {
      if (e->find(std::strerror(EBADF)) != std::string::npos) continue;
      if (!problems.empty()) problems += "; ";
      problems += *e;
    }
  }
  // exchange() comes last, so a warning that is switched off does not use up the single shot.
  if (!problems.empty() && ps.bufferWarning && !bufferWarned.exchange(true))
    warn("QUIC socket buffers are smaller than wanted: " + problems +
         " (raise net.core.rmem_max and net.core.wmem_max, or set QUIC_NO_BUFFER_WARNING=1)");

  if (ps.mark != 0) {
    if (auto e = setSocketMark(fd_, ps.mark)) debugf("Failed to set socket mark %d: %v", ps.mark, *e);
  }

  if (family_ == AF_INET6) {
    setInt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
    setInt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    setInt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  }
  // Set on IPv6 sockets too, since a dual-stack socket also carries IPv4 traffic; where an option
  // does not apply, the failure is ignored.
  setInt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  setInt(fd_, IPPROTO_IP, IP_RECVTOS, 1);
  setInt(fd_, IPPROTO_IP, IP_PKTINFO, 1);

  if (ps.gro) rxGRO_ = enableGRO(fd_);
  int seg = 0;
  // Being able to read the option shows that the kernel knows UDP_SEGMENT; a driver may still
  // refuse it later, in send().
  txGSO_ = getInt(fd_, IPPROTO_UDP, UDP_SEGMENT, seg) == 0;
  received_ = next_ = 0;  // the first read fetches a batch
}

UdpSocket::~UdpSocket() {
  for (auto& s : slots_)
    if (s.buf) release(s.buf);
  close(fd_);
}

bool UdpSocket::refill(int& err) {
  // Only the slots the last batch filled (and the one after, in case the kernel touched it)
  // have lost their buffers or had their lengths rewritten; the rest are still set.
  Pool& pool = rxGRO_ ? largePool() : smallPool();
  for (int i = 0; i < stale_; i++) {
    Slot& s = slots_[i];
    // With GRO one slot may receive many joined datagrams, hence the large pool. A slot whose
    // buffer was not handed out keeps it.
    if (!s.buf) s.buf = pool.get();
    s.iov = {s.buf->data, s.buf->cap};
    msghdr& m = hdrs_[i].msg_hdr;
    m.msg_name = &s.name;
    // The kernel overwrites the name length, control length and flags on each receive, so they go
    // back to full room here; otherwise the next address or control data could be cut short.
    m.msg_namelen = sizeof(s.name);
    m.msg_iov = &s.iov;
    m.msg_iovlen = 1;
    m.msg_control = s.control;
    m.msg_controllen = kControlBufferSize;
    m.msg_flags = 0;
    hdrs_[i].msg_len = 0;
  }
  recvCalls_.fetch_add(1, std::memory_order_relaxed);
  // Does not wait: an empty socket gives -1 with EAGAIN, which read() passes on in err.
  int n = recvmmsg(fd_, hdrs_.data(), kBatchSlots, MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    err = n < 0 ? errno : 0;
    received_ = next_ = 0;
    stale_ = 1;
    return false;
  }
  for (int i = 0; i < n; i++) slots_[i].msg = hdrs_[i];
  received_ = n;
  next_ = 0;
  // After a batch of 3, slots 0 to 3 are set again before the next call; a full batch stays at 64.
  stale_ = std::min(n + 1, kBatchSlots);
  return true;
}

bool UdpSocket::read(ReceivedPacket& out, int& err) {
  err = 0;
  if (next_ >= received_ && !refill(err)) return false;
  Slot& s = slots_[next_++];
  const msghdr& m = s.msg.msg_hdr;
  out = ReceivedPacket{};
  out.buffer = s.buf;
  // The reference now belongs to the packet; clearing the slot keeps the destructor from releasing
  // it as well.
  s.buf = nullptr;
  out.data = out.buffer->data;
  out.len = s.msg.msg_len;
  std::memcpy(&out.remote, &s.name, std::min<size_t>(m.msg_namelen, sizeof(out.remote)));
  out.remoteLen = m.msg_namelen;
  out.rcvTime = clock().nowNanos();
  size_t seg = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    size_t dataLen = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && dataLen >= 1) {
      // ECN is the low two bits of the TOS or traffic class byte: 0xBA & 3 = 2.
      out.ecn = *CMSG_DATA(c) & 3;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && dataLen >= sizeof(int)) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      out.ecn = v & 3;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && dataLen >= sizeof(in_pktinfo)) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      auto* a = reinterpret_cast<sockaddr_in*>(&out.local);
      a->sin_family = AF_INET;
      a->sin_addr = pi.ipi_addr;
      // Packet info has no port, so it comes from the bound address. sin_port and sin6_port share
      // an offset, so the cast also works when local_ is IPv6.
      a->sin_port = reinterpret_cast<const sockaddr_in*>(&local_)->sin_port;
      out.localLen = sizeof(sockaddr_in);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && dataLen >= sizeof(in6_pktinfo)) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      auto* a = reinterpret_cast<sockaddr_in6*>(&out.local);
      a->sin6_family = AF_INET6;
      a->sin6_addr = pi.ipi6_addr;
      a->sin6_port = reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port;
      out.localLen = sizeof(sockaddr_in6);
    } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && dataLen >= 2) {
      // The kernel writes an int in host byte order; read all of it.
      if (dataLen >= sizeof(int)) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        seg = v > 0 ? size_t(v) : 0;
      } else {
        uint16_t v;
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        seg = v;
      }
    }
  }
  if (out.localLen == 0) {
    std::memcpy(&out.local, &local_, localLen_);
    out.localLen = localLen_;
  }
  // A segment size that covers the whole datagram means nothing was joined: 1200 of 1200 bytes
  // gives 0, 1200 of 3000 keeps 1200.
  out.groSize = seg > 0 && seg < out.len ? seg : 0;
  return true;
}

namespace {

// Waits briefly for room in the socket's send queue.
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  (void)poll(&p, 1, 50);
}

}  // namespace

int UdpSocket::send(const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t len, size_t segment,
                    uint8_t ecn) {
  bool gso = segment > 0 && segment < len;
  // Without GSO, 3000 bytes with segment 1200 become sends of 1200, 1200 and 600. Passing segment
  // 0 ends the recursion. The first error stops the loop, with the earlier packets already sent.
  if (gso && !txGSO_) {
    for (size_t off = 0; off < len; off += segment)
      if (int e = send(to, toLen, data + off, std::min(segment, len - off), 0, ecn)) return e;
    return 0;
  }
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to);
  m.msg_namelen = toLen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  // The CMSG macros need the full length while headers are laid out; it is cut to the used bytes
  // afterwards.
  m.msg_controllen = sizeof(control);
  size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (gso) {
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = uint16_t(segment);
    std::memcpy(CMSG_DATA(c), &s, sizeof(s));
    used += CMSG_SPACE(sizeof(uint16_t));
    c = CMSG_NXTHDR(&m, c);
  }
  if (ecn) {
    bool v6 = family_ == AF_INET6;
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int tos = ecn;
    std::memcpy(CMSG_DATA(c), &tos, sizeof(tos));
    used += CMSG_SPACE(sizeof(int));
  }
  m.msg_controllen = used;
  if (used == 0) m.msg_control = nullptr;
  for (int tries = 0;; tries++) {
    if (sendmsg(fd_, &m, 0) >= 0) return 0;
    int e = errno;
    if (e == EINTR) continue;
    // Twenty waits of up to 50 ms hold a full queue for about a second before the error goes to
    // the caller.
    if ((e == EAGAIN || e == ENOBUFS) && tries < 20) {
      waitWritable(fd_);
      continue;
    }
    if (gso && (e == EIO || e == EINVAL)) {
      // Drivers without checksum offload refuse segmentation; go on packet by packet.
      txGSO_ = false;
      debugf("GSO refused (%v), sending packet by packet", std::strerror(e));
      return send(to, toLen, data, len, segment, ecn);
    }
    return e;
  }
}

}  // namespace th::quic
