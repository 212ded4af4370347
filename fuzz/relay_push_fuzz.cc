#include <cstdlib>
#include <string>

#include "fuzz_ids.h"
#include "veldacore/core/relay_holepunch.h"

// Any push body gives nothing (not one object of at most 256 keys) or, per paired peer other
// than us, at most 32 direct QUIC candidates. "SELF", "PAIRED" and "OTHER" in the input stand
// for our own id, a paired peer's and an unpaired one's, so the id rules are reached.
namespace {

using fuzzids::idOf;
using fuzzids::replaceAll;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const th::libp2p::PeerId self = idOf('\x07'), paired = idOf('\x09'), other = idOf('\x0b');
  if (size > velda::kRelayPushLimit) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  replaceAll(body, "SELF", self.toString());
  replaceAll(body, "PAIRED", paired.toString());
  replaceAll(body, "OTHER", other.toString());
  auto got = velda::parseRelayAddressUpdate(body, self, [](const th::libp2p::PeerId& p) { return p == paired; });
  if (!got) return 0;
  for (auto& [peer, addrs] : *got) {
    if (!(peer == paired) || addrs.empty() || addrs.size() > velda::kRelayPushMaxPerPeer) std::abort();
    for (auto& a : addrs)
      if (!velda::isDirectQUICCandidate(a) || a.peerId()) std::abort();
  }
  return 0;
}
