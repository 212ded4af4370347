/*
 * Follows the web admin from the first start to a signed-in session. With no admin device, waInit
 * makes a setup code; the first login trades that code for a password, and later logins need the
 * password alone. A login answers with the thadm cookie, whose token the status, logout and page
 * checks then use. Lock and expiry tests move the fixture's clock, so their limits are exact to
 * the second. The last tests cover which peer addresses are let in at all.
 */
#include <re2/re2.h>

#include "household/setup_env.h"
#include "server/log.h"

namespace th::test {
namespace {

using WebAdminTest = SetupFixture;

// The pattern leaves out I, L, O, 0 and 1. Codes are random, so 2000 of them (16000 characters)
// are drawn to make a stray character show up.
TEST_F(WebAdminTest, CodesAvoidLookAlikeCharacters) {
  for (int i = 0; i < 2000; i++) {
    std::string c = makeSetupCode();
    ASSERT_TRUE(RE2::FullMatch(c, "[A-HJKMNP-Z2-9]{8}")) << c;
  }
}

TEST_F(WebAdminTest, StartWithoutAdminWritesCodeFileAndBanner) {
  waInit();
  std::string first = setupCode();
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(data.readFile("setup-code.txt"), first + "\n");
  EXPECT_EQ(fileMode(data.file("setup-code.txt")), 0600);
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find(std::string(50, '=')), std::string::npos);
  EXPECT_NE(log.find("設定代碼：" + first), std::string::npos);
  EXPECT_NE(log.find("http://localhost:"), std::string::npos);

