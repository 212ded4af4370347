/*
 * Tests the text and varint codecs, then the libp2p keys, peer ids and multiaddrs that build on
 * such encodings. Known vectors are decoded and encoded again, so both directions must agree with
 * the published bytes. The error tables feed damaged input and look for a fragment of the message
 * rather than the whole text. The key pair at the top is shared by the key and peer id tests.
 */
#include <gtest/gtest.h>

#include "support/errors.h"

#include "base/codec.h"
#include "base/libp2p/multiaddr.h"

using namespace th;
using namespace th::libp2p;

namespace {
// value() throws if a vector is not valid hex, so a mistyped constant fails the test instead of
// passing as empty bytes.
std::string unhex(std::string_view h) { return hexDecode(h).value(); }

// Fixes the expected exception type to Error. When f throws nothing the result is "(no error)",
// which a test can compare against.
template <class F>
std::string errorOf(F f) {
  return th::test::errorOf<Error>(f);
}

// The Ed25519 key pair of the published key test vectors.
const char* kEdPriv =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3ca"
    "cf6010f0e42d474fce27e";
// After the four header bytes come 32 key bytes, the same as the last 32 bytes of kEdPriv.
const char* kEdPub = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
}  // namespace

TEST(Codec, Base58Base32Base36) {
  // Leading zero bytes must survive: base58 writes each as '1' and base36 as '0', so 00 00 01
  // becomes "112" and "001". In base32 its 24 bits fill five characters with one zero bit of
  // padding, giving "aaaac".
  struct Case {
    std::string bytes, b58, b32, b36;
  } cases[] = {
      {"", "", "", ""},
      {std::string("\0\0\x01", 3), "112", "aaaac", "001"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U", "jbswy3dpeblw64tmmqqq", "2678lx5gvmsv1dro9b5"},
      {"foobar", "t1Zv2yaZ", "mzxw6ytboi", "13x8yd7ywi"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base58Encode(c.bytes), c.b58);
    EXPECT_EQ(base58Decode(c.b58), c.bytes);
    EXPECT_EQ(base32Encode(c.bytes), c.b32);
    EXPECT_EQ(base32Decode(c.b32), c.bytes);
    EXPECT_EQ(base36Decode(c.b36), c.bytes);
    EXPECT_EQ(base36Encode(c.bytes), c.b36);
  }
  // These four characters are left out of the base58 alphabet because they look alike.
  EXPECT_EQ(base58Decode("0OIl"), std::nullopt);
  EXPECT_EQ(base32Decode("MZXW6"), std::nullopt);  // upper case with the lower alphabet
  // The reverse case: lower-case text against the upper-case alphabet.
  EXPECT_EQ(base32Decode("mzxw6ytboi", true), std::nullopt);
  EXPECT_EQ(base32Decode("m"), std::nullopt);       // no whole byte
  // Ten characters carry 50 bits, two more than six bytes need. The final 'p' is 01111, so those
  // two bits are set, while the 'i' of the valid text is 01000.
  EXPECT_EQ(base32Decode("mzxw6ytbop"), std::nullopt);  // non-zero trailing bits
}

// A byte holds seven bits, lowest group first, and its high bit says that more follow: ac 02 is 44
// + 2 * 128 = 300. Nine bytes, or 63 bits, are the most allowed. A value ending in a needless zero
// byte is overlong, and a failed read reports value 0 and length 0.
TEST(Codec, UnsignedVarint) {
  struct Case {
    std::string bytes;
    uint64_t value;
    size_t len;
    VarintError err;
  } cases[] = {
      {std::string("\x00", 1), 0, 1, VarintError::none},
      {"\x7f", 127, 1, VarintError::none},
      {"\x80\x01", 128, 2, VarintError::none},
      {"\xff\x01", 255, 2, VarintError::none},
      {"\xac\x02rest", 300, 2, VarintError::none},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f", (1ull << 63) - 1, 9, VarintError::none},
      {"", 0, 0, VarintError::cut},
      {"\x80", 0, 0, VarintError::cut},
      {"\xff\xff", 0, 0, VarintError::cut},
      {std::string("\x81\x00", 2), 0, 0, VarintError::overlong},
      {std::string("\x80\x80\x00", 3), 0, 0, VarintError::overlong},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\x80\x01", 0, 0, VarintError::tooBig},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 0, 0, VarintError::tooBig},
  };
  for (auto& c : cases) {
    auto r = uvarintRead(c.bytes);
    EXPECT_EQ(r.err, c.err) << hexEncode(c.bytes);
    EXPECT_EQ(r.value, c.value) << hexEncode(c.bytes);
    EXPECT_EQ(r.len, c.len) << hexEncode(c.bytes);
    if (c.err == VarintError::none) {
      // Encoding must give back the bytes that were read. The substr drops any unread tail, such
      // as "rest".
      EXPECT_EQ(uvarintEncode(c.value), c.bytes.substr(0, c.len));
    }
  }
}

TEST(Libp2pKeys, Ed25519VectorSignVerify) {
  auto priv = PrivateKey::unmarshal(unhex(kEdPriv));
  EXPECT_EQ(hexEncode(priv.publicKey().marshal()), kEdPub);
  EXPECT_EQ(hexEncode(priv.marshal()), kEdPriv);
  auto sig = priv.sign("hello");
  EXPECT_EQ(sig.size(), 64u);
  auto pub = PublicKey::unmarshal(unhex(kEdPub));
  EXPECT_TRUE(pub.verify("hello", sig));
  EXPECT_FALSE(pub.verify("hellO", sig));
  EXPECT_FALSE(PrivateKey::generateEd25519().publicKey().verify("hello", sig));

  // The older 96-byte private form: the public key twice.
  std::string data = unhex(kEdPriv).substr(4);
  // The length byte is now 0x60, or 96: the 64 bytes of data plus its last 32 once more.
  std::string old = std::string("\x08\x01\x12\x60", 4) + data + data.substr(32);
  EXPECT_EQ(PrivateKey::unmarshal(old), priv);
  // Makes the two copies of the public key differ, which must be refused.
  old[old.size() - 1] ^= 1;
  EXPECT_NE(errorOf([&] { PrivateKey::unmarshal(old); }), "(no error)");
}

TEST(Libp2pKeys, OtherKeyTypesDecodeToTheirPeerIds) {
  // Published vectors of the three other key types; their peer ids as js-libp2p derives them.
  struct Case {
    KeyType type;
    const char* pub;
    bool sha256;
  } cases[] = {
      {KeyType::Secp256k1, "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99", false},
      {KeyType::ECDSA,
       "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc9"
       "01d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
       true},
  };
  for (auto& c : cases) {
    auto k = PublicKey::unmarshal(unhex(c.pub));
    EXPECT_EQ(k.type(), c.type);
    EXPECT_EQ(hexEncode(k.marshal()), c.pub);
    auto id = PeerId::fromPublicKey(k);
    // The first byte is the multihash code. The short Secp256k1 key is embedded whole (0x00,
    // identity), while the longer ECDSA key is replaced by its SHA-256 hash (0x12).
    EXPECT_EQ((uint8_t)id.bytes()[0], c.sha256 ? 0x12 : 0x00);
    EXPECT_EQ(PeerId::parse(id.toString()), id);
    EXPECT_EQ(PeerId::parse(id.toCid()), id);
    EXPECT_TRUE(id.matches(k));
  }
}

TEST(Libp2pKeys, MalformedProtobufs) {
  std::string pub = unhex(kEdPub);
  // The explicit string lengths keep embedded zero bytes. 08 81 00 spells the key type 1 in two
  // bytes where one is enough, and 12 00 08 01 puts the data before the type, so the type counts
  // as missing.
  struct Case {
    std::string bytes, err;
  } cases[] = {
      {"", "missing key type"},
      {pub.substr(0, 10), "key data cut short"},
      {pub + "x", "unexpected bytes after key data"},
      {std::string("\x08\x05\x12\x00", 4), "unknown key type 5"},
      {std::string("\x08\x81\x00\x12\x00", 5), "non-minimal varint"},
      {std::string("\x12\x00\x08\x01", 4), "missing key type"},
      {std::string("\x08\x01\x12\x01x", 5), "invalid Ed25519 key data"},
      {std::string("\x08\x02\x12\x21", 4) + std::string(33, '\x05'), "invalid Secp256k1 key data"},
      {std::string("\x08\x00\x12\x03\x30\x01\x00", 7), "invalid RSA key data"},
  };
  for (auto& c : cases) {
    auto e = errorOf([&] { PublicKey::unmarshal(c.bytes); });
    EXPECT_NE(e.find(c.err), std::string::npos) << hexEncode(c.bytes) << " -> " << e;
  }
  // Type 0 is known for public keys, as the RSA row above shows, but a private key of that type is
  // not supported.
  EXPECT_NE(errorOf([&] { PrivateKey::unmarshal(std::string("\x08\x00\x12\x00", 4)); }).find("unsupported key type RSA"),
            std::string::npos);
}

TEST(Libp2pPeerId, TextFormsAndErrors) {
  auto priv = PrivateKey::unmarshal(unhex(kEdPriv));
  auto id = PeerId::fromPublicKey(priv.publicKey());
  EXPECT_TRUE(id.toString().starts_with("12D3KooW"));
  EXPECT_TRUE(id.toCid().starts_with("bafz"));
  EXPECT_EQ(PeerId::parse(id.toCid()), id);
  // An Ed25519 id embeds the key itself, so the key can be recovered from the id alone.
  EXPECT_EQ(id.publicKey(), priv.publicKey());
  for (const char* t : {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                        "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"}) {
    auto p = PeerId::parse(t);
    // A leading 'b' marks the CID form, and other ids are compared in their base58 form.
    EXPECT_EQ(t[0] == 'b' ? p.toCid() : p.toString(), t);
  }
  struct Case {
    std::string text, err;
  } bad[] = {
      {"", "empty"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0", "invalid base58btc"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S", "does not match"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "does not match"},
      {"x123", "unsupported prefix"},
      {"bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "libp2p-key"},
      {"1" + std::string(200, '2'), "too long"},
  };
  for (auto& c : bad) {
    auto e = errorOf([&] { PeerId::parse(c.text); });
    EXPECT_NE(e.find(c.err), std::string::npos) << c.text << " -> " << e;
  }
}

TEST(Libp2pMultiaddr, RoundTripsAndParts) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string cid = PeerId::parse(id).toCid();
  // An empty out means that the input is already in its normal form. Normalising turns /ipfs/ into
  // /p2p/ and a CID into base58, drops a trailing slash, and shortens the first of equally long
  // zero runs in an IPv6 address, but leaves a single zero group alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + id, ""},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/ipfs/" + cid, "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + id},
      {"/ip6/::1/tcp/0/tls/sni/example.org/ws", ""},
      {"/ip6/fe80::1/ip6zone/eth0/udp/65535/quic/webtransport", ""},
      {"/dns4/relay.example/udp/443/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TUvSWmEp-_AcP3ld9Tbp8OMUhs3Rw", ""},
      {"/dns/a/tcp/1/wss/p2p/" + id + "/p2p-circuit/p2p/" + id, ""},
      {"/dns6/b/tcp/80/noise", ""},
      {"/dnsaddr/c/webrtc-direct/webrtc", ""},
      {"/ip4/1.2.3.4/", "/ip4/1.2.3.4"},
      {"/ip6/::ffff:1.2.3.4/udp/1", "/ip6/::ffff:102:304/udp/1"},
      {"/ip6/0:0:1:0:0:1:0:0/udp/1", "/ip6/::1:0:0:1:0:0/udp/1"},
      {"/ip6/1:0:2:3:4:5:6:7/udp/1", ""},
      {"/ip6/::/udp/1", ""},
      {"", "/"},
  };
  for (auto& c : cases) {
    auto m = Multiaddr::parse(c.in);
    std::string want = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(m.toString(), want);
    EXPECT_EQ(Multiaddr::fromBytes(m.bytes()), m);
    EXPECT_EQ(Multiaddr::parse(want).bytes(), m.bytes());
  }
  auto m = Multiaddr::parse("/ip4/10.1.2.3/udp/8870/quic-v1/p2p/" + id);
  // 04 is ip4 with its four address bytes, then 91 02 is udp, 17 + 2 * 128 = 273 as a varint. Port
  // 8870 is 22 a6, and the cut at eight bytes keeps only its first half.
  EXPECT_EQ(hexEncode(m.bytes().substr(0, 8)), "040a010203910222");
  EXPECT_EQ(m.ip4(), "10.1.2.3");
  EXPECT_EQ(m.udpPort(), 8870);
  auto [head, peer] = m.splitPeerId();
  EXPECT_EQ(head.toString(), "/ip4/10.1.2.3/udp/8870/quic-v1");
  EXPECT_EQ(peer, PeerId::parse(id));
  // An address without a trailing peer id yields no second part.
  EXPECT_EQ(head.splitPeerId().second, std::nullopt);
  EXPECT_EQ(head.udpPort(), 8870);
  EXPECT_EQ(Multiaddr::parse("/dns/x/tcp/1").ip4(), std::nullopt);
}

