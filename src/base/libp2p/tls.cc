/*
 * Builds and checks the self-signed certificates that tie a TLS key to a libp2p host key. For our
 * side, tlsIdentity calls makeCertificate, which has the host key sign a fixed prefix plus the
 * certificate's public key and stores host key and signature in an extension. For a peer,
 * verifyCertificate rebuilds that message from the received certificate and passes it with the
 * extension's contents to a KeyVerifier, which yields the peer id. Both directions get the public
 * key bytes from spkiOf, so they sign and check the same encoding.
 */
#include "base/libp2p/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/codec.h"
#include "base/text.h"

namespace th::libp2p {
namespace {

quic::Error certErr(const std::string& why) { return quic::Error("peer certificate: " + why); }

// Lengths below 128 take one byte; longer ones take 0x80 plus the byte count, then the length in
// big-endian order. 300 (0x012c) becomes 82 01 2c.
void derLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out += char(n);
    return;
  }
  std::string b;
  while (n) {
    b.insert(b.begin(), char(n & 0xff));
    n >>= 8;
  }
  out += char(0x80 | b.size());
  out += b;
}

// Reads one definite-length DER element of tag `tag` at `pos`; false on any fault.
bool derRead(std::string_view in, size_t& pos, uint8_t tag, std::string_view& value) {
  if (pos + 2 > in.size() || uint8_t(in[pos]) != tag) return false;
  size_t p = pos + 1;
  size_t len = uint8_t(in[p++]);
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || p + n > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | uint8_t(in[p++]);
    // DER allows a single spelling per length: 81 50 is refused because 0x50 fits the short form,
    // and 82 00 ff because its leading byte is zero (0xff >> 8 == 0).
    if (len < 0x80 || (n > 1 && (len >> (8 * (n - 1))) == 0)) return false;  // not minimal
  }
  // p is at most in.size() at this point, so the subtraction cannot wrap. pos and value are
  // written only after this last check, so a failed read leaves both as they were.
  if (len > in.size() - p) return false;
  value = in.substr(p, len);
  pos = p + len;
  return true;
}

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  Crt() { gnutls_x509_crt_init(&p); }
  ~Crt() { gnutls_x509_crt_deinit(p); }
};
struct Key {
  gnutls_x509_privkey_t p = nullptr;
  Key() { gnutls_x509_privkey_init(&p); }
  ~Key() { gnutls_x509_privkey_deinit(p); }
};
struct Pub {
  gnutls_pubkey_t p = nullptr;
  Pub() { gnutls_pubkey_init(&p); }
  ~Pub() { gnutls_pubkey_deinit(p); }
};
std::string take(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

std::string spkiOf(gnutls_x509_crt_t crt) {
  Pub pub;
  if (gnutls_pubkey_import_x509(pub.p, crt, 0) != 0) throw certErr("cannot read its public key");
  gnutls_datum_t d{};
  if (gnutls_pubkey_export2(pub.p, GNUTLS_X509_FMT_DER, &d) != 0) throw certErr("cannot encode its public key");
  return take(d);
}

// X.509 requires rejecting a certificate with a critical extension the checker does not recognise.
// Our own OID is listed so that a peer may mark the libp2p extension critical, although
// makeCertificate does not.
bool knownCritical(std::string_view oid) {
  static const char* known[] = {"2.5.29.15", "2.5.29.19", "2.5.29.37", "2.5.29.17", "2.5.29.14", "2.5.29.35",
                                kPublicKeyExtensionOid};
  for (const char* k : known)
    if (oid == k) return true;
  return false;
}

}  // namespace

// The body is built first because the outer header needs its length. A 36-byte key and a 64-byte
// signature give a body of 2 + 36 + 2 + 64 = 104 bytes and 106 in all.
std::string encodeSignedKey(const SignedKey& k) {
  std::string body;
  for (const std::string* f : {&k.publicKey, &k.signature}) {
    body += char(0x04);
    derLength(body, f->size());
    body += *f;
  }
  std::string out(1, char(0x30));
  derLength(out, body.size());
  return out + body;
}

