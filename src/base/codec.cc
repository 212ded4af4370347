/*
 * Turns bytes into text and back, reads and writes variable-length integers, and packs and unpacks
 * gzip data. The base64 and base32 code regroups bits, while base58 and base36 treat the input as
 * one big number and convert its base, so their cost grows with the square of the length.
 * Malformed text gives nullopt rather than an exception; varint errors come back inside the
 * result. Nothing is kept between calls but constant tables.
 */
#include "base/codec.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace th {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit value, so that three bytes take two look-ups.
using PairTable = std::array<std::array<char, 2>, 4096>;
PairTable pairsOf(const char* alpha) {
  PairTable t{};
  // The upper six bits pick the first character and the lower six the second.
  for (int v = 0; v < 4096; v++) t[size_t(v)] = {alpha[v >> 6], alpha[v & 63]};
  return t;
}

std::string encode(std::string_view in, const char* alpha, bool pad) {
  static const PairTable stdPairs = pairsOf(kStd), urlPairs = pairsOf(kUrl);
  // Compares the pointer, not the text, so alpha must be kStd or kUrl itself; anything else would
  // get the standard pairs.
  const PairTable& pairs = alpha == kUrl ? urlPairs : stdPairs;
  const size_t rest = in.size() % 3, whole = in.size() - rest;
  // The exact length, as the code below writes through a raw pointer. Four bytes have rest 1 and
  // take 4 + 4 = 8 characters padded, 4 + 2 = 6 unpadded.
  std::string out(whole / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  for (size_t i = 0; i < whole; i += 3, o += 4) {
    // The bytes of "Man" make 0x4D616E; its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 4095].data(), 2);
  }
  if (rest) {
    // One or two last bytes sit at the top of the 24 bits, so the unused low bits of the last
    // character are zero, as decode requires.
    const uint32_t v = uint32_t(p[whole]) << 16 | (rest == 2 ? uint32_t(p[whole + 1]) << 8 : 0);
    *o++ = alpha[v >> 18 & 63];
    *o++ = alpha[v >> 12 & 63];
    if (rest == 2) *o++ = alpha[v >> 6 & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alpha, bool padded) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; i++) rev[(uint8_t)alpha[i]] = (int8_t)i;
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two '=' are removed; a third stays in the text and fails the alphabet look-up.
    size_t pads = 0;
    while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') pads++;
    in.remove_suffix(pads);
  }
  // One character left over carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  // Bits read but not yet written out, fewer than 8 after each character. "QQ" gives the byte 'A'
  // and leaves four zero bits; "QR" leaves 0001 and is refused below.
  int bits = 0;
  for (char c : in) {
    int8_t v = rev[(uint8_t)c];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc unmasked, which does no harm because only the lowest 14 are
    // ever looked at.
    acc = acc << 6 | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += (char)(acc >> bits & 0xff);
    }
  }
  // Trailing bits must be zero (canonical encoding, as strict decoders demand).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string b64Encode(std::string_view b) { return encode(b, kStd, true); }
std::optional<std::string> b64Decode(std::string_view t) { return decode(t, kStd, true); }
std::string b64UrlEncode(std::string_view b) { return encode(b, kUrl, false); }
std::optional<std::string> b64UrlDecode(std::string_view t) { return decode(t, kUrl, false); }

