/*
 * Runs a three-message key agreement over a raw stream, checks which peer is at the other end, and
 * wraps the stream so that later reads and writes are encrypted. The closures from noiseSecurity
 * lead to handshake, which drives one Symmetric through the messages. Both sides must mix the same
 * bytes in the same order, since each decryption depends on the running hash and the keys derived
 * so far. Once the payload's signature and the peer id are checked, two final keys go to a
 * NoiseStream, one for each direction.
 */
#include "base/libp2p/noise.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/libp2p/error.h"
#include "base/libp2p/protobuf.h"

namespace th::libp2p {
namespace {

using Stream = quic::Stream;
using StreamPtr = quic::StreamPtr;

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr size_t kTag = 16;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct DhKey {
  Pkey key;
  std::string pub;
};

DhKey generateDh() {
  DhKey k;
  k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!k.key) throw Error("noise: cannot make a key");
  size_t n = 32;
  k.pub.resize(32);
  EVP_PKEY_get_raw_public_key(k.key.get(), reinterpret_cast<unsigned char*>(k.pub.data()), &n);
  return k;
}

// Each side combines its own private key with the other's public key and gets the same 32 bytes. A
// peer key of the wrong length fails when the key object is made.
std::string dh(const DhKey& mine, std::string_view theirs) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(theirs.data()),
                                        theirs.size()));
  if (!peer) throw Error("noise: bad public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32)
    throw Error("noise: key agreement failed");
  return out;
}

// Four zero bytes, then the counter in little-endian order: n = 258 puts 02 01 at offsets 4 and 5
// and zeros elsewhere.
std::string nonceOf(uint64_t n) {
  std::string out(12, '\0');
  for (int i = 0; i < 8; i++) out[4 + i] = char(n >> (8 * i));
  return out;
}

// Seals or opens one message. The sealed form is the ciphertext followed by the tag, so 100 bytes
// of text become 116. No two messages may be sealed with the same key and n, so callers advance
// their counter at each call.
std::string aead(bool seal, std::string_view key, uint64_t n, std::string_view ad, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string nonce = nonceOf(n);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!seal && in.size() < kTag) throw Error("noise: message too short");
  std::string_view body = seal ? in : in.substr(0, in.size() - kTag);
  std::string out(body.size() + (seal ? kTag : 0), '\0');
  int len = 0;
  if (!c || EVP_CipherInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, u(key), u(nonce), seal ? 1 : 0) != 1)
    throw Error("noise: cipher failed");
  if (!ad.empty() && EVP_CipherUpdate(c.get(), nullptr, &len, u(ad), int(ad.size())) != 1) throw Error("noise: cipher failed");
  if (!body.empty() &&
      EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u(body), int(body.size())) != 1)
    throw Error("noise: cipher failed");
  // The tag must be set before the final call, which compares it. Text is returned only after that
  // check passes.
  if (!seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, int(kTag), const_cast<char*>(in.data() + body.size())) != 1)
    throw Error("noise: cipher failed");
  if (EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    throw Error("noise: message does not decrypt");
  if (seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, int(kTag), out.data() + body.size()) != 1)
    throw Error("noise: cipher failed");
  return out;
}

// The symmetric state of the handshake.
struct Symmetric {
  // h is the running hash of the handshake, ck the chaining key that each new secret is mixed
  // into, k the current message key (empty until the first mixKey), and n the count of messages
  // under k.
  std::string h, ck, k;
  uint64_t n = 0;
  // The protocol name is exactly 32 bytes, the size of a SHA-256 digest, so it serves as the first
  // h unhashed. ck copies h, which works because h is declared first.
  Symmetric() : h(kProtocolName), ck(h) { mixHash(""); }
  void mixHash(std::string_view d) { h = sha256(h + std::string(d)); }
  std::pair<std::string, std::string> hkdf(std::string_view ikm) {
    std::string t = hmacSha256(ck, ikm);
    std::string o1 = hmacSha256(t, "\x01");
    std::string o2 = hmacSha256(t, o1 + "\x02");
    return {o1, o2};
  }
  // The counter may restart at 0 only because k is replaced in the same step.
  void mixKey(std::string_view ikm) {
    auto [a, b] = hkdf(ikm);
    ck = a;
    k = b;
    n = 0;
  }
  // Before the first mixKey the bytes go out in clear but are still hashed. Afterwards the
  // ciphertext is hashed, as both sides have it, and the old h is bound in as associated data.
  std::string encryptAndHash(std::string_view pt) {
    if (k.empty()) {
      mixHash(pt);
      return std::string(pt);
    }
    std::string ct = aead(true, k, n++, h, pt);
    mixHash(ct);
    return ct;
  }
  std::string decryptAndHash(std::string_view ct) {
    if (k.empty()) {
      mixHash(ct);
      return std::string(ct);
    }
    // Opens with h as it stood before this ciphertext, because the sender sealed with that value;
    // hashing first would make the tag check fail.
    std::string pt = aead(false, k, n++, h, ct);
    mixHash(ct);
    return pt;
  }
};

