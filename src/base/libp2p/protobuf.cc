/*
 * Writes and reads protobuf fields over plain byte strings, and frames whole messages with a
 * varint length. Reading copies nothing: the fields and bodies returned are views into the
 * caller's buffer, which must outlive them.
 */
#include "base/libp2p/protobuf.h"

#include "base/codec.h"
#include "base/libp2p/error.h"

namespace th::libp2p::pb {

void putVarint(std::string& out, uint32_t field, uint64_t v) {
  // The low three bits hold the wire type, 0 here and 2 in putBytes: field 1 as a varint has key
  // 0x08, field 2 as bytes 0x12.
  uvarintAppend(out, uint64_t(field) << 3);
  uvarintAppend(out, v);
}

void putBytes(std::string& out, uint32_t field, std::string_view v) {
  uvarintAppend(out, uint64_t(field) << 3 | 2);
  uvarintAppend(out, v.size());
  out.append(v);
}

namespace {
// Protobuf varints may take ten bytes (negative int32 values); the codec's reader stops at 9.
bool readVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; i++) {
    if (i >= int(in.size())) return false;
    uint8_t b = uint8_t(in[i]);
    // The tenth byte is shifted by 63, so only its lowest bit counts; -1 is nine 0xff bytes and
    // then 0x01.
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}
}  // namespace

bool Reader::next(Field& f) {
  for (;;) {
    if (in_.empty()) return false;
    uint64_t key;
    if (!readVarint(in_, key)) throw Error(std::string(what_) + ": bad field key");
    // Cleared for each field, so no value carries over from the one before.
    f = Field{};
    f.number = uint32_t(key >> 3);
    f.wire = uint32_t(key & 7);
    // Field numbers have 29 bits. The test uses the 64-bit key, as f.number is already cut to 32.
    if (f.number == 0 || (key >> 3) > 0x1fffffff) throw Error(std::string(what_) + ": bad field number");
    switch (f.wire) {
      case 0:
        if (!readVarint(in_, f.varint)) throw Error(std::string(what_) + ": bad varint");
        return true;
      case 2: {
        uint64_t n;
        if (!readVarint(in_, n) || n > in_.size()) throw Error(std::string(what_) + ": field cut short");
        f.bytes = in_.substr(0, size_t(n));
        in_.remove_prefix(size_t(n));
        return true;
      }
      case 1:
      case 5: {
        size_t n = f.wire == 1 ? 8 : 4;
        if (in_.size() < n) throw Error(std::string(what_) + ": field cut short");
        in_.remove_prefix(n);
        continue;
      }
      default:
        throw Error(std::string(what_) + ": unsupported wire type " + std::to_string(f.wire));
    }
  }
}

Delimited splitDelimited(std::string_view in, size_t limit, const char* what) {
  // Nine bytes are the most a length may take, so a varint still unfinished after nine is an
  // error, while a shorter one just waits for more input.
  Uvarint v = uvarintRead(in.substr(0, std::min<size_t>(in.size(), 9)));
  if (v.err == VarintError::cut) {
    if (in.size() >= 9) throw Error(std::string(what) + ": bad length");
    return {};
  }
  if (!v.ok()) throw Error(std::string(what) + ": bad length");
  if (v.value > limit) throw Error(std::string(what) + ": message of " + std::to_string(v.value) + " bytes is over the limit");
  // Subtracting avoids an overflow that adding to v.value could cause. For 03 61 62 only two of
  // three bytes are there, so `used` is 0; one more byte makes it 4. An empty message is the byte
  // 00 with `used` 1.
  if (in.size() - v.len < v.value) return {};
  return {in.substr(v.len, size_t(v.value)), v.len + size_t(v.value)};
}

std::string delimited(std::string_view msg) {
  std::string out = uvarintEncode(msg.size());
  out.append(msg);
  return out;
}

}  // namespace th::libp2p::pb
