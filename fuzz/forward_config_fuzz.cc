#include <cstdlib>

#include "veldacore/forward/registry.h"

// The decode and validation step of loading application.json (every peer id that decodes
// counts as paired): what is kept passes its checks again, ids are unique, and written and
// read back it is the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = velda::decodeDiskConfig(in);
  if (!cfg) return 0;
  velda::PairedFn paired = [](const std::string& p) {
    try {
      velda::decodePeer(p);
      return true;
    } catch (const velda::Error&) {
      return false;
    }
  };
  auto kept = velda::keepValid(*cfg, paired);
  for (size_t i = 0; i < kept.Services.size(); i++) {
    velda::validateService(kept.Services[i], paired);
    for (size_t j = 0; j < i; j++)
      if (kept.Services[j].ID == kept.Services[i].ID) std::abort();
  }
  for (auto& f : kept.Forwards) velda::validateForward(f, paired);
  auto again = velda::decodeDiskConfig(velda::encodeDiskConfig(kept));
  if (!again || again->Services != kept.Services || again->Forwards != kept.Forwards) std::abort();
  return 0;
}
