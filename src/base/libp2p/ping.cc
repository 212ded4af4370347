/*
 * Measures a round trip by sending 32 random bytes on a fresh stream and timing their return; the
 * handler side sends back whatever blocks it receives.
 */
#include "base/libp2p/ping.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/clock.h"
#include "base/libp2p/error.h"

namespace th::libp2p {
namespace {

bool readFull(const Ctx& ctx, quic::Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // One read may return fewer bytes than asked for, and zero means the stream ended.
    size_t k = s.read(ctx, buf + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

}  // namespace

std::chrono::nanoseconds ping(const Ctx& ctx, const quic::ConnPtr& conn) {
  auto s = conn->openStream(ctx);
  selectProtocol(ctx, s, {kPingProtocol});
  char out[32], in[32];
  RAND_bytes(reinterpret_cast<unsigned char*>(out), sizeof(out));
  // The clock starts after protocol negotiation, so opening the stream is not counted.
  int64_t t0 = clock().nowNanos();
  s->write(ctx, std::string_view(out, sizeof(out)));
  if (!readFull(ctx, *s, in, sizeof(in))) throw Error("ping: stream ended before the echo");
  int64_t t1 = clock().nowNanos();
  s->closeWrite();
  if (std::memcmp(in, out, sizeof(in)) != 0) throw Error("ping: wrong echo");
  return std::chrono::nanoseconds(t1 - t0);
}

void addPingHandler(ProtocolHandlers& handlers) {
  handlers.add(kPingProtocol, [](const Ctx& ctx, const quic::StreamPtr& s) {
    // One stream serves any number of pings; a partial last block is not echoed.
    char buf[32];
    while (readFull(ctx, *s, buf, sizeof(buf))) s->write(ctx, std::string_view(buf, sizeof(buf)));
    s->closeWrite();
  });
}

}  // namespace th::libp2p
