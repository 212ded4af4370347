/*
 * Checks that encrypted PDF files which open with the empty user password are read correctly, from
 * the ciphers and hashes up to the extracted text. Rc4Writer builds such files by hand and qpdf
 * supplies further kinds, with poppler as an outside reader where it is installed. Tests on whole
 * documents call parse before cryptSetup, which returns the decryption state and whether the file
 * can be read, and then compare the text. Others fill in a pdfCrypt themselves and call stream or
 * decode directly.
 */
#include "files/pdfcrypt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/codec.h"
#include "base/crypto.h"
#include "files/pdfobj.h"
#include "files/pdftext.h"
#include "support/pdfmake.h"
#include "support/tempdir.h"

using namespace th;
using th::test::deflateBytes;
using th::test::PdfMaker;

namespace {

// Gives the n lowest bytes of v, lowest first: le(4, 3) is 04 00 00. Higher bytes are dropped.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (char)(v >> (8 * i) & 0xff);
  return s;
}

// Writes RC4-encrypted files that open with the empty user password, the way a PDF writer
// makes them; poppler reading them back vouches for the construction.
struct Rc4Writer {
  int r = 3, bits = 56;
  // The owner entry can be 32 arbitrary bytes, because opening with the user password only hashes
  // it into the key.
  std::string o = std::string(32, 'O'), id = "0123456789abcdef";
  int32_t p = -3904;

  // Revision 2 has a fixed key of 5 bytes and ignores bits; later revisions use bits / 8, so 56
  // bits give 7.
  size_t n() const { return r == 2 ? 5 : bits / 8; }
  std::string fileKey() const {
    // The padding alone stands for the empty password. The permissions go in as 32 bits, lowest
    // byte first: -3904 is 0xFFFFF0C0 and adds c0 f0 ff ff. Reader and writer must hash the parts
    // in the same order to reach the same key.
    std::string h = md5(std::string(pdfPadding()) + o + le((uint32_t)p, 4) + id);
    if (r >= 3)
      for (int i = 0; i < 50; i++) h = md5(h.substr(0, n()));
    return h.substr(0, n());
  }
  std::string u() const {
    if (r == 2) return rc4(fileKey(), pdfPadding());
    std::string x = md5(std::string(pdfPadding()) + id);
    // From revision 3 on the check value passes through RC4 twenty times, each time with the file
    // key's bytes XORed with the pass number, 0 to 19. Pass 0 uses the key unchanged.
    for (int i = 0; i < 20; i++) {
      std::string k = fileKey();
      for (char& c : k) c = (char)(c ^ i);
      x = rc4(k, x);
    }
    // Only the first 16 bytes carry the check; the rest fills the entry up to its 32 bytes.
    return x + std::string(16, 'u');
  }
  // Each object has its own key: the file key, three bytes of object number and two of generation
  // (0 here) are hashed and cut. A 16-byte file key would give 21 bytes, so the limit of 16
  // applies.
  std::string objKey(int num) const { return md5(fileKey() + le(num, 3) + le(0, 2)).substr(0, std::min<size_t>(n() + 5, 16)); }
  std::string dict() const {
    return "<< /Filter /Standard /V 2 /R " + std::to_string(r) + " /Length " + std::to_string(bits) + " /O <" +
           hexEncode(o) + "> /U <" + hexEncode(u()) + "> /P " + std::to_string(p) + " >>";
  }
  std::string trailer() const { return "/Root 1 0 R /Encrypt 9 0 R /ID [<" + hexEncode(id) + "> <" + hexEncode(id) + ">]"; }
  // A one-page document showing `text`, encrypted.
  std::string doc(const std::string& text) const {
    PdfMaker m;
    m.streamHook = [this](int num, std::string_view data) { return rc4(objKey(num), data); };
    m.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    m.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 5 0 R >> >> >>");
    m.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>");
    // The content is compressed before it is encrypted, so a reader has to decrypt first and
    // inflate afterwards.
    m.stream(4, "/Filter /FlateDecode", deflateBytes("BT /F1 12 Tf 20 200 Td (" + text + ") Tj ET"));
    m.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    m.obj(9, dict());
    return m.str(trailer());
  }
};

