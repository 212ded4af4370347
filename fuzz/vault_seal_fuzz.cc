#include <cstdlib>
#include <stdexcept>

#include "vault/keys.h"
#include "vault/labels.h"

// Opening takes any blob: it fails with "short" or "open" (a forgery never opens), and a
// typed recovery code normalises to upper-case text without separators.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, 'k');
  try {
    th::vOpen(key, in, th::masterLabel);
    std::abort();
  } catch (const std::runtime_error& e) {
    std::string_view w = e.what();
    if (w != (size < 28 ? "short" : "open")) std::abort();
  }
  std::string n = th::vNormCode(in);
  for (char c : n)
    if (c == '-' || c == ' ' || c == '\n' || c == '\t' || c == '\r' || (c >= 'a' && c <= 'z')) std::abort();
  std::string blob = th::vSeal(key, in, th::indexLabel);
  if (th::vOpen(key, blob, th::indexLabel) != in) std::abort();
  return 0;
}
