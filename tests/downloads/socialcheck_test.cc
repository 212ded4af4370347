/*
 * Feeds small hand-written texts to four parsing functions and compares both the result and the
 * way each refuses bad input. The tables put the accepted forms first and then near misses that
 * must be turned down. Only the fingerprint test needs an outside program: it makes a throwaway
 * key with gpg and takes gpg's own output as the truth. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "downloads/social.h"
#include "support/netns.h"
#include "support/tempdir.h"

// The checks behind the social tools in process: the checksum list, gpgv's verdict, the
// release key's fingerprint, and the remembered package names.
namespace th {
namespace {

TEST(SocialChecks, ListedDigest) {
  const std::string d = sha256Hex("a"), e = sha256Hex("b");
  std::string up = d;
  // The upper-case digest must come back in lower case, as that case expects d. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string list, want, why;
  } cases[] = {
      {d + "  yt-dlp_musllinux\n" + e + "  yt-dlp\n", d, ""},
      {e + "  yt-dlp\r\n" + d + " *yt-dlp_musllinux\r\n", d, ""},
      {up + "  yt-dlp_musllinux", d, ""},
      {e + "  yt-dlp_musllinux.zip\n", "", "no entry for yt-dlp_musllinux"},
      {"", "", "no entry for yt-dlp_musllinux"},
      {d + "  yt-dlp_musllinux\n" + d + "  yt-dlp_musllinux\n", "", "yt-dlp_musllinux is listed more than once"},
      {"abc  yt-dlp_musllinux\n", "", "the entry for yt-dlp_musllinux is not a SHA-256 digest"},
      {std::string(3 << 20, 'x') + "\n", "", "no entry for yt-dlp_musllinux"},
  };
  for (auto& c : cases) {
    std::string why;
    // A refused list gives an empty digest and a reason, an accepted one leaves the reason empty.
    // The message is cut to 200 characters because one list is a single 3 MiB line.
    EXPECT_EQ(listedDigest(c.list, "yt-dlp_musllinux", &why), c.want) << c.list.substr(0, 200);
    EXPECT_EQ(why, c.why) << c.list.substr(0, 200);
  }
}

TEST(SocialChecks, GpgvVouchesForExactlyOneGoodSignatureOfTheKey) {
  const std::string fpr = "0123456789ABCDEF0123456789ABCDEF01234567", sub = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // The first fingerprint is the key that made the signature, the last field the primary key it
  // belongs to. The verdict hangs on the last: sub signing for fpr passes, fpr signing for sub
  // does not.
  auto valid = [](const std::string& signer, const std::string& primary) {
    return "[GNUPG:] VALIDSIG " + signer + " 2026-12-17 1766000000 0 4 0 22 10 00 " + primary + "\n";
  };
  struct Case {
    std::string status;
    bool want;
  } cases[] = {
      {"[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 0123 Release\n" + valid(fpr, fpr), true},
      {valid(sub, fpr), true},  // made with a subkey of the key
      {valid(fpr, sub), false},
      {valid(fpr, fpr) + valid(fpr, fpr), false},
      {"[GNUPG:] BADSIG 0123 Release\n" + valid(fpr, fpr), false},
      {"[GNUPG:] ERRSIG 0123 22 10 00 1766000000 9 -\n[GNUPG:] NO_PUBKEY 0123\n", false},
      {"gpgv: Good signature\n", false},
      {"", false},
  };
  // Two valid signatures fail like none at all, and a bad one beside a valid one spoils the
  // result.
  for (auto& c : cases) EXPECT_EQ(gpgvVouches(c.status, fpr), c.want) << c.status;
}

TEST(SocialChecks, ReleaseKeyFingerprintIsGpgs) {
  if (lookPath("gpg").empty()) GTEST_SKIP() << "no gpg";
  test::TempDir home;
  ::chmod(home.path().c_str(), 0700);
  const std::string g = "gpg --batch --homedir " + home.path() + " ";
  // Batch mode and the empty passphrase keep gpg from prompting, which would hang the test.
  test::shellRun(g + "--passphrase '' --quick-gen-key 'Release <r@example.invalid>' ed25519 sign never 2>&1");
  std::string colons = test::shellRun(g + "--with-colons --fingerprint");
  // Adding 1 steps over the newline, so the text starts at the first fpr record, that of the
  // primary key.
  std::string want = colons.substr(colons.find("\nfpr:") + 1);
  want = want.substr(0, want.find('\n'));
  // The record ends in a colon, so the search starts one character before it: "fpr:::AB:" gives
  // "AB:".
  want = want.substr(want.find_last_of(':', want.size() - 2) + 1);
  want.pop_back();  // the closing ":"
  std::string packets, fpr;
  ASSERT_TRUE(dearmorKey(test::shellRun(g + "--armor --export"), &packets, &fpr));
  EXPECT_EQ(fpr, want);
  // Removing the armor must give the same bytes as gpg's binary export.
  EXPECT_EQ(packets, test::shellRun(g + "--export"));
  // gpg may leave an agent running for this home, so it is ended before the folder goes away.
  std::system(("gpgconf --homedir " + home.path() + " --kill all >/dev/null 2>&1").c_str());

  // Refused are empty text, a body that is not base64, one too short for a key, and a block of
  // another type.
  for (std::string bad : {"", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n",
                          "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ==\n-----END PGP PUBLIC KEY BLOCK-----\n",
                          "-----BEGIN PGP SIGNATURE-----\n\niHUEABYKAB0WIQQ=\n-----END PGP SIGNATURE-----\n"})
    EXPECT_FALSE(dearmorKey(bad, &packets, &fpr)) << bad;
}

TEST(SocialChecks, OnlyPlainPackageNamesAreKept) {
  std::string many;
  // The numbers 0 to 4999 come round twice, so 10000 words make 5000 names. Repeats are merged
  // without counting as dropped.
  for (int i = 0; i < 10000; i++) many += "pkg" + std::to_string(i % 5000) + (i % 7 ? " " : "\n");
  size_t dropped = 0;
  auto names = apkExtraNames(many, &dropped);
  EXPECT_EQ(names.size(), 5000u);
  EXPECT_EQ(dropped, 0u);
  const std::string longName(300, 'a');
  // Names keep the order of their first appearance, and neither a length of 300 nor the plus signs
  // in g++ rule one out.
  names = apkExtraNames("nodejs\t--allow-untrusted -X repo/x a/b Python3 py3-pip\n\n" + longName + " g++ nodejs", &dropped);
  EXPECT_EQ(names, (std::vector<std::string>{"nodejs", "py3-pip", longName, "g++"}));
  EXPECT_EQ(dropped, 5u);  // --allow-untrusted, -X, repo/x, a/b, Python3
}

}  // namespace
}  // namespace th
