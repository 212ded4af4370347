/*
 * Checks the HomeKit building blocks from the bottom up: TLV8 items, the ciphers and key
 * derivation, the SRP pairing exchange and the encrypted frames. Expected values come from
 * published vectors or from a Python program that computes them separately, so a mistake shared by
 * both ends of our own code still shows. The SRP and frame tests also run the two ends against
 * each other, and those objects carry state from call to call, so the order of calls matters.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/aead.h"
#include "base/codec.h"
#include "base/hap/frames.h"
#include "base/hap/srp.h"
#include "base/hap/tlv8.h"
#include "base/json.h"
#include "base/process.h"

using namespace th;
using namespace th::hap;

namespace {
std::string hex(std::string_view s) { return hexEncode(s); }
std::string unhex(std::string_view s) { return hexDecode(s).value(); }

// Runs `code` with `args` as sys.argv[1] onwards and returns what it printed, including the final
// newline. A failing script is recorded with its error output, but the caller goes on with
// whatever was printed.
std::string python(const std::string& code, std::vector<std::string> args) {
  std::vector<std::string> argv{"python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess({.argv = argv, .timeout = std::chrono::seconds(60), .captureOut = true, .captureErr = true});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}
}  // namespace

// The sizes sit around the 255-byte limit of one item: an empty value still takes one item, 255
// fills one exactly and 256 needs a second.
TEST(Tlv8, RoundTripsAndFragments) {
  for (size_t n : {0, 1, 255, 256, 600}) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; i++) v[i] = char(i * 7);
    std::string wire = Tlv().addByte(kTlvState, 3).add(kTlvPublicKey, v).addByte(kTlvError, 2).encode();
    // 255-byte pieces, each with its own type and length bytes.
    size_t pieces = n == 0 ? 1 : (n + 254) / 255;
    // The state and error items take 3 bytes each. For n = 600 there are 3 pieces, so 3 + 6 + 600
    // + 3 = 612 bytes.
    EXPECT_EQ(wire.size(), 3 + 2 * pieces + n + 3) << n;
    Tlv back = Tlv::decode(wire);
    EXPECT_EQ(back.get(kTlvPublicKey).value(), v) << n;
    EXPECT_EQ(back.byte(kTlvState), 3);
    EXPECT_EQ(back.byte(kTlvError), 2);
  }
  // Lists keep their separated items apart.
  Tlv list = Tlv::decode(Tlv().add(kTlvIdentifier, "a").separator().add(kTlvIdentifier, "b").encode());
  // The separator is an item of its own, so "b" is at index 2. Without it, two neighbours of the
  // same type would look like pieces of one value.
  ASSERT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.items()[2].second, "b");
}

TEST(Tlv8, RefusesMalformed) {
  struct Case {
    const char* why;
    std::string wire;
  } cases[] = {
      {"length past the end", std::string("\x06\x05\x01", 3)},
      {"type without length", std::string("\x06\x01\x01\x03", 4)},
      {"continuation after a short item", std::string("\x03\x02" "ab" "\x03\x01" "c", 7)},
  };
  // Only a full 255-byte item may be continued by another of the same type. In the last case the
  // first item has 2 bytes, so the second can be neither a continuation nor a separate item.
  for (auto& c : cases) EXPECT_THROW(Tlv::decode(c.wire), TlvError) << c.why;
  // An unknown type is kept and ignored by readers.
  EXPECT_EQ(Tlv::decode(std::string("\x42\x01x\x06\x01\x01", 6)).byte(kTlvState), 1);
}

TEST(HapCrypto, KnownVectors) {
  // ChaCha20-Poly1305: RFC 8439 section 2.8.2.
  std::string key, nonce = unhex("070000004041424344454647"), aad = unhex("50515253c0c1c2c3c4c5c6c7");
  for (int i = 0x80; i <= 0x9f; i++) key += char(i);
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  std::string sealed = chachaPolySeal(key, nonce, plain, aad);
  // The sealed form is the ciphertext followed by the 16-byte tag, hence the checks at both ends.
  EXPECT_EQ(hex(sealed.substr(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(sealed.substr(sealed.size() - 16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(chachaPolyOpen(key, nonce, sealed, aad).value(), plain);
  std::string bad = sealed;
  bad[5] ^= 1;
  EXPECT_FALSE(chachaPolyOpen(key, nonce, bad, aad));
  // The associated data is not part of the sealed bytes, yet opening with a different value must
  // fail.
  EXPECT_FALSE(chachaPolyOpen(key, nonce, sealed, "other"));

  // X25519: RFC 7748 section 6.1.
  auto alice = x25519FromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = x25519FromPrivate(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex(alice.pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(x25519Shared(alice.priv, bob.pub).value()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519Shared(alice.priv, std::string(32, '\0')));  // a small-order point

  // HKDF-SHA512 against the RFC 5869 construction written in Python's hmac.
  std::string ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), salt = "Pair-Setup-Encrypt-Salt",
              info = "Pair-Setup-Encrypt-Info";
  // 80 bytes need one whole 64-byte SHA-512 block and 16 bytes of a second, so the chaining from
  // block to block is tested too.
  std::string want = python(
      "import hmac,hashlib,sys\n"
      "ikm=bytes.fromhex(sys.argv[1]);salt=sys.argv[2].encode();info=sys.argv[3].encode()\n"
      "prk=hmac.new(salt,ikm,hashlib.sha512).digest();t=b'';okm=b''\n"
      "for i in range(1,3):\n t=hmac.new(prk,t+info+bytes([i]),hashlib.sha512).digest();okm+=t\n"
      "print(okm[:80].hex())\n",
      {hex(ikm), salt, info});
  EXPECT_EQ(hex(hkdfSha512(ikm, salt, info, 80)) + "\n", want);
}

// Both private values are fixed, which makes A, B and the proofs repeatable and lets them be
// compared with Python's. Padding is where SRP implementations tend to part: here g is padded to
// 384 bytes for k, and A and B for u, while the proofs use the shortest forms.
TEST(HapCrypto, SrpMatchesAnIndependentComputation) {
  BIGNUM* N = BN_get_rfc3526_prime_3072(nullptr);
  char* nh = BN_bn2hex(N);
  // Copied first, because the hex string belongs to OpenSSL and is freed on the next line.
  std::string nhex = nh;
  OPENSSL_free(nh);
  BN_free(N);
  std::string salt = unhex("beb25379d1a8581eb5a727673a2441ee"), a = std::string(32, '\x11'), b = std::string(32, '\x22');
  std::string out = python(R"(
import hashlib,sys,json
N=int(sys.argv[1],16); g=5; I=b"Pair-Setup"; P=sys.argv[2].encode(); s=bytes.fromhex(sys.argv[3])
a=int(sys.argv[4],16); b=int(sys.argv[5],16)
assert N.bit_length()==3072 and N>>3008==2**64-1 and N%2**64==2**64-1 and pow(2,N-1,N)==1
L=384
H=lambda *x: hashlib.sha512(b"".join(x)).digest()
i=lambda x:int.from_bytes(x,"big")
def enc(n,pad=False): return n.to_bytes(L if pad else (n.bit_length()+7)//8,"big")
k=i(H(enc(N),enc(g,True))); x=i(H(s,H(I+b":"+P))); v=pow(g,x,N)
B=(k*v+pow(g,b,N))%N; A=pow(g,a,N); u=i(H(enc(A,True),enc(B,True)))
S=pow(A*pow(v,u,N),b,N); K=H(enc(S))
hx=bytes(p^q for p,q in zip(H(enc(N)),H(enc(g))))
M1=H(hx,H(I),s,enc(A),enc(B),K); M2=H(enc(A),M1,K)
print(json.dumps({"v":enc(v).hex(),"B":enc(B).hex(),"A":enc(A).hex(),"K":K.hex(),"M1":M1.hex(),"M2":M2.hex()}))
)",
                           {nhex, "031-45-154", hex(salt), hex(a), hex(b)});
  Json want = parseJson(out);
  SrpServer server("Pair-Setup", "031-45-154", salt, b);
  SrpClient client("Pair-Setup", "031-45-154", a);
  EXPECT_EQ(hex(server.verifier()), want["v"]);
  EXPECT_EQ(hex(server.publicKey()), want["B"]);
  EXPECT_EQ(hex(client.publicKey()), want["A"]);
  // The calls follow the exchange: the client needs the salt and B before it has a proof, and the
  // server checks that proof before its session key and own proof are read.
  ASSERT_TRUE(client.compute(salt, server.publicKey()));
  EXPECT_EQ(hex(client.proof()), want["M1"]);
  ASSERT_TRUE(server.verify(client.publicKey(), client.proof()));
  EXPECT_EQ(hex(server.sessionKey()), want["K"]);
  EXPECT_EQ(hex(server.serverProof()), want["M2"]);
  EXPECT_TRUE(client.verifyServer(server.serverProof()));

  // A wrong code gives a proof the server refuses; A ≡ 0 (mod N) is refused outright.
  SrpClient wrong("Pair-Setup", "031-45-155", a);
  ASSERT_TRUE(wrong.compute(salt, server.publicKey()));
  // A new server, so the earlier success cannot influence the result. It has the same salt and b,
  // hence the same B that the wrong client computed with.
  SrpServer fresh("Pair-Setup", "031-45-154", salt, b);
  EXPECT_FALSE(fresh.verify(wrong.publicKey(), wrong.proof()));
  EXPECT_FALSE(fresh.verify(std::string(1, '\0'), client.proof()));
  // N itself is a non-zero string that is still 0 modulo N, so a check for zero bytes alone would
  // miss it. With such an A the shared secret is 0 whatever the code.
  EXPECT_FALSE(fresh.verify(unhex(nhex), client.proof()));
}

TEST(HapFrames, RoundTripAndRefusals) {
  std::string key(32, 'k');
  FrameWriter w(key);
  FrameReader r(key);
  std::string big(2500, 'x');
  std::string wire = w.seal("hello");
  wire += w.seal(big);
  // Split at 1,024: "hello", then 1024 + 1024 + 452.
  EXPECT_EQ(wire.size(), (2 + 5 + 16) + 3 * (2 + 16) + 2500);
  std::string got;
  // The reader has to keep an unfinished frame between calls and give out its text once the tag is
  // complete.
  for (char c : wire) got += r.feed(std::string(1, c));  // byte by byte
  EXPECT_EQ(got, "hello" + big);

  // A frame announcing 1,025 bytes, a flipped tag, or a replayed frame: refused.
  FrameReader r2(key);
  // The length is little-endian: 01 04 is 0x0401 = 1025, one over the limit. The whole body is
  // supplied, so the reader is not just waiting for more.
  EXPECT_THROW(r2.feed(std::string("\x01\x04", 2) + std::string(1025 + 16, 'a')), FrameError);
  FrameWriter w3(key);
  std::string f = w3.seal("abc");
  f.back() ^= 1;
  FrameReader r3(key);
  EXPECT_THROW(r3.feed(f), FrameError);
  FrameWriter w4(key);
  std::string once = w4.seal("abc");
  FrameReader r4(key);
  EXPECT_EQ(r4.feed(once), "abc");
  // The same bytes were accepted a moment ago, so the refusal depends on state the reader keeps
  // from frame to frame. Each case therefore starts with a new writer and reader.
  EXPECT_THROW(r4.feed(once), FrameError);
}
