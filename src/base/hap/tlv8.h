#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// TLV8 as the pairing messages carry it: one byte type, one byte length, the value; a value
// over 255 bytes is split into consecutive items of the same type, each full but the last.
namespace th::hap {

enum TlvType : uint8_t {
  kTlvMethod = 0,
  kTlvIdentifier = 1,
  kTlvSalt = 2,
  kTlvPublicKey = 3,
  kTlvProof = 4,
  kTlvEncryptedData = 5,
  kTlvState = 6,
  kTlvError = 7,
  kTlvRetryDelay = 8,
  kTlvSignature = 10,
  kTlvPermissions = 11,
  kTlvFlags = 19,
  kTlvSeparator = 0xff,
};

enum TlvErrorCode : uint8_t {
  kErrUnknown = 1,
  kErrAuthentication = 2,
  kErrBackoff = 3,
  kErrMaxPeers = 4,
  kErrMaxTries = 5,
  kErrUnavailable = 6,
  kErrBusy = 7,
};

struct TlvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Tlv {
 public:
  Tlv& add(uint8_t type, std::string_view value);
  Tlv& addByte(uint8_t type, uint8_t v) { return add(type, std::string(1, char(v))); }
  Tlv& separator() { return add(kTlvSeparator, ""); }

  // The first item of `type` (fragments joined); nullopt when absent.
  std::optional<std::string> get(uint8_t type) const;
  std::optional<uint8_t> byte(uint8_t type) const;  // a one-byte item
  const std::vector<std::pair<uint8_t, std::string>>& items() const { return items_; }

  std::string encode() const;
  // Joins fragments. Throws TlvError for an item whose length runs past the end, and for a
  // continuation of the same type after an item shorter than 255 bytes (a duplicated
  // fragment). Unknown types are kept; the readers ignore them.
  static Tlv decode(std::string_view bytes);

 private:
  std::vector<std::pair<uint8_t, std::string>> items_;
};

}  // namespace th::hap
