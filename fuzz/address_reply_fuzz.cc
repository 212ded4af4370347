#include <cstdlib>

#include "veldacore/core/addresses.h"

// A connectivity reply's bytes, arriving in pieces whose sizes the first byte picks: the
// reader keeps at most its limit, and whatever the bytes, only addresses of the asked-for
// peer come out, each without its /p2p part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  static const th::libp2p::PeerId id = th::libp2p::PeerId::parse(peer);
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 128;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  velda::AddressReplyReader reader;
  for (size_t at = 0; at < in.size() && !reader.complete() && reader.room() > 0; at += step) reader.feed(in.substr(at, step));
  if (reader.bytes().size() > velda::kAddressReplyLimit) std::abort();
  try {
    auto valid = velda::checkAddressReply(velda::decodeAddressReply(reader.bytes()), peer);
    if (valid.Addrs.empty() || valid.Addrs.size() > 32) std::abort();
    for (auto& a : velda::replyTransportAddrs(valid, id))
      if (a.peerId() || a.toString().find("/p2p/") != std::string::npos) std::abort();
  } catch (const velda::Error&) {
  }
  return 0;
}
