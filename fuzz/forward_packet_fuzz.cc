#include <cstdlib>
#include <string>
#include <vector>

#include "veldacore/forward/framing.h"

namespace {

// One packet's payload, or the error's text after a "!".
template <class Read>
std::string outcome(Read read) {
  try {
    return std::string(read());
  } catch (const velda::Error& e) {
    return std::string("!") + e.what();
  }
}

}  // namespace

// Framed UDP packets read one after another from arbitrary bytes into a buffer whose size the
// first two bytes pick: each packet fits the buffer and the payload bound, and lies at its start.
// The buffered reader the relays use, fed in pieces of that size, hands out the same packets
// and fails the same way as readPacket with a full buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t cap = 1 + ((size_t(data[0]) << 8 | data[1]) % velda::kMaxUDPPayload);
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t pos = 0;
  velda::ByteReader r = velda::memoryReader(in, &pos);
  std::vector<char> buf(cap);
  for (bool more = true; more;) {
    try {
      auto p = velda::readPacket(r, buf.data(), buf.size());
      if (p.empty() || p.size() > cap || p.data() != buf.data()) std::abort();
    } catch (const velda::Error&) {
      more = false;
    }
  }
  size_t plainPos = 0, bufferedPos = 0;
  velda::ByteReader plain = velda::memoryReader(in, &plainPos);
  velda::packetReader buffered(velda::memoryReader(in, &bufferedPos, cap));
  std::vector<char> full(velda::kMaxUDPPayload);
  for (;;) {
    std::string want = outcome([&] { return velda::readPacket(plain, full.data(), full.size()); });
    std::string got = outcome([&] { return buffered.next(); });
    if (want != got) std::abort();
    if (!want.empty() && want[0] == '!') return 0;
  }
}
