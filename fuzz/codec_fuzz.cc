#include "base/codec.h"

#include <cstdlib>

// Every decoder takes any bytes; what one accepts survives an encode and a decode unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto b = th::b64Decode(in); b && th::b64Decode(th::b64Encode(*b)) != b) std::abort();
  if (auto b = th::b64UrlDecode(in); b && th::b64UrlDecode(th::b64UrlEncode(*b)) != b) std::abort();
  if (auto h = th::hexDecode(in); h && th::hexDecode(th::hexEncode(*h)) != h) std::abort();
  if (auto g = th::gzipDecode(in); g && th::gzipDecode(th::gzipEncode(*g, 1)) != g) std::abort();
  return 0;
}