std::optional<SignedKey> decodeSignedKey(std::string_view der) {
  size_t pos = 0;
  std::string_view seq, a, b;
  // Both levels must be consumed to the last byte, so bytes after the sequence or a third element
  // inside it make the extension malformed.
  if (!derRead(der, pos, 0x30, seq) || pos != der.size()) return std::nullopt;
  size_t p = 0;
  if (!derRead(seq, p, 0x04, a) || !derRead(seq, p, 0x04, b) || p != seq.size()) return std::nullopt;
  return SignedKey{std::string(a), std::string(b)};
}

Certificate makeCertificate(const HostKey& host, int64_t nowUnix) {
  if (!nowUnix) nowUnix = th::now();
  Key key;
  if (gnutls_x509_privkey_generate(key.p, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0)
    throw quic::Error("tls: cannot generate the certificate key");
  Crt crt;
  uint8_t serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  // A DER integer with its top bit set reads as negative, and certificate serials must be
  // positive.
  serial[0] &= 0x7f;
  std::string sn = hexEncode(std::string(reinterpret_cast<char*>(serial), sizeof(serial)));
  // With nowUnix = 1000000 the validity runs from 996400 to 316360000. The hour before now lets
  // peers with slightly slow clocks accept the certificate.
  if (gnutls_x509_crt_set_version(crt.p, 3) != 0 || gnutls_x509_crt_set_serial(crt.p, serial, sizeof(serial)) != 0 ||
      gnutls_x509_crt_set_activation_time(crt.p, time_t(nowUnix - 3600)) != 0 ||
      gnutls_x509_crt_set_expiration_time(crt.p, time_t(nowUnix + 10LL * 365 * 86400)) != 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt.p, "2.5.4.5", 0, sn.data(), unsigned(sn.size())) != 0 ||
      gnutls_x509_crt_set_key(crt.p, key.p) != 0)
    throw quic::Error("tls: cannot fill in the certificate");
  // The key must already be set in crt, since the message for the host signature is taken from
  // there.
  std::string spki = spkiOf(crt.p);
  std::string msg = std::string(kSignaturePrefix) + spki;
  std::string ext = encodeSignedKey({host.publicKey, host.sign(msg)});
  if (gnutls_x509_crt_set_extension_by_oid(crt.p, kPublicKeyExtensionOid, ext.data(), ext.size(), 0) != 0)
    throw quic::Error("tls: cannot add the public key extension");
  // The certificate is its own issuer. Signing comes last because the signature covers the
  // extension and all other fields.
  if (gnutls_x509_crt_sign2(crt.p, crt.p, key.p, GNUTLS_DIG_SHA256, 0) != 0)
    throw quic::Error("tls: cannot sign the certificate");
  Certificate out;
  gnutls_datum_t d{};
  if (gnutls_x509_crt_export2(crt.p, GNUTLS_X509_FMT_DER, &d) != 0) throw quic::Error("tls: cannot encode the certificate");
  out.certDer = take(d);
  if (gnutls_x509_privkey_export2_pkcs8(key.p, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d) != 0)
    throw quic::Error("tls: cannot encode the certificate key");
  out.keyDer = take(d);
  return out;
}

