#include <cstdlib>

#include "veldacore/core/node.h"

// The bytes of one manual-protocol stream, arriving in pieces whose sizes the first byte
// picks: the reader never holds more than its limit, agrees with reading everything at once,
// and a reply is one JSON line of a known type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  velda::ManualRequestReader reader;
  velda::ManualRequest got;
  size_t at = 0;
  do {
    auto piece = in.substr(at, step);
    at += piece.size();
    got = reader.feed(piece, at >= in.size());
    if (reader.room() > velda::kManualRequestLimit) std::abort();
  } while (got.state == velda::ManualRequest::NeedMore && at < in.size());
  auto whole = velda::decodeManualRequest(in, true);
  if (got.state != velda::ManualRequest::NeedMore &&
      (whole.state != got.state || whole.msg.Type != got.msg.Type || whole.msg.Text != got.msg.Text))
    std::abort();
  if (got.state == velda::ManualRequest::Done) {
    auto reply = velda::manualReply(got.msg, "12D3KooWSelf");
    if (reply && (reply->empty() || reply->back() != '\n' || reply->rfind("{\"type\":\"", 0) != 0)) std::abort();
  }
  return 0;
}