void writeFrame(const Ctx& ctx, Stream& s, std::string_view msg) {
  if (msg.size() > kMaxNoiseMessage) throw Error("noise: message too long");
  std::string f(2, '\0');
  // Big-endian length: 300 bytes are announced as 01 2C.
  f[0] = char(msg.size() >> 8), f[1] = char(msg.size());
  f.append(msg);
  s.write(ctx, f);
}

// Loops because one read may return fewer bytes than asked. An end before the first byte gives
// false, which lets readFrame tell a stream that ended between messages from one cut off inside.
bool readExact(const Ctx& ctx, Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = s.read(ctx, buf + got, n - got);
    if (k == 0) {
      if (got == 0) return false;
      throw Error("noise: stream ended inside a message");
    }
    got += k;
  }
  return true;
}

// nullopt at a clean end of the stream.
std::optional<std::string> readFrame(const Ctx& ctx, Stream& s) {
  char len[2];
  if (!readExact(ctx, s, len, 2)) return std::nullopt;
  // The casts matter where char is signed: a byte of 0x80 or more would otherwise widen to a
  // negative value and spoil the length.
  size_t n = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
  std::string msg(n, '\0');
  if (n && !readExact(ctx, s, msg.data(), n)) throw Error("noise: stream ended inside a message");
  return msg;
}

std::string mustReadFrame(const Ctx& ctx, Stream& s) {
  auto m = readFrame(ctx, s);
  if (!m) throw Error("noise: stream ended during the handshake");
  return *m;
}

// Presents the encrypted frames as a plain byte stream. Each direction has its own key, counter
// and lock, so a reader waiting for data does not hold up a writer.
class NoiseStream : public Stream {
 public:
  NoiseStream(StreamPtr raw, std::string sendKey, std::string recvKey)
      : raw_(std::move(raw)), sendKey_(std::move(sendKey)), recvKey_(std::move(recvKey)) {}
  int64_t id() const override { return raw_->id(); }
  size_t read(const Ctx& ctx, void* buf, size_t n) override {
    std::lock_guard l(readMu_);
    // A frame may decrypt to no bytes; the loop then takes the next one, since returning 0 would
    // look like the end of the stream.
    while (off_ == plain_.size()) {
      auto m = readFrame(ctx, *raw_);
      if (!m) return 0;
      // The counter is not sent, so a lost, repeated or reordered frame fails to decrypt.
      plain_ = aead(false, recvKey_, recvN_++, "", *m);
      off_ = 0;
    }
    size_t k = std::min(n, plain_.size() - off_);
    std::memcpy(buf, plain_.data() + off_, k);
    off_ += k;
    return k;
  }
  void write(const Ctx& ctx, std::string_view data) override {
    // Held for the whole call, so that frames reach the stream in counter order and the chunks of
    // two writers do not mix.
    std::lock_guard l(writeMu_);
    // Leaves room for the tag: 65535 - 16 = 65519, so 70000 bytes go out as chunks of 65519 and
    // 4481.
    constexpr size_t kChunk = kMaxNoiseMessage - kTag;
    while (!data.empty()) {
      size_t k = std::min(kChunk, data.size());
      writeFrame(ctx, *raw_, aead(true, sendKey_, sendN_++, "", data.substr(0, k)));
      data.remove_prefix(k);
    }
  }
  void closeWrite() override { raw_->closeWrite(); }
  void reset(uint64_t code) override { raw_->reset(code); }
  void stopSending(uint64_t code) override { raw_->stopSending(code); }

 private:
  StreamPtr raw_;
  std::string sendKey_, recvKey_;
  uint64_t sendN_ = 0, recvN_ = 0;
  // The last decrypted message and how much of it has been handed out: 100 bytes read with n = 60
  // come as 60, then 40.
  std::string plain_;
  size_t off_ = 0;
  std::mutex readMu_, writeMu_;
};

std::string encodePayload(const PrivateKey& key, std::string_view staticPub) {
  std::string out;
  pb::putBytes(out, 1, key.publicKey().marshal());
  pb::putBytes(out, 2, key.sign(std::string(kNoiseSignaturePrefix) + std::string(staticPub)));
  return out;
}

