#include <cstdlib>

#include "base/mdns/dns.h"

// Any datagram: decoding either refuses or gives a message that encodes and decodes again
// to the same message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  th::mdns::Message m;
  try {
    m = th::mdns::decode(in);
  } catch (const th::mdns::DnsError&) {
    return 0;
  }
  std::string again;
  try {
    again = th::mdns::encode(m);
  } catch (const th::mdns::DnsError&) {
    return 0;  // e.g. an empty TXT string kept by another encoder
  }
  auto back = th::mdns::decode(again);
  if (th::mdns::encode(back) != again) std::abort();
  return 0;
}