PeerIdentity verifyCertificate(const std::vector<std::string>& chain, const std::string& expected,
                               const KeyVerifier& verifier, int64_t nowUnix) {
  if (!nowUnix) nowUnix = th::now();
  if (chain.size() != 1) throw certErr(sprintf("expected one certificate, got %d", chain.size()));
  Crt crt;
  // The datum points into chain[0] without copying; the cast is needed only because its data field
  // is not const.
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(chain[0].data())), unsigned(chain[0].size())};
  if (int rv = gnutls_x509_crt_import(crt.p, &d, GNUTLS_X509_FMT_DER); rv != 0)
    throw certErr(std::string("cannot parse: ") + gnutls_strerror(rv));
  time_t from = gnutls_x509_crt_get_activation_time(crt.p), until = gnutls_x509_crt_get_expiration_time(crt.p);
  if (from == time_t(-1) || until == time_t(-1)) throw certErr("no validity period");
  // Both ends of the period are inclusive: a certificate is accepted at exactly `from` and at
  // exactly `until`.
  if (nowUnix < from) throw certErr("not yet valid");
  if (nowUnix > until) throw certErr("expired");
  unsigned status = 0;
  // The certificate is passed as its own issuer, hence the flags that drop the CA requirements.
  // gnutls's time checks are off because the period was checked above against nowUnix, which may
  // differ from the system clock.
  if (gnutls_x509_crt_verify(crt.p, &crt.p, 1,
                             GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                 GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS | GNUTLS_VERIFY_ALLOW_ANY_X509_V1_CA_CRT,
                             &status) != 0 ||
      (status & GNUTLS_CERT_SIGNATURE_FAILURE) || (status & GNUTLS_CERT_INVALID))
    throw certErr("its self-signature does not verify");
  std::optional<SignedKey> sk;
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t oidLen = sizeof(oid);
    unsigned critical = 0;
    int rv = gnutls_x509_crt_get_extension_info(crt.p, i, oid, &oidLen, &critical);
    // Extensions are walked by index until gnutls reports that there is none at i; this is the
    // loop's normal end.
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv != 0) throw certErr("cannot read its extensions");
    if (critical && !knownCritical(oid)) throw certErr(sprintf("unknown critical extension %s", oid));
    if (std::string_view(oid) == kPublicKeyExtensionOid) {
      gnutls_datum_t e{};
      if (gnutls_x509_crt_get_extension_data2(crt.p, i, &e) != 0) throw certErr("cannot read the libp2p extension");
      std::string der = take(e);
      sk = decodeSignedKey(der);
      if (!sk) throw certErr("malformed libp2p public key extension");
    }
  }
  if (!sk) throw certErr("no libp2p public key extension");
  // The message uses the key of this very certificate, so an extension copied into a certificate
  // with another key fails the signature check.
  std::string msg = std::string(kSignaturePrefix) + spkiOf(crt.p);
  PeerIdentity id;
  try {
    id = verifier(sk->publicKey, msg, sk->signature);
  } catch (const std::exception& e) {
    throw certErr(e.what());
  }
  // An empty `expected` accepts whichever peer the certificate proves, as for inbound connections
  // whose peer is not known beforehand.
  if (!expected.empty() && id.id != expected) {
    std::string want;
    try {
      want = PeerId::fromBytes(expected).toString();
    } catch (const std::exception&) {
      // `expected` may not decode as a peer id; hex keeps the mismatch as the reported error.
      want = hexEncode(expected);
    }
    throw certErr("peer id mismatch (expected " + want + ", got " + id.text + ")");
  }
  return id;
}

HostKey hostKey(const PrivateKey& key) {
  // The lambda captures its own copy of key, so the HostKey does not depend on the caller's
  // reference.
  return {key.publicKey().marshal(), [key](std::string_view msg) { return key.sign(msg); }};
}

PeerIdentity verifyHostKey(std::string_view publicKey, std::string_view message, std::string_view signature) {
  PublicKey k = PublicKey::unmarshal(publicKey);
  if (!k.verify(message, signature)) throw Error("signature does not verify");
  PeerId id = PeerId::fromPublicKey(k);
  return {id.bytes(), id.toString()};
}

quic::TlsIdentity tlsIdentity(const PrivateKey& key) { return tlsIdentity(hostKey(key)); }

quic::TlsIdentity tlsIdentity(const HostKey& host, KeyVerifier verifier) {
  Certificate c = makeCertificate(host);
  quic::TlsIdentity t;
  t.certDer = std::move(c.certDer);
  t.keyDer = std::move(c.keyDer);
  t.alpn = "libp2p";
  // nowUnix is left at 0, so the clock is read at each check rather than once when the identity is
  // built. The certificate above, in contrast, is made once per identity.
  t.verify = [verifier = std::move(verifier)](const std::vector<std::string>& chain, const std::string& expected) {
    return verifyCertificate(chain, expected, verifier).id;
  };
  return t;
}

}  // namespace th::libp2p