SecureConn handshake(const Ctx& ctx, const PrivateKey& key, StreamPtr raw, bool initiator, const PeerId* expected) {
  Symmetric ss;
  // Both key pairs are made anew for each handshake, so only the signature in the payload ties s
  // to the lasting identity key.
  DhKey s = generateDh(), e = generateDh();
  std::string re, rs;
  std::string payloadIn;
  if (initiator) {
    // -> e
    ss.mixHash(e.pub);
    writeFrame(ctx, *raw, e.pub + ss.encryptAndHash(""));
    // <- e, ee, s, es
    std::string m = mustReadFrame(ctx, *raw);
    // 32 bytes of clear ephemeral key, then 48 of sealed static key (32 and the tag); the payload
    // starts at 80.
    if (m.size() < 32 + 48) throw Error("noise: second message too short");
    re = m.substr(0, 32);
    ss.mixHash(re);
    ss.mixKey(dh(e, re));
    rs = ss.decryptAndHash(std::string_view(m).substr(32, 48));
    ss.mixKey(dh(e, rs));
    payloadIn = ss.decryptAndHash(std::string_view(m).substr(80));
    // -> s, se
    std::string out = ss.encryptAndHash(s.pub);
    // s.pub is sealed before this mix because the responder needs it to compute the same secret;
    // the payload goes under the new key.
    ss.mixKey(dh(s, re));
    out += ss.encryptAndHash(encodePayload(key, s.pub));
    writeFrame(ctx, *raw, out);
  } else {
    // -> e
    std::string m = mustReadFrame(ctx, *raw);
    if (m.size() < 32) throw Error("noise: first message too short");
    re = m.substr(0, 32);
    ss.mixHash(re);
    ss.decryptAndHash(std::string_view(m).substr(32));
    // <- e, ee, s, es
    ss.mixHash(e.pub);
    std::string out = e.pub;
    ss.mixKey(dh(e, re));
    out += ss.encryptAndHash(s.pub);
    // The initiator reaches this secret as dh(e, rs), after it has decrypted s.pub.
    ss.mixKey(dh(s, re));
    out += ss.encryptAndHash(encodePayload(key, s.pub));
    writeFrame(ctx, *raw, out);
    // -> s, se
    m = mustReadFrame(ctx, *raw);
    if (m.size() < 48) throw Error("noise: third message too short");
    rs = ss.decryptAndHash(std::string_view(m).substr(0, 48));
    ss.mixKey(dh(e, rs));
    payloadIn = ss.decryptAndHash(std::string_view(m).substr(48));
  }
  NoisePayload p = decodeNoisePayload(payloadIn, rs);
  PeerId remote = PeerId::fromPublicKey(p.identityKey);
  if (expected && !(remote == *expected))
    throw Error("noise: peer id mismatch (expected " + expected->toString() + ", got " + remote.toString() + ")");
  auto [k1, k2] = ss.hkdf("");
  // k1 carries initiator to responder and k2 the reverse, so the responder takes them swapped.
  auto stream = initiator ? std::make_shared<NoiseStream>(raw, k1, k2) : std::make_shared<NoiseStream>(raw, k2, k1);
  return SecureConn{stream, remote, p.identityKey, kNoiseProtocol};
}

}  // namespace

// Fields may come in any order and unknown ones are skipped; a repeated field keeps its last
// value.
NoisePayload decodeNoisePayload(std::string_view bytes, std::string_view remoteStatic) {
  pb::Reader r(bytes, "noise payload");
  pb::Field f;
  std::optional<PublicKey> key;
  std::string sig;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 2) key = PublicKey::unmarshal(f.bytes);
    if (f.number == 2 && f.wire == 2) sig = f.bytes;
  }
  if (!key) throw Error("noise payload: no identity key");
  if (!key->verify(std::string(kNoiseSignaturePrefix) + std::string(remoteStatic), sig))
    throw Error("noise payload: the static key's signature does not verify");
  return {*key, sig};
}

SecurityTransport noiseSecurity(const PrivateKey& key) {
  SecurityTransport t;
  t.id = kNoiseProtocol;
  t.outbound = [key](const Ctx& ctx, StreamPtr raw, const PeerId& expected) {
    try {
      return handshake(ctx, key, raw, true, &expected);
    } catch (...) {
      // Resets the stream before the error goes on, so that a failed handshake does not leave it
      // open.
      raw->reset(0);
      throw;
    }
  };
  t.inbound = [key](const Ctx& ctx, StreamPtr raw) {
    try {
      return handshake(ctx, key, raw, false, nullptr);
    } catch (...) {
      raw->reset(0);
      throw;
    }
  };
  return t;
}

}  // namespace th::libp2p
