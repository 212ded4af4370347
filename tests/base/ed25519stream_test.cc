#include "base/ed25519stream.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/libp2p/keys.h"

// The streaming verifier against OpenSSL's one-shot verification: signed messages of many sizes
// fed in random pieces, every single-bit change, scalars at or above the group order, and crafted
// encodings of the curve's small-order points, which are the inputs where decoding rules decide.
namespace th {
namespace {

using libp2p::PrivateKey;

bool opensslVerify(const std::string& key, const std::string& sig, const std::string& msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!k) return false;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

// Ours, the message cut at random places (pieces of 0 to 300 bytes, and now and then a large one).
bool oursVerify(const std::string& key, const std::string& sig, const std::string& msg, std::mt19937& rng) {
  Ed25519Stream v(key, sig);
  for (size_t at = 0; at < msg.size();) {
    size_t n = rng() % 8 == 0 ? rng() % (1 << 20) : rng() % 301;
    n = std::min(n, msg.size() - at);
    v.update(std::string_view(msg).substr(at, n));
    at += n;
  }
  return v.final();
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
Bn bn(const char* dec) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, dec);
  return Bn(b, BN_free);
}
std::string le32(const BIGNUM* b) {
  std::string s(32, '\0');
  BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(s.data()), 32);
  return s;
}
const char* kP = "57896044618658097711785492504343953926634992332820282019728792003956564819949";
const char* kL = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

TEST(Ed25519Stream, SignedMessagesOfEverySizeCheckOut) {
  std::mt19937 rng(1);
  for (size_t size : {0, 1, 2, 63, 64, 111, 112, 113, 127, 128, 129, 255, 256, 257, 1000, (5 << 20) + 17}) {
    PrivateKey key = PrivateKey::generateEd25519();
    const std::string pub = key.publicKey().raw(), msg = randomBytes(rng, size), sig = key.sign(msg);
    EXPECT_TRUE(opensslVerify(pub, sig, msg)) << size;
    EXPECT_TRUE(oursVerify(pub, sig, msg, rng)) << size;
    // One byte more, or one less, is another message.
    EXPECT_FALSE(oursVerify(pub, sig, msg + "x", rng)) << size;
    if (size > 0) {
      EXPECT_FALSE(oursVerify(pub, sig, msg.substr(0, size - 1), rng)) << size;
    }
  }
  PrivateKey key = PrivateKey::generateEd25519();
  const std::string pub = key.publicKey().raw(), sig = key.sign("abc");
  for (auto [k, s] : {std::pair{pub.substr(1), sig}, {pub + "x", sig}, {pub, sig.substr(1)}, {pub, sig + "x"}}) {
    Ed25519Stream v(k, s);
    v.update("abc");
    EXPECT_FALSE(v.final()) << k.size() << " " << s.size();
  }
}

TEST(Ed25519Stream, EverySingleBitChangeIsRefused) {
  std::mt19937 rng(2);
  PrivateKey key = PrivateKey::generateEd25519();
  const std::string pub = key.publicKey().raw(), msg = randomBytes(rng, 300), sig = key.sign(msg);
  for (size_t bit = 0; bit < 512; bit++) {
    std::string s = sig;
    s[bit / 8] ^= char(1 << (bit % 8));
    EXPECT_FALSE(oursVerify(pub, s, msg, rng)) << "signature bit " << bit;
    EXPECT_FALSE(opensslVerify(pub, s, msg)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < 256; bit++) {
    std::string k = pub;
    k[bit / 8] ^= char(1 << (bit % 8));
    EXPECT_FALSE(oursVerify(k, sig, msg, rng)) << "key bit " << bit;
    EXPECT_FALSE(opensslVerify(k, sig, msg)) << "key bit " << bit;
  }
  for (size_t at : {0, 127, 128, 299})
    for (int bit = 0; bit < 8; bit++) {
      std::string m = msg;
      m[at] ^= char(1 << bit);
      EXPECT_FALSE(oursVerify(pub, sig, m, rng)) << "message byte " << at << " bit " << bit;
    }
}

TEST(Ed25519Stream, ScalarsAtOrAboveTheOrderAreRefused) {
  std::mt19937 rng(3);
  PrivateKey key = PrivateKey::generateEd25519();
  const std::string pub = key.publicKey().raw(), msg = "update", sig = key.sign(msg);
  Bn l = bn(kL), s(BN_lebin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr), BN_free);
  Bn t(BN_new(), BN_free);
  std::vector<std::string> scalars;
  BN_add(t.get(), s.get(), l.get());  // S + L satisfies the point equation: only the range check refuses it
  scalars.push_back(le32(t.get()));
  scalars.push_back(le32(l.get()));
  BN_add_word(BN_copy(t.get(), l.get()), 1);
  scalars.push_back(le32(t.get()));
  BN_sub_word(BN_copy(t.get(), l.get()), 1);
  scalars.push_back(le32(t.get()));
  scalars.push_back(std::string(31, '\xff') + '\x1f');
  scalars.push_back(std::string(32, '\xff'));
  for (auto& sc : scalars) {
    std::string forged = sig.substr(0, 32) + sc;
    EXPECT_FALSE(opensslVerify(pub, forged, msg));
    EXPECT_FALSE(oursVerify(pub, forged, msg, rng));
  }
}

