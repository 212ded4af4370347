#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/libp2p/swarm.h"
#include "veldacore/core/errors.h"

// What travels on a forwarded stream: the control frame of the opening exchange (a 4-byte
// big-endian length, then compact JSON) and, on UDP streams in framed mode, one framed packet
// per datagram (a 2-byte big-endian length, then the payload). Nothing else is ever written.
namespace velda {

inline constexpr const char* kForwardTCPProtocol = "/velda-core/forward/tcp/1.0.0";
inline constexpr const char* kForwardUDPProtocol = "/velda-core/forward/udp/1.0.0";

inline constexpr size_t kMaxControlFrame = 4096;
inline constexpr size_t kMaxUDPPayload = 65507;
inline constexpr size_t kMaxServiceIDField = 128;
inline constexpr size_t kMaxErrorField = 512;

// A clean end before the first byte of a header, and an end inside a header or a body.
inline constexpr Sentinel ErrEndOfStream{"EOF"};
inline constexpr Sentinel ErrUnexpectedEnd{"unexpected EOF"};
inline constexpr Sentinel ErrShortWrite{"short write"};

// Reads up to n bytes, at least one; 0 at the end. Throws on failure.
using ByteReader = std::function<size_t(void* buf, size_t n)>;
// Writes some of the n bytes and returns how many. Throws on failure.
using ByteWriter = std::function<size_t(const char* buf, size_t n)>;
// A stream's two halves under `ctx` (its deadline is the deadline of every call).
ByteReader streamReader(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx);
ByteWriter streamWriter(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx);
// Bytes in memory, handed out at most `chunk` a call; `*pos` counts what was taken. `data`
// and `pos` must outlive the reader.
ByteReader memoryReader(std::string_view data, size_t* pos, size_t chunk = SIZE_MAX);

struct controlFrame {
  int Version = 0;
  std::string Type;       // "open", "ok" or "error"
  std::string ServiceID;  // requests
  std::string Err;        // error answers
  std::string Mode;       // UDP: "datagram" or "framed"
  uint64_t FlowID = 0;    // UDP datagram mode

  template <class V>
  void visit(V& v) {
    v("version", Version);
    v("type", Type);
    v("service_id", ServiceID, th::kOmitEmpty);
    v("error", Err, th::kOmitEmpty);
    v("mode", Mode, th::kOmitEmpty);
    v("flow_id", FlowID, th::kOmitEmpty);
  }
  bool operator==(const controlFrame&) const = default;
};

// Writes each buffer whole, repeating partial writes. Throws the writer's error, or
// ErrShortWrite for a write of 0 bytes.
void writeFull(const ByteWriter& w, std::string_view a, std::string_view b = {});
// Fills `buf` exactly. Throws ErrEndOfStream for an end before the first byte,
// ErrUnexpectedEnd for one after it, and the reader's own errors.
void readFull(const ByteReader& r, void* buf, size_t n);

// Forces version 1 and writes the frame as header and body. Throws Error ("control message
// too large" above 4096 bytes of JSON) or the writer's error.
void writeControl(const ByteWriter& w, controlFrame f);
// Reads and checks one frame; never allocates more than 4096 bytes for it. Throws Error
// ("invalid control frame size %d", the decoder's own error, "invalid control frame version
// or fields") or the reader's error. The type is left to the caller.
controlFrame readControl(const ByteReader& r);
// The body step of readControl: the JSON text decoded and checked.
controlFrame decodeControl(std::string_view json);

// Writes header and payload in one write. Throws Error("invalid UDP payload length %d") for 0
// or above 65507 bytes.
void writePacket(const ByteWriter& w, std::string_view payload);
// Adds one framed packet to `out`, so that several go onto the stream in one write. Throws as
// writePacket.
void appendPacket(std::string& out, std::string_view payload);
// Reads one packet into the start of `buf` and returns that part of it. Throws
// Error("invalid UDP packet length %d") for 0, above 65507 or above `n`.
std::string_view readPacket(const ByteReader& r, char* buf, size_t n);

// Framed packets from a stream, read in large pieces: one read takes in every packet that has
// arrived, and the next calls hand them out without reading again.
class packetReader {
 public:
  explicit packetReader(ByteReader r);
  // The next packet's payload, valid until the next call. Throws as readPacket.
  std::string_view next();

 private:
  // At least `k` bytes from begin_ on, reading as needed; `atStart`: no byte of this packet
  // was there before.
  void need(size_t k, bool atStart);
  ByteReader r_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

// 1 to 96 ASCII letters, digits, "-", "_" or ".".
bool validID(std::string_view id);

// The serving side's fixed answers.
inline constexpr const char* kAnswerInvalidRequest = "invalid request";
inline constexpr const char* kAnswerNotAuthorized = "service not authorized";
inline constexpr const char* kAnswerUnavailable = "service unavailable";
inline constexpr const char* kAnswerSessionLimit = "session limit reached";
controlFrame errorAnswer(const char* text);
controlFrame okAnswer(const std::string& mode = "");

}  // namespace velda
