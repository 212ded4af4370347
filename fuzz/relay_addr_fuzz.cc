#include <cstdlib>
#include <string>

#include "fuzz_ids.h"
#include "veldacore/core/node.h"

// Any text gives a relay address or one of the four relay address errors. "SELF" and "OTHER"
// in the input stand for our own id and another peer's, so the id rules are reached.
namespace {

using fuzzids::idOf;
using fuzzids::replaceAll;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const th::libp2p::PeerId self = idOf('\x07'), other = idOf('\x09');
  std::string text(reinterpret_cast<const char*>(data), size);
  replaceAll(text, "SELF", self.toString());
  replaceAll(text, "OTHER", other.toString());
  try {
    auto r = velda::parseRelayAddr(self, text);
    if (r.id == self || text.find("/quic-v1") == std::string::npos || r.addrs.size() > 1) std::abort();
    // The transport part and the id make an address that parses to the same relay.
    std::string again = (r.addrs.empty() ? std::string() : r.addrs[0].toString()) + "/p2p/" + r.id.toString();
    if (!r.addrs.empty() && r.addrs[0].toString().find("/quic-v1") != std::string::npos) {
      auto r2 = velda::parseRelayAddr(self, again);
      if (r2.id != r.id || r2.addrs != r.addrs) std::abort();
    }
  } catch (const std::exception& e) {
    std::string err = e.what();
    if (!startsWith(err, "invalid relay multiaddr: ") && !startsWith(err, "relay multiaddr needs /p2p/<relay-id>: ") &&
        err != "relay cannot be self" && err != "relay address must use QUIC v1")
      std::abort();
  }
  return 0;
}
