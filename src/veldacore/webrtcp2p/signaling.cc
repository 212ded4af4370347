/*
 * Builds and parses length-prefixed protobuf signalling messages: writeMsg sends what encodeMsg
 * built, and readMsg takes one frame off the stream and hands its body to decodeMsg. No state is
 * kept between calls.
 */
#include "veldacore/webrtcp2p/signaling.h"

#include "base/libp2p/error.h"

namespace velda {

using th::libp2p::Error;

namespace {

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void putUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// A varint of at most ten bytes from the front of `in`; false when cut short or too long.
bool takeUvarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (size_t i = 0; i < 10; i++) {
    if (i >= in.size()) return false;
    uint8_t b = uint8_t(in[i]);
    if (i == 9 && b > 1) return false;  // beyond 64 bits
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string encodeMsg(uint64_t typ, std::string_view data) {
  std::string body;
  // 0x08 is field 1 as a varint, (1 << 3) | 0, and 0x12 is field 2 as bytes, (2 << 3) | 2. Type 1
  // with "hi" gives the body 08 01 12 02 68 69 behind the prefix 06.
  body.push_back(0x08);
  putUvarint(body, typ);
  body.push_back(0x12);
  putUvarint(body, data.size());
  body.append(data);
  std::string frame;
  putUvarint(frame, body.size());
  frame += body;
  return frame;
}

void writeMsg(const th::Ctx& ctx, th::libp2p::Stream& s, uint64_t typ, std::string_view data) {
  s.write(ctx, encodeMsg(typ, data));
}

sigMsg decodeMsg(std::string_view in) {
  sigMsg m;
  while (!in.empty()) {
    uint64_t key;
    if (!takeUvarint(in, key)) throw Error("bad pb");
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {
        uint64_t v;
        if (!takeUvarint(in, v)) throw Error("bad pb");
        if (field == 1) m.typ = v;
        break;
      }
      case 2: {
        uint64_t n;
        // Checked before the cut, as remove_prefix needs a length within the view.
        if (!takeUvarint(in, n) || n > in.size()) throw Error("bad pb");
        if (field == 2) m.data.assign(in.substr(0, n));
        in.remove_prefix(n);
        break;
      }
      default:
        throw Error("bad pb");
    }
  }
  return m;
}

sigMsg readMsg(const th::Ctx& ctx, th::libp2p::Stream& s) {
  // One byte at a time: the next frame's bytes stay on the stream.
  uint64_t n = 0;
  for (int i = 0;; i++) {
    uint8_t b;
    if (s.read(ctx, &b, 1) == 0) {
      // An end before the first byte falls between two frames; after it, a frame was cut short.
      if (i == 0) throw th::libp2p::Error("EOF");
      throw Error("unexpected EOF");
    }
    if (i == 9 && (b & 0x80)) throw Error("signalling length prefix too long");
    if (i == 9 && b > 1) throw Error("signalling length prefix overflows");
    n |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) break;
  }
  if (n > kMaxSignalingMessage) throw Error("牽線訊息太大");
  std::string body(n, '\0');
  // A read may return less than asked. A length of 0 skips the loop and decodes to the defaults.
  for (size_t got = 0; got < n;) {
    size_t r = s.read(ctx, body.data() + got, n - got);
    if (r == 0) throw Error("unexpected EOF");
    got += r;
  }
  return decodeMsg(body);
}

}  // namespace velda
