/*
 * Turns DNS messages into bytes and back. encode drives a Writer, which appends to one string and
 * remembers where name suffixes began so that later names can point back at them. decode drives a
 * Reader, which moves one position through the bytes and throws DnsError at the first thing that
 * does not fit. Both use the same escaped text form of names: splitName undoes what escapeLabel
 * writes. dnsName stands apart as a lenient name reader that reports trouble through its return
 * value.
 */
#include "base/mdns/dns.h"

#include <map>

namespace th::mdns {
namespace {

// Splits a dotted name into its labels, undoing the escapes.
std::vector<std::string> splitName(std::string_view name) {
  // "a\.b.local." gives the two labels "a.b" and "local", and wire then comes to 1 + 4 + 6 = 11.
  // An empty name gives no labels, just like ".", and a lone backslash at the very end stays an
  // ordinary character.
  std::vector<std::string> labels;
  if (name == ".") return labels;
  std::string cur;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
    } else if (c == '.') {
      if (cur.empty()) throw DnsError("dns: empty label in " + std::string(name));
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) labels.push_back(std::move(cur));
  size_t wire = 1;
  for (auto& l : labels) {
    if (l.size() > 63) throw DnsError("dns: label over 63 bytes");
    wire += l.size() + 1;
  }
  if (wire > 255) throw DnsError("dns: name over 255 bytes");
  return labels;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

class Writer {
 public:
  std::string out;
  void u8(unsigned v) { out += char(v & 0xff); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  void name(std::string_view n, bool compress = true) {
    auto labels = splitName(n);
    for (size_t i = 0; i < labels.size(); i++) {
      std::string key;
      // The zero byte after each label keeps the single label "a.b" apart from the two labels "a"
      // and "b". Lowercasing lets a suffix be reused whatever its case; a reader then sees the
      // spelling that was written first.
      for (size_t j = i; j < labels.size(); j++) key += lower(labels[j]) + '\0';
      if (compress) {
        auto it = seen_.find(key);
        if (it != seen_.end()) {
          // The longest suffix is tried first, and a pointer replaces all that is left of the
          // name. Offsets count from the start of out, which must therefore hold the message from
          // its first byte: a name right after the 12-byte header is reached with 0xC00C.
          u16(0xC000 | it->second);
          return;
        }
      }
      // A pointer has 14 bits for the offset, so suffixes further in are written but not
      // remembered. Names written uncompressed are remembered too.
      if (out.size() < 0x3FFF) seen_.emplace(key, uint16_t(out.size()));
      u8(unsigned(labels[i].size()));
      out += labels[i];
    }
    u8(0);
  }
  void question(const Question& q) {
    name(q.name);
    u16(q.type);
    u16(q.cls);
  }
  void record(const Record& r) {
    name(r.name);
    u16(r.type);
    u16(r.cls);
    u32(r.ttl);
    // The data length is unknown until the names in it are compressed, so two zero bytes hold its
    // place and are filled in at the end; 300 bytes of data become 1 and 44.
    size_t lenAt = out.size();
    u16(0);
    switch (r.type) {
      case kPTR:
        name(r.target);
        break;
      case kSRV:
        u16(r.priority);
        u16(r.weight);
        u16(r.port);
        name(r.target);
        break;
      case kTXT:
        for (auto& s : r.txt) {
          if (s.size() > 255) throw DnsError("dns: TXT string over 255 bytes");
          u8(unsigned(s.size()));
          out += s;
        }
        // An empty list is written as one zero-length string. Reader::record drops empty strings,
        // so it comes back as an empty list.
        if (r.txt.empty()) u8(0);
        break;
      case kA:
      case kAAAA:
        if (r.addr.size() != (r.type == kA ? 4u : 16u)) throw DnsError("dns: address of the wrong size");
        out += r.addr;
        break;
      case kNSEC: {
        name(r.next, false);
        // Type 33 lands in window 0, byte 4, mask 0x40, which makes that window 5 bytes long. The
        // map writes windows in ascending order, as Reader::record demands, whatever the order of
        // r.types.
        std::map<int, std::string> windows;
        for (uint16_t t : r.types) {
          auto& w = windows[t >> 8];
          unsigned bit = t & 0xff;
          if (w.size() <= bit / 8) w.resize(bit / 8 + 1, '\0');
          w[bit / 8] = char(w[bit / 8] | (0x80 >> (bit % 8)));
        }
        for (auto& [win, bits] : windows) {
          u8(unsigned(win));
          u8(unsigned(bits.size()));
          out += bits;
        }
        break;
      }
      default:
        out += r.rdata;
    }
    size_t len = out.size() - lenAt - 2;
    if (len > 0xffff) throw DnsError("dns: record data too long");
    out[lenAt] = char(len >> 8);
    out[lenAt + 1] = char(len & 0xff);
  }

 private:
  std::map<std::string, uint16_t> seen_;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  size_t pos = 0;
  void need(size_t n) const {
    // pos never passes the end, so this subtraction cannot wrap, while pos + n could for a huge n.
    if (n > b_.size() - pos) throw DnsError("dns: message cut short");
  }
  unsigned u8() {
    need(1);
    return (unsigned char)b_[pos++];
  }
  unsigned u16() {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    unsigned hi = u8();
    return hi << 8 | u8();
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string bytes(size_t n) {
    need(n);
    std::string s(b_.substr(pos, n));
    pos += n;
    return s;
  }
  // Reads a name at the current position. Every pointer must point before the place it was
  // read from, so each jump goes strictly backwards and no loop can form.
  std::string name() {
    std::string out;
    size_t p = pos, wire = 1;
    bool jumped = false;
    size_t limit = pos;  // a pointer must point before this
    for (;;) {
      if (p >= b_.size()) throw DnsError("dns: name runs past the end");
      unsigned len = (unsigned char)b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) throw DnsError("dns: name runs past the end");
        size_t target = (len & 0x3F) << 8 | (unsigned char)b_[p + 1];
        if (target >= limit) throw DnsError("dns: compression pointer does not point backwards");
        // Only the first pointer sets where reading resumes; whatever is read after the jump
        // leaves pos alone.
        if (!jumped) pos = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if (len & 0xC0) throw DnsError("dns: reserved label type");
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      if (p + 1 + len > b_.size()) throw DnsError("dns: name runs past the end");
      // wire starts at 1 for the closing zero byte. Three labels of 63 bytes bring it to 193,
      // which leaves room for one more of at most 61.
      wire += len + 1;
      if (wire > 255) throw DnsError("dns: name over 255 bytes");
      out += escapeLabel(b_.substr(p + 1, len));
      out += '.';
      p += 1 + len;
    }
    return out.empty() ? "." : out;
  }
  Question question() {
    Question q;
    q.name = name();
    q.type = uint16_t(u16());
    q.cls = uint16_t(u16());
    return q;
  }
  Record record() {
    Record r;
    r.name = name();
    r.type = uint16_t(u16());
    r.cls = uint16_t(u16());
    r.ttl = u32();
    size_t len = u16();
    need(len);
    size_t end = pos + len;
    switch (r.type) {
      case kPTR:
        r.target = name();
        break;
      case kSRV:
        r.priority = uint16_t(u16());
        r.weight = uint16_t(u16());
        r.port = uint16_t(u16());
        r.target = name();
        break;
      case kTXT:
        while (pos < end) {
          size_t n = u8();
          if (pos + n > end) throw DnsError("dns: TXT string runs past its record");
          std::string s = bytes(n);
          if (!s.empty()) r.txt.push_back(std::move(s));
        }
        break;
      case kA:
      case kAAAA:
        if (len != (r.type == kA ? 4u : 16u)) throw DnsError("dns: address of the wrong size");
        r.addr = bytes(len);
        break;
      case kNSEC: {
        r.next = name();
        int lastWin = -1;
        while (pos < end) {
          int win = int(u8());
          size_t n = u8();
          // Windows must rise and hold 1 to 32 bytes, so the types come out ascending. In window
          // 0, mask 0x40 of byte 4 gives 4 * 8 + 1 = 33.
          if (win <= lastWin || n == 0 || n > 32 || pos + n > end) throw DnsError("dns: bad NSEC type bitmap");
          lastWin = win;
          std::string bits = bytes(n);
          for (size_t i = 0; i < n; i++)
            for (int k = 0; k < 8; k++)
              if ((unsigned char)bits[i] & (0x80 >> k)) r.types.push_back(uint16_t(win << 8 | (i * 8 + k)));
        }
        break;
      }
      default:
        r.rdata = bytes(len);
    }
    // A name inside the data is bounded only by the message, so this is what catches one that ran
    // past its record or stopped short of it.
    if (pos != end) throw DnsError("dns: record data does not match its length");
    return r;
  }
  bool atEnd() const { return pos == b_.size(); }

 private:
  std::string_view b_;
};

}  // namespace

std::string escapeLabel(std::string_view label) {
  std::string o;
  for (char c : label) {
    if (c == '.' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

bool sameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.' && !(a.size() > 1 && a[a.size() - 2] == '\\')) a.remove_suffix(1);
  if (!b.empty() && b.back() == '.' && !(b.size() > 1 && b[b.size() - 2] == '\\')) b.remove_suffix(1);
  return lower(a) == lower(b);
}

// The first match wins and the key is case-sensitive. The size test makes sure s[key.size()]
// exists. An empty value and a missing key both give "".
std::string txtValue(const std::vector<std::string>& txt, std::string_view key) {
  for (auto& s : txt)
    if (s.size() > key.size() && s.compare(0, key.size(), key) == 0 && s[key.size()] == '=')
      return s.substr(key.size() + 1);
  return "";
}

std::string mdnsQuery(std::string_view name) {
  Message m;
  m.questions.push_back(Question{std::string(name), kPTR, uint16_t(kClassIN | kTopBit)});
  return encode(m);
}

NameAt dnsName(std::string_view msg, size_t pos) {
  std::string out;
  size_t p = pos, after = std::string_view::npos;
  // Pointers may lead anywhere here, even to themselves, so the step limit is what ends a loop.
  for (int steps = 0;; steps++) {
    if (p >= msg.size() || steps == kNameSteps) return {out, msg.size()};
    const unsigned len = (unsigned char)msg[p];
    if (len == 0) return {out, after != std::string_view::npos ? after : p + 1};
    if (len >= 192) {
      if (p + 2 > msg.size()) return {"", msg.size()};
      if (after == std::string_view::npos) after = p + 2;
      p = (len & 0x3F) << 8 | (unsigned char)msg[p + 1];
      continue;
    }
    if (p + 1 + len > msg.size()) return {"", msg.size()};
    if (!out.empty()) out += '.';
    out.append(msg.substr(p + 1, len));
    p += 1 + len;
  }
}

std::string encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(unsigned(m.questions.size()));
  w.u16(unsigned(m.answers.size()));
  w.u16(unsigned(m.authority.size()));
  w.u16(unsigned(m.additional.size()));
  for (auto& q : m.questions) w.question(q);
  for (auto* sec : {&m.answers, &m.authority, &m.additional})
    for (auto& r : *sec) w.record(r);
  // out is a member and not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

Message decode(std::string_view bytes) {
  Reader r(bytes);
  Message m;
  m.id = uint16_t(r.u16());
  m.flags = uint16_t(r.u16());
  unsigned qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Each question takes at least 5 bytes and each record 11: counts that cannot fit are refused
  // before anything is reserved for them.
  if (size_t(qd) * 5 + size_t(an + ns + ar) * 11 > bytes.size()) throw DnsError("dns: counts exceed the message");
  for (unsigned i = 0; i < qd; i++) m.questions.push_back(r.question());
  for (auto [sec, n] : {std::pair{&m.answers, an}, {&m.authority, ns}, {&m.additional, ar}})
    for (unsigned i = 0; i < n; i++) sec->push_back(r.record());
  if (!r.atEnd()) throw DnsError("dns: bytes after the last record");
  return m;
}

}  // namespace th::mdns