std::string write(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string p = dir.file(name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string squeeze(std::string s) {
  // Drops spaces, line breaks and control characters, so that layout differences between readers
  // do not matter. The unsigned char keeps bytes above 127 from counting as negative and being
  // dropped.
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; }), s.end());
  return s;
}

}  // namespace

// Fixed answers are needed because Rc4Writer encrypts with the same rc4 that the reader decrypts
// with; a mistake in it would cancel out in a round trip.
TEST(PdfCrypt, Rc4KnownAnswers) {
  EXPECT_EQ(hexEncode(rc4("Key", "Plaintext")), "bbf316e8d940af0ad3");
  EXPECT_EQ(hexEncode(rc4("Wiki", "pedia")), "1021bf0420");
  EXPECT_EQ(hexEncode(rc4("Secret", "Attack at dawn")), "4543cb48deea40ac797757fb1333");
}

TEST(PdfCrypt, Revision5HashIsOneSha256) {
  EXPECT_EQ(pdfHash6(5, "pw", "saltsalt", "extra"), sha256("pwsaltsaltextra"));
  EXPECT_EQ(pdfHash6(6, "", "saltsalt", "").size(), 32u);
  // Revision 6 goes on hashing after the first SHA-256, so its result must differ from the plain
  // digest while keeping the 32 bytes.
  EXPECT_NE(pdfHash6(6, "", "saltsalt", ""), sha256("saltsalt"));
}

TEST(PdfCrypt, HandMadeRc4Revisions) {
  test::TempDir dir;
  struct Case {
    int r, bits;
    size_t keyLen;
  } cases[] = {{2, 40, 5}, {3, 56, 7}, {3, 128, 16}};
  for (auto& c : cases) {
    Rc4Writer w;
    w.r = c.r, w.bits = c.bits;
    std::string bytes = w.doc("Secret words");
    std::string path = write(dir, "r.pdf", bytes);
    SCOPED_TRACE("R " + std::to_string(c.r) + ", " + std::to_string(c.bits) + " bits");
    if (test::haveTool("pdftotext")) {
      EXPECT_EQ(squeeze(test::popplerText(path).value_or("")), "Secretwords");
    }
    pdfDoc d(bytes);
    d.parse();
    auto [h, ok] = d.cryptSetup();
    ASSERT_TRUE(ok && h);
    EXPECT_EQ(h->key.size(), c.keyLen);
    EXPECT_FALSE(h->aes);
    EXPECT_EQ(pdfText(path, 1000), "Secret words\n\n");
  }
  // An object key is the file key and 5 bytes, at most 16: 12 bytes for a 7-byte file key.
  Rc4Writer w;
  // Only the key is set, which leaves the cipher at RC4. Generation 0 matches the two zero bytes
  // in objKey.
  pdfCrypt c;
  c.key = w.fileKey();
  EXPECT_EQ(c.stream(4, 0, "plain"), rc4(w.objKey(4), "plain"));
  EXPECT_EQ(w.objKey(4).size(), 12u);
}

