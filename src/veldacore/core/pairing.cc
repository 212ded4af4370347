/*
 * Turns a peer's record into a pairing code and back, and reads records and lists out of JSON
 * text. Going out, a record is validated, written as compact JSON and then base64; coming in, the
 * same steps run in reverse, with validation last. JSON records are built from parser events by
 * RecordSax, and runSax turns its outcome into either a finished record or a thrown Error. Both
 * directions pass through ValidatePeerRecord, so codes and parsed records follow the same rules.
 * Parsing state lives for one call only.
 */
#include "veldacore/core/pairing.h"

#include <algorithm>
#include <set>

#include "base/codec.h"
#include "base/libp2p/multiaddr.h"
#include "base/text.h"

namespace velda {
namespace {

using th::Json;
namespace p2p = th::libp2p;

// Counted on the text as handed in, white space included.
constexpr size_t kMaxCode = 16384;
constexpr size_t kMaxAddrs = 32;

// Builds records from SAX events: an object with the keys "version" (an integer),
// "peer_id" (a string) and "addrs" (a list of strings); null leaves a field empty. A repeated
// key or a value of another kind stops the parse with `err` set, and so does any other key
// unless `lenient`, which passes over it and its value. With `inArray` the top level is a
// list of such objects.
struct RecordSax {
  bool inArray = false;
  bool lenient = false;
  std::vector<PeerRecord> out;
  // Holds the first failure; a non-empty text means the parse was stopped.
  std::string err;
  // While an unknown key's value is passed over: the depth of open lists and objects in it.
  bool skipping = false;
  int skipDepth = 0;
  // One event of a value being passed over; `open` +1 for a start, -1 for an end, 0 else.
  bool skip(int open) {
    // For {"x":{"a":[1]}} with x unknown, the depth goes 1, 2, 2, 1, 0, and the return to 0 ends
    // the skipping. A plain value leaves it at 0 and ends it at once.
    skipDepth += open;
    if (skipDepth == 0) skipping = false;
    return true;
  }

  // The container the next event belongs to. Each event is accepted or refused by this and, inside
  // an object, by curKey.
  enum class Where { top, array, object, addrs };
  Where where = Where::top;
  std::string curKey;
  unsigned seen = 0;  // bits of the keys met in the current object
  // Set when the top-level value closes, so that input cut off earlier is not taken for a record.
  bool done = false;

  // Returning false makes the JSON parser stop, so callbacks can return this directly.
  bool fail(std::string e) {
    if (err.empty()) err = std::move(e);
    return false;
  }
  bool wrongKind(const char* kind) {
    if (where == Where::object) return fail("key " + th::quoteGo(curKey) + ": unexpected " + kind);
    if (where == Where::addrs) return fail("key \"addrs\": unexpected " + std::string(kind) + " in the list");
    return fail(std::string("expected ") + (where == Where::top && inArray ? "a JSON array" : "a JSON object") +
                ", got " + kind);
  }
  PeerRecord& cur() { return out.back(); }

