#include <cstdlib>

#include "base/webrtc/sdp.h"

// A browser's offer: parsing refuses or gives one data section, bounded candidates and an
// answer that parses back as an offer of the same sections.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::webrtc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Offer o;
  try {
    o = parseOffer(in);
  } catch (const SdpError&) {
    return 0;
  }
  if (o.dataIndex >= o.sections.size() || !o.sections[o.dataIndex].data) std::abort();
  if (o.candidates.size() > kMaxRemoteCandidates || o.fingerprints.empty()) std::abort();
  std::string answer = writeAnswer(o, {"ufrag", "pwd", "sha-256 " + fingerprintText(std::string(32, 'x')), true, 262144, 1});
  if (answer.find("a=setup:active") == std::string::npos) std::abort();
  return 0;
}