namespace {
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kB32Upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

namespace {
// Big-number base conversion for base58 and base36: leading zero bytes are written as the
// first digit of the alphabet, one each.
std::string radixEncode(std::string_view in, const char* alpha, uint32_t base) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) zeros++;
  std::vector<uint8_t> digits;  // least significant first
  // Base 36, the smaller base used, needs about 1.55 digits a byte, so two a byte avoid regrowth.
  digits.reserve(in.size() * 2);
  for (size_t i = zeros; i < in.size(); i++) {
    uint32_t carry = (uint8_t)in[i];
    // Multiplies the number so far by 256 and adds the new byte. For bytes 01 00 in base 58 the
    // digits go from {1} to {24, 4}, since 256 = 4 * 58 + 24, which is written "5R".
    for (auto& d : digits) {
      carry += (uint32_t)d << 8;
      d = (uint8_t)(carry % base);
      carry /= base;
    }
    while (carry) {
      digits.push_back((uint8_t)(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alpha[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alpha[*it];
  return out;
}

std::optional<std::string> radixDecode(std::string_view in, const char* alpha, uint32_t base) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (uint32_t i = 0; i < base; i++) rev[(uint8_t)alpha[i]] = (int8_t)i;
  // Leading zero digits do not change the number, so they are counted apart and each becomes one
  // zero byte, the reverse of radixEncode.
  size_t ones = 0;
  while (ones < in.size() && in[ones] == alpha[0]) ones++;
  std::vector<uint8_t> bytes;  // least significant first
  bytes.reserve(in.size());
  for (size_t i = ones; i < in.size(); i++) {
    int v = rev[(uint8_t)in[i]];
    if (v < 0) return std::nullopt;
    uint32_t carry = (uint32_t)v;
    // Multiplies the number so far by the base and adds the new digit, keeping eight bits in each
    // element and carrying the rest upwards.
    for (auto& b : bytes) {
      carry += (uint32_t)b * base;
      b = (uint8_t)carry;
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back((uint8_t)carry);
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += (char)*it;
  return out;
}
constexpr char kB36Lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kB36Upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::string base58Encode(std::string_view in) { return radixEncode(in, kB58, 58); }
std::optional<std::string> base58Decode(std::string_view in) { return radixDecode(in, kB58, 58); }
std::string base36Encode(std::string_view in, bool upper) {
  return radixEncode(in, upper ? kB36Upper : kB36Lower, 36);
}
std::optional<std::string> base36Decode(std::string_view in, bool upper) {
  return radixDecode(in, upper ? kB36Upper : kB36Lower, 36);
}

std::string base32Encode(std::string_view in, bool upper) {
  const char* alpha = upper ? kB32Upper : kB32Lower;
  std::string out;
  // Rounded up to whole characters: one byte gives (8 + 4) / 5 = 2.
  out.reserve((in.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alpha[acc >> bits & 31];
    }
  }
  // The last bits are filled up with zeros on the right. The byte 0xff gives 31, then 111 shifted
  // to 11100 = 28, so "74" in either alphabet.
  if (bits > 0) out += alpha[acc << (5 - bits) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view in, bool upper) {
  const char* alpha = upper ? kB32Upper : kB32Lower;
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 32; i++) rev[(uint8_t)alpha[i]] = (int8_t)i;
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rest = in.size() % 8;
  // Those groups hold 5, 15 and 30 bits and would leave 5, 7 and 6 unused, at least one whole
  // character too many.
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = rev[(uint8_t)c];
    if (v < 0) return std::nullopt;
    // Twelve bits are enough: at most seven wait from before and five are added.
    acc = (acc << 5 | (uint32_t)v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += (char)(acc >> bits & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads one number from the front and ignores what follows; len tells the caller where to go on.
// The bytes ac 02 give 0x2c + (2 << 7) = 300 with len 2.
Uvarint uvarintRead(std::string_view in) {
  Uvarint r;
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); i++) {
    // A tenth byte is reached only when all nine before it had the continuation bit set.
    if (i == 9) {
      r.err = VarintError::tooBig;
      return r;
    }
    uint8_t b = (uint8_t)in[i];
    v |= (uint64_t)(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A last byte of zero after the first adds nothing: a longer spelling of a shorter value.
      if (b == 0 && i > 0) {
        r.err = VarintError::overlong;
        return r;
      }
      r.value = v;
      r.len = i + 1;
      return r;
    }
  }
  // Each byte asked for another. Nine such bytes are already over the limit, while fewer, or none
  // at all, may just be the start of a longer input.
  r.err = in.size() >= 9 ? VarintError::tooBig : VarintError::cut;
  return r;
}

void uvarintAppend(std::string& out, uint64_t v) {
  // 300 is written as ac 02. A value of 2^63 or more would take a tenth byte, which uvarintRead
  // refuses.
  while (v >= 0x80) {
    out += (char)((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += (char)v;
}

std::string uvarintEncode(uint64_t v) {
  std::string s;
  uvarintAppend(s, v);
  return s;
}

const char* varintErrorText(VarintError e) {
  switch (e) {
    case VarintError::none: return "no error";
    case VarintError::cut: return "cut varint";
    case VarintError::overlong: return "non-minimal varint";
    case VarintError::tooBig: return "varint longer than 9 bytes";
  }
  return "bad varint";
}

std::string hexEncode(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Unsigned, because a negative char would give a negative index after the shift.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view t) {
  if (t.size() % 2) return std::nullopt;
  // Takes both letter cases, though hexEncode writes only lower case; -1 marks a character that is
  // no hex digit.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int a = nib(t[i]), b = nib(t[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += (char)(a << 4 | b);
  }
  return out;
}

std::string gzipEncode(std::string_view bytes, int level) {
  z_stream zs{};
  // 15 is the largest window and the added 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("gzip init");
  // deflateBound gives room for the worst case, so that a single deflate call with Z_FINISH can
  // complete.
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so that the throw does not leak zlib's state.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

std::optional<std::string> gzipDecode(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  char buf[65536];
  // Each round empties one buffer. Cut input ends the loop too: when inflate can make no more
  // progress it returns Z_BUF_ERROR, and only Z_STREAM_END counts as success below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace th
