// A yamux session fed a sequence of frames from the peer's side, with every stream it opens
// accepted and read.
#include <cstdint>
#include <string_view>
#include <thread>

#include "base/libp2p/pipe.h"
#include "base/libp2p/yamux.h"

using namespace th;
using namespace th::libp2p;

// Runs a session on one pipe end and writes the input into the other, while one thread discards
// the session's output and another accepts and reads its streams.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [peer, ours] = makePipe(1 << 16);
  YamuxConfig cfg;
  cfg.maxStreams = 16;
  cfg.acceptBacklog = 8;
  auto s = YamuxSession::start(ours, false, cfg);
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  // Unread replies could fill the pipe and stall the session.
  std::thread drain([p = peer, ctx] {
    char buf[4096];
    try {
      while (p->read(ctx, buf, sizeof(buf)) > 0) {
      }
    } catch (const std::exception&) {
    }
  });
  std::thread acceptor([s, ctx] {
    try {
      for (;;) {
        auto st = s->acceptStream(ctx);
        char buf[4096];
        try {
          // The short limit keeps a stream without data from holding up the next accept.
          st->read(Context::withTimeout(ctx, std::chrono::milliseconds(1)), buf, sizeof(buf));
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
  });
  try {
    peer->write(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
    peer->closeWrite();
  } catch (const std::exception&) {
  }
  s->waitClosed(ctx);
  s->close();
  // Cancelling ends both threads' waits, so the joins below can return.
  ctx->cancel();
  peer->reset(0);
  acceptor.join();
  drain.join();
  return 0;
}
