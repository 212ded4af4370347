#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/quic/endpoint.h"

// multistream-select 1.0: protocol negotiation on a fresh stream, in both roles. Messages are
// a varint length, the text and a newline; "na" refuses a proposal.
namespace th::libp2p {

inline constexpr std::string_view kMultistream = "/multistream/1.0.0";
// The longest message (text and newline) accepted; a longer one resets the stream.
constexpr size_t kMaxMultistreamMessage = 1024;

std::string encodeMultistreamMessage(std::string_view text);

// Splits one message off the front of `in`: the text without its newline, and how many bytes
// it took. nullopt when more bytes are needed; throws Error for a malformed or oversized one.
struct ParsedMessage {
  std::string text;
  size_t used = 0;
};
std::optional<ParsedMessage> parseMultistreamMessage(std::string_view in, size_t limit = kMaxMultistreamMessage);

// Reads one message from the stream (never past it). Throws Error; on an oversized or malformed
// message the stream is reset first.
std::string readMultistreamMessage(const Ctx& ctx, quic::Stream& s);

// Protocol handlers by id, added and removed while connections run.
class ProtocolHandlers {
 public:
  using Handler = std::function<void(const Ctx&, const quic::StreamPtr&)>;
  void add(const std::string& id, Handler h);
  void remove(const std::string& id);
  std::optional<Handler> find(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
};

// Dialer: proposes `protocols` in order and returns the one the peer accepted. Throws Error
// ("protocols not supported: …") when the peer refused all.
std::string selectProtocol(const Ctx& ctx, const quic::StreamPtr& s, const std::vector<std::string>& protocols);

// Listener: answers proposals until one has a handler; returns its id and handler.
std::pair<std::string, ProtocolHandlers::Handler> negotiateProtocol(const Ctx& ctx, const quic::StreamPtr& s,
                                                                    ProtocolHandlers& handlers);

// Serves every stream the peer opens on `conn` until it closes: each stream on a thread of its
// own, negotiated and handed to its handler; failures reset the stream.
void serveStreams(const Ctx& ctx, const quic::ConnPtr& conn, ProtocolHandlers& handlers);

}  // namespace th::libp2p