  bool null() {
    if (skipping) return skip(0);
    // The field keeps its default: version 0, an empty id or no addresses. Validation decides
    // later whether that is acceptable.
    if (where == Where::object) return true;
    return wrongKind("null");
  }
  bool boolean(bool) { return skipping ? skip(0) : wrongKind("boolean"); }
  bool integer(int64_t v) {
    if (skipping) return skip(0);
    if (where == Where::object && curKey == "version") return cur().Version = v, true;
    return wrongKind("number");
  }
  bool number_integer(Json::number_integer_t v) { return integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (skipping) return skip(0);
    // The parser reports non-negative integers here and negative ones through number_integer.
    // Without this check the cast below would turn a version above INT64_MAX into a negative one.
    if (v > (uint64_t)INT64_MAX && where == Where::object && curKey == "version")
      return fail("key \"version\": number out of range");
    return integer((int64_t)v);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    if (skipping) return skip(0);
    // 1.0 is refused too, and so is an integer too large for 64 bits, which the parser reports as
    // a float.
    if (where == Where::object && curKey == "version") return fail("key \"version\": not an integer");
    return wrongKind("number");
  }
  bool string(std::string& s) {
    if (skipping) return skip(0);
    if (where == Where::object && curKey == "peer_id") return cur().PeerID = std::move(s), true;
    if (where == Where::addrs) return cur().Addrs.push_back(std::move(s)), true;
    return wrongKind("string");
  }
  bool binary(Json::binary_t&) { return skipping ? skip(0) : wrongKind("binary"); }
  bool start_object(size_t) {
    if (skipping) return skip(1);
    if ((where == Where::top && !inArray) || where == Where::array) {
      out.emplace_back();
      where = Where::object;
      seen = 0;
      return true;
    }
    return wrongKind("object");
  }
  bool key(std::string& k) {
    if (skipping) return true;
    static const char* names[] = {"version", "peer_id", "addrs"};
    for (unsigned i = 0; i < 3; i++) {
      if (k == names[i]) {
        // One bit per name: version 1, peer_id 2, addrs 4. After version and addrs, seen is 5, and
        // a second addrs finds bit 4 set.
        if (seen & (1u << i)) return fail("duplicate key " + th::quoteGo(k));
        seen |= 1u << i;
        curKey = k;
        return true;
      }
    }
    if (!lenient) return fail("unknown key " + th::quoteGo(k));
    skipping = true;
    skipDepth = 0;
    return true;
  }
  bool end_object() {
    if (skipping) return skip(-1);
    where = inArray ? Where::array : Where::top;
    if (!inArray) done = true;
    return true;
  }
  bool start_array(size_t) {
    if (skipping) return skip(1);
    if (where == Where::top && inArray) return where = Where::array, true;
    // Only the list itself is accepted; a list nested in it arrives with where at addrs and is
    // refused.
    if (where == Where::object && curKey == "addrs") return where = Where::addrs, true;
    return wrongKind("array");
  }
  bool end_array() {
    if (skipping) return skip(-1);
    if (where == Where::addrs) return where = Where::object, true;
    where = Where::top;
    done = true;
    return true;
  }
  bool parse_error(size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
    auto colon = what.find("]");
    // Skips the bracket and the space after it, leaving the bare cause for callers to prefix.
    return fail(colon == std::string::npos ? what : what.substr(colon + 2));
  }
};

// The parser's own result is not needed, since err and done carry it. With strict, anything but
// white space after the first value is an error, which is why err is looked at before done.
void runSax(RecordSax& sax, std::string_view input, bool strict) {
  Json::sax_parse(input.begin(), input.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  if (!sax.err.empty()) throw Error(sax.err);
  if (!sax.done) throw Error("unexpected end of JSON input");
}

// Finds the position to report for a text that failed to decode; the first character outside the
// alphabet wins over a bad length.
std::string illegalBase64(std::string_view s) {
  static const std::string_view alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A single character left over after groups of four holds 6 bits, too few for a byte. Five valid
  // characters therefore report byte 4.
  size_t at = s.size() % 4 == 1 ? s.size() - 1 : s.size();
  for (size_t i = 0; i < s.size(); i++)
    if (alpha.find(s[i]) == std::string_view::npos) {
      at = i;
      break;
    }
  return "illegal base64 data at input byte " + std::to_string(at);
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

PeerRecord decodePeerRecordJson(std::string_view input, bool firstValueOnly, bool ignoreUnknownKeys) {
  RecordSax sax;
  sax.lenient = ignoreUnknownKeys;
  runSax(sax, input, !firstValueOnly);
  // There is a record to take, because done is set only after start_object has added one.
  return std::move(sax.out.back());
}

// The returned views point into input, which must outlive them.
std::vector<std::string_view> splitJsonArray(std::string_view input) {
  try {
    if (!th::parseJson(input).is_array()) throw Error("expected a JSON array");
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // The text is one valid array now: each element ends at a comma or the closing bracket
  // met outside strings and at the array's own depth.
  std::vector<std::string_view> out;
  // start is the first byte of the current element, npos between elements.
  size_t i = input.find('[') + 1, start = std::string::npos;
  int depth = 0;
  bool inString = false, escape = false;
  for (; i < input.size(); i++) {
    char c = input[i];
    if (inString) {
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string.
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (asciiSpace(c)) continue;
    // In [1, {"a":[2,3]}] the comma between 2 and 3 is met at depth 2 and splits nothing; the
    // result is 1 and {"a":[2,3]}.
    if (depth == 0 && (c == ',' || c == ']')) {
      // For an empty array no element has begun, so nothing is added.
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && asciiSpace(input[end - 1])) end--;
        out.push_back(input.substr(start, end - start));
      }
      start = std::string::npos;
      if (c == ']') break;
      continue;
    }
    if (start == std::string::npos) start = i;
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') depth++;
    else if (c == '}' || c == ']') depth--;
  }
  return out;
}

Json peerRecordJson(const PeerRecord& r) {
  Json o = Json::object();
  o["version"] = r.Version;
  o["peer_id"] = r.PeerID;
  // Set before the loop so that a record without addresses still carries the key, as an empty
  // list.
  o["addrs"] = Json::array();
  for (auto& a : r.Addrs) o["addrs"].push_back(a);
  return o;
}

PeerRecord ValidatePeerRecord(const PeerRecord& record) {
  if (record.Version != 1) throw Error(th::sprintf("unsupported pairing version %d", record.Version));
  p2p::PeerId id;
  try {
    id = p2p::PeerId::parse(record.PeerID);
  } catch (const p2p::Error& e) {
    throw Error(std::string("invalid peer ID: ") + e.what());
  }
  // The count is taken before repeats are dropped: 33 addresses are refused even if two are equal.
  if (record.Addrs.empty() || record.Addrs.size() > kMaxAddrs)
    throw Error(th::sprintf("expected 1\u201332 addresses, got %d", record.Addrs.size()));
  PeerRecord out{record.Version, record.PeerID, {}};
  // The views refer to the caller's record, which stays unchanged here; views into out.Addrs could
  // dangle as it grows.
  std::set<std::string_view> seen;
  for (auto& text : record.Addrs) {
    p2p::Multiaddr m;
    try {
      m = p2p::Multiaddr::parse(text);
    } catch (const p2p::Error& e) {
      throw Error(std::string("invalid multiaddr: ") + e.what());
    }
    auto addrId = m.peerId();
    // Compares parsed ids rather than text; the record keeps its id exactly as written.
    if (!addrId || !(*addrId == id)) throw Error(th::sprintf("address Peer ID does not match %s: %s", record.PeerID, text));
    if (text.find("/quic-v1") == std::string::npos && text.find("/p2p-circuit") == std::string::npos)
      throw Error("only QUIC v1 or relay circuit addresses supported: " + text);
    if (seen.insert(text).second) out.Addrs.push_back(text);
  }
  // The same set of addresses gives the same record, and so the same code, whatever order they
  // came in.
  std::sort(out.Addrs.begin(), out.Addrs.end());
  return out;
}

// The record is taken by value, so setting the version leaves the caller's copy alone.
std::string PairingCode(PeerRecord record) {
  record.Version = 1;
  return th::b64UrlEncode(th::dumpJson(peerRecordJson(ValidatePeerRecord(record))));
}

PeerRecord ParsePairingCode(std::string_view text) {
  // Checked before any copying or decoding, which bounds the work done for an overlong text.
  if (text.empty() || text.size() > kMaxCode) throw Error("invalid pairing code length");
  std::string code = th::trimSpace(text);
  // A code copied out of a chat may come broken over lines.
  std::erase_if(code, asciiSpace);
  auto raw = th::b64UrlDecode(code);
  if (!raw) throw Error("decode pairing code: " + illegalBase64(code));
  PeerRecord rec;
  try {
    // Unknown keys are refused here, while text after the first JSON value is ignored.
    rec = decodePeerRecordJson(*raw, true);
  } catch (const Error& e) {
    throw Error(std::string("decode pairing record: ") + e.what());
  }
  return ValidatePeerRecord(rec);
}

}  // namespace velda