  // Every start makes a new code and rewrites the file.
  waInit();
  // Eight places with 31 possible characters give about 850 billion codes, so two equal ones by
  // chance are not a concern.
  EXPECT_NE(setupCode(), first);
  EXPECT_EQ(data.readFile("setup-code.txt"), setupCode() + "\n");
}

TEST_F(WebAdminTest, StartWithAdminRemovesCodeFileSilently) {
  waInit();
  // The admin is added after the first waInit, so there is a code file for the second one to
  // remove.
  mutate([](State& s) { s.Devices.push_back(Device{.ID = "d1", .Role = "admin"}); });
  waResetForTest();
  // Measured after the first banner was written, so any growth comes from the second start.
  size_t logLen = data.readFile("tarnhold.log").size();
  waInit();
  EXPECT_EQ(setupCode(), "");
  EXPECT_EQ(fileMode(data.file("setup-code.txt")), -1);
  EXPECT_EQ(data.readFile("tarnhold.log").size(), logLen);
}

TEST_F(WebAdminTest, FirstSignInSetsPasswordWithCode) {
  waInit();
  std::string code = setupCode();
  Json st0 = bodyOf(admin("/admin/status", {}, "", "GET"));
  EXPECT_EQ(st0["set"], false);
  EXPECT_EQ(st0["in"], false);

  // A short password is refused without counting a failure and keeps the code.
  std::string typed = "  " + toLowerAscii(code) + " ";
  // Seven characters are refused here and eight pass below. The typed code is in lower case with
  // spaces around it, so login has to tidy it before comparing.
  EXPECT_EQ(bodyOf(admin("/admin/login", {{"code", typed}, {"pass", "1234567"}}))["error"], "E:passShort:");
  EXPECT_EQ(setupCode(), code);

  auto w = admin("/admin/login", {{"code", typed}, {"pass", "12345678"}});
  ASSERT_EQ(w.code, 200) << w.body;
  std::string line = setCookieLine(w, "thadm");
  for (const char* attr : {"Path=/", "Max-Age=43200", "HttpOnly", "SameSite=Strict"})
    EXPECT_NE(line.find(attr), std::string::npos) << line;
  // The banner gives an http address, and browsers don't send a Secure cookie over plain http.
  // Without Domain the cookie stays with the exact host that set it.
  EXPECT_EQ(line.find("Secure"), std::string::npos);
  EXPECT_EQ(line.find("Domain"), std::string::npos);
  std::string tok = cookieValue(w, "thadm");
  EXPECT_EQ(tok.size(), 43u);

  Json st1 = bodyOf(admin("/admin/status", {}, tok, "GET"));
  EXPECT_EQ(st1["set"], true);
  EXPECT_EQ(st1["in"], true);
  // The code is used up: gone from memory and disk.
  EXPECT_EQ(setupCode(), "");
  EXPECT_EQ(fileMode(data.file("setup-code.txt")), -1);
  auto st = LoadState();
  ASSERT_TRUE(st->WebAdm);
  EXPECT_EQ(st->WebAdm->Iter, 200000);
  EXPECT_EQ(st->WebAdm->Salt.size(), 22u);
  // Password, stored salt and iteration count are enough to work out the hash again, which a later
  // check depends on.
  EXPECT_EQ(st->WebAdm->Hash, waHash("12345678", st->WebAdm->Salt, 200000));

  // With a password set the code no longer counts; the password does.
  EXPECT_EQ(bodyOf(admin("/admin/login", {{"code", code}, {"pass", "wrong-one"}}))["error"], "E:badPass:");
  EXPECT_EQ(admin("/admin/login", {{"pass", "12345678"}}).code, 200);
}

TEST_F(WebAdminTest, WrongOrMissingCodeIsRefused) {
  // Asked before this test has made a code: an empty entry must not count as equal to having no
  // code.
  EXPECT_EQ(bodyOf(admin("/admin/login", {{"code", ""}, {"pass", "12345678"}}))["error"], "E:badCode:");
  waInit();
  std::string code = setupCode();
  std::string wrong = code;
  // Changes only the first character, A to B or anything else to A, so the result always differs
  // and keeps its length.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(bodyOf(admin("/admin/login", {{"code", wrong}, {"pass", "12345678"}}))["error"], "E:badCode:");
  // The right code doesn't help when the request is a GET.
  EXPECT_EQ(bodyOf(admin("/admin/login", {{"code", code}}, "", "GET"))["error"], "E:badMethod:");
}

TEST_F(WebAdminTest, FiveFailuresLockTheAddressForFiveMinutes) {
  waInit();
  std::string code = setupCode();
  for (int i = 0; i < 5; i++) admin("/admin/login", {{"code", "NOPE"}, {"pass", "12345678"}});
  Json right = {{"code", code}, {"pass", "12345678"}};
  // The lock is checked ahead of the code, so even the right one is refused, and the refusal must
  // not use it up.
  EXPECT_EQ(bodyOf(admin("/admin/login", right))["error"], "E:loginLocked:");
  EXPECT_EQ(setupCode(), code);
  // Another address is not affected.
  EXPECT_FALSE(waLocked("192.168.1.21"));
  // 299 seconds after the failures the address is still locked; at 300 the same login passes.
  clk.advance(std::chrono::seconds(299));
  EXPECT_TRUE(waLocked("192.168.1.20"));
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(admin("/admin/login", right).code, 200);
}

TEST_F(WebAdminTest, SessionsEndAtExpiryLogoutAndPasswordChange) {
  // Sets the password directly, so signing in needs no code.
  waSetPassword("12345678");
  auto signIn = [&] { return cookieValue(admin("/admin/login", {{"pass", "12345678"}}), "thadm"); };
  std::string a = signIn(), b = signIn();
  auto in = [&](const std::string& tok) { return bodyOf(admin("/admin/status", {}, tok, "GET"))["in"].get<bool>(); };
  EXPECT_TRUE(in(a));
  // The beginning of a valid token is not a session.
  EXPECT_FALSE(in(a.substr(0, 19)));

  auto out = admin("/admin/logout", {}, a, "GET");
  EXPECT_EQ(bodyOf(out), (Json{{"ok", true}}));
  // Max-Age=0 makes the browser drop the cookie. The server also forgets the token, as the next
  // check shows, and the second session is left alone.
  EXPECT_NE(setCookieLine(out, "thadm").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(in(a));
  EXPECT_TRUE(in(b));

  // The last second is included: a session still counts at exactly 43200 seconds and ends at
  // 43201. The login lock, in contrast, is already open at its limit.
  clk.advance(std::chrono::seconds(43200));
  EXPECT_TRUE(in(b));
  clk.advance(std::chrono::seconds(1));
  EXPECT_FALSE(in(b));

  std::string c = signIn();
  // A new password ends the session made under the old one, long before its expiry.
  waSetPassword("another-pass");
  EXPECT_FALSE(in(c));
  EXPECT_FALSE(waCheck("12345678"));
  EXPECT_TRUE(waCheck("another-pass"));
}

TEST_F(WebAdminTest, StatusLanguageFallsBackToChinese) {
  // Both an unset language and one without a translation shown here, such as "fr", give zh-TW.
  for (auto [stored, shown] : {std::pair{"", "zh-TW"}, {"fr", "zh-TW"}, {"en", "en"}, {"ja", "ja"}}) {
    mutate([&](State& s) { s.Lang = stored; });
    EXPECT_EQ(bodyOf(admin("/admin/status", {}, "", "GET"))["lang"], shown) << stored;
  }
  auto w = admin("/admin/other", {});
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(bodyOf(w), (Json{{"error", "not found"}}));
}

TEST_F(WebAdminTest, OnlyLanAndLoopbackPeersReachTheAdmin) {
  struct Case {
    const char* remote;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4000", true},    {"[::1]:4000", true},         {"192.168.1.20:4000", true},
      {"10.0.0.5:4000", true},     {"172.20.1.1:4000", true},    {"10.100.255.7:4000", false},
      {"8.8.8.8:4000", false},     {"198.18.0.1:4000", false},   {"[2001:db8::1]:4000", false},
  };
  for (auto& c : cases) {
    auto r = http::makeRequest("GET", "/admin/status", "", {}, c.remote);
    EXPECT_EQ(waPeerOK(*r), c.ok) << c.remote;
  }
}

TEST_F(WebAdminTest, SessionOpensLocalPageOnlyInContainerMode) {
  waSetPassword("12345678");
  std::string tok = cookieValue(admin("/admin/login", {{"pass", "12345678"}}), "thadm");
  auto r = http::makeRequest("GET", "/setup", "", {{"Cookie", "thadm=" + tok}}, "192.168.1.20:4000");
  EXPECT_FALSE(waAllowed(*r));
  EnvVar docker("TARNHOLD_DOCKER", "1");
  // The same request object is asked twice, so the answer has to come from the environment at the
  // time of the call.
  EXPECT_TRUE(waAllowed(*r));
  // A valid cookie does not make up for a peer address that is refused.
  auto guest = http::makeRequest("GET", "/setup", "", {{"Cookie", "thadm=" + tok}}, "10.100.255.7:4000");
  EXPECT_FALSE(waAllowed(*guest));
}

}  // namespace
}  // namespace th::test
