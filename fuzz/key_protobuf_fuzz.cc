#include <cstdlib>

#include "base/libp2p/peerid.h"

// Any bytes decode as a public or private key message or throw the decoder's error; an
// accepted message encodes back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace th::libp2p;
  try {
    auto k = PublicKey::unmarshal(in);
    if (k.marshal() != in) std::abort();
    PeerId::fromPublicKey(k);
    k.verify("m", std::string(64, 'x'));
  } catch (const Error&) {
  }
  try {
    auto k = PrivateKey::unmarshal(in);
    if (!k.publicKey().verify("m", k.sign("m"))) std::abort();
  } catch (const Error&) {
  }
  return 0;
}
