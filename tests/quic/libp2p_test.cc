/*
 * Checks libp2p certificate verification, the DER form of the signed key, the multistream message
 * format, and protocol negotiation over a live QUIC connection. Certificate cases go through a
 * helper that turns the thrown exception into text, so tables can compare the reason for a
 * refusal. The last test joins two loopback endpoints: a server thread serves streams from a
 * handler table that the main thread changes meanwhile, and its context is cancelled before the
 * join.
 */
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/libp2p/multistream.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/tls.h"
#include "quic/testkey.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

// Starts a new limit at the moment of the call, so a blocking step gets its own 20 seconds and a
// hang ends as an error.
Ctx within(std::chrono::nanoseconds d = 20s) { return Context::withTimeout(Context::background(), d); }

std::string unhex(const char* h) { return hexDecode(h).value(); }

// An empty result means the chain was accepted. An empty `expected` pins no peer id: the reference
// certificates verify with it although their ids differ.
std::string certError(const std::vector<std::string>& chain, const std::string& expected = "") {
  try {
    verifyCertificate(chain, expected, verifyHostKey);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A self-signed certificate without the libp2p extension.
std::string plainCertificate() {
  gnutls_x509_privkey_t k;
  gnutls_x509_crt_t c;
  gnutls_x509_privkey_init(&k);
  // The bits argument can carry a curve instead of a size, packed by GNUTLS_CURVE_TO_BITS.
  gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&c);
  gnutls_x509_crt_set_version(c, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(c, serial, 1);
  // Valid from a minute ago to an hour ahead, so the dates are in order and the missing extension
  // is what gets it refused.
  gnutls_x509_crt_set_activation_time(c, time(nullptr) - 60);
  gnutls_x509_crt_set_expiration_time(c, time(nullptr) + 3600);
  gnutls_x509_crt_set_key(c, k);
  // The certificate is its own issuer, signed with its own key. The fields above must be set
  // before this call, because the signature covers them.
  gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t d;
  gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &d);
  // The export allocated d.data, so the bytes are copied out before gnutls_free releases them.
  std::string out(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(c);
  gnutls_x509_privkey_deinit(k);
  return out;
}

}  // namespace

// The test vectors of the libp2p TLS handshake specification.
TEST(Libp2pTls, ReferenceCertificates) {
  struct Case {
    const char* hex;
    const char* peer;  // empty: must fail
  } cases[] = {
      {"308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30080603550405130131302017"
       "0d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059"
       "301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c1"
       "74144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fb"
       "de7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
       "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625"
       "f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30080603550405130131302017"
       "0d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059"
       "301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c1"
       "74144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d02"
       "0106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
       "d72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc"
       "51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b"
       "8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30080603550405130131302017"
       "0d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059"
       "301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c1"
       "74144fa4b14b66a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ece"
       "cf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
       "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f9"
       "3dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30080603550405130131302017"
       "0d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059"
       "301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c1"
       "74144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d02"
       "0106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
       "d72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee036"
       "2e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a09"
       "2fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
       ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> chain{unhex(c.hex)};
    if (*c.peer) {
      EXPECT_EQ(verifyCertificate(chain, "", verifyHostKey).text, c.peer);
    } else {
      // Comparing the whole message keeps an unrelated refusal, such as a parse error, from
      // passing as the expected one.
      EXPECT_EQ(certError(chain), "peer certificate: signature does not verify");
    }
  }
}

TEST(Libp2pTls, OwnCertificatesAndTheirFaults) {
  test::TestHostKey k, other;
  Certificate c = makeCertificate(hostKey(k.key));
  // An unaltered certificate must yield the id of its host key, so the failures below come from
  // what each case changes.
  EXPECT_EQ(verifyCertificate({c.certDer}, k.id(), verifyHostKey).id, k.id());

  // The offsets below are in seconds. A start 11 * 365 * 86400 = 346,896,000 seconds back must
  // already be expired, so a certificate lives less than eleven years; a start 86400 ahead is a
  // day too early.
  int64_t now = th::now();
  // The last prefix byte, 0x20, is 32, the length of the filler behind it. The signer is the real
  // one, and the error must mention the type.
  HostKey badType{std::string("\x08\x07\x12\x20", 4) + std::string(32, 'k'), hostKey(k.key).sign};
  // Announces the public key of k but signs with the key of other, so the signature cannot match.
  HostKey wrongSigner{hostKey(k.key).publicKey, hostKey(other.key).sign};
  struct Case {
    std::vector<std::string> chain;
    // `error` is a prefix of the message, which leaves room for the parser's own text after
    // "cannot parse: ".
    std::string expected, error;
  } cases[] = {
      {{plainCertificate()}, "", "peer certificate: no libp2p public key extension"},
      {{makeCertificate(hostKey(k.key), now - 11LL * 365 * 86400).certDer}, "", "peer certificate: expired"},
      {{makeCertificate(hostKey(k.key), now + 86400).certDer}, "", "peer certificate: not yet valid"},
      {{makeCertificate(wrongSigner).certDer}, "", "peer certificate: signature does not verify"},
      {{c.certDer},
       other.id(),
       "peer certificate: peer id mismatch (expected " + other.peer().toString() + ", got " + k.peer().toString() + ")"},
      {{c.certDer, c.certDer}, "", "peer certificate: expected one certificate, got 2"},
      {{"garbage"}, "", "peer certificate: cannot parse: "},
  };
  // An accepted chain gives an empty string, which differs from the expected prefix, so a wrongly
  // accepted case is reported.
  for (auto& t : cases) EXPECT_EQ(certError(t.chain, t.expected).substr(0, t.error.size()), t.error) << t.error;
  std::string typeErr = certError({makeCertificate(badType).certDer});
  EXPECT_EQ(typeErr.substr(0, 18), "peer certificate: ") << typeErr;
  EXPECT_NE(typeErr.find("type"), std::string::npos) << typeErr;
}

TEST(Libp2pTls, SignedKeyDer) {
  // 200 bytes exceed 127, the most a one-byte DER length can express, so the round trip covers the
  // long form too.
  SignedKey k{"pub", std::string(200, 's')};
  auto der = encodeSignedKey(k);
  auto back = decodeSignedKey(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->publicKey, "pub");
  EXPECT_EQ(back->signature, k.signature);
  // In turn: a byte missing, a byte too many, a sequence without its fields, and the length 5
  // written as 0x81 0x05. The last has a body of exactly five bytes, so the length form is the
  // reason to refuse it; DER demands the shortest.
  for (std::string bad : {der.substr(0, der.size() - 1), der + "x", std::string("\x30\x00", 2),
                          std::string("\x30\x81\x05\x04\x01p\x04\x00", 8) /* long form for a short length */}) {
    EXPECT_FALSE(decodeSignedKey(bad));
  }
}

TEST(Multistream, MessagesAndTheirLimit) {
  // The length 3 counts the two letters and the closing newline.
  EXPECT_EQ(encodeMultistreamMessage("na"), std::string("\x03na\n"));
  auto m = parseMultistreamMessage(encodeMultistreamMessage("/ipfs/ping/1.0.0") + "rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "/ipfs/ping/1.0.0");
  // One length byte, 16 characters and the newline make 18; "rest" is left for the caller.
  EXPECT_EQ(m->used, 18u);
  // An incomplete message gives no value instead of an exception, so a reader can wait for more:
  // five bytes are announced, two are there.
  EXPECT_FALSE(parseMultistreamMessage(std::string("\x05na", 3)));  // not all there yet
  // The continuation bit is set, so even the length is unfinished.
  EXPECT_FALSE(parseMultistreamMessage(std::string("\x80", 1)));
  // More input cannot mend these, so they throw: a last byte that is no newline, a length of zero
  // with no room for one, 1025 bytes, and the length 1 padded to two bytes.
  for (std::string bad : {std::string("\x03nax", 4), std::string("\x00", 1), uvarintEncode(1025) + std::string(1025, 'a'),
                          std::string("\x81\x00", 2)}) {
    EXPECT_THROW(parseMultistreamMessage(bad), Error) << hexEncode(bad);
  }
}

TEST(Multistream, NegotiationPingAndHandlersAtRunTime) {
  test::TestHostKey ka, kb;
  auto a = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), test::testIdentity(ka));
  auto b = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), test::testIdentity(kb));
  // Both threads use this table, so it must outlive the server thread; the join at the end sees to
  // that.
  ProtocolHandlers handlers;
  addPingHandler(handlers);
  handlers.add("/echo/1", [](const Ctx& ctx, const quic::StreamPtr& s) {
    char buf[256];
    // A read of 0 means the peer has finished writing; closeWrite then ends the other direction.
    for (size_t n; (n = s->read(ctx, buf, sizeof(buf))) > 0;) s->write(ctx, std::string_view(buf, n));
    s->closeWrite();
  });
  auto serveCtx = Context::withCancel(Context::background());
  std::thread server([&] { serveStreams(serveCtx, b->accept(within()), handlers); });
  auto conn = a->dial(within(), "127.0.0.1", b->port(), kb.id());

  EXPECT_GT(ping(within(), conn).count(), 0);

  // An unknown protocol is answered "na"; the next proposal is taken.
  auto s = conn->openStream(within());
  // The refusal leaves the stream usable: the next protocol is agreed on it and the data follows.
  EXPECT_EQ(selectProtocol(within(), s, {"/nope/1", "/echo/1"}), "/echo/1");
  s->write(within(), "hi");
  s->closeWrite();
  char buf[8];
  EXPECT_EQ(s->read(within(), buf, sizeof(buf)), 2u);

  // The connection and the server thread stay up, so the removal must show on the next stream
  // without a restart.
  handlers.remove("/echo/1");
  s = conn->openStream(within());
  try {
    selectProtocol(within(), s, {"/echo/1"});
    ADD_FAILURE() << "removed handler still answers";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "multistream: protocols not supported: /echo/1");
  }

  // A line over the limit resets the stream.
  s = conn->openStream(within());
  // The first message is a proper header, so the 2000-character line after it is what breaks the
  // limit.
  s->write(within(), encodeMultistreamMessage(kMultistream) + encodeMultistreamMessage(std::string(2000, 'p')));
  // Bytes sent before the reset may still arrive, so the loop reads on until the error. An orderly
  // end of stream returns 0, leaves the loop and fails the check.
  EXPECT_THROW(
      {
        for (;;)
          if (s->read(within(), buf, sizeof(buf)) == 0) break;
      },
      quic::Error);

  // Closing and cancelling come before the join, which would otherwise wait for a thread that is
  // still serving.
  conn->close();
  serveCtx->cancel();
  server.join();
}
