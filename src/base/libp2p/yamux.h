#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/quic/endpoint.h"

// yamux: many streams over one reliable byte stream, 12-byte frames (version, type, flags,
// stream id, length), per-stream flow control with window updates, ping and go-away.
namespace th::libp2p {

inline constexpr const char* kYamuxProtocol = "/yamux/1.0.0";

struct YamuxConfig {
  uint32_t initialWindow = 256 * 1024;    // what both sides assume for a new stream
  uint32_t maxWindow = 16 * 1024 * 1024;  // how far a busy stream's receive window grows
  size_t maxStreams = 1000;               // open streams per session, both directions
  size_t acceptBacklog = 256;             // inbound streams not yet accepted
};

// A frame header. decode throws Error for a wrong version or an unknown type.
struct YamuxHeader {
  enum Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
  enum Flag : uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };
  uint8_t type = Data;
  uint16_t flags = 0;
  uint32_t stream = 0, length = 0;
  std::string encode() const;
  static YamuxHeader decode(std::string_view twelve);
};

class YamuxSession {
 public:
  virtual ~YamuxSession() = default;
  // Runs a session over `conn` (which it owns from now on); `client` picks odd stream ids.
  static std::shared_ptr<YamuxSession> start(quic::StreamPtr conn, bool client, YamuxConfig cfg = {});

  // Opens a stream (data may follow at once, before the peer acknowledges). Throws Error
  // when the session is closed, the peer is going away or the stream limit is reached.
  virtual quic::StreamPtr openStream(const Ctx& ctx) = 0;
  virtual quic::StreamPtr acceptStream(const Ctx& ctx) = 0;
  // Sends go-away and ends the session; every stream fails with "session closed".
  virtual void close() = 0;
  virtual bool waitClosed(const Ctx& ctx) = 0;
  // Why the session ended ("session closed", "remote closed the connection", a protocol
  // error); nullopt while it runs.
  virtual std::optional<std::string> closeError() = 0;
  // One ping round trip.
  virtual std::chrono::nanoseconds ping(const Ctx& ctx) = 0;
  virtual size_t streamCount() = 0;
};
using YamuxPtr = std::shared_ptr<YamuxSession>;

}  // namespace th::libp2p
