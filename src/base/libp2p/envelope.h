#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/libp2p/keys.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"

// Signed envelopes (a public key, a payload type, the payload and a signature over the
// domain, type and payload), and the two records carried in them: the peer record of
// identify and the reservation voucher of circuit relays.
namespace th::libp2p {

struct Envelope {
  PublicKey key;
  std::string payloadType, payload, signature;
};

// Decodes and checks the signature under `domain`; throws Error.
Envelope openEnvelope(std::string_view bytes, std::string_view domain);
std::string sealEnvelope(const PrivateKey& key, std::string_view domain, std::string_view payloadType,
                         std::string_view payload);

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr std::string_view kPeerRecordType = "\x03\x01";
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr std::string_view kVoucherType = "\x03\x02";

struct SignedPeerRecord {
  PeerId peer;
  uint64_t seq = 0;
  std::vector<Multiaddr> addrs;
};
// A peer record envelope whose record names the key's own peer. Throws Error.
SignedPeerRecord openPeerRecord(std::string_view envelope);
std::string sealPeerRecord(const PrivateKey& key, uint64_t seq, const std::vector<Multiaddr>& addrs);

struct Voucher {
  PeerId relay, peer;
  uint64_t expiration = 0;
};
// A voucher envelope signed by the relay it names. Throws Error.
Voucher openVoucher(std::string_view envelope);
std::string sealVoucher(const PrivateKey& relayKey, const PeerId& peer, uint64_t expiration);

}  // namespace th::libp2p
