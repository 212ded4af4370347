#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The data-channel establishment messages carried on SCTP with payload protocol id 50.
namespace th::webrtc {

enum Ppid : uint32_t {
  kPpidControl = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kChannelReliable = 0x00;

struct DcepOpen {
  uint8_t channelType = kChannelReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

// A decoded control message: an ACK, or an OPEN with its fields. nullopt for anything else
// (unknown type, cut short, lengths beyond the message).
struct DcepMessage {
  uint8_t type = 0;
  DcepOpen open;
};
std::optional<DcepMessage> decodeDcep(std::string_view msg);

std::string encodeOpen(const DcepOpen& o);
std::string encodeAck();

}  // namespace th::webrtc
