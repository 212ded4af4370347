/*
 * Checks the key side of the vault, from single seals up to whole vaults on disk. Sealing, key
 * derivation and the settings record are tested first without a vault. The fixture tests then
 * create one in a person's folder, alter its files between calls, and compare the short code that
 * outcome returns, "ok" standing for a call that went through. Creating, unlocking and recovering
 * hand out a token, and sess turns that token into the session holding the master key. Wrong
 * attempts add up per person, so a test that needs a later success has to stay below five
 * failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "server/config.h"
#include "vault/labels.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Without TH_SRC the path is relative, so the tests must then be started from the top of the
// source tree.
std::string goldenDir() { return std::string(std::getenv("TH_SRC") ? std::getenv("TH_SRC") : ".") + "/tests/vault/golden"; }
// Passcode and recovery code belong to the stored golden files and can change only together with
// them.
constexpr const char* kGoldenPass = "24681357";
constexpr const char* kGoldenCode = "MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U";

// Rewrites vault.json through a change of its decoded record.
template <class F>
void editMeta(const std::string& dir, F&& change) {
  // Decoding and encoding the whole record lets a test damage one field while the file stays
  // readable JSON.
  vaultMeta m = vReadMeta(dir);
  change(m);
  writeFileSync(dir + "/vault.json", vMetaEncode(m), 0600);
}

// Seals a decoy for `pass` pointing at `folder`, the way the decoy settings are stored.
void setDecoy(const std::string& dir, const std::string& pass, const std::string& folder) {
  editMeta(dir, [&](vaultMeta& m) {
    // The decoy key comes from its own salt but from the record's own iteration count.
    m.DSalt = randomBytes(16);
    SecStr k = vDerive(pass, m.DSalt, m.Iter);
    // Encoded once with an empty pad to learn the length, then again with the pad filled. If the
    // first text has 60 bytes, 452 spaces bring it to 512, and a space needs no JSON escape, so
    // each adds one byte. Sealed, that gives 512 + 28 = 540 bytes. The unpadded text must not
    // exceed 512 bytes, because the subtraction is unsigned.
    std::string text = Json{{"folder", folder}, {"pad", ""}}.dump();
    text = Json{{"folder", folder}, {"pad", std::string(512 - text.size(), ' ')}}.dump();
    m.DWrap = vSeal(secView(k), text, decoyLabel);
  });
}

TEST(VaultFormat, KnownAnswersAgainstOpensslAndPython) {
  // PBKDF2 as `openssl kdf` computes it, at the full count.
  std::string salt = "0123456789abcdef";
  std::string ours = hexEncode(std::string(secView(vDerive("24681357", salt, 600000))));
  // openssl prints upper-case hex with colons, and the two tr calls bring that to the form of
  // hexEncode. A keylen of 32 matches the size vDerive returns.
  std::string theirs = shellOut(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:24681357 -kdfopt salt:0123456789abcdef "
      "-kdfopt iter:600000 PBKDF2 | tr -d ':\\n' | tr 'A-F' 'a-f'");
  EXPECT_EQ(ours, theirs);

  // A seal of ours opens in python3-cryptography with the label as AAD, and one made there
  // opens here.
  std::string key = randomBytes(32);
  std::string blob = vSeal(key, "hello vault", masterLabel);
  // 28 bytes are added to the text: a 12-byte nonce in front and a 16-byte tag at the end.
  ASSERT_EQ(blob.size(), 11u + 28);
  // One run covers both directions: it prints the opened text, a bar, then the hex of a fresh
  // nonce and ciphertext. The labels are spelled out here, not taken from labels.h, so a changed
  // label constant fails the test instead of making old vaults unreadable unnoticed.
  std::string py = "python3 -c 'import sys,binascii;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
                   "k=binascii.unhexlify(sys.argv[1]);b=binascii.unhexlify(sys.argv[2]);"
                   "print(AESGCM(k).decrypt(b[:12],b[12:],b\"th-vault-mkey1\").decode(),end=\"\");"
                   "import os;n=os.urandom(12);print(\"|\"+binascii.hexlify(n+AESGCM(k).encrypt(n,b\"from python\","
                   "b\"th-vault-idx1\")).decode(),end=\"\")' " +
                   hexEncode(key) + " " + hexEncode(blob);
  std::string out = shellOut(py);
  // Neither the text nor the hex contains a bar, so the first one is the separator. If python
  // fails there is none, and the assertion stops before substr is given a bad position.
  auto sp = out.find('|');
  ASSERT_NE(sp, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, sp), "hello vault");
  auto theirsBlob = hexDecode(out.substr(sp + 1));
  ASSERT_TRUE(theirsBlob);
  EXPECT_EQ(vOpen(key, *theirsBlob, indexLabel), "from python");
  // The label is authenticated with the text, so a sealed index cannot be passed off as a wrapped
  // master key even under the right key.
  EXPECT_THROW(vOpen(key, *theirsBlob, masterLabel), std::runtime_error);
}

TEST(VaultFormat, SealRefusesShortAndForeignBlobs) {
  std::string key = randomBytes(32);
  try {
    // 27 bytes is one less than nonce and tag together, so this is refused by length, with a
    // message of its own, before any decryption.
    vOpen(key, std::string(27, 'x'), masterLabel);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "short");
  }
  std::string blob = vSeal(key, "", indexLabel);
  // An empty text is the smallest valid seal, so exactly 28 bytes must still be accepted.
  EXPECT_EQ(blob.size(), 28u);
  EXPECT_EQ(vOpen(key, blob, indexLabel), "");
  // With no text, byte 13 lies in the tag, just behind the 12-byte nonce.
  blob[13] ^= 1;
  EXPECT_THROW(vOpen(key, blob, indexLabel), std::runtime_error);
}

TEST(VaultFormat, CodesAndTokens) {
  std::string code = vRecoveryCode();
  // Eight groups of four characters and seven dashes make 39. The dashes fall on indexes 4, 9 and
  // so on up to 34, which is what i % 5 == 4 picks out.
  ASSERT_EQ(code.size(), 39u);
  for (size_t i = 0; i < code.size(); i++) {
    if (i % 5 == 4) EXPECT_EQ(code[i], '-');
    else EXPECT_TRUE((code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '2' && code[i] <= '7')) << code;
  }
  // Normalising raises the case and drops dashes, blanks, tabs and line breaks, so a code copied
  // in pieces still matches.
  EXPECT_EQ(vNormCode(" abcd-efgh \n ijkl\tmnop\r\n"), "ABCDEFGHIJKLMNOP");
  std::string t = vNewToken();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST(VaultFormat, BrokenSettingsAreRefused) {
  // The lengths are those of a real record: 16-byte salts, 32-byte keys sealed to 60 bytes, and a
  // 512-byte decoy text sealed to 540.
  std::string good = vMetaEncode({1, 1000, std::string(16, 's'), std::string(60, 'w'), std::string(16, 'r'),
                                  std::string(60, 'x'), std::string(16, 'd'), std::string(540, 'y')});
  EXPECT_NO_THROW(vMetaDecode(good));
  // Each case starts again from the good record and changes one key, so a refusal can only come
  // from that key. A discarded value is the signal to remove the key.
  auto with = [&](const std::string& key, const Json& v) {
    Json j = parseJson(good);
    if (v.is_discarded()) j.erase(key);
    else j[key] = v;
    return j.dump();
  };
  const Json gone = Json(Json::value_t::discarded);
  // The cases include both ends of the iteration range, a number beyond a signed 64-bit integer,
  // one beyond a double, and brackets nested 100,000 deep, which must not exhaust the stack. All
  // have to end in the same code, not in a parser exception.
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string("{\"v\":1}"), with("iter", gone), with("iter", 0),
        with("iter", 100000001), with("iter", "600000"), with("iter", 1.5), with("iter", Json(uint64_t(1) << 63)),
        with("salt", gone), with("salt", "%%%"), with("salt", b64Encode("short")), with("rsalt", gone),
        with("wrap", gone), with("rwrap", 5), with("dsalt", b64Encode("x")), with("dwrap", 7),
        std::string(100000, '['), std::string("{\"iter\":1e400}")})
    EXPECT_EQ(outcome([&] { vMetaDecode(bad); }), "vaultBroken") << bad.substr(0, 80);
  // A null decoy salt is valid and reads as empty; vaults without decoy fields are stored that
  // way.
  EXPECT_EQ(vMetaDecode(with("dsalt", nullptr)).DSalt, "");
  EXPECT_EQ(vMetaDecode(with("v", 99)).V, 99);  // never checked
}

TEST_F(VaultTest, CreateLaysOutTheVault) {
  int64_t before = vDerivations();
  vCreated c = vaultCreateIter(own, "24681357", kTestIter);
  // The passcode and the recovery code take one derivation each, which leaves none for filling the
  // decoy fields.
  EXPECT_EQ(vDerivations() - before, 2);
  std::string dir = vdir(ownerRoot);
  EXPECT_EQ(modeOf(dir), 0700u);
  for (auto f : {"vault.json", "index.thv", "decoy.thv"}) EXPECT_EQ(modeOf(dir + "/" + f), 0600u) << f;
  // 1052 bytes is a seal over 1024 bytes. The file is there from the start, although no decoy has
  // been set.
  EXPECT_EQ(fileSize(dir + "/decoy.thv"), 1052);
  EXPECT_EQ(fileSize(dir + "/index.thv"), 30);  // "[]" sealed
  ASSERT_EQ(c.code.size(), 39u);
  EXPECT_EQ(c.token.size(), 32u);
  vaultMeta m = vReadMeta(dir);
  EXPECT_EQ(m.Iter, kTestIter);
  EXPECT_EQ(m.Wrap.size(), 60u);
  EXPECT_EQ(m.RWrap.size(), 60u);
  // The unused decoy fields have the same lengths as those of a real decoy, so the lengths do not
  // show whether one is set.
  EXPECT_EQ(m.DWrap.size(), 540u);
  EXPECT_EQ(m.DSalt.size(), 16u);
  Json j = parseJson(slurp(dir + "/vault.json"));
  std::vector<std::string> keys;
  // The keys are compared in file order, so moving or adding a field fails here too.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "iter", "salt", "wrap", "rsalt", "rwrap", "dsalt", "dwrap"}));
  EXPECT_TRUE(vaultExists(own));
  EXPECT_FALSE(vaultExists(amy));
  auto s = sess(own, c.token);
  EXPECT_EQ(s->key.size(), 32u);
  EXPECT_EQ(s->root, ownerRoot);
  EXPECT_EQ(s->pid, "@owner");
  // The passcode is a good one, so the refusal comes from the existing vault, which must not be
  // overwritten.
  EXPECT_EQ(outcome([&] { vaultCreateIter(own, "13572468", kTestIter); }), "vaultExists");
  EXPECT_NE(data.readFile("tarnhold.log").find("保險箱：owner-phone 建立了保險箱"), std::string::npos);

  // The recovery code typed loosely still opens it.
  std::string lower = c.code;
  for (char& ch : lower) ch = char(std::tolower(ch));
  std::string bare = c.code;
  std::erase(bare, '-');
  // Index 19 is the fourth dash, and a line break takes its place, as when the code is copied over
  // two lines.
  std::string lines = c.code.substr(0, 19) + "\n" + c.code.substr(20);
  // The code is not used up by a recovery, so all three spellings can be tried on one vault, each
  // setting the same new passcode.
  for (auto& typed : {lower, bare, lines})
    EXPECT_EQ(outcome([&] { vaultRecover(own, typed, "97531864"); }), "ok") << typed;
}

TEST_F(VaultTest, NoFolderNoVault) {
  Device lost = amy;
  lost.Folder = base.file("missing");
  // A folder that is not there and a folder without a vault are told apart: the first gives
  // noFolder, the second vaultNone.
  EXPECT_EQ(outcome([&] { vaultCreateIter(lost, "24681357", kTestIter); }), "noFolder");
  EXPECT_EQ(outcome([&] { vaultUnlock(lost, "24681357"); }), "noFolder");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "24681357"); }), "vaultNone");
  EXPECT_FALSE(vaultExists(lost));
}

TEST_F(VaultTest, PasscodeRule) {
  // A passcode has 8 to 20 ASCII digits; the cases hold 7 and 21 digits, a letter, and full-width
  // digits that only look right. Weak ones are a single repeated digit, a straight run up or down,
  // and a repeated block such as 123123123. A broken run such as 13572460 passes.
  struct {
    const char* pass;
    const char* want;
  } cases[] = {
      {"1357913", "vaultShortPw"},  {"135791357913579135791", "vaultShortPw"}, {"1357a913", "vaultShortPw"},
      {"", "vaultShortPw"},         {"１３５７９１３５", "vaultShortPw"},      {"11111111", "pinWeak"},
      {"12345678", "pinWeak"},      {"98765432", "pinWeak"},                   {"12121212", "pinWeak"},
      {"123123123", "pinWeak"},     {"24681357", "ok"},                        {"13572468", "ok"},
      {"90817263544536271809", "ok"}, {"13572460", "ok"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome([&] { vPassRule(c.pass); }), c.want) << c.pass;
  EXPECT_EQ(outcome([&] { vaultCreateIter(own, "12345678", kTestIter); }), "pinWeak");
  // The rule is applied before the vault comes into being, so a refused passcode leaves none.
  EXPECT_FALSE(vaultExists(own));
}

TEST_F(VaultTest, ThrottleCountsFailuresAndAttemptsInFlight) {
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  // Four wrong passcodes and one wrong code fill the limit of five.
  for (int i = 0; i < 4; i++) EXPECT_EQ(outcome([&] { vaultUnlock(amy, "00000000"); }), "vaultBadPw");
  // A wrong recovery code counts against the same limit.
  EXPECT_EQ(outcome([&] { vaultRecover(amy, "AAAA-BBBB", "97531864"); }), "vaultBadCode");
  // Every credential below is correct, so only the limit can refuse it. The unchanged count shows
  // that the refusal comes before the costly derivation.
  int64_t before = vDerivations();
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "24681357"); }), "vaultTooMany");
  EXPECT_EQ(outcome([&] { vaultRecover(amy, c.code, "97531864"); }), "vaultTooMany");
  EXPECT_EQ(outcome([&] { vaultChangePw(amy, sess(amy, c.token), "24681357", "97531864"); }), "vaultTooMany");
  EXPECT_EQ(vDerivations(), before);
  // Another person is not affected; five minutes later the person may try again.
  vaultCreateIter(own, "24681357", kTestIter);
  EXPECT_EQ(outcome([&] { vaultUnlock(own, "24681357"); }), "ok");
  // 301 seconds is just past the five-minute window, counted from failures made on the real clock.
  TestClock clk(now() + 301);
  setClock(&clk);
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "24681357"); }), "ok");
}

TEST_F(VaultTest, ConcurrentGuessesRunAtMostFiveDerivationPairs) {
  vaultCreateIter(amy, "24681357", 20000);  // slow enough that the attempts overlap
  // An admitted attempt costs at most two derivations, so five of them account for at most ten.
  int64_t before = vDerivations();
  std::atomic<int> tooMany{0}, bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; i++)
    ts.emplace_back([&] {
      // Attempts still running have to count against the limit. If only finished failures did, all
      // ten threads could pass the check while the first was still deriving.
      std::string r = outcome([&] { vaultUnlock(amy, "00000000"); });
      (r == "vaultTooMany" ? tooMany : bad)++;
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(vDerivations() - before, 10);
  EXPECT_EQ(bad.load(), 5);
  EXPECT_EQ(tooMany.load(), 5);
}

TEST_F(VaultTest, ChangeAndRecoverKeepTheMasterKey) {
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  std::string t2 = vaultUnlock(amy, "24681357");
  auto s = sess(amy, c.token);
  // A copy, so that the later comparisons do not depend on what happens to the session's own key.
  SecStr master = s->key;
  EXPECT_EQ(outcome([&] { vaultChangePw(amy, s, "11112222", "97531864"); }), "vaultBadPw");
  EXPECT_EQ(outcome([&] { vaultChangePw(amy, s, "24681357", "1234"); }), "vaultShortPw");
  EXPECT_EQ(outcome([&] { vaultChangePw(amy, s, "24681357", "97531864"); }), "ok");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "24681357"); }), "vaultBadPw");
  std::string t3 = vaultUnlock(amy, "97531864");
  // A changed passcode wraps the same master key anew, so files sealed earlier stay readable
  // without being rewritten.
  EXPECT_EQ(sess(amy, t3)->key, master);
  EXPECT_NO_THROW(sess(amy, t2));  // other sessions stay open
  std::string t4 = vaultRecover(amy, c.code, "86420975");
  EXPECT_EQ(sess(amy, t4)->key, master);
  EXPECT_NO_THROW(sess(amy, c.token));
  EXPECT_NO_THROW(sess(amy, t3));
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "97531864"); }), "vaultBadPw");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "86420975"); }), "ok");
  // The code works a second time, and may set the passcode that is already in force.
  EXPECT_EQ(outcome([&] { vaultRecover(amy, c.code, "86420975"); }), "ok");
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("保險箱：amy-phone 用復原碼重設了密碼"), std::string::npos);
  EXPECT_NE(log.find("保險箱：amy-phone 密碼錯誤"), std::string::npos);
  EXPECT_NE(log.find("保險箱：amy-phone 打開了保險箱"), std::string::npos);
}

TEST_F(VaultTest, FlippedWrapFailsEveryPasscodeButTheCode) {
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  std::string dir = vdir(amyRoot);
  // Byte 20 lies behind the nonce, inside the encrypted key, so the tag check fails even for the
  // right passcode. The caller sees the same code as for a wrong one.
  editMeta(dir, [](vaultMeta& m) { m.Wrap[20] ^= 0x40; });
  std::string before = slurp(dir + "/vault.json");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "24681357"); }), "vaultBadPw");
  EXPECT_EQ(slurp(dir + "/vault.json"), before);  // a failed attempt rewrites nothing
  // Recovery reads the key from the other wrap, which is intact, and writes a fresh passcode wrap.
  // The next unlock therefore works again.
  EXPECT_EQ(outcome([&] { vaultRecover(amy, c.code, "97531864"); }), "ok");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "97531864"); }), "ok");
  // A wrap too short to be a seal reads as a wrong passcode, never as a crash.
  editMeta(dir, [](vaultMeta& m) { m.Wrap.resize(10); });
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "97531864"); }), "vaultBadPw");
}

TEST_F(VaultTest, DecoyPasscodeOpensTheDecoyAndCannotBecomeTheRealOne) {
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  std::string dir = vdir(amyRoot), folder = amyRoot + "/holiday";
  fs::create_directories(folder);
  setDecoy(dir, "86420975", folder);
  std::string t = vaultUnlock(amy, "86420975");
  auto d = sess(amy, t);
  // A decoy session names its folder in droot and has no master key, so it holds nothing that
  // could open the real files.
  EXPECT_TRUE(d->decoy);
  EXPECT_EQ(d->droot, folder);
  EXPECT_TRUE(d->key.empty());
  EXPECT_FALSE(sess(amy, vaultUnlock(amy, "24681357"))->decoy);
  // If both were equal, one passcode would stand for two different things, so each way of setting
  // the real one checks it against the decoy.
  EXPECT_EQ(outcome([&] { vaultChangePw(amy, sess(amy, c.token), "24681357", "86420975"); }), "decoySame");
  EXPECT_EQ(outcome([&] { vaultRecover(amy, c.code, "86420975"); }), "decoySame");
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "86420975"); }), "ok");
  // A decoy whose folder is gone opens nothing.
  fs::remove(folder);
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "86420975"); }), "vaultBadPw");
}

TEST_F(VaultTest, OldVaultGainsTheDecoyFillerAtItsFirstUnlock) {
  vaultCreateIter(amy, "24681357", kTestIter);
  std::string dir = vdir(amyRoot);
  editMeta(dir, [](vaultMeta& m) {
    m.DSalt.clear();
    m.DWrap.clear();
  });
  fs::remove(dir + "/decoy.thv");
  // Empty decoy fields are encoded as null, which gives the record the shape of a vault from
  // before decoys.
  EXPECT_EQ(parseJson(slurp(dir + "/vault.json"))["dwrap"], nullptr);
  // A failed attempt must not add the filler; only a successful unlock may write to the vault.
  EXPECT_EQ(outcome([&] { vaultUnlock(amy, "00000000"); }), "vaultBadPw");
  EXPECT_FALSE(pathExists(dir + "/decoy.thv"));
  EXPECT_EQ(vaultUnlock(amy, "24681357").size(), 32u);
  vaultMeta m = vReadMeta(dir);
  EXPECT_EQ(m.DSalt.size(), 16u);
  EXPECT_EQ(m.DWrap.size(), 540u);
  EXPECT_EQ(fileSize(dir + "/decoy.thv"), 1052);
  EXPECT_EQ(modeOf(dir + "/decoy.thv"), 0600u);
}

TEST_F(VaultTest, FailedCreateLeavesNoVault) {
  std::string dir = vdir(amyRoot);
  // A directory under the temporary name makes the write fail even for root, whom permission bits
  // would not stop.
  fs::create_directories(dir + "/index.thv.tmp");  // the index cannot be written
  EXPECT_EQ(outcome([&] { vaultCreateIter(amy, "24681357", kTestIter); }), "noAccess");
  EXPECT_FALSE(pathExists(dir + "/vault.json"));
  fs::remove(dir + "/index.thv.tmp");
  fs::create_directories(dir + "/vault.json.tmp");  // the settings cannot be written
  EXPECT_EQ(outcome([&] { vaultCreateIter(amy, "24681357", kTestIter); }), "noAccess");
  EXPECT_FALSE(pathExists(dir + "/vault.json"));
  // Files already written have to go when a later step fails, so the next attempt starts from an
  // empty vault folder.
  EXPECT_FALSE(pathExists(dir + "/index.thv"));
  EXPECT_FALSE(pathExists(dir + "/decoy.thv"));
  fs::remove(dir + "/vault.json.tmp");
  EXPECT_EQ(outcome([&] { vaultCreateIter(amy, "24681357", kTestIter); }), "ok");
}

TEST_F(VaultTest, GoldenVaultStillOpens) {
  std::string dir = vdir(amyRoot);
  fs::create_directories(dir);
  for (auto f : {"vault.json", "index.thv", "decoy.thv"}) fs::copy_file(goldenDir() + "/" + f, dir + "/" + f);
  std::string t = vaultUnlock(amy, kGoldenPass);
  // The golden master key is the bytes 0 to 31 in order, so the index can also be opened directly,
  // without a session.
  std::string master(32, '\0');
  for (int i = 0; i < 32; i++) master[i] = char(i);
  EXPECT_EQ(std::string(secView(sess(amy, t)->key)), master);
  EXPECT_EQ(vOpen(master, slurp(dir + "/index.thv"), indexLabel), "[]");
  std::string t2 = vaultRecover(amy, kGoldenCode, "97531864");
  EXPECT_EQ(std::string(secView(sess(amy, t2)->key)), master);
  EXPECT_EQ(vReadMeta(dir).Iter, 600000);  // the stored count is kept
}

TEST_F(VaultTest, SessionsBelongToTheirPersonAndEndWhenIdle) {
  TestClock clk(1'900'000'000);
  // Set before the vault is created, so that the session's times come from this clock from the
  // beginning.
  setClock(&clk);
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  // Another person, the owner included, gets the same answer as for an unknown token, and the try
  // does not end the session.
  EXPECT_EQ(outcome([&] { sess(ben, c.token); }), "vaultLocked");
  EXPECT_EQ(outcome([&] { sess(own, c.token); }), "vaultLocked");
  EXPECT_EQ(outcome([&] { sess(amy, ""); }), "vaultLocked");
  EXPECT_EQ(outcome([&] { sess(amy, "NOPE"); }), "vaultLocked");
  auto s = sess(amy, c.token);  // still open for its person
  // The second check comes 1198 seconds after creation and still passes, because each use starts
  // the 600 seconds again. Only the 601 idle seconds after it end the session.
  clk.advance(599s);
  EXPECT_NO_THROW(sess(amy, c.token));
  clk.advance(599s);
  EXPECT_NO_THROW(sess(amy, c.token));  // renewed by the last use
  clk.advance(601s);
  EXPECT_EQ(outcome([&] { sess(amy, c.token); }), "vaultLocked");
  // The pointer taken earlier keeps the session object alive, so its key can be looked at after
  // the session has ended.
  EXPECT_EQ(s->key, SecStr(32, '\0'));  // the key bytes were overwritten
  EXPECT_EQ(outcome([&] { sess(amy, c.token); }), "vaultLocked");

  // The request form: the header wins over the query.
  std::string t = vaultUnlock(amy, "24681357");
  http::Request r;
  r.rawQuery = "vt=" + c.token;
  EXPECT_EQ(vTokenOf(r), c.token);
  // The token in the query has ended by now, so vSessionOf can only succeed with the one in the
  // header.
  r.header.set("X-Vault", t);
  EXPECT_EQ(vTokenOf(r), t);
  EXPECT_NO_THROW(vSessionOf(amy, r));
}

TEST_F(VaultTest, SweeperEndsIdleSessions) {
  // The sweeper task outlives the test asleep on this clock, so the clock is never freed.
  static TestClock& clk = *new TestClock(1'900'000'000);
  setClock(&clk);
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  std::string other = vaultUnlock(amy, "24681357");
  auto s = sess(amy, c.token);
  // At the sweep the first session has been idle for 601 seconds and the other for 301, so only
  // the first is past the limit of 600.
  clk.advance(300s);
  sess(amy, other);
  clk.advance(301s);
  vaultSweepOnce();
  {
    // vaultMu guards vSessions. It is released before the test goes on, since the sweeper needs it
    // as well.
    std::lock_guard l(vaultMu);
    EXPECT_EQ(vSessions.count(c.token), 0u);
    EXPECT_EQ(vSessions.count(other), 1u);
  }
  EXPECT_EQ(s->key, SecStr(32, '\0'));

  // The task itself: a pass within 60 s of the session's end.
  int sleepers = clk.sleepers();
  vaultSweeper();
  for (int i = 0; i < 2000 && clk.sleepers() == sleepers; i++) std::this_thread::sleep_for(1ms);
  // The other session was last used 301 seconds ago, so this brings it to 601. The loop then moves
  // on in steps of a second, with a short real pause for the task to run, and drops the lock
  // before each step so the task can remove the session.
  clk.advance(300s);
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard l(vaultMu);
      if (!vSessions.count(other)) break;
    }
    clk.advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard l(vaultMu);
  EXPECT_EQ(vSessions.count(other), 0u);
}

TEST_F(VaultTest, ContainerModeHandsFilesToTheFolderOwner) {
  // Only root may give files to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string p = amyRoot + "/f";
  vWriteAtomic(p, "x", amyRoot);
  struct stat st{};
  ::chown(amyRoot.c_str(), 4321, 4322);
  vWriteAtomic(p, "x", amyRoot);  // outside container mode nothing changes
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  ::setenv("TARNHOLD_DOCKER", "1", 1);
  // The variable takes effect only when the start flags are read again. The same pair of steps at
  // the end keeps container mode out of later tests in this process.
  reloadStartFlags();
  vWriteAtomic(p, "y", amyRoot);
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  std::string q = ownerRoot + "/g";  // a folder of root's: left alone
  vWriteAtomic(q, "z", ownerRoot);
  ::stat(q.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  // A link is changed itself, never what it points to.
  std::string target = ownerRoot + "/target", link = amyRoot + "/link";
  vWriteAtomic(target, "t", ownerRoot);
  ::symlink(target.c_str(), link.c_str());
  // The new owner is that of the folder in the first argument. lstat then looks at the link, stat
  // at its target.
  vChown(amyRoot, link);
  ::lstat(link.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  ::unsetenv("TARNHOLD_DOCKER");
  reloadStartFlags();
}

TEST_F(VaultTest, AnyPasscodeBytesAreDerivedAndNeverLogged) {
  vCreated c = vaultCreateIter(amy, "24681357", kTestIter);
  // The literal is split because the 0 after the NUL would be read as part of the octal escape.
  // The length of 9 is given so that the string does not end at the NUL.
  std::string nul("8642\0" "0975", 9), huge(1 << 20, '7'), utf8bad = "\xff\xfe\xc3(86420975";
  // The format rule applies to new passcodes only, so these get vaultBadPw, not vaultShortPw. The
  // three failures and the wrong code below stay under the limit of five.
  for (auto& p : {nul, huge, utf8bad}) EXPECT_EQ(outcome([&] { vaultUnlock(amy, p); }), "vaultBadPw");
  std::string log = data.readFile("tarnhold.log");
  // The first 32 digits of the huge passcode are looked for, so a shortened copy in the log would
  // be found as well.
  for (auto& secret : {std::string("24681357"), std::string("86420975"), c.code, c.token, huge.substr(0, 32)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(outcome([&] { vaultRecover(amy, huge, "97531864"); }), "vaultBadCode");
}

}  // namespace
