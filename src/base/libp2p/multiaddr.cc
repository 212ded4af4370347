/*
 * Converts multiaddrs between their text form, their binary form and a list of components, each a
 * protocol code with its binary value. One table of protocols serves both directions: a name or a
 * code leads to a Kind, and the Kind decides how the value is parsed, sized, checked and printed.
 * parse and fromBytes fill the list, toString and bytes write it out again. Values are held in
 * binary, so an IPv6 address spelled in two ways compares equal.
 */
#include "base/libp2p/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/codec.h"

namespace th::libp2p {
namespace {

// How a value is encoded, shared by protocols that differ in nothing else: tcp and udp are both
// port, the dns family and sni are text. A new protocol of an existing kind needs its code and a
// row in kProtos, no new case.
enum class Kind { flag, ip4, ip6, port, text, p2p, certhash };

struct Proto {
  uint32_t code;
  const char* name;
  Kind kind;
};

constexpr Proto kProtos[] = {
    {proto::ip4, "ip4", Kind::ip4},
    {proto::tcp, "tcp", Kind::port},
    {proto::udp, "udp", Kind::port},
    {proto::ip6, "ip6", Kind::ip6},
    {proto::ip6zone, "ip6zone", Kind::text},
    {proto::dns, "dns", Kind::text},
    {proto::dns4, "dns4", Kind::text},
    {proto::dns6, "dns6", Kind::text},
    {proto::dnsaddr, "dnsaddr", Kind::text},
    {proto::tls, "tls", Kind::flag},
    {proto::sni, "sni", Kind::text},
    {proto::noise, "noise", Kind::flag},
    {proto::quic, "quic", Kind::flag},
    {proto::quicV1, "quic-v1", Kind::flag},
    {proto::webtransport, "webtransport", Kind::flag},
    {proto::certhash, "certhash", Kind::certhash},
    {proto::ws, "ws", Kind::flag},
    {proto::wss, "wss", Kind::flag},
    {proto::webrtcDirect, "webrtc-direct", Kind::flag},
    {proto::webrtc, "webrtc", Kind::flag},
    {proto::p2pCircuit, "p2p-circuit", Kind::flag},
    {proto::p2p, "p2p", Kind::p2p},
};

const Proto* byCode(uint32_t code) {
  for (auto& p : kProtos)
    if (p.code == code) return &p;
  return nullptr;
}

const Proto* byName(std::string_view name) {
  // "ipfs" is read as another name of p2p but not written: the row found is the one of p2p, so an
  // address given with /ipfs/ comes back from toString with /p2p/.
  if (name == "ipfs") return byCode(proto::p2p);
  for (auto& p : kProtos)
    if (name == p.name) return &p;
  return nullptr;
}

[[noreturn]] void fail(const Proto& p, const std::string& why) {
  throw Error(std::string("multiaddr ") + p.name + ": " + why);
}

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// A multihash is a varint hash code, a varint digest length and the digest. Just this framing is
// checked: the length must equal the bytes left, so neither a cut digest nor trailing bytes pass.
// The hash code may be any number.
void checkMultihash(const Proto& p, std::string_view mh) {
  auto code = uvarintRead(mh);
  if (!code.ok()) fail(p, std::string("multihash code: ") + varintErrorText(code.err));
  auto len = uvarintRead(mh.substr(code.len));
  if (!len.ok()) fail(p, std::string("multihash length: ") + varintErrorText(len.err));
  if (len.value != mh.size() - code.len - len.len) fail(p, "multihash length does not match its digest");
}

// The binary value of one component from its text.
std::string valueFromText(const Proto& p, std::string_view v) {
  switch (p.kind) {
    case Kind::flag: return {};
    case Kind::ip4:
    case Kind::ip6: {
      std::string s(v), out(p.kind == Kind::ip4 ? 4 : 16, '\0');
      if (inet_pton(p.kind == Kind::ip4 ? AF_INET : AF_INET6, s.c_str(), out.data()) != 1)
        fail(p, "invalid address " + quoted(v));
      return out;
    }
    case Kind::port: {
      unsigned n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Five digits at most keep n far from overflow, and leading zeros are refused so that a port
      // has one text form: "0" passes, "080" and "65536" do not.
      if (v.empty() || v.size() > 5 || ec != std::errc() || end != v.data() + v.size() || n > 65535 ||
          (v.size() > 1 && v[0] == '0'))
        fail(p, "invalid port " + quoted(v));
      return std::string{(char)(n >> 8), (char)(n & 0xff)};
    }
    case Kind::text:
      return std::string(v);
    case Kind::p2p:
      try {
        return PeerId::parse(v).bytes();
      } catch (const Error& e) {
        fail(p, "invalid peer id " + quoted(v) + ": " + e.what());
      }
    case Kind::certhash: {
      std::string mh;
      try {
        mh = multibaseDecode(v);
      } catch (const Error& e) {
        fail(p, "invalid value " + quoted(v) + ": " + e.what());
      }
      checkMultihash(p, mh);
      return mh;
    }
  }
  return {};
}

// Checks a binary value read from bytes; the sizes are already right.
void checkValue(const Proto& p, std::string_view v) {
  switch (p.kind) {
    case Kind::text:
      if (v.empty()) fail(p, "empty value");
      if (v.find('/') != std::string_view::npos) fail(p, "value holds a \"/\"");
      return;
    case Kind::p2p:
      try {
        PeerId::fromBytes(v);
      } catch (const Error& e) {
        fail(p, e.what());
      }
      return;
    case Kind::certhash:
      checkMultihash(p, v);
      return;
    default:
      return;
  }
}

// RFC 5952 text of an IPv6 address (the longest run of two or more zero groups, the first
// of equal runs, becomes "::"), with IPv4-mapped addresses in hexadecimal groups as well.
std::string ip6Text(std::string_view b) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = (uint16_t)((uint8_t)b[2 * i] << 8 | (uint8_t)b[2 * i + 1]);
  // bestLen starts at 1, so a lone zero group is not shortened, and best stays -1 when no run
  // qualifies. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // With the loop's own i++ this steps over the whole run: from 2 to 7 in the example, which
      // leaves the last group and gives 2001:db8::1.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is added, or the text would hold three in a row.
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, end);
  }
  return out;
}