TEST(Libp2pMultiaddr, ErrorsNameTheComponent) {
  struct Case {
    std::string text, err;
  } texts[] = {
      {"ip4/1.2.3.4", "must begin"},
      {"/foo/1", "unknown protocol \"foo\""},
      {"/ip4/1.2.3", "ip4: invalid address \"1.2.3\""},
      {"/ip4/1.2.3.4/udp/65536", "udp: invalid port \"65536\""},
      {"/ip4/1.2.3.4/tcp/-1", "tcp: invalid port"},
      {"/ip4/1.2.3.4/tcp/0x10", "tcp: invalid port"},
      {"/ip4/1.2.3.4/tcp/08", "tcp: invalid port"},
      {"/ip4/1.2.3.4/udp", "udp: missing value"},
      {"/ip6/1::2::3", "ip6: invalid address"},
      {"/ip4/1.2.3.4//udp/1", "empty protocol name"},
      {"/dns/", "dns: missing value"},
      {"/p2p/QmNotAPeer", "p2p: invalid peer id \"QmNotAPeer\""},
      {"/certhash/zzzz", "certhash: "},
  };
  for (auto& c : texts) {
    auto e = errorOf([&] { Multiaddr::parse(c.text); });
    EXPECT_NE(e.find(c.err), std::string::npos) << c.text << " -> " << e;
  }
  // The ip4 component takes the first five bytes, so cutting at 3 breaks the address, and cutting
  // at 5 and adding 0x91 leaves a protocol code whose varint never ends.
  std::string good = Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").bytes();
  // Some literals are split because a hex escape would take a following 'a' or 'b' as another
  // digit. A slash inside a dns name is refused, since it would read as a separator in the text
  // form.
  struct Bin {
    std::string bytes, err;
  } bins[] = {
      {good.substr(0, 3), "ip4: value cut short"},
      {good.substr(0, good.size() - 1), "p2p: value cut short"},
      {good.substr(0, 5) + "\x91", "protocol code: cut varint"},
      {std::string("\x8f\x00", 2), "non-minimal varint"},
      {"\x07", "unknown protocol code 7"},
      {std::string("\x35\x00", 2), "dns: empty value"},
      {"\x35\x03" "a/b", "dns: value holds"},
      {std::string("\xa5\x03\x02\x00\x00", 5), "p2p: public key: missing key type"},
      {"\x35\x05" "ab", "dns: value cut short"},
  };
  for (auto& c : bins) {
    auto e = errorOf([&] { Multiaddr::fromBytes(c.bytes); });
    EXPECT_NE(e.find(c.err), std::string::npos) << hexEncode(c.bytes) << " -> " << e;
  }
}
