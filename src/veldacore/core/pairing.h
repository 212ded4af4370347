#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "veldacore/core/errors.h"

namespace velda {

// How a peer is reached: its peer id in text form (kept exactly as given; the key of the
// peer store) and 1 to 32 multiaddrs ending in /p2p/<that peer>. JSON keys in the order
// "version", "peer_id", "addrs".
struct PeerRecord {
  int64_t Version = 0;
  std::string PeerID;
  std::vector<std::string> Addrs;
  bool operator==(const PeerRecord&) const = default;
};

// Checks a record and returns its normalised copy (addresses without repeats, in byte order).
// Throws Error with the first failure.
PeerRecord ValidatePeerRecord(const PeerRecord& record);

// The pairing code of a record: version set to 1, validated, compact JSON in unpadded
// URL-safe base64. Throws Error.
std::string PairingCode(PeerRecord record);

// The record of a pairing code, validated and normalised. White space inside the code (line
// breaks from copying it) is ignored. Throws Error.
PeerRecord ParsePairingCode(std::string_view text);

// Decoding of one record object from JSON, shared with the peer store: exactly the three
// keys, each at most once, in any order. `input` may hold more after the first value when
// `firstValueOnly`. Throws Error with the bare cause.
PeerRecord decodePeerRecordJson(std::string_view input, bool firstValueOnly);
std::vector<PeerRecord> decodePeerRecordArray(std::string_view input);
// The JSON object of a record, keys in their order.
th::Json peerRecordJson(const PeerRecord& r);

}  // namespace velda
