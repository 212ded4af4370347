// The libp2p certificate extension decoder and the certificate check (DER input).
#include <cassert>
#include <cstdint>
#include <string>

#include "base/libp2p/tls.h"

using namespace th::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto k = decodeSignedKey(in)) assert(encodeSignedKey(*k) == in);
  try {
    verifyCertificate({in}, "", verifyHostKey, 1800000000);
  } catch (const std::exception&) {
  }
  return 0;
}
