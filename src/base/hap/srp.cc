/*
 * Runs both ends of the SRP-6a exchange on OpenSSL big numbers. The server derives its verifier
 * and B in the constructor, then checks A and M1 in verify. The client makes A in its constructor,
 * takes salt and B in compute, and checks the server's M2 last. Values are kept between steps as
 * big-endian byte strings and turned into BIGNUMs inside each function. Both ends share one
 * constant group and the same hash helpers, so a change to a helper alters both alike.
 */
#include "base/hap/srp.h"

#include <openssl/bn.h>

#include <memory>
#include <stdexcept>

#include "base/crypto.h"

namespace th::hap {
namespace {

// Wipes the number before freeing it, since private exponents and password hashes pass through
// these.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn bn() {
  Bn b(BN_new());
  if (!b) throw std::runtime_error("srp: out of memory");
  return b;
}
Bn bnOf(std::string_view bytes) {
  Bn b(BN_bin2bn((const unsigned char*)bytes.data(), (int)bytes.size(), nullptr));
  if (!b) throw std::runtime_error("srp: out of memory");
  return b;
}
// Gives the shortest form: leading zero bytes are lost and zero becomes an empty string. Hashes
// that need a fixed width go through Group::pad.
std::string bytesOf(const BIGNUM* b) {
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, (unsigned char*)s.data());
  return s;
}

struct Group {
  Bn N, g;
  std::string Nbytes;
  size_t len;
  Group() : N(BN_get_rfc3526_prime_3072(nullptr)), g(bn()) {
    if (!N) throw std::runtime_error("srp: out of memory");
    BN_set_word(g.get(), 5);
    Nbytes = bytesOf(N.get());
    len = Nbytes.size();
  }
  // Fills with zero bytes on the left up to len, 384 for this prime: g = 5 becomes 383 zero bytes,
  // then 0x05. The min keeps the subtraction from wrapping when v is longer.
  std::string pad(std::string_view v) const { return std::string(len - std::min(len, v.size()), '\0') + std::string(v); }
};

const Group& group() {
  static const Group g;
  return g;
}

std::string H(std::string_view d) { return sha512(d); }

std::string kBytes() { return H(group().Nbytes + group().pad(bytesOf(group().g.get()))); }

std::string xBytes(std::string_view salt, std::string_view user, std::string_view pass) {
  return H(std::string(salt) + H(std::string(user) + ":" + std::string(pass)));
}

std::string modExp(const BIGNUM* base, const BIGNUM* exp, BN_CTX* c) {
  Bn r = bn();
  if (!BN_mod_exp(r.get(), base, exp, group().N.get(), c)) throw std::runtime_error("srp: arithmetic failed");
  return bytesOf(r.get());
}

bool zeroModN(std::string_view v, BN_CTX* c) {
  Bn x = bnOf(v), r = bn();
  if (!BN_mod(r.get(), x.get(), group().N.get(), c)) throw std::runtime_error("srp: arithmetic failed");
  return BN_is_zero(r.get());
}

// Hashes g in its one-byte form, unlike kBytes, and takes A and B exactly as passed, so both ends
// must hold the same bytes for them or the proofs differ.
std::string clientProof(std::string_view user, std::string_view salt, std::string_view A, std::string_view B,
                  std::string_view K) {
  std::string hn = H(group().Nbytes), hg = H(bytesOf(group().g.get()));
  for (size_t i = 0; i < hn.size(); i++) hn[i] = char(hn[i] ^ hg[i]);
  return H(hn + H(user) + std::string(salt) + std::string(A) + std::string(B) + std::string(K));
}

}  // namespace

