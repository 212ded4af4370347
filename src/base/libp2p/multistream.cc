/*
 * Agrees with a peer on the protocol of a stream, as the side that proposes or the side that
 * answers, over length-prefixed lines of text. Both roles exchange the multistream header first,
 * then proposals and answers until a proposal is echoed back. Messages are read without taking
 * bytes beyond them, since what follows belongs to the chosen protocol. serveStreams plays the
 * answering role for each stream a connection accepts and passes the stream on to the handler
 * found.
 */
#include "base/libp2p/multistream.h"

#include <thread>

#include "base/codec.h"
#include "base/libp2p/error.h"

namespace th::libp2p {

std::string encodeMultistreamMessage(std::string_view text) {
  // The length counts the newline: "na" goes out as the byte 3, then n, a and the newline.
  std::string out = uvarintEncode(text.size() + 1);
  out += text;
  out += '\n';
  return out;
}

std::optional<ParsedMessage> parseMultistreamMessage(std::string_view in, size_t limit) {
  Uvarint v = uvarintRead(in.substr(0, std::min<size_t>(in.size(), 9)));
  if (v.err == VarintError::cut) {
    // Nine bytes are the most a length may take, so a varint still unfinished there cannot become
    // valid. With fewer bytes it may just be incomplete, and the caller reads on.
    if (in.size() >= 9) throw Error("multistream: message length: " + std::string(varintErrorText(v.err)));
    return std::nullopt;
  }
  if (!v.ok()) throw Error("multistream: message length: " + std::string(varintErrorText(v.err)));
  if (v.value > limit) throw Error("multistream: message of " + std::to_string(v.value) + " bytes is over the limit");
  if (v.value == 0) throw Error("multistream: empty message");
  if (in.size() - v.len < v.value) return std::nullopt;
  std::string_view body = in.substr(v.len, v.value);
  if (body.back() != '\n') throw Error("multistream: message without its newline");
  return ParsedMessage{std::string(body.substr(0, body.size() - 1)), v.len + size_t(v.value)};
}

std::string readMultistreamMessage(const Ctx& ctx, quic::Stream& s) {
  std::string buf;
  try {
    for (;;) {
      if (auto m = parseMultistreamMessage(buf)) return m->text;
      // Read exactly what the message still needs, so nothing after it is taken.
      size_t want = 1;
      Uvarint v = uvarintRead(buf);
      // Until the length is known, one byte is read at a time. For "na" the first byte says 3, so
      // want becomes 1 + 3 - 1 = 3. The parse above has already refused a length over the limit.
      if (v.ok()) want = v.len + size_t(v.value) - buf.size();
      char tmp[kMaxMultistreamMessage + 16];
      size_t n = s.read(ctx, tmp, std::min(want, sizeof(tmp)));
      if (n == 0) throw Error("multistream: stream ended inside a message");
      buf.append(tmp, n);
    }
  } catch (const Error& e) {
    s.reset(0);
    throw;
  }
}

void ProtocolHandlers::add(const std::string& id, Handler h) {
  std::lock_guard l(mu_);
  handlers_[id] = std::move(h);
}

void ProtocolHandlers::remove(const std::string& id) {
  std::lock_guard l(mu_);
  handlers_.erase(id);
}

std::optional<ProtocolHandlers::Handler> ProtocolHandlers::find(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return std::nullopt;
  // A copy, so the handler can run without the lock and even after its removal.
  return it->second;
}

namespace {
void expectHeader(const Ctx& ctx, quic::Stream& s) {
  std::string h = readMultistreamMessage(ctx, s);
  if (h != kMultistream) {
    s.reset(0);
    throw Error("multistream: peer speaks " + h);
  }
}
}  // namespace

std::string selectProtocol(const Ctx& ctx, const quic::StreamPtr& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) throw Error("multistream: no protocol to propose");
  // The header and the first proposal go together; the rest follow a refusal each.
  s->write(ctx, encodeMultistreamMessage(kMultistream) + encodeMultistreamMessage(protocols[0]));
  expectHeader(ctx, *s);
  for (size_t i = 0;; i++) {
    std::string answer = readMultistreamMessage(ctx, *s);
    if (answer == protocols[i]) return answer;
    if (answer != "na") {
      s->reset(0);
      throw Error("multistream: unexpected answer " + answer);
    }
    if (i + 1 == protocols.size()) {
      std::string all;
      for (auto& p : protocols) all += (all.empty() ? "" : ", ") + p;
      throw Error("multistream: protocols not supported: " + all);
    }
    s->write(ctx, encodeMultistreamMessage(protocols[i + 1]));
  }
}

std::pair<std::string, ProtocolHandlers::Handler> negotiateProtocol(const Ctx& ctx, const quic::StreamPtr& s,
                                                                    ProtocolHandlers& handlers) {
  // The header is sent before the peer's is read. Both roles do so, and neither waits for the
  // other to begin.
  s->write(ctx, encodeMultistreamMessage(kMultistream));
  expectHeader(ctx, *s);
  for (;;) {
    std::string proposal = readMultistreamMessage(ctx, *s);
    if (auto h = handlers.find(proposal)) {
      s->write(ctx, encodeMultistreamMessage(proposal));
      return {proposal, *h};
    }
    s->write(ctx, encodeMultistreamMessage("na"));
  }
}

void serveStreams(const Ctx& ctx, const quic::ConnPtr& conn, ProtocolHandlers& handlers) {
  for (;;) {
    quic::StreamPtr s;
    try {
      s = conn->acceptStream(ctx);
    } catch (const std::exception&) {
      return;  // the connection (or the context) ended
    }
    // The thread is detached and holds handlers by reference, so handlers must outlive the threads
    // started here, not just this call; ctx and s are copied in.
    std::thread([ctx, s, &handlers] {
      try {
        auto [id, h] = negotiateProtocol(ctx, s, handlers);
        h(ctx, s);
      } catch (const std::exception&) {
        s->reset(0);
      }
    }).detach();
  }
}

}  // namespace th::libp2p
