/*
 * Verifies an Ed25519 signature with its own curve arithmetic, leaving SHA-512 and big integers to
 * OpenSSL. The constructor checks sizes and the range of S, then starts the hash with R and the
 * key; update adds the message; final turns the digest into a scalar k, combines it with S on the
 * curve and compares the encoded result with R. Fe does the field arithmetic, Point and add build
 * on it, and Curve holds constants computed once on first use.
 */
#include "base/ed25519stream.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

// The curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(p), p = 2^255 - 19, in extended coordinates
// (X : Y : Z : T) with x = X/Z, y = Y/Z and x y = T/Z. Scalars are OpenSSL BIGNUMs.
namespace th {
namespace {

// Turns a zero result from OpenSSL into an exception, treating the failure as lack of memory.
void need(int ok) {
  if (!ok) throw std::bad_alloc();
}

// Scratch space for BIGNUM operations must not be shared between threads at the same time, so each
// thread has its own and frees it when it ends.
BN_CTX* bnCtx() {
  thread_local std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> c(BN_CTX_new(), BN_CTX_free);
  if (!c) throw std::bad_alloc();
  return c.get();
}

// A BIGNUM that owns itself.
class Num {
 public:
  Num() : b_(BN_new()) { need(b_ != nullptr); }
  // Delegating to Num() first means the object counts as constructed, so its destructor frees b_
  // if need throws here.
  explicit Num(const char* decimal) : Num() { need(BN_dec2bn(&b_, decimal)); }
  Num(const unsigned char* le, size_t n) : Num() { need(BN_lebin2bn(le, int(n), b_) != nullptr); }
  Num(const Num& o) : b_(BN_dup(o.b_)) { need(b_ != nullptr); }
  Num& operator=(const Num& o) {
    need(BN_copy(b_, o.b_) != nullptr);
    return *this;
  }
  ~Num() { BN_free(b_); }
  BIGNUM* get() { return b_; }
  const BIGNUM* get() const { return b_; }

 private:
  BIGNUM* b_;
};

// An element of GF(p) in five limbs of 51 bits, each kept below 2^52 between operations.
class Fe {
 public:
  Fe() = default;
  explicit Fe(uint64_t w) : l_{w & kMask, w >> 51, 0, 0, 0} {}
  // The 255 low bits of 32 little-endian bytes; the top bit is ignored.
  static Fe fromLE(const unsigned char in[32]) {
    // Loads eight bytes from the one holding the wanted bit, then shifts off up to 7 bits, which
    // leaves at least 57 for the 51 needed. Limb 4 starts at bit 204, so byte 25 with shift 4; its
    // eighth byte would be number 32, past the end, and reads as zero.
    auto at = [&](int bit) {
      uint64_t w = 0;
      for (int i = 7; i >= 0; i--) w = w << 8 | (bit / 8 + i < 32 ? in[bit / 8 + i] : 0);
      return (w >> (bit % 8)) & kMask;
    };
    Fe r;
    for (int i = 0; i < 5; i++) r.l_[i] = at(51 * i);
    r.l_[4] &= (uint64_t(1) << 51) - 1;
    return r;
  }

