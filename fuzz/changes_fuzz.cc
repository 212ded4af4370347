#include <cstdlib>

#include "base/json.h"
#include "host/changes.h"
#include "ver/ver.h"

// The notes reader takes any bytes: every entry it gives has a valid version and encodes as
// JSON; the selection keeps its bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto& e : th::parseChanges(in)) {
    if (!th::isVersionText(e.Version)) std::abort();
    th::dumpJson(th::toJson(e));
  }
  auto sel = th::changesBetween(in, "2026.01.01-1", "2026.12.31-100");
  if (sel.size() > 30) std::abort();
  for (size_t i = 1; i < sel.size(); i++)
    if (th::verCmp(sel[i - 1].Version, sel[i].Version) < 0) std::abort();
  th::verCmp(in, "2026.11.09-370");
  th::ver::Build(in);
  return 0;
}
