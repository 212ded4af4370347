#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The few protobuf wire forms the libp2p messages use: varint and length-delimited fields.
namespace th::libp2p::pb {

void putVarint(std::string& out, uint32_t field, uint64_t v);
void putBytes(std::string& out, uint32_t field, std::string_view v);

struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;  // 0 varint, 2 length-delimited (the others are skipped by next())
  uint64_t varint = 0;
  std::string_view bytes;
};

// Reads fields in order; throws Error("<what>: …") on a malformed message. Fixed-width
// fields are skipped; groups are refused.
class Reader {
 public:
  Reader(std::string_view in, const char* what) : in_(in), what_(what) {}
  bool next(Field& f);

 private:
  std::string_view in_;
  const char* what_;
};

// A message as a varint length and its bytes, read from the front of a buffer: nullopt-like
// `used == 0` when more bytes are needed.
struct Delimited {
  std::string_view body;
  size_t used = 0;
};
Delimited splitDelimited(std::string_view in, size_t limit, const char* what);
std::string delimited(std::string_view msg);

}  // namespace th::libp2p::pb