// SIZE_MAX is not a size but the mark for kinds whose value carries a varint length in the binary
// form. fromBytes and bytes both test for it, so reading and writing agree.
size_t fixedSize(Kind k) {
  switch (k) {
    case Kind::flag: return 0;
    case Kind::ip4: return 4;
    case Kind::ip6: return 16;
    case Kind::port: return 2;
    default: return SIZE_MAX;  // length-prefixed
  }
}

}  // namespace

const char* Component::name() const {
  auto p = byCode(code);
  return p ? p->name : "unknown";
}

std::string Component::valueText() const {
  auto p = byCode(code);
  if (!p) return {};
  switch (p->kind) {
    case Kind::flag: return {};
    case Kind::ip4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, value.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::ip6: return ip6Text(value);
    case Kind::port: return std::to_string((uint8_t)value[0] << 8 | (uint8_t)value[1]);
    case Kind::text: return value;
    case Kind::p2p: return base58Encode(value);
    case Kind::certhash: return multibaseBase64Url(value);
  }
  return {};
}

Multiaddr Multiaddr::parse(std::string_view text) {
  Multiaddr m;
  if (text.empty()) return m;
  if (text[0] != '/') throw Error("multiaddr: must begin with \"/\"");
  size_t pos = 1;
  // Hands out the text between slashes one token at a time. Once the last token is taken pos lies
  // past the size of the text, which tells "nothing left" from an empty token after a final slash:
  // for "/tls/" the second call still yields "".
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view tok = text.substr(pos, end - pos);
    pos = end + 1;
    return tok;
  };
  while (auto name = next()) {
    if (name->empty()) {
      // "/" alone ends here as well and gives the empty address, so what toString writes for it
      // can be read back; "//" is refused.
      if (pos > text.size()) break;  // one trailing "/"
      throw Error("multiaddr: empty protocol name");
    }
    const Proto* p = byName(*name);
    if (!p) throw Error("multiaddr: unknown protocol " + quoted(*name));
    Component c{p->code, {}};
    if (p->kind != Kind::flag) {
      auto v = next();
      if (!v || v->empty()) fail(*p, "missing value");
      c.value = valueFromText(*p, *v);
      checkValue(*p, c.value);
    }
    m.parts_.push_back(std::move(c));
  }
  return m;
}

