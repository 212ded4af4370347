#include <cstdlib>

#include "base/json.h"
#include "downloads/jobs.h"

// The jobs and preferences files take any bytes: what decodes encodes again, and the
// preferences always clamp into their ranges.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto& j : th::decodeJobsFile(in)) {
    if (j->ID.empty()) std::abort();
    th::dumpJson(th::toJson(th::dlSaved{*j}));
  }
  for (auto& [k, p] : th::decodePrefsFile(in)) {
    th::DLPrefs c = th::clampPrefs(p);
    if (c.Concurrent < 1 || c.Concurrent > 5 || (c.Threads != 1 && c.Threads != 4 && c.Threads != 8)) std::abort();
    th::dumpJson(th::toJson(c));
  }
  return 0;
}
