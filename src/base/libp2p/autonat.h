#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/swarm.h"
#include "base/libp2p/transport.h"

// The AutoNAT service for other peers: a peer asks us to dial it back at its addresses and
// learns from the answer whether it is reachable. We only answer; we ask nobody. Dial-backs go
// only to the requester's own observed IP, never through a relay, and leave from a dialer of
// their own with no listening socket, so that a NAT mapping the requester's connection to us
// opened cannot make it look reachable.
namespace th::libp2p {

inline constexpr const char* kAutoNATProtocol = "/libp2p/autonat/1.0.0";
constexpr size_t kMaxAutoNATMessage = 4096;
constexpr size_t kMaxAutoNATAddrs = 16;

namespace autonatstatus {
constexpr uint32_t OK = 0, E_DIAL_ERROR = 100, E_DIAL_REFUSED = 101, E_BAD_REQUEST = 200, E_INTERNAL_ERROR = 300;
}

struct AutoNATMessage {
  enum Type : uint32_t { DIAL = 0, DIAL_RESPONSE = 1 };
  struct Dial {
    std::optional<std::string> peerId;  // id bytes
    std::vector<Multiaddr> addrs;       // at most kMaxAutoNATAddrs readable ones
  };
  struct Response {
    uint32_t status = autonatstatus::OK;
    std::string statusText;
    std::optional<Multiaddr> addr;
  };
  std::optional<uint32_t> type;
  std::optional<Dial> dial;
  std::optional<Response> response;
  std::string encode() const;
  // Throws Error for a malformed message; unreadable addresses are left out and those beyond
  // kMaxAutoNATAddrs ignored.
  static AutoNATMessage decode(std::string_view body);
};

struct AutoNATOptions {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(15);
  int globalPerMinute = 30;  // requests taken a minute, from everyone
  int peerPerMinute = 3;     // and from one peer
};

// The requested addresses worth a dial-back: direct QUIC ones whose IP is `observed`'s.
std::vector<Multiaddr> autoNATDialable(const std::vector<Multiaddr>& requested, const Multiaddr& observed);

class AutoNATService {
 public:
  // Dial-backs prove to be us (`key`) from a QUIC dialer of their own.
  AutoNATService(const PrivateKey& key, AutoNATOptions opts = {});
  ~AutoNATService();

  // The "/libp2p/autonat/1.0.0" stream handler.
  void handleStream(const Ctx& ctx, const NetStreamPtr& s);
  // The answer to one request from `from` over a connection observed at `observed` (throttle
  // counted); `relayed` requests are refused.
  AutoNATMessage::Response answer(const Ctx& ctx, const PeerId& from, const Multiaddr& observed, bool relayed,
                                  const AutoNATMessage& req);
  void close();

 private:
  bool admit(const PeerId& p);

  AutoNATOptions opts_;
  QuicTransportPtr dialer_;
  std::mutex mu_;
  std::deque<int64_t> all_;                           // guarded by mu_
  std::map<PeerId, std::deque<int64_t>> perPeer_;     // guarded by mu_
};
using AutoNATServicePtr = std::shared_ptr<AutoNATService>;

}  // namespace th::libp2p
