#include "server/version.h"

#include "base/text.h"

namespace th {

namespace {

// The version text sits behind a marker in a fixed-size array, so that scripts/stamp-version can
// write a copy of a built program with another version (at most kVersionRoom bytes, the rest
// NUL bytes). The text is read through a volatile pointer: the compiler may not fold it into
// the places that use it, where the stamp would not reach.
constexpr size_t kMarkerLen = 20;
constexpr size_t kVersionRoom = 44;
__attribute__((used)) const char kVersionStamp[kMarkerLen + kVersionRoom] = "@@TARNHOLD-VERSION@@2026.11.09-370";

}  // namespace

std::string Version() {
  const volatile char* p = kVersionStamp + kMarkerLen;
  std::string v;
  for (size_t i = 0; i < kVersionRoom && p[i] != '\0'; i++) v.push_back(p[i]);
  return trimSpace(v);
}

}  // namespace th
