#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/quic/packet.h"

// UDP sockets as the QUIC layer takes them over: 32 MiB buffers, the socket mark,
// don't-fragment, ECN and packet-info reception, UDP GRO when the kernel has it; batched
// receive (recvmmsg) and batched send (UDP GSO).
namespace th::quic {

constexpr int kWantedBufferBytes = 32 << 20;
constexpr int kBatchSlots = 64;
constexpr size_t kControlBufferSize = 128;
constexpr int kDefaultMark = 10000;

// Process-wide settings read from the environment once: QUIC_SO_MARK (decimal; empty or
// unparsable: 10,000; 0: no mark), QUIC_DISABLE_GRO (a true boolean keeps GRO off; GRO also
// needs a kernel of major version 5 or later) and QUIC_NO_BUFFER_WARNING.
struct ProcessSettings {
  int mark = kDefaultMark;
  bool gro = false;
  bool bufferWarning = true;
};
const ProcessSettings& processSettings();
// Reads the environment (and the kernel version probe) again; for tests.
void reloadProcessSettings();
// Replaces the probe of the kernel's major version (nullptr: uname).
void setKernelMajorProbe(std::function<int()> probe);
// Lets the once-per-process buffer warning fire again; for tests.
void resetBufferWarning();

// Go's boolean words: 1 t T TRUE true True.
bool parseTrue(const char* v);

// Switches UDP GRO on for one socket; true when the option took.
bool enableGRO(int fd);
// Sets SO_MARK; the error text when refused.
std::optional<std::string> setSocketMark(int fd, int mark);

// One buffer step of the take-over (receive or send): nullopt, or the error text.
std::optional<std::string> growBuffer(int fd, bool receive);

class UdpSocket {
 public:
  // Takes over a bound UDP socket (closes it with the object).
  explicit UdpSocket(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  bool rxGRO() const { return rxGRO_; }
  bool txGSO() const { return txGSO_; }
  const sockaddr_storage& localAddr() const { return local_; }
  socklen_t localAddrLen() const { return localLen_; }

  // Hands out the next datagram, fetching a new batch when the last is used up. False when
  // nothing is waiting (the error, if any, in `err`).
  bool read(ReceivedPacket& out, int& err);
  // Receive system calls so far (any thread may ask while the reader counts).
  uint64_t receiveCalls() const { return recvCalls_.load(std::memory_order_relaxed); }

  // Sends `len` bytes to `to`; with 0 < segment < len as one GSO write of segment-sized
  // packets. A GSO write refused with EIO turns GSO off and sends packet by packet. Returns
  // 0 or the errno of the failed send (EAGAIN when the socket's queue is full).
  int send(const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t len, size_t segment, uint8_t ecn);

 private:
  bool refill(int& err);

  int fd_;
  bool rxGRO_ = false, txGSO_ = false;
  int family_ = AF_INET;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  struct Slot;
  std::vector<Slot> slots_;
  std::vector<mmsghdr> hdrs_;  // one per slot, pointing at its name, buffer and control room
  int received_ = 0, next_ = 0;
  int stale_ = kBatchSlots;  // the first slots, whose headers and buffers need setting again
  std::atomic<uint64_t> recvCalls_{0};
};

}  // namespace th::quic