SrpServer::SrpServer(std::string_view user, std::string_view password, std::string salt, std::string priv)
    : user_(user), salt_(std::move(salt)), b_(priv.empty() ? randomBytes(32) : std::move(priv)) {
  std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
  const Group& G = group();
  Bn x = bnOf(xBytes(salt_, user, password));
  v_ = modExp(G.g.get(), x.get(), c.get());
  // B = (k v + g^b) mod N
  Bn k = bnOf(kBytes()), v = bnOf(v_), b = bnOf(b_), kv = bn(), gb = bnOf(modExp(G.g.get(), b.get(), c.get())), B = bn();
  if (!BN_mod_mul(kv.get(), k.get(), v.get(), G.N.get(), c.get()) ||
      !BN_mod_add(B.get(), kv.get(), gb.get(), G.N.get(), c.get()))
    throw std::runtime_error("srp: arithmetic failed");
  B_ = bytesOf(B.get());
}

bool SrpServer::verify(std::string_view A, std::string_view M1) {
  std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
  const Group& G = group();
  // A multiple of N would make S zero whatever the password is, so the proof would show nothing.
  if (A.empty() || A.size() > G.len || zeroModN(A, c.get())) return false;
  std::string u = H(G.pad(A) + G.pad(B_));
  Bn ub = bnOf(u);
  if (BN_is_zero(ub.get())) return false;
  // S = (A v^u)^b mod N
  Bn Ab = bnOf(A), v = bnOf(v_), vu = bn(), base = bn(), b = bnOf(b_);
  if (!BN_mod_exp(vu.get(), v.get(), ub.get(), G.N.get(), c.get()) ||
      !BN_mod_mul(base.get(), Ab.get(), vu.get(), G.N.get(), c.get()))
    throw std::runtime_error("srp: arithmetic failed");
  std::string K = H(modExp(base.get(), b.get(), c.get()));
  std::string want = clientProof(user_, salt_, A, B_, K);
  // K_ and M2_ are set only past this point, so a failed proof leaves them as they were.
  if (!ctEqual(want, M1)) return false;
  K_ = K;
  M2_ = H(std::string(A) + want + K);
  return true;
}

SrpClient::SrpClient(std::string_view user, std::string_view password, std::string priv)
    : user_(user), pass_(password), a_(priv.empty() ? randomBytes(32) : std::move(priv)) {
  std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
  Bn a = bnOf(a_);
  A_ = modExp(group().g.get(), a.get(), c.get());
}

// Taking k g^x from B leaves g^b, and raising that to a + u x gives the server's S. On false, K_
// and M1_ are untouched.
bool SrpClient::compute(std::string_view salt, std::string_view B) {
  std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
  const Group& G = group();
  if (B.empty() || B.size() > G.len || zeroModN(B, c.get())) return false;
  Bn ub = bnOf(H(G.pad(A_) + G.pad(B)));
  if (BN_is_zero(ub.get())) return false;
  // S = (B - k g^x)^(a + u x) mod N
  Bn x = bnOf(xBytes(salt, user_, pass_)), k = bnOf(kBytes()), gx = bn(), kgx = bn(), base = bn(), e = bn(), ux = bn();
  Bn Bb = bnOf(B), a = bnOf(a_);
  // The exponent stays a plain integer sum; reducing it modulo N would change the result, since
  // exponents do not repeat with period N.
  if (!BN_mod_exp(gx.get(), G.g.get(), x.get(), G.N.get(), c.get()) ||
      !BN_mod_mul(kgx.get(), k.get(), gx.get(), G.N.get(), c.get()) ||
      !BN_mod_sub(base.get(), Bb.get(), kgx.get(), G.N.get(), c.get()) || !BN_mul(ux.get(), ub.get(), x.get(), c.get()) ||
      !BN_add(e.get(), a.get(), ux.get()))
    throw std::runtime_error("srp: arithmetic failed");
  Bn S = bn();
  if (!BN_mod_exp(S.get(), base.get(), e.get(), G.N.get(), c.get())) throw std::runtime_error("srp: arithmetic failed");
  K_ = H(bytesOf(S.get()));
  M1_ = clientProof(user_, salt, A_, B, K_);
  return true;
}

// Needs a successful compute first, as it hashes the M1_ and K_ stored there.
bool SrpClient::verifyServer(std::string_view M2) const { return ctEqual(H(A_ + M1_ + K_), M2); }

}  // namespace th::hap
