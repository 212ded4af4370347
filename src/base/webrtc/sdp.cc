/*
 * Reads an SDP offer into an Offer and writes the matching answer for a connection that carries
 * data channels only. parseOffer walks the text once, line by line, keeping session-level
 * attributes apart from those of the data section, and settles which level wins after the last
 * line. It hands candidate lines to parseCandidate, which also takes a line on its own.
 * writeAnswer needs an Offer that parseOffer returned, because it relies on the section list and
 * the index of the data section. Bad input is reported by throwing SdpError, and the functions
 * share no state between calls.
 */
#include "base/webrtc/sdp.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace th::webrtc {

namespace {

// Runs of spaces count as one separator, so "a  b " gives {"a", "b"} and no field is ever empty.
// The results are views into s, whose text must outlive them.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only when the whole text is a number that fits T: "80x" and "" fail. A failed call may
// still have written v ("80x" leaves 80 in it), so callers must reject or reset the value.
template <class T>
bool toNum(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Accepts only numeric IPv4 or IPv6 text; nothing is resolved, so a host name fails. The 16 bytes
// hold the larger of the two binary forms.
bool isAddress(const std::string& a) {
  unsigned char buf[16];
  return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

size_t digestLen(const std::string& alg) {
  if (alg == "sha-256") return 32;
  if (alg == "sha-384") return 48;
  if (alg == "sha-512") return 64;
  return 0;
}

// Returns nullopt for an algorithm digestLen does not list, so that the caller can go on to other
// fingerprints, but throws when the text is malformed. The algorithm is lowered first, so
// "SHA-256" matches.
std::optional<Fingerprint> parseFingerprint(std::string_view v) {
  auto parts = splitSpaces(v);
  if (parts.size() != 2) throw SdpError("sdp: bad fingerprint");
  Fingerprint f{lower(parts[0]), {}};
  size_t want = digestLen(f.algorithm);
  if (want == 0) return std::nullopt;
  std::string_view hex = parts[1];
  // Two hex digits per byte plus a colon between bytes: 32 bytes make 32 * 3 - 1 = 95 characters.
  // This check keeps the fixed offsets below in range.
  if (hex.size() != want * 3 - 1) throw SdpError("sdp: bad fingerprint");
  for (size_t i = 0; i < want; i++) {
    if (i > 0 && hex[i * 3 - 1] != ':') throw SdpError("sdp: bad fingerprint");
    unsigned v8 = 0;
    // Byte i starts at i * 3, with its colon just before. The end pointer must be two digits on,
    // since from_chars would otherwise accept "A:" as the single digit A.
    auto r = std::from_chars(hex.data() + i * 3, hex.data() + i * 3 + 2, v8, 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + i * 3 + 2) throw SdpError("sdp: bad fingerprint");
    f.digest.push_back(char(v8));
  }
  return f;
}

}  // namespace

Candidate parseCandidate(std::string_view line) {
  if (line.size() > kMaxSdpLine) throw SdpError("candidate: line too long");
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) != "candidate:") throw SdpError("candidate: not a candidate line");
  line.remove_prefix(10);
  auto f = splitSpaces(line);
  // The eight mandatory fields are foundation, component, transport, priority, address, port, the
  // word "typ" and the type; extensions follow from index 8.
  if (f.size() < 8 || f[6] != "typ") throw SdpError("candidate: too few fields");
  Candidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.empty() || c.foundation.size() > 32) throw SdpError("candidate: bad foundation");
  if (!toNum(f[1], c.component) || c.component < 1 || c.component > 256) throw SdpError("candidate: bad component");
  c.transport = lower(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") throw SdpError("candidate: unknown transport");
  if (!toNum(f[3], c.priority)) throw SdpError("candidate: bad priority");
  c.address = std::string(f[4]);
  if (!isAddress(c.address)) throw SdpError("candidate: address is not an IP address");
  if (!toNum(f[5], c.port) || c.port < 0 || c.port > 65535) throw SdpError("candidate: bad port");
  c.type = std::string(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    throw SdpError("candidate: unknown type");
  // Extensions come as name and value pairs. Unknown names are skipped, and so is a last name
  // without a value.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      c.relAddress = std::string(f[i + 1]);
      // A bad related address or port is blanked instead of costing the candidate, whereas an
      // unknown tcptype rejects it.
      if (!isAddress(c.relAddress)) c.relAddress.clear();
    } else if (f[i] == "rport") {
      if (!toNum(f[i + 1], c.relPort) || c.relPort < 0 || c.relPort > 65535) c.relPort = 0;
    } else if (f[i] == "tcptype") {
      c.tcpType = std::string(f[i + 1]);
      if (c.tcpType != "active" && c.tcpType != "passive" && c.tcpType != "so")
        throw SdpError("candidate: unknown tcptype");
    }
  }
  if (c.transport == "tcp" && c.tcpType.empty()) throw SdpError("candidate: tcp without tcptype");
  return c;
}

