#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/libp2p/conn.h"

// The signalling messages a browser and we exchange on "/webrtc-signaling/0.0.1": each one a
// varint length and a protobuf body of two fields, the type (1, varint) and the data (2, bytes).
namespace velda {

inline constexpr const char* kSignalingProtocol = "/webrtc-signaling/0.0.1";

enum sigType : uint64_t { sdpOffer = 0, sdpAnswer = 1, iceCandidate = 2 };

struct sigMsg {
  uint64_t typ = sdpOffer;
  std::string data;
};

// The longest body a reader takes.
inline constexpr size_t kMaxSignalingMessage = 65536;

// One frame: the length prefix and a body with both fields, type first, whatever their values.
std::string encodeMsg(uint64_t typ, std::string_view data);
// The frame in one write; the write's error propagates.
void writeMsg(const th::Ctx& ctx, th::libp2p::Stream& s, uint64_t typ, std::string_view data);
// The next frame, read without taking a byte beyond it. The stream's end or error propagates
// unchanged; a length prefix over ten bytes, a body above 65536 bytes ("牽線訊息太大", refused
// before any body byte), a body cut short or a malformed body ("bad pb") throw
// th::libp2p::Error.
sigMsg readMsg(const th::Ctx& ctx, th::libp2p::Stream& s);
// The body's fields; throws "bad pb". Fields other than 1 and 2 are skipped, the last of a
// number counts, a missing one leaves its default.
sigMsg decodeMsg(std::string_view body);

}  // namespace velda
