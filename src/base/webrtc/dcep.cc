/*
 * Turns the DCEP open and ack messages of WebRTC data channels into structs and back. Integers are
 * big-endian, and an open message has a fixed 12-byte head ending with the lengths of the label
 * and protocol that follow it.
 */
#include "base/webrtc/dcep.h"

namespace th::webrtc {

namespace {
uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
}  // namespace

std::optional<DcepMessage> decodeDcep(std::string_view msg) {
  if (msg.empty()) return std::nullopt;
  auto p = reinterpret_cast<const unsigned char*>(msg.data());
  DcepMessage m;
  m.type = p[0];
  if (m.type == kDcepAck) return msg.size() == 1 ? std::optional(m) : std::nullopt;
  if (m.type != kDcepOpen || msg.size() < 12) return std::nullopt;
  m.open.channelType = p[1];
  m.open.priority = be16(p + 2);
  m.open.reliability = be32(p + 4);
  size_t labelLen = be16(p + 8), protoLen = be16(p + 10);
  // The exact match keeps both substr calls within the message and refuses trailing bytes: a
  // 5-byte label without a protocol needs 17 bytes.
  if (12 + labelLen + protoLen != msg.size()) return std::nullopt;
  m.open.label.assign(msg.substr(12, labelLen));
  m.open.protocol.assign(msg.substr(12 + labelLen, protoLen));
  return m;
}

std::string encodeOpen(const DcepOpen& o) {
  std::string s;
  s.push_back(char(kDcepOpen));
  s.push_back(char(o.channelType));
  put16(s, o.priority);
  put16(s, uint16_t(o.reliability >> 16));
  put16(s, uint16_t(o.reliability));
  // Lengths take 16 bits, so label and protocol may hold at most 65535 bytes each for decodeDcep
  // to accept the message.
  put16(s, uint16_t(o.label.size()));
  put16(s, uint16_t(o.protocol.size()));
  return s + o.label + o.protocol;
}

std::string encodeAck() { return std::string(1, char(kDcepAck)); }

}  // namespace th::webrtc