TEST(PdfCrypt, WrongPasswordsAndOtherHandlers) {
  Rc4Writer w;
  w.r = 2;
  std::string good = w.doc("x");
  std::string wrongU = good;
  std::string u = hexEncode(w.u());
  // Overwrites the first byte of U, written as two hex digits, with a value that surely differs:
  // "11" if it began with 0, else "00".
  wrongU.replace(wrongU.find(u), 2, u[0] == '0' ? "11" : "00");
  std::string other = good;
  // Both names have the same length, so later bytes keep their places and the offsets in the
  // cross-reference table still hold.
  other.replace(other.find("/Filter /Standard"), 17, "/Filter /PubSecXY");
  std::string metadataMix = w.doc("x");  // R 2 never mixes in the metadata flag
  std::string d = w.dict();
  // Takes off the closing ">>" and puts the flag in before a new one. If the reader mixed the flag
  // into a revision 2 key, the key would change and the check against U would fail.
  metadataMix.replace(metadataMix.find(d), d.size(), d.substr(0, d.size() - 2) + "/EncryptMetadata false >>");
  for (auto& [name, bytes, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"right", good, true}, {"wrong U", wrongU, false}, {"other handler", other, false},
           {"R 2 with EncryptMetadata false", metadataMix, true}}) {
    pdfDoc doc(bytes);
    doc.parse();
    EXPECT_EQ(doc.cryptSetup().second, ok) << name;
    EXPECT_EQ(pdfTextOf(bytes, 100).empty(), !ok) << name;
  }
}

TEST(PdfCrypt, CryptFiltersInTheClear) {
  // V 4 with StmF Identity (or a filter of method None) reads in the clear without a check.
  for (std::string cf : {"/StmF /Identity", "/StmF /StdCF", ""}) {
    PdfMaker m;
    m.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    m.obj(2, "<< /Type /Pages /Kids [3 0 R] >>");
    m.obj(3, "<< /Type /Page /Contents 4 0 R >>");
    m.stream(4, "", "(clear) Tj");
    // With Identity the named filter is deliberately a real cipher, so clear text proves that StmF
    // decides and not the mere presence of StdCF. The one-byte O and U could not pass a password
    // check.
    std::string method = cf == "/StmF /Identity" ? "/V2" : "/None";
    m.obj(9, "<< /Filter /Standard /V 4 /R 4 /CF << /StdCF << /CFM " + method + " >> >> " + cf +
                 " /O <00> /U <00> /P -4 >>");
    std::string bytes = m.str("/Root 1 0 R /Encrypt 9 0 R");
    EXPECT_EQ(pdfTextOf(bytes, 100), "clear\n") << cf;
  }
}

TEST(PdfCrypt, AesStreams) {
  std::string key(32, 'k'), iv(16, 'i');
  pdfCrypt c;
  c.key = key;
  c.aes = c.v5 = true;
  // The stream starts with its initialisation vector, and the plain text has to bring its own
  // padding. With v5 set the file key is used directly, without a key per object.
  auto sealed = [&](std::string plain) { return iv + *aesCbcEncrypt(key, iv, plain); };
  // 15 bytes, so one more fills an AES block and that last byte is read as the padding length.
  std::string block = "0123456789abcde";
  EXPECT_EQ(c.stream(1, 0, sealed(block + '\x01')), block);
  // Padding lengths run from 1 to 16. A last byte of 0 or 0x11 (17) is therefore no padding, and
  // the block is kept whole instead of being cut or refused.
  EXPECT_EQ(c.stream(1, 0, sealed(block + std::string(1, '\0'))), block + std::string(1, '\0'));
  EXPECT_EQ(c.stream(1, 0, sealed(block + '\x11')), block + '\x11');
  EXPECT_EQ(c.stream(1, 0, sealed(std::string(16, '\x10'))), "");
  EXPECT_EQ(c.stream(1, 0, iv), "") << "only an initialisation vector";
  // One extra byte leaves a length that is no multiple of 16, and the whole stream gives the empty
  // text.
  EXPECT_EQ(c.stream(1, 0, sealed(block + '\x01') + "x"), "");
  pdfCrypt shortKey;
  shortKey.key = "12345";  // 40-bit AES: object keys of 10 bytes, which AES does not take
  shortKey.aes = true;
  EXPECT_EQ(shortKey.stream(1, 0, sealed(block + '\x01')), "");
}

