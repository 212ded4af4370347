#include <cstdlib>

#include "server/errors.h"
#include "vault/keys.h"

// The vault settings decoder takes any bytes: it gives a complete record or refuses with
// vaultBroken, and what it accepts survives an encode and a decode unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  th::vaultMeta m;
  try {
    m = th::vMetaDecode(in);
  } catch (const th::apiErr& e) {
    if (e.code != "vaultBroken") std::abort();
    return 0;
  }
  if (m.Iter < 1 || m.Iter > 100000000 || m.Salt.size() != 16 || m.RSalt.size() != 16) std::abort();
  th::vaultMeta again = th::vMetaDecode(th::vMetaEncode(m));
  if (again.Iter != m.Iter || again.Salt != m.Salt || again.Wrap != m.Wrap || again.RWrap != m.RWrap ||
      again.DSalt != m.DSalt || again.DWrap != m.DWrap)
    std::abort();
  return 0;
}