// The points of order 1, 2, 4 and 8: [k]A of such a key depends on k only modulo 8, so signatures
// with S = 0 and R one of these points check out for some messages, and the way A and R are
// decoded and compared decides the answer.
std::vector<std::string> smallOrderEncodings() {
  BN_CTX* ctx = BN_CTX_new();
  Bn p = bn(kP), d(BN_new(), BN_free), t(BN_new(), BN_free), u(BN_new(), BN_free);
  // d = -121665 / 121666; the order-8 points have x^2 = -y^2 and y^2 = (-1 + sqrt(1 + d)) / d.
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx);
  BN_set_word(u.get(), 121665);
  BN_mod_mul(d.get(), t.get(), u.get(), p.get(), ctx);
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx);
  Bn one(BN_new(), BN_free), y8(nullptr, BN_free);
  BN_one(one.get());
  BN_mod_add(t.get(), one.get(), d.get(), p.get(), ctx);
  Bn root(BN_mod_sqrt(nullptr, t.get(), p.get(), ctx), BN_free);
  EXPECT_TRUE(root);
  Bn dInv(BN_mod_inverse(nullptr, d.get(), p.get(), ctx), BN_free);
  for (int sign : {1, -1}) {
    if (sign > 0)
      BN_mod_sub(t.get(), root.get(), one.get(), p.get(), ctx);
    else
      BN_mod_sub(t.get(), p.get(), root.get(), p.get(), ctx), BN_mod_sub(t.get(), t.get(), one.get(), p.get(), ctx);
    BN_mod_mul(t.get(), t.get(), dInv.get(), p.get(), ctx);
    if (BIGNUM* y = BN_mod_sqrt(nullptr, t.get(), p.get(), ctx)) {
      y8.reset(y);
      break;
    }
  }
  EXPECT_TRUE(y8);
  Bn minusY8(BN_new(), BN_free), minusOne(BN_new(), BN_free);
  BN_mod_sub(minusY8.get(), p.get(), y8.get(), p.get(), ctx);
  BN_sub(minusOne.get(), p.get(), one.get());
  std::vector<std::string> ys = {le32(one.get()), le32(minusOne.get()), std::string(32, '\0'), le32(y8.get()),
                                 le32(minusY8.get())};
  // y = 0 and y = 1 have a second encoding, y + p, below 2^255.
  BN_add(t.get(), p.get(), one.get());
  ys.push_back(le32(p.get()));
  ys.push_back(le32(t.get()));
  BN_CTX_free(ctx);
  std::vector<std::string> out;
  for (auto& y : ys) {
    out.push_back(y);
    out.push_back(y);
    out.back()[31] = char(out.back()[31] | 0x80);
  }
  return out;
}

TEST(Ed25519Stream, CraftedEncodingsAnswerAsOpenSSL) {
  std::mt19937 rng(4);
  const std::vector<std::string> small = smallOrderEncodings();
  std::vector<std::string> keys = small;
  // The other y at or above p (y = 2 ... 18, on the curve or not), y's that are off the curve, and
  // a real key.
  Bn p = bn(kP), t(BN_new(), BN_free);
  for (int i = 2; i <= 18; i++) {
    BN_add_word(BN_copy(t.get(), p.get()), i);
    keys.push_back(le32(t.get()));
  }
  for (int i = 0; i < 6; i++) keys.push_back(randomBytes(rng, 32));
  keys.push_back(PrivateKey::generateEd25519().publicKey().raw());
  std::vector<std::string> rs = small;
  rs.push_back(keys.back());
  Bn l = bn(kL);
  const std::string order = le32(l.get());
  int agreed = 0, accepted = 0, total = 0;
  for (auto& a : keys)
    for (auto& r : rs)
      for (std::string m : {"", "a", "update"})
        for (const std::string& scalar : {std::string(32, '\0'), order}) {  // [L]B is the neutral point too
          const std::string sig = r + scalar;
          bool theirs = opensslVerify(a, sig, m), ours = oursVerify(a, sig, m, rng);
          EXPECT_EQ(ours, theirs) << "key " << testing::PrintToString(a) << " R " << testing::PrintToString(r)
                                  << " S " << (scalar == order ? "L" : "0") << " message " << m;
          agreed += ours == theirs;
          accepted += theirs;
          total++;
        }
  EXPECT_EQ(agreed, total);
  // The table reaches both answers, and OpenSSL's leniencies on keys are among those accepted.
  EXPECT_GT(accepted, 30);
  EXPECT_LT(accepted, total / 2);
  const std::string identityR = small[0] + std::string(32, '\0');
  for (const std::string& k : {small[1], small[12], small[13]})  // x = 0 with the sign bit; y = p + 1
    EXPECT_TRUE(opensslVerify(k, identityR, "m") && oursVerify(k, identityR, "m", rng));
}

}  // namespace
}  // namespace th
