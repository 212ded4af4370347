#include <cstdlib>

#include "smarthome/smartscan.h"

// Answers a browse receives: the input is cut into datagrams at each "\n--\n". Reading never
// fails, every hit is of a browsed type, and its TXT keys are non-empty and lower-case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<th::pkt> got;
  for (size_t at = 0; at <= in.size();) {
    size_t end = in.find("\n--\n", at);
    if (end == std::string_view::npos) end = in.size();
    got.push_back({std::string(in.substr(at, end - at)), "10.0.0." + std::to_string(got.size() + 2)});
    at = end + 4;
  }
  for (const th::mdnsHit& h : th::mdnsHits(got)) {
    bool known = false;
    for (auto& [t, label] : th::scanServiceTypes) known |= t == h.Type;
    if (!known || h.IP.empty()) std::abort();
    for (auto& [k, v] : h.Txt)
      for (char c : k)
        if (c >= 'A' && c <= 'Z') std::abort();
    for (auto& [k, v] : h.Txt)
      if (k.empty()) std::abort();
    th::unescapeDNS(h.Instance);
  }
  return 0;
}
