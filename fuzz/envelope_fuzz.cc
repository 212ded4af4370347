// The signed-envelope decoder and the two records carried in envelopes.
#include <cstdint>
#include <string_view>

#include "base/libp2p/envelope.h"
#include "base/libp2p/error.h"

using namespace th::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    openEnvelope(in, kPeerRecordDomain);
  } catch (const Error&) {
  }
  try {
    openPeerRecord(in);
  } catch (const Error&) {
  }
  try {
    openVoucher(in);
  } catch (const Error&) {
  }
  return 0;
}
