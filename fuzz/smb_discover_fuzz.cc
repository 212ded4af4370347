#include <cstdlib>
#include <string>

#include "base/mdns/dns.h"
#include "storage/smbfind.h"

// Any datagram: the answer reader reads nothing outside it, every name it meets stops within
// its 64 steps and inside the datagram, and the join gives only entries with an address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos < in.size() && pos < 64; pos++) {
    th::mdns::NameAt n = th::mdns::dnsName(in, pos);
    if (n.next > in.size() || n.next <= pos) std::abort();
    if (n.name.size() > size_t(th::mdns::kNameSteps) * 192) std::abort();
  }
  th::FoundTables t;
  th::readAnswers(in, "10.0.0.1", t);
  th::readAnswers(in, "10.0.0.2", t);
  for (const th::Found& f : th::joinFound(t))
    if (f.Host.empty() || f.Port < 0 || f.Port > 65535) std::abort();
  return 0;
}
