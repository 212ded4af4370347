#include <cstdlib>

#include "base/hap/frames.h"

// Bytes on an encrypted session, fed in two pieces: the reader refuses (the connection then
// closes) or keeps at most one frame pending; a frame sealed with the key always opens.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string key(32, 'k');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  th::hap::FrameReader r(key);
  try {
    r.feed(in.substr(0, size / 2));
    r.feed(in.substr(size / 2));
    if (r.pending() > 2 + th::hap::kMaxFrame + 16) std::abort();
  } catch (const th::hap::FrameError&) {
  }
  th::hap::FrameWriter w(key);
  th::hap::FrameReader ok(key);
  if (ok.feed(w.seal(in)) != in) std::abort();
  return 0;
}
