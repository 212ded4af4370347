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

// Decoding of one record object from JSON, shared with the peer store and the connectivity
// reply: the three keys, each at most once, in any order; any other key is refused unless
// `ignoreUnknownKeys` (then it is passed over with its value). `input` may hold more after
// the first value when `firstValueOnly`. Throws Error with the bare cause.
PeerRecord decodePeerRecordJson(std::string_view input, bool firstValueOnly, bool ignoreUnknownKeys = false);
// The element texts of a JSON array, in order; throws Error when `input` is not one valid
// JSON array (within the nesting limit of the JSON codec).
std::vector<std::string_view> splitJsonArray(std::string_view input);
// The JSON object of a record, keys in their order.
th::Json peerRecordJson(const PeerRecord& r);

}  // namespace velda
