#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "veldacore/webrtcp2p/signaling.h"

namespace {

// The input as a stream that hands out at most a few bytes per read.
struct Bytes : th::libp2p::Stream {
  std::string_view in;
  int64_t id() const override { return 0; }
  size_t read(const th::Ctx&, void* buf, size_t n) override {
    n = std::min({n, in.size(), size_t(7)});
    std::memcpy(buf, in.data(), n);
    in.remove_prefix(n);
    return n;
  }
  void write(const th::Ctx&, std::string_view) override {}
  void closeWrite() override {}
  void reset(uint64_t) override {}
  void stopSending(uint64_t) override {}
};

}  // namespace

// Signalling frames from a browser: every frame read is refused or accepted, and an accepted
// one written back reads the same (unless writing both fields out took it past the limit).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes s;
  s.in = std::string_view(reinterpret_cast<const char*>(data), size);
  auto ctx = th::Context::background();
  while (!s.in.empty()) {
    velda::sigMsg m;
    try {
      m = velda::readMsg(ctx, s);
    } catch (const std::exception&) {
      return 0;
    }
    Bytes back;
    std::string frame = velda::encodeMsg(m.typ, m.data);
    back.in = frame;
    velda::sigMsg again;
    try {
      again = velda::readMsg(ctx, back);
    } catch (const std::exception&) {
      // Only the reader bounds a frame: both fields written out may just pass the limit.
      if (frame.size() <= velda::kMaxSignalingMessage) std::abort();
      continue;
    }
    if (again.typ != m.typ || again.data != m.data || !back.in.empty()) std::abort();
  }
  return 0;
}
