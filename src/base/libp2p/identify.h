#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/libp2p/envelope.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/multiaddr.h"

// The identify message: what a peer tells about itself on "/ipfs/id/1.0.0" and pushes on
// "/ipfs/id/push/1.0.0" when it changes.
namespace th::libp2p {

inline constexpr const char* kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr const char* kProtocolVersion = "ipfs/0.1.0";
// What is read of one identify exchange, and what is taken from it.
constexpr size_t kMaxIdentifySize = 64 * 1024;
constexpr size_t kMaxIdentifyAddrs = 256;
constexpr size_t kMaxIdentifyProtocols = 1024;

struct IdentifyMessage {
  std::optional<std::string> protocolVersion, agentVersion;
  std::optional<PublicKey> publicKey;
  std::vector<Multiaddr> listenAddrs;  // unreadable addresses are skipped
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;
  bool hasListenAddrs = false, hasProtocols = false;  // a push may leave either out
  std::optional<SignedPeerRecord> signedRecord;       // verified when present
  std::string encode(const std::string& signedRecordEnvelope = "") const;
};

// Decodes one message, or several sent one after another (their fields merged). A bad
// public key or a signed record that does not verify or names another key throws Error.
IdentifyMessage decodeIdentify(std::string_view body);
// The length-delimited messages of one exchange, read to the end (at most kMaxIdentifySize).
IdentifyMessage decodeIdentifyStream(std::string_view bytes);

}  // namespace th::libp2p
