#pragma once
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "veldacore/forward/registry.h"

// UDP forwarding: every local client address of a UDP forward is a flow with a stream of its
// own. In framed mode each datagram is one framed packet on that stream; over a direct QUIC
// connection with datagrams the flow asks for datagram mode (datagram.h) and the stream stays
// silent. Framed flows end after 60 s without a datagram either way (checked every 5 s),
// datagram flows likewise (checked every 2 s), all on the replaceable clock; nothing is
// logged, and nothing is answered to a local client whose datagrams are dropped.
namespace velda {

inline constexpr size_t kFlowQueue = 128;

// Datagrams waiting for a flow's stream; offers never wait and are dropped when it is full.
class packetQueue {
 public:
  explicit packetQueue(size_t cap) : cap_(cap) {}
  bool offer(std::string p);
  // The oldest datagram; nullopt once `ctx` ended.
  std::optional<std::string> pop(const th::Ctx& ctx);
  // Everything waiting, oldest first, once there is something; empty once `ctx` ended.
  std::deque<std::string> popAll(const th::Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;  // guarded by mu_
  size_t cap_;
};

struct udpFlow {
  sockaddr_storage source{};
  socklen_t sourceLen = 0;
  packetQueue send{kFlowQueue};
  std::atomic<int64_t> last{0};  // the last datagram either way, nanoseconds on the replaceable clock
  std::atomic<bool> done{false};  // the flow's task has ended
};

// The mode a new flow offers on its stream's connection: "datagram" with a fresh flow id on a
// direct QUIC connection with datagrams, else "framed" and 0.
std::pair<std::string, uint64_t> udpOffer(const th::libp2p::ConnPtr& c);

// The local socket of a UDP forward and its flow table (with its own lock).
class udpListener : public forwardListener {
 public:
  // Throws Error ("listen udp <addr>: <reason>").
  static std::shared_ptr<udpListener> listen(const std::string& addr);
  ~udpListener() override;
  void close() override;
  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  int port() const;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<udpFlow>> flows;  // by source address bytes; guarded by mu

 private:
  explicit udpListener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace velda