Offer parseOffer(std::string_view sdp) {
  if (sdp.empty()) throw SdpError("sdp: empty offer");
  if (sdp.size() > kMaxOfferBytes) throw SdpError("sdp: offer too large");
  Offer o;
  struct Level {
    std::string ufrag, pwd, setup;
    std::vector<Fingerprint> fps;
    bool sawFingerprint = false;
    bool trickle = false;
  } session, media;
  // inData tells whether the current section is the data section, dataSeen whether one has
  // appeared at all, and first whether the version line is still awaited.
  bool dataSeen = false, inData = false, first = true;
  size_t dropped = 0;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    // Lines may end in LF or CRLF; blank ones are skipped, even before "v=0".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxSdpLine) throw SdpError("sdp: line too long");
    if (first) {
      if (line != "v=0") throw SdpError("sdp: not a session description");
      first = false;
      continue;
    }
    if (line.size() < 2 || line[1] != '=') throw SdpError("sdp: malformed line");
    char kind = line[0];
    std::string_view v = line.substr(2);
    if (kind == 'm') {
      auto f = splitSpaces(v);
      if (f.size() < 4) throw SdpError("sdp: malformed media line");
      Offer::Section s{std::string(f[0]), std::string(f[2]), {}, {}, false};
      for (size_t i = 3; i < f.size(); i++) s.formats += (i > 3 ? " " : "") + std::string(f[i]);
      int legacyPort = 0;
      // The older form names the SCTP port in the media line itself: "application 9 DTLS/SCTP
      // 5000" gives f[3] = "5000" and so port 5000.
      s.legacySctp = s.media == "application" && s.proto == "DTLS/SCTP" && f.size() == 4 &&
                     toNum(f[3], legacyPort) && legacyPort >= 1 && legacyPort <= 65535;
      inData = s.legacySctp ||
               (s.media == "application" && s.proto == "UDP/DTLS/SCTP" && s.formats == "webrtc-datachannel");
      if (s.legacySctp) o.sctpPort = legacyPort;
      if (inData) {
        if (dataSeen) throw SdpError("sdp: more than one data-channel section");
        dataSeen = true;
        s.data = true;
        // Taken before the push below, so the size is the index this section is about to get.
        o.dataIndex = o.sections.size();
      }
      if (o.sections.size() >= 64) throw SdpError("sdp: too many media sections");
      o.sections.push_back(std::move(s));
      continue;
    }
    if (kind != 'a') continue;
    auto colon = v.find(':');
    // Without a colon, find returns npos and substr yields the whole text, so a flag such as
    // "inactive" becomes a name with an empty value.
    std::string_view name = v.substr(0, colon), val = colon == std::string_view::npos ? "" : v.substr(colon + 1);
    // The attributes a session may carry for all its sections, or a section for itself.
    auto levelAttr = [&](Level& lv) {
      if (name == "ice-ufrag") lv.ufrag = val;
      else if (name == "ice-pwd") lv.pwd = val;
      else if (name == "setup") lv.setup = val;
      else if (name == "ice-options") lv.trickle = val.find("trickle") != std::string_view::npos;
      else if (name == "fingerprint") {
        lv.sawFingerprint = true;
        if (auto fp = parseFingerprint(val)) lv.fps.push_back(*fp);
      } else return false;
      return true;
    };
    // Until the first media line, attributes belong to the session.
    if (o.sections.empty()) {
      levelAttr(session);
      continue;
    }
    // Kept for every section, since the answer repeats the mid of refused ones too. Other
    // attributes count only inside the data section.
    if (name == "mid") o.sections.back().mid = val;
    if (!inData || levelAttr(media)) continue;
    if (name == "sctp-port") {
      if (!toNum(val, o.sctpPort) || o.sctpPort < 1 || o.sctpPort > 65535) throw SdpError("sdp: bad sctp-port");
    } else if (name == "max-message-size") {
      if (!toNum(val, o.maxMessageSize)) throw SdpError("sdp: bad max-message-size");
      if (o.maxMessageSize == 0) o.maxMessageSize = uint64_t(1) << 30;  // 0: no limit of the peer's
    } else if (name == "candidate") {
      // Only candidates that parsed count towards the limit; beyond it they are ignored and the
      // offer still stands.
      if (o.candidates.size() >= kMaxRemoteCandidates) {
        dropped++;
        continue;
      }
      try {
        o.candidates.push_back(parseCandidate(line));
      } catch (const SdpError&) {
        // a candidate we cannot use (a name, another transport) leaves the others usable
      }
    }
  }
  if (first) throw SdpError("sdp: not a session description");
  if (!dataSeen) throw SdpError("sdp: no data-channel section");
  // The section's own value wins over the session's, for each attribute separately.
  o.ufrag = media.ufrag.empty() ? session.ufrag : media.ufrag;
  o.pwd = media.pwd.empty() ? session.pwd : media.pwd;
  if (o.ufrag.empty() || o.pwd.empty()) throw SdpError("sdp: missing ICE credentials");
  if (o.ufrag.size() > 256 || o.pwd.size() > 256) throw SdpError("sdp: ICE credentials too long");
  // Tests whether the section had a fingerprint line, not whether one was usable: a section
  // listing only unknown algorithms does not fall back to the session's and is refused below.
  o.fingerprints = media.sawFingerprint ? media.fps : session.fps;
  if (o.fingerprints.empty()) throw SdpError("sdp: no fingerprint of a known algorithm");
  o.setup = media.setup.empty() ? session.setup : media.setup;
  if (o.setup.empty()) o.setup = "actpass";
  if (o.setup != "actpass" && o.setup != "active" && o.setup != "passive")
    throw SdpError("sdp: unsupported setup " + o.setup);
  o.trickle = media.trickle || session.trickle;
  (void)dropped;
  return o;
}

