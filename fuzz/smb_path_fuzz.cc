#include <cstdlib>

#include "base/text.h"
#include "server/errors.h"
#include "storage/smbpath.h"

// Any text parses or is refused with badAction or badName; a parsed reference names no
// empty, "." or ".." element, and parsing its smb:// path gives the same reference back.
// The first byte picks the record: without a share, with "Photos" or with "Photos/2020".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  th::Mount m;
  m.ID = "abc";
  m.Name = "NAS";
  m.Share = data[0] % 3 == 0 ? "" : data[0] % 3 == 1 ? "Photos" : "Photos/2020";
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (th::smbPathID(in) != m.ID) return 0;
    th::smbRef r = th::parseSMBPathWith(m, in);
    if (!r.Rel.empty())
      for (auto& el : th::splitString(r.Rel, "/"))
        if (el.empty() || el == "." || el == "..") std::abort();
    if (m.Share.empty() && (r.Share == "." || r.Share == ".." || r.Share.find('/') != std::string::npos)) std::abort();
    th::smbRef back = th::parseSMBPathWith(m, r.vpath());
    if (back.Share != r.Share || back.Rel != r.Rel) std::abort();
  } catch (const th::apiErr& e) {
    if (e.code != "badAction" && e.code != "badName") std::abort();
  }
  return 0;
}
