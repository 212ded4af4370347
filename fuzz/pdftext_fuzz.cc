#include <chrono>
#include <cstdlib>

#include "files/pdftext.h"

// Any bytes give valid UTF-8 within the limit, and the extraction keeps to its deadline: a
// 2-second deadline here, a second of grace.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'P') in = "%PDF-1.7\n" + in.substr(1);  // reach the reader more often
  auto t0 = std::chrono::steady_clock::now();
  std::string out = th::pdfTextOf(std::move(in), 4096, 2'000'000'000, 16u << 20);
  if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) std::abort();
  if (out.size() > 4096) std::abort();
  for (size_t i = 0; i < out.size();) {
    unsigned char c = out[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > out.size()) std::abort();
    i += n;
  }
  return 0;
}
