/*
 * Pins the exact output of the encoding, gzip and crypto helpers. Fixed answers catch a helper
 * that is wrong in both directions, which a round trip would miss; round trips then cover lengths
 * the table does not list. Malformed input has to come back as an empty optional, not as partial
 * data.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"

using namespace th;

TEST(Codec, Base64Forms) {
  struct Case {
    std::string in, std, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xef\xff", "++//", "--__"}};
  for (auto& c : cases) {
    EXPECT_EQ(b64Encode(c.in), c.std);
    EXPECT_EQ(b64UrlEncode(c.in), c.url);
    EXPECT_EQ(b64Decode(c.std).value(), c.in);
    EXPECT_EQ(b64UrlDecode(c.url).value(), c.in);
  }
  for (size_t n = 0; n < 64; n++) {  // varied bytes at every length of a group and its tail
    std::string in;
    // 97 is odd, so the bytes of one string differ from each other, and n shifts the starting
    // value: for n = 2 they are 26 and 123.
    for (size_t i = 0; i < n; i++) in += char(i * 97 + n * 13);
    EXPECT_EQ(b64Decode(b64Encode(in)).value(), in) << n;
    EXPECT_EQ(b64UrlDecode(b64UrlEncode(in)).value(), in) << n;
  }
  // Three characters are not a whole group of four. The URL form goes the other way and refuses
  // padding.
  EXPECT_FALSE(b64Decode("Zg=").has_value());
  EXPECT_FALSE(b64Decode("!!!!").has_value());
  EXPECT_FALSE(b64UrlDecode("Zg==").has_value());
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(hexDecode("01AB").value(), "\x01\xab");
  EXPECT_FALSE(hexDecode("0g").has_value());
}

TEST(Codec, GzipRoundTripAndBrokenStreams) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "潭赫 " + std::to_string(i * 7919 % 1000) + "\n";
  for (int level : {1, 9}) {
    std::string z = gzipEncode(text, level);
    EXPECT_LT(z.size(), text.size() / 3);
    EXPECT_EQ(z, gzipEncode(text, level));  // no time stamp: the build gives the same bytes each time
    EXPECT_EQ(gzipDecode(z), text);
    // The gzip trailer is eight bytes (CRC-32 and length), so cutting nine also takes the end of
    // the deflate data. The text decoded up to there must not be returned.
    EXPECT_EQ(gzipDecode(z.substr(0, z.size() - 9)), std::nullopt);
  }
  EXPECT_EQ(gzipDecode(gzipEncode("", 9)), "");
  EXPECT_EQ(gzipDecode("not gzip at all"), std::nullopt);
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // RFC 7914 test vector for PBKDF2-HMAC-SHA256.
  EXPECT_EQ(hexEncode(pbkdf2Sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
  EXPECT_TRUE(ctEqual("abc", "abc"));
  EXPECT_FALSE(ctEqual("abc", "abd"));
  EXPECT_FALSE(ctEqual("abc", "ab"));
}

TEST(Crypto, AesGcmRejectsTampering) {
  std::string key(32, 'k'), nonce(12, 'n');
  std::string sealed = aesGcmSeal(key, nonce, "secret");
  EXPECT_EQ(aesGcmOpen(key, nonce, sealed).value(), "secret");
  // One changed bit must yield no plaintext at all.
  sealed[0] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, nonce, sealed).has_value());
  EXPECT_FALSE(aesGcmOpen(key, nonce, "short").has_value());
}
