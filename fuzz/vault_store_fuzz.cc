#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "server/errors.h"
#include "vault/keys.h"
#include "vault/labels.h"
#include "vault/store.h"

// The vault's file store takes any bytes: an index in a valid seal decodes or is vaultBroken, a
// mutated file opens and reads whole or fails with noFile or vaultBroken (never a wrong length),
// and a cleaned name is a single non-empty element or badName. The seeds are small valid files
// made under the key of bytes 0..31 with the id "aaaaaaaaaaaaaaaa".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const std::string key = [] {
    std::string k(32, '\0');
    for (int i = 0; i < 32; i++) k[size_t(i)] = char(i);
    return k;
  }();
  try {
    th::vIndexDecode(th::vOpen(key, th::vSeal(key, in, th::indexLabel), th::indexLabel));
  } catch (const th::apiErr& e) {
    if (e.code != "vaultBroken") std::abort();
  }
  try {
    std::string n = th::vCleanName(in);
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") std::abort();
  } catch (const th::apiErr& e) {
    if (e.code != "badName") std::abort();
  }
  static const std::string path = [] {
    char t[] = "/tmp/vault-fuzz-XXXXXX";
    int fd = ::mkstemp(t);
    if (fd >= 0) ::close(fd);
    return std::string(t);
  }();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << in;
  try {
    auto r = th::vOpenPath(path, key, "aaaaaaaaaaaaaaaa");
    std::string buf(70000, '\0');
    int64_t total = 0;
    for (size_t n; (n = r->read(buf.data(), buf.size())) > 0;) total += int64_t(n);
    if (total != r->size()) std::abort();
  } catch (const th::apiErr& e) {
    if (e.code != "vaultBroken" && e.code != "noFile") std::abort();
  }
  return 0;
}