  friend Fe operator+(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; i++) r.l_[i] = a.l_[i] + b.l_[i];
    r.carry();
    return r;
  }
  // a + 4p - b keeps every limb positive.
  friend Fe operator-(const Fe& a, const Fe& b) {
    // The limbs of 4p are close to 2^53 and so exceed any limb of b, which is below 2^52. Without
    // them the unsigned subtraction could wrap.
    static constexpr uint64_t fourP[5] = {(kMask - 18) * 4, kMask * 4, kMask * 4, kMask * 4, kMask * 4};
    Fe r;
    for (int i = 0; i < 5; i++) r.l_[i] = a.l_[i] + fourP[i] - b.l_[i];
    r.carry();
    return r;
  }
  friend Fe operator*(const Fe& a, const Fe& b) {
    using u128 = unsigned __int128;
    const uint64_t* x = a.l_;
    uint64_t y[5], y19[5];
    for (int i = 0; i < 5; i++) y[i] = b.l_[i], y19[i] = b.l_[i] * 19;
    u128 t[5];
    for (int i = 0; i < 5; i++) {
      t[i] = 0;
      // Limbs j and i - j meet in limb i. Products at 2^255 or above wrap round with a factor of
      // 19, since 2^255 = 19 modulo p: x[4] * y[1] lands in limb 0 as x[4] * y19[1]. Each product
      // is below 2^109, so five fit easily in 128 bits.
      for (int j = 0; j < 5; j++) t[i] += u128(x[j]) * (j <= i ? y[i - j] : y19[i - j + 5]);
    }
    for (int i = 0; i < 4; i++) {
      t[i + 1] += t[i] >> 51;
      t[i] &= kMask;
    }
    // No product in t[4] carries the factor 19, so it is below 2^107 and top below 2^56. That
    // keeps t[0] below 2^62, small enough for a 64-bit limb before the last carry.
    u128 top = t[4] >> 51;
    t[4] &= kMask;
    t[0] += top * 19;
    Fe r;
    for (int i = 0; i < 5; i++) r.l_[i] = uint64_t(t[i]);
    r.carry();
    return r;
  }
  Fe operator-() const { return Fe() - *this; }
  // The same element can have several limb patterns, 0 and p for instance, so the canonical bytes
  // are compared and not the limbs.
  friend bool operator==(const Fe& a, const Fe& b) {
    unsigned char x[32], y[32];
    a.toLE(x);
    b.toLE(y);
    return std::memcmp(x, y, 32) == 0;
  }
  // This to the power of a 256-bit exponent given little-endian.
  Fe pow(const unsigned char e[32]) const {
    // Squares for each bit from the top and multiplies where the bit is set: exponent 5, binary
    // 101, goes a, a^2, a^4 * a.
    Fe r(1);
    for (int i = 255; i >= 0; i--) {
      r = r * r;
      if (e[i / 8] >> (i % 8) & 1) r = r * *this;
    }
    return r;
  }
  // By Fermat, a^(p - 2) is 1/a for any nonzero a. Zero gives zero, with no error.
  Fe inverse() const {
    static constexpr unsigned char pMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    return pow(pMinus2);
  }
  bool odd() const {
    unsigned char b[32];
    toLE(b);
    return b[0] & 1;
  }
  // The canonical encoding, below p.
  void toLE(unsigned char out[32]) const {
    Fe h = *this;
    auto spill = [&] {
      for (uint64_t l : h.l_)
        if (l >> 51) return true;
      return false;
    };
    while (spill()) h.carry();  // every limb below 2^51: h < 2^255
    // h >= p exactly when h + 19 reaches 2^255.
    Fe t = h;
    // Adding 19 and dropping bit 255 is the same as subtracting p. For h = p the sum is exactly
    // 2^255, and what remains is 0.
    t.l_[0] += 19;
    for (int i = 0; i < 4; i++) t.l_[i + 1] += t.l_[i] >> 51, t.l_[i] &= kMask;
    if (t.l_[4] >> 51) {
      t.l_[4] &= kMask;
      h = t;
    }
    std::memset(out, 0, 32);
    for (int bit = 0; bit < 255; bit++)
      if (h.l_[bit / 51] >> (bit % 51) & 1) out[bit / 8] |= uint8_t(1 << (bit % 8));
  }

 private:
  static constexpr uint64_t kMask = (uint64_t(1) << 51) - 1;
  // Passes the excess upwards, folds what leaves the top limb back in times 19, and carries once
  // more out of limb 0. Limb 1 may end slightly above 2^51, which the 2^52 limit allows for.
  void carry() {
    for (int i = 0; i < 4; i++) l_[i + 1] += l_[i] >> 51, l_[i] &= kMask;
    l_[0] += (l_[4] >> 51) * 19;
    l_[4] &= kMask;
    l_[1] += l_[0] >> 51;
    l_[0] &= kMask;
  }
  uint64_t l_[5] = {0, 0, 0, 0, 0};
};

// Every point built here must keep t = x * y / z, because add uses t without checking it.
struct Point {
  Fe x, y, z, t;
};

struct Curve;
std::optional<Point> decode(const Curve& c, const unsigned char in[32]);

struct Curve {
  Num order{"7237005577332262213973186563042994240857116359379907606001950938285454250989"};  // L
  Fe d, d2, sqrtM1;
  Point base;