Multiaddr Multiaddr::fromBytes(std::string_view in) {
  Multiaddr m;
  while (!in.empty()) {
    auto code = uvarintRead(in);
    if (!code.ok()) throw Error(std::string("multiaddr: protocol code: ") + varintErrorText(code.err));
    // The range test comes before the cast: cut to 32 bits, 4294967300 would turn into 4 and pass
    // as ip4.
    const Proto* p = code.value <= UINT32_MAX ? byCode((uint32_t)code.value) : nullptr;
    if (!p) throw Error("multiaddr: unknown protocol code " + std::to_string(code.value));
    in.remove_prefix(code.len);
    size_t size = fixedSize(p->kind);
    if (size == SIZE_MAX) {
      auto len = uvarintRead(in);
      if (!len.ok()) fail(*p, std::string("value length: ") + varintErrorText(len.err));
      in.remove_prefix(len.len);
      if (len.value > in.size()) fail(*p, "value cut short");
      size = (size_t)len.value;
    } else if (size > in.size()) {
      fail(*p, "value cut short");
    }
    Component c{p->code, std::string(in.substr(0, size))};
    checkValue(*p, c.value);
    in.remove_prefix(size);
    m.parts_.push_back(std::move(c));
  }
  return m;
}

std::string Multiaddr::bytes() const {
  std::string out;
  for (auto& c : parts_) {
    uvarintAppend(out, c.code);
    // A fixed size is implied by the code: udp 4001 is 91 02 0F A1, the varint of 273 and then the
    // port, high byte first. The other kinds get their length first.
    if (fixedSize(byCode(c.code)->kind) == SIZE_MAX) uvarintAppend(out, c.value.size());
    out += c.value;
  }
  return out;
}

std::string Multiaddr::toString() const {
  if (parts_.empty()) return "/";
  std::string out;
  for (auto& c : parts_) {
    out += '/';
    out += c.name();
    if (byCode(c.code)->kind != Kind::flag) {
      out += '/';
      out += c.valueText();
    }
  }
  return out;
}

std::pair<Multiaddr, std::optional<PeerId>> Multiaddr::splitPeerId() const {
  // Just the last component counts: an address that ends in /p2p-circuit after a peer id is
  // returned whole, with nullopt.
  if (parts_.empty() || parts_.back().code != proto::p2p) return {*this, std::nullopt};
  Multiaddr head;
  head.parts_.assign(parts_.begin(), parts_.end() - 1);
  return {std::move(head), PeerId::fromBytes(parts_.back().value)};
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& tail) const {
  Multiaddr m = *this;
  m.parts_.insert(m.parts_.end(), tail.parts_.begin(), tail.parts_.end());
  return m;
}

// The pointer leads into parts_, so it lasts until the address is changed or destroyed.
const Component* Multiaddr::find(uint32_t code) const {
  for (auto& c : parts_)
    if (c.code == code) return &c;
  return nullptr;
}

std::optional<std::string> Multiaddr::ip4() const {
  auto c = find(proto::ip4);
  if (!c) return std::nullopt;
  return c->valueText();
}

std::optional<uint16_t> Multiaddr::udpPort() const {
  auto c = find(proto::udp);
  if (!c) return std::nullopt;
  return (uint16_t)((uint8_t)c->value[0] << 8 | (uint8_t)c->value[1]);
}

}  // namespace th::libp2p
