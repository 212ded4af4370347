#include <arpa/inet.h>

#include <cstdlib>

#include "base/webrtc/peer.h"
#include "base/webrtc/sdp.h"

// A browser's candidate: its JSON and its line parse or are refused; a parsed line has an IP
// address, a known type and a port in range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::webrtc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string line(in);
  if (auto init = parseCandidateJSON(in)) line = init->candidate;
  Candidate c;
  try {
    c = parseCandidate(line);
  } catch (const SdpError&) {
    return 0;
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, c.address.c_str(), buf) != 1 && inet_pton(AF_INET6, c.address.c_str(), buf) != 1) std::abort();
  if (c.port < 0 || c.port > 65535) std::abort();
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") std::abort();
  return 0;
}
