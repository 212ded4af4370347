/*
 * Converts peer ids between key, multihash and text forms. Building from a key and reading from
 * bytes both leave a multihash in mh_, the one field that comparison, hashing and printing work
 * from. Parsing text peels off the text encoding and, for a CID, its version and codec, then hands
 * the multihash to fromBytes, so text and binary input pass the same checks.
 */
#include "base/libp2p/peerid.h"

#include "base/codec.h"
#include "base/crypto.h"

namespace th::libp2p {
namespace {

constexpr uint64_t kIdentity = 0x00, kSha256 = 0x12, kLibp2pKey = 0x72;
constexpr size_t kMaxInlineKey = 42;
// Longer than any spelling of a peer id (base16 of a CID is about 80 characters).
constexpr size_t kMaxText = 128;

// The else keeps the two replacements apart, so a character just changed is not changed again. It
// moves base64 text between the standard and the URL-safe alphabet before the decoder sees it.
std::string swapChars(std::string_view s, char a, char b, char c, char d) {
  std::string o(s);
  for (auto& ch : o) {
    if (ch == a) ch = b;
    else if (ch == c) ch = d;
  }
  return o;
}

}  // namespace

std::string multibaseDecode(std::string_view text) {
  if (text.empty()) throw Error("multibase: empty text");
  std::string_view body = text.substr(1);
  std::optional<std::string> out;
  switch (text[0]) {
    case 'b': out = base32Decode(body); break;
    case 'B': out = base32Decode(body, true); break;
    case 'z': out = base58Decode(body); break;
    case 'k': out = base36Decode(body); break;
    case 'K': out = base36Decode(body, true); break;
    case 'f':
    case 'F': {
      bool upper = text[0] == 'F';
      // The prefix fixes the letter case: "fab" and "FAB" decode, while "fAB" is refused here.
      for (char c : body)
        if (upper ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F')) throw Error("multibase: mixed-case base16 text");
      out = hexDecode(body);
      break;
    }
    case 'u': out = b64UrlDecode(body); break;
    case 'U': out = b64Decode(swapChars(body, '-', '+', '_', '/')); break;
    case 'm': out = b64UrlDecode(swapChars(body, '+', '-', '/', '_')); break;
    case 'M': out = b64Decode(body); break;
    default: throw Error(std::string("multibase: unsupported prefix '") + text[0] + "'");
  }
  if (!out) throw Error(std::string("multibase: invalid '") + text[0] + "' text");
  return *out;
}

std::string multibaseBase64Url(std::string_view bytes) { return "u" + b64UrlEncode(bytes); }

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  std::string pb = key.marshal();
  PeerId id;
  // A marshalled Ed25519 key is 36 bytes, so it goes inline and the id is 2 + 36 = 38 bytes. A key
  // of 43 bytes or more is hashed, which gives 2 + 32 = 34 bytes.
  if (pb.size() <= kMaxInlineKey) {
    id.mh_ += (char)kIdentity;
    uvarintAppend(id.mh_, pb.size());
    id.mh_ += pb;
  } else {
    id.mh_ += (char)kSha256;
    id.mh_ += (char)32;
    id.mh_ += sha256(pb);
  }
  return id;
}

PeerId PeerId::fromBytes(std::string_view mh) {
  auto code = uvarintRead(mh);
  if (!code.ok()) throw Error(std::string("peer id: multihash code: ") + varintErrorText(code.err));
  auto len = uvarintRead(mh.substr(code.len));
  if (!len.ok()) throw Error(std::string("peer id: multihash length: ") + varintErrorText(len.err));
  std::string_view digest = mh.substr(code.len + len.len);
  // The digest must fill the rest exactly, so trailing bytes are refused as well as a short
  // digest.
  if (len.value != digest.size())
    throw Error("peer id: multihash length " + std::to_string(len.value) + " does not match its " +
                std::to_string(digest.size()) + " bytes");
  if (code.value == kIdentity) {
    if (digest.size() > kMaxInlineKey) throw Error("peer id: inline key longer than 42 bytes");
    // Parsed only to reject bytes that are no key; the result is dropped.
    PublicKey::unmarshal(digest);
  } else if (code.value == kSha256) {
    if (digest.size() != 32) throw Error("peer id: sha2-256 digest must be 32 bytes");
  } else {
    throw Error("peer id: unsupported multihash code " + std::to_string(code.value));
  }
  PeerId id;
  id.mh_ = std::string(mh);
  return id;
}

PeerId PeerId::parse(std::string_view text) {
  if (text.empty()) throw Error("peer id: empty text");
  if (text.size() > kMaxText) throw Error("peer id: text too long");
  // In base58 a leading zero byte is written '1', so identity ids start with it, and a 32-byte
  // SHA-256 multihash starts with "Qm". Neither '1' nor 'Q' is a prefix multibaseDecode takes, so
  // the two text forms cannot be confused.
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto b = base58Decode(text);
    if (!b) throw Error("peer id: invalid base58btc text");
    return fromBytes(*b);
  }
  std::string cid;
  try {
    cid = multibaseDecode(text);
  } catch (const Error& e) {
    throw Error(std::string("peer id: ") + e.what());
  }
  auto ver = uvarintRead(cid);
  if (!ver.ok() || ver.value != 1) throw Error("peer id: not a CIDv1");
  auto codec = uvarintRead(std::string_view(cid).substr(ver.len));
  if (!codec.ok() || codec.value != kLibp2pKey) throw Error("peer id: CID codec is not libp2p-key");
  return fromBytes(std::string_view(cid).substr(ver.len + codec.len));
}

std::string PeerId::toString() const { return base58Encode(mh_); }

std::string PeerId::toCid() const {
  std::string cid;
  cid += (char)1;
  uvarintAppend(cid, kLibp2pKey);
  cid += mh_;
  return "b" + base32Encode(cid);
}

std::optional<PublicKey> PeerId::publicKey() const {
  // An empty id has no code to look at, hence the first test. The identity code is the single byte
  // 0x00, so the length varint starts at offset 1.
  if (mh_.empty() || mh_[0] != (char)kIdentity) return std::nullopt;
  auto len = uvarintRead(std::string_view(mh_).substr(1));
  return PublicKey::unmarshal(std::string_view(mh_).substr(1 + len.len));
}

}  // namespace th::libp2p