// Bytes 0A FF become "0A:FF". Without the cast to unsigned, a byte above 7F could be formatted as
// a negative number.
std::string fingerprintText(std::string_view digest) {
  std::string s;
  for (size_t i = 0; i < digest.size(); i++)
    s += fmt::format("{}{:02X}", i ? ":" : "", static_cast<unsigned char>(digest[i]));
  return s;
}

// Answers each offered section in the offer's order, as SDP requires. The caller must pick
// p.dtlsClient to fit offer.setup, which is not consulted here: an offer of "passive" needs the
// client role, "active".
std::string writeAnswer(const Offer& offer, const AnswerParams& p) {
  const auto& data = offer.sections[offer.dataIndex];
  std::string s = fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", p.sessionId);
  if (!data.mid.empty()) s += "a=group:BUNDLE " + data.mid + "\r\n";
  for (const auto& sec : offer.sections) {
    if (!sec.data) {
      // Port 0 refuses the section, while its media, protocol and formats are echoed; only the
      // data section joins the BUNDLE group.
      s += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", sec.media, sec.proto, sec.formats);
      if (!sec.mid.empty()) s += "a=mid:" + sec.mid + "\r\n";
      s += "a=inactive\r\n";
      continue;
    }
    // The answer keeps the offer's form, old or new. Port 9 is a placeholder, as the real
    // addresses travel as ICE candidates.
    s += sec.legacySctp ? "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\n"
                        : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + p.ufrag + "\r\na=ice-pwd:" + p.pwd + "\r\na=ice-options:trickle\r\n";
    s += "a=fingerprint:" + p.fingerprint + "\r\n";
    s += std::string("a=setup:") + (p.dtlsClient ? "active" : "passive") + "\r\n";
    if (!sec.mid.empty()) s += "a=mid:" + sec.mid + "\r\n";
    if (sec.legacySctp) s += "a=sctpmap:5000 webrtc-datachannel 65535\r\n";
    else s += "a=sctp-port:5000\r\n";
    s += fmt::format("a=max-message-size:{}\r\n", p.maxMessageSize);
  }
  return s;
}

}  // namespace th::webrtc