TEST(PdfCrypt, CrossReferenceStreamsAreNeverDecrypted) {
  std::string z = deflateBytes("1 0 R");
  PdfMaker m;
  m.stream(1, "/Type /XRef /Filter /FlateDecode", z);
  m.stream(2, "/Filter /FlateDecode", z);
  pdfDoc d(m.str());
  d.parse();
  // The state is set by hand after parsing; the file itself names no encryption. Both objects hold
  // the same clear bytes, so only the /Type /XRef entry can explain the different results.
  d.crypt = pdfCrypt{};
  d.crypt->key = "12345";
  EXPECT_EQ(d.decode(1), "1 0 R");
  EXPECT_EQ(d.decode(2), "") << "the same bytes taken as RC4 data are no zlib stream";
}

// Files encrypted by qpdf, read by poppler and by us.
TEST(PdfCrypt, QpdfVariants) {
  if (!test::haveTool("qpdf") || !test::haveTool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext missing";
  test::TempDir dir;
  std::string plain = write(dir, "plain.pdf", test::textPdf({"BT /F1 12 Tf 20 700 Td (Encrypted page one) Tj ET",
                                                             "BT /F1 12 Tf 20 700 Td (And page two) Tj ET"}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t keyLen;
    // The last two rows turn readable off. Their key length and cipher flags are placeholders that
    // the loop does not compare.
    bool aes, v5, readable = true;
  } cases[] = {
      {"RC4 40", {"--allow-weak-crypto", "--encrypt", "", "o", "40", "--"}, 5, false, false},
      {"RC4 128", {"--allow-weak-crypto", "--encrypt", "", "o", "128", "--use-aes=n", "--"}, 16, false, false},
      {"RC4 128 V4 clear metadata",
       {"--allow-weak-crypto", "--encrypt", "", "o", "128", "--use-aes=n", "--force-V4", "--cleartext-metadata", "--"},
       16, false, false},
      {"AES 128", {"--encrypt", "", "o", "128", "--use-aes=y", "--"}, 16, true, false},
      {"AES 128 clear metadata", {"--encrypt", "", "o", "128", "--use-aes=y", "--cleartext-metadata", "--"}, 16, true,
       false},
      {"AES 256 R5", {"--allow-weak-crypto", "--encrypt", "", "o", "256", "--force-R5", "--"}, 32, true, true},
      {"AES 256 R6", {"--encrypt", "", "o", "256", "--"}, 32, true, true},
      {"AES 256 R6 object streams", {"--object-streams=generate", "--encrypt", "", "o", "256", "--"}, 32, true, true},
      {"RC4 128 object streams",
       {"--allow-weak-crypto", "--object-streams=generate", "--encrypt", "", "o", "128", "--use-aes=n", "--"}, 16,
       false, false},
      {"user password", {"--encrypt", "user", "o", "256", "--"}, 0, false, false, false},
      {"user password RC4", {"--allow-weak-crypto", "--encrypt", "user", "o", "40", "--"}, 0, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir.file("enc.pdf");
    std::vector<std::string> argv{"qpdf"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(plain);
    argv.push_back(out);
    // The output name is reused for each case, so a failed run must end the test; otherwise the
    // file of the previous case would be read again.
    ASSERT_EQ(test::runTool(argv).exitCode, 0);
    std::ifstream f(out, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(f), {});
    pdfDoc d(bytes);
    d.parse();
    auto [h, ok] = d.cryptSetup();
    EXPECT_EQ(ok, c.readable);
    if (c.readable) {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->key.size(), c.keyLen);
      EXPECT_EQ(h->aes, c.aes);
      EXPECT_EQ(h->v5, c.v5);
      EXPECT_EQ(pdfText(out, 1000), "Encrypted page one\n\nAnd page two\n\n");
      EXPECT_EQ(squeeze(test::popplerText(out).value_or("")), "EncryptedpageoneAndpagetwo");
    } else {
      // A file that needs a real user password gives the empty text, not an error.
      EXPECT_EQ(pdfText(out, 1000), "");
    }
  }
}
