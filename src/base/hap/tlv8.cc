/*
 * Holds a TLV8 message as an ordered list of whole values. Splitting into 255-byte pieces happens
 * only in encode and joining only in decode, so the other methods never see fragments.
 */
#include "base/hap/tlv8.h"

namespace th::hap {

Tlv& Tlv::add(uint8_t type, std::string_view value) {
  items_.emplace_back(type, std::string(value));
  return *this;
}

std::optional<std::string> Tlv::get(uint8_t type) const {
  for (auto& [t, v] : items_)
    if (t == type) return v;
  return std::nullopt;
}

std::optional<uint8_t> Tlv::byte(uint8_t type) const {
  auto v = get(type);
  if (!v || v->size() != 1) return std::nullopt;
  return uint8_t((*v)[0]);
}

// The loop runs at least once, so an empty value still yields an item of length 0. A 600-byte
// value becomes pieces of 255, 255 and 90.
std::string Tlv::encode() const {
  std::string out;
  for (auto& [t, v] : items_) {
    size_t off = 0;
    do {
      size_t n = std::min<size_t>(255, v.size() - off);
      out += char(t);
      out += char(n);
      out.append(v, off, n);
      off += n;
    } while (off < v.size());
  }
  return out;
}

Tlv Tlv::decode(std::string_view b) {
  Tlv t;
  size_t p = 0;
  bool lastFull = false;
  while (p < b.size()) {
    if (b.size() - p < 2) throw TlvError("tlv8: item cut short");
    uint8_t type = uint8_t(b[p]);
    size_t len = (unsigned char)b[p + 1];
    if (b.size() - p - 2 < len) throw TlvError("tlv8: length runs past the end");
    std::string_view v = b.substr(p + 2, len);
    p += 2 + len;
    if (!t.items_.empty() && t.items_.back().first == type && type != kTlvSeparator) {
      if (!lastFull) throw TlvError("tlv8: duplicated item");
      t.items_.back().second.append(v);
    } else {
      t.items_.emplace_back(type, std::string(v));
    }
    // Judged on this fragment, not the joined value: only a full piece may be continued.
    lastFull = len == 255;
  }
  return t;
}

}  // namespace th::hap
