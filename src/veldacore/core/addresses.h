#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"
#include "base/libp2p/swarm.h"
#include "veldacore/core/pairing.h"

// The connectivity protocol: a paired peer asks for our current record, and we ask ours for
// theirs, so that a phone that changed networks is found at its new address.
namespace velda {

inline constexpr const char* kConnectivityProtocol = "/velda-core/connectivity/1.0.0";
// A reply is one JSON value within this many bytes; what follows it is ignored.
inline constexpr size_t kAddressReplyLimit = 16384;
// How often the node asks its connected paired peers; the first time one period after start.
inline constexpr std::chrono::seconds kAddressRefreshEvery{60};

// Gathers a reply as its bytes arrive, up to the limit; complete once its first object or
// array has closed (a bare scalar is complete only when the stream ends).
class AddressReplyReader {
 public:
  void feed(std::string_view more);
  bool complete() const { return end_ != 0; }
  size_t room() const { return kAddressReplyLimit - buf_.size(); }
  std::string_view bytes() const { return buf_; }

 private:
  std::string buf_;
  size_t scanned_ = 0, end_ = 0, depth_ = 0;
  bool started_ = false, inString_ = false, escape_ = false;
};

// The record of a reply's bytes. Throws Error "read peer addresses: …".
PeerRecord decodeAddressReply(std::string_view bytes);
// The reply must be `peerID`'s own valid record; its validated copy. Throws Error
// ("address response has unexpected peer ID", "invalid address response: …").
PeerRecord checkAddressReply(const PeerRecord& reply, const std::string& peerID);
// The transport parts of a validated record's addresses of `id`, in the record's order;
// addresses that do not parse, have no id or another one are passed over.
std::vector<th::libp2p::Multiaddr> replyTransportAddrs(const PeerRecord& validated, const th::libp2p::PeerId& id);


}  // namespace velda
