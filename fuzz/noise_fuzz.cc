// The Noise handshake reader: the responder's side fed an initiator's messages.
#include <cstdint>
#include <string_view>

#include "base/libp2p/noise.h"
#include "base/libp2p/pipe.h"

using namespace th;
using namespace th::libp2p;

// Runs the responder's handshake over a pipe already holding the whole input, then gives the same
// bytes straight to the payload decoder, since random bytes rarely get through the encrypted
// handshake.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PrivateKey key = PrivateKey::generateEd25519();
  static const SecurityTransport noise = noiseSecurity(key);
  auto [peer, ours] = makePipe(1 << 20);
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  try {
    peer->write(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
    // The end of input lets a short handshake fail without waiting for the deadline.
    peer->closeWrite();
  } catch (const std::exception&) {
  }
  try {
    noise.inbound(ctx, ours);
  } catch (const std::exception&) {
  }
  try {
    decodeNoisePayload(std::string_view(reinterpret_cast<const char*>(data), size), std::string(32, 'k'));
  } catch (const std::exception&) {
  }
  return 0;
}
