#include <cstdlib>

#include "server/errors.h"
#include "storage/setbackup.h"

// The unpacking of a decrypted settings backup takes any bytes: it returns only plain names
// below the data folder that a backup may hold, never more than its bounds, and refuses
// everything else with mirrorBadFile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    th::ThkContent c = th::thkUnpack(in);
    if (!c.files.count("state.json")) std::abort();
    int64_t total = 0;
    for (auto& [rel, bytes] : c.files) {
      if (th::thkRelRefused(rel) || rel.find("..") != std::string::npos || rel.front() == '/') std::abort();
      if (int64_t(bytes.size()) > th::kThkFileMax) std::abort();
      total += int64_t(bytes.size());
    }
    if (total > th::kThkUnpackMax || c.files.size() > size_t(th::kThkEntriesMax)) std::abort();
  } catch (const th::apiErr& e) {
    if (e.code != "mirrorBadFile") std::abort();
  }
  return 0;
}
