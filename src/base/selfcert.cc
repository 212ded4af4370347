/*
 * Builds a self-signed P-256 certificate with its private key and returns both as PEM text. Names,
 * dates, key and extensions are set on one X509 object before it is signed, because the signature
 * covers them. A failed key generation, extension or signature returns early with err set, so err
 * has to be checked before the PEM strings are used.
 */
#include "base/selfcert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace th {

namespace {

struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

// Reports the oldest queued error, then empties the queue so that leftovers do not show up in a
// later message.
std::string opensslErr(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : "");
}

bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Copies the bytes, as the memory goes away with the BIO.
  return std::string(data, size_t(n > 0 ? n : 0));
}

}  // namespace

int64_t addYears(int64_t t, int years) {
  time_t tt = time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // timegm() normalises a date that does not exist: 29 February 2024 plus one year becomes 1 March
  // 2025.
  tm.tm_year += years;
  return int64_t(timegm(&tm));
}

SelfCert makeSelfCert(const SelfCertSpec& spec) {
  SelfCert out;
  Pkey key;
  key.p = EVP_EC_gen("P-256");
  if (!key.p) {
    out.err = opensslErr("generate key");
    return out;
  }
  Cert c;
  c.x = X509_new();
  // Versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(c.x, 2);
  BIGNUM* bn = BN_new();
  BN_rand(bn, spec.serialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(c.x);
  for (auto& [k, v] : spec.subject)
    X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                               -1, 0);
  // This copies the name, so the subject must be complete by now.
  X509_set_issuer_name(c.x, name);
  ASN1_TIME_set(X509_getm_notBefore(c.x), time_t(spec.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(c.x), time_t(spec.notAfter));
  X509_set_pubkey(c.x, key.p);
  bool ok = addExt(c.x, NID_key_usage, spec.keyUsage) && addExt(c.x, NID_ext_key_usage, spec.extKeyUsage) &&
            (!spec.markNotCA || addExt(c.x, NID_basic_constraints, "critical,CA:FALSE")) &&
            (spec.altNames.empty() || addExt(c.x, NID_subject_alt_name, spec.altNames));
  if (!ok) {
    out.err = opensslErr("certificate extensions");
    return out;
  }
  if (X509_sign(c.x, key.p, EVP_sha256()) <= 0) {
    out.err = opensslErr("sign certificate");
    return out;
  }
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(kb, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(kb);
  BIO_free(kb);
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, c.x);
  out.certPem = bioText(cb);
  BIO_free(cb);
  if (out.keyPem.empty() || out.certPem.empty()) out.err = opensslErr("encode key");
  return out;
}

}  // namespace th
