#include <cstdlib>

#include "server/errors.h"
#include "storage/mounts.h"

// Any text either parses or is refused with smbBadAddr; an accepted host is never empty and
// never holds a blank or "@", and the share holds no "/".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    th::SMBAddr a = th::parseSMBAddr(in);
    if (a.host.empty() || a.host.find_first_of(" @") != std::string::npos) std::abort();
    if (a.share.find('/') != std::string::npos) std::abort();
  } catch (const th::apiErr& e) {
    if (e.code != "smbBadAddr") std::abort();
  }
  return 0;
}