  // The order matters: decode reads d and sqrtM1, so both are set before base. It is handed *this
  // because calling curve() from here would re-enter the static that is still being constructed;
  // add calls curve() and so cannot be used here either.
  Curve() {
    static constexpr unsigned char quarter[32] = {0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f};
    d = -Fe(121665) * Fe(121666).inverse();
    d2 = d + d;
    sqrtM1 = Fe(2).pow(quarter);  // 2^((p - 1) / 4)
    unsigned char b[32];
    std::memset(b, 0x66, sizeof b);
    b[0] = 0x58;  // y = 4/5, x even
    base = *decode(*this, b);
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

// RFC 8032's decoding, with OpenSSL's two leniencies: the 255 bits of y are taken modulo p, and
// x = 0 comes with either sign bit.
std::optional<Point> decode(const Curve& c, const unsigned char in[32]) {
  const bool sign = (in[31] & 0x80) != 0;
  Fe y = Fe::fromLE(in);
  // Solving the curve equation for x gives x^2 = u / v, with u = y^2 - 1 and v = d y^2 + 1.
  Fe yy = y * y, u = yy - Fe(1), v = c.d * yy + Fe(1);
  Fe v3 = v * v * v;
  static constexpr unsigned char eighth[32] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
  // A candidate root of u / v from a single power, with no separate inversion. If u / v is a
  // square, v x^2 is u or -u; in the second case a factor sqrt(-1) mends it, and any other value
  // means no point has this y.
  Fe x = u * v3 * (u * v3 * v3 * v).pow(eighth);  // (p - 5) / 8
  Fe vxx = v * x * x;
  if (vxx == -u)
    x = x * c.sqrtM1;
  else if (!(vxx == u))
    return std::nullopt;
  // Both x and -x are roots and, p being odd, they differ in parity unless x is 0, so the sign bit
  // picks one.
  if (x.odd() != sign) x = -x;
  return Point{x, y, Fe(1), x * y};
}

void encode(const Point& p, unsigned char out[32]) {
  Fe zi = p.z.inverse();
  (p.y * zi).toLE(out);
  // toLE leaves the top bit of the last byte clear, which is what lets the parity of x be put
  // there.
  if ((p.x * zi).odd()) out[31] |= 0x80;
}

// The unified addition law: complete on this curve, so it also doubles.
Point add(const Point& p, const Point& q) {
  const Curve& c = curve();
  // Needs no inversion and no special case for equal points or the neutral one; doubleMul depends
  // on both.
  Fe a = (p.y - p.x) * (q.y - q.x), b = (p.y + p.x) * (q.y + q.x);
  Fe cc = p.t * c.d2 * q.t, dd = (p.z + p.z) * q.z;
  Fe e = b - a, f = dd - cc, g = dd + cc, h = b + a;
  return Point{e * f, g * h, f * g, e * h};
}

Point negate(const Point& p) { return Point{-p.x, p.y, p.z, -p.t}; }

// [s]P + [k]Q, one doubling per bit.
Point doubleMul(const Num& s, const Point& p, const Num& k, const Point& q) {
  Point r{Fe(0), Fe(1), Fe(1), Fe(0)};
  int bits = std::max(BN_num_bits(s.get()), BN_num_bits(k.get()));
  // Both scalars share the doublings. With s = 2 and k = 3, bit 1 gives P + Q; bit 0 doubles that
  // to 2P + 2Q and adds Q, for 2P + 3Q. The steps depend on the scalar bits, so secret scalars do
  // not belong here.
  for (int i = bits - 1; i >= 0; i--) {
    r = add(r, r);
    if (BN_is_bit_set(s.get(), i)) r = add(r, p);
    if (BN_is_bit_set(k.get(), i)) r = add(r, q);
  }
  return r;
}

EVP_MD_CTX* md(void* h) { return static_cast<EVP_MD_CTX*>(h); }

}  // namespace

Ed25519Stream::Ed25519Stream(std::string_view publicKey, std::string_view signature) {
  // Each early return leaves hash_ null, which makes update do nothing and final answer false.
  if (publicKey.size() != 32 || signature.size() != 64) return;
  std::memcpy(key_, publicKey.data(), 32);
  std::memcpy(sig_, signature.data(), 64);
  // The second half of the signature is S. Without this limit, S + L would pass as another
  // signature for the same message.
  if (BN_cmp(Num(sig_ + 32, 32).get(), curve().order.get()) >= 0) return;
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  if (!h) throw std::bad_alloc();
  hash_ = h;
  if (!EVP_DigestInit_ex(h, EVP_sha512(), nullptr) || !EVP_DigestUpdate(h, sig_, 32) ||
      !EVP_DigestUpdate(h, key_, 32))
    throw std::bad_alloc();
}

Ed25519Stream::~Ed25519Stream() { EVP_MD_CTX_free(md(hash_)); }

void Ed25519Stream::update(std::string_view piece) {
  if (hash_ && !piece.empty() && !EVP_DigestUpdate(md(hash_), piece.data(), piece.size())) throw std::bad_alloc();
}

bool Ed25519Stream::final() {
  if (!hash_) return false;
  unsigned char digest[64];
  unsigned int n = 0;
  bool hashed = EVP_DigestFinal_ex(md(hash_), digest, &n) && n == 64;
  // The hash is released before any curve work, so a repeated call finds null and returns false,
  // and the destructor has nothing left to free.
  EVP_MD_CTX_free(md(hash_));
  hash_ = nullptr;
  if (!hashed) return false;
  const Curve& c = curve();
  std::optional<Point> a = decode(c, key_);
  if (!a) return false;
  // The digest is a 512-bit little-endian number. Reducing it modulo L keeps the point unchanged
  // for the base point's group and cuts the loop in doubleMul to at most 253 rounds.
  Num k(digest, 64);
  need(BN_nnmod(k.get(), k.get(), c.order.get(), bnCtx()));
  unsigned char check[32];
  // Instead of checking [S]B = R + [k]A, this moves A to the other side, so one combined
  // multiplication is enough and R is compared as bytes without being decoded.
  encode(doubleMul(Num(sig_ + 32, 32), c.base, k, negate(*a)), check);
  return CRYPTO_memcmp(check, sig_, 32) == 0;
}

}  // namespace th
