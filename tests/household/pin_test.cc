/*
 * Exercises the PIN lock from choosing a code to its revocation, reset and removal. The PIN record
 * belongs to a person and lies in the state, while being unlocked belongs to a single device and
 * is lost when pinResetForTest clears the memory, as at a restart. Tests go either through the
 * fixture's call(), which runs an API path as a given device, or directly to functions such as
 * pinCheck and pinTouch. Waits and idle times run on a simulated clock, so each expected result
 * follows from the seconds advanced before it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/crypto.h"
#include "household/auth.h"
#include "household/pin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

// Runs fn and returns the "code:param" of the apiErr it throws, or "ok".
template <class F>
std::string outcome(F&& fn) {
  // The colon is there even when the error has no parameter, so a plain error reads "pinWeak:".
  // Other exception types pass through and fail the test.
  try {
    fn();
    return "ok";
  } catch (const apiErr& e) {
    return e.code + ":" + e.param;
  }
}

// The user id ties a device to a person. The two admin devices leave it empty and still share one
// PIN, that of the owner.
Device dev(std::string id, std::string role, std::string user = "") {
  Device d;
  d.ID = std::move(id);
  d.Name = "dev-" + d.ID;
  d.Role = std::move(role);
  d.User = std::move(user);
  return d;
}

struct PinTest : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  Device ownerA = dev("oa", "admin"), ownerB = dev("ob", "admin"), kid = dev("k1", "guest", "u1");
  // Copied before a test can replace a hook. TearDown must put it back because the replacement in
  // ResetByAccount refers to local variables of that test.
  PinHooks saved = pinHooks();

  // The devices and the user must be in the state because PIN calls find the person through them.
  // The names "Mei" and "Boss" are the account names that the reset test compares with.
  void SetUp() override {
    setClock(&clk);
    pinResetForTest();
    authResetForTest();
    mutate([&](State& s) {
      s.Devices = {ownerA, ownerB, kid};
      User u;
      u.ID = "u1";
      u.Name = "Mei";
      s.Users = {u};
      s.OwnerNAS = "Boss";
    });
  }
  // clk is a member and dies with the fixture, so the global clock must let go of it here.
  void TearDown() override {
    pinHooks() = saved;
    pinResetForTest();
    setClock(nullptr);
  }
  // Calls the handler directly, without route lookup. An apiErr leaves through this function,
  // which is why callers that expect a refusal wrap it in outcome().
  Json call(const std::string& path, const Device& d, Json body = Json::object()) {
    http::Recorder w;
    pinAPI(w, path, d, body);
    return parseJson(w.body);
  }
};

}  // namespace

// Runs don't wrap around: 890123 passes because 9 to 0 is not a step up. A non-digit gives the
// length error, not one of its own.
TEST(PinDigits, WeakPatternsAndLengths) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"111111", "pinWeak:"}, {"123456", "pinWeak:"}, {"654321", "pinWeak:"}, {"121212", "pinWeak:"},
      {"123123", "pinWeak:"}, {"890123", "ok"},       {"987654", "pinWeak:"}, {"135792", "ok"},
      {"12345", "pinLen:"},   {"12a456", "pinLen:"},  {"1234567", "pinLen:"}, {"", "pinLen:"},
      {"１２３４５６", "pinLen:"},  // full-width digits are not ASCII digits
  };
  for (auto& c : cases) EXPECT_EQ(outcome([&] { pinValid(c.code); }), c.want) << c.code;
  EXPECT_EQ(outcome([] { pinValid(" 135792 "); }), "ok");
  // The vault's longer codes: a repeated pair only counts from 4 characters, a triple from 6.
  EXPECT_EQ(outcome([] { digitsValid("1313", 4, 8, "vLen"); }), "pinWeak:");
  EXPECT_EQ(outcome([] { digitsValid("131", 3, 8, "vLen"); }), "ok");
  EXPECT_EQ(outcome([] { digitsValid("12", 4, 8, "vLen"); }), "vLen:");
}

TEST_F(PinTest, SetStoresTheTrimmedPinAndUnlocks) {
  EXPECT_EQ(pinState(ownerA), "pinNeeded");
  EXPECT_EQ(call("/rapi/pin/set", ownerA, {{"code", " 135792 "}}), Json({{"ok", true}}));
  auto rec = pinOf(ownerB);  // shared by every device of the person
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Iter, 200000);
  EXPECT_TRUE(rec->Digits);
  // Hashing the trimmed text with the stored salt must give the stored hash, which proves that the
  // blanks around the code were dropped before hashing.
  EXPECT_EQ(rec->Hash.b, pbkdf2Sha256("135792", rec->Salt.b, 200000, 32));
  EXPECT_EQ(pinState(ownerA), "");
  EXPECT_EQ(pinState(ownerB), "appLocked");
  // Once a PIN exists, set is refused even for another device of the same person; replacing it
  // takes the change or reset path.
  EXPECT_EQ(outcome([&] { call("/rapi/pin/set", ownerB, {{"code", "246801"}}); }), "badAction:");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/nothing", ownerB); }), "badAction:");

  call("/rapi/pin/unlock", ownerB, {{"code", "135792"}});
  EXPECT_EQ(pinState(ownerB), "");
  call("/rapi/pin/lock", ownerB);
  EXPECT_EQ(pinState(ownerB), "appLocked");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/alive", ownerB); }), "appLocked:");
  EXPECT_EQ(outcome([&] { pinGate(ownerB); }), "appLocked:");
  // outcome() drops the HTTP status, so the error is caught once more to read it. The line above
  // has already shown that the call throws.
  try {
    pinGate(ownerB);
  } catch (const apiErr& e) {
    EXPECT_EQ(e.status, 423);
  }
  EXPECT_EQ(pinState(kid), "pinNeeded");  // another person has no PIN yet
}

TEST_F(PinTest, IdleLimitCountsOnlyAlivePings) {
  pinSave(ownerA, "135792");
  pinTouch(ownerA);
  // The ping at 599 s restarts the idle time, so the limit is reached 600 s after it and not after
  // the first touch. Asking for the state at that moment doesn't renew it, or the extra second
  // wouldn't lock.
  clk.advance(599s);
  call("/rapi/pin/alive", ownerA);
  clk.advance(600s);
  EXPECT_EQ(pinState(ownerA), "");  // exactly the idle time is still unlocked
  clk.advance(1s);
  EXPECT_EQ(pinState(ownerA), "appLocked");
}

// A value below 10 is not raised to 10: "5" falls back to the default of 600, just like text or a
// missing value.
TEST(PinIdleFlag, ParsesWholeSecondsAtLeastTen) {
  EXPECT_EQ(parsePinIdle(nullptr), 600);
  EXPECT_EQ(parsePinIdle("5"), 600);
  EXPECT_EQ(parsePinIdle("x"), 600);
  EXPECT_EQ(parsePinIdle("60"), 60);
  EXPECT_EQ(parsePinIdle("10"), 10);
}

// One person's wrong PINs on two devices, from the first to the revocation.
TEST_F(PinTest, WrongPinsWaitThenRevokeAcrossDevices) {
  pinSave(ownerA, "135792");
  // The number in the error is how many of 15 tries remain: 14 after the first wrong one, 11 after
  // the fourth. The fifth comes from the other device and continues the same count.
  for (int i = 1; i <= 4; i++)
    EXPECT_EQ(outcome([&] { pinCheck(ownerA, "000001"); }), "pinBad:" + std::to_string(15 - i));
  EXPECT_EQ(outcome([&] { pinCheck(ownerB, "000001"); }), "pinBad:10");
  // Both devices now wait 300 s, even with the right PIN.
  EXPECT_EQ(outcome([&] { pinCheck(ownerA, "135792"); }), "pinWait:6");
  // The wait is reported as whole minutes plus one: 300 s gives 300/60 + 1 = 6, 299 s gives 4 + 1
  // = 5, and a single second gives 1.
  clk.advance(1s);
  EXPECT_EQ(outcome([&] { pinCheck(ownerB, "135792"); }), "pinWait:5");
  clk.advance(299s);
  // Sitting out the wait doesn't clear the count, which goes on at 9 remaining. Tries six to ten
  // need no pause between them, but the tenth starts a wait of 3600 s.
  for (int i = 6; i <= 10; i++)
    EXPECT_EQ(outcome([&] { pinCheck(ownerA, "000001"); }), "pinBad:" + std::to_string(15 - i));
  clk.advance(3599s);
  EXPECT_EQ(outcome([&] { pinCheck(ownerA, "135792"); }), "pinWait:1");
  clk.advance(1s);
  for (int i = 11; i <= 14; i++)
    EXPECT_EQ(outcome([&] { pinCheck(ownerB, "000001"); }), "pinBad:" + std::to_string(15 - i));
  // Unlocks the device first, so that the state below shows revocation overriding an unlocked
  // device.
  pinTouch(ownerA);
  EXPECT_EQ(outcome([&] { pinCheck(ownerB, "000001"); }), "pinRevoked:");
  EXPECT_TRUE(pinOf(ownerA)->Revoked);
  EXPECT_EQ(pinState(ownerA), "pinRevoked");
  EXPECT_EQ(outcome([&] { pinCheck(ownerA, "135792"); }), "pinRevoked:");
  EXPECT_EQ(pinState(kid), "pinNeeded");  // other persons are untouched
}

TEST_F(PinTest, CorrectPinClearsTheCount) {
  pinSave(kid, "135792");
  // Four failures stay just below the fifth, which would start a wait and block the correct PIN
  // that follows.
  for (int i = 0; i < 4; i++) EXPECT_NE(outcome([&] { pinCheck(kid, "000001"); }), "ok");
  EXPECT_EQ(outcome([&] { pinCheck(kid, "135792"); }), "ok");
  EXPECT_EQ(outcome([&] { pinCheck(kid, "000001"); }), "pinBad:14");
}

TEST_F(PinTest, ChangeKeepsThisDeviceAndLocksTheOthers) {
  pinSave(ownerA, "135792");
  pinTouch(ownerA);
  pinTouch(ownerB);
  pinTouch(kid);
  EXPECT_EQ(outcome([&] { call("/rapi/pin/change", ownerA, {{"old", "135792"}, {"code", "123456"}}); }), "pinWeak:");
  call("/rapi/pin/change", ownerA, {{"old", "135792"}, {"code", "246813"}});
  EXPECT_EQ(pinState(ownerA), "");
  EXPECT_EQ(pinState(ownerB), "appLocked");
  // pinCheck only compares the code and doesn't unlock. ownerB therefore stays locked, and its
  // change request below is refused although the old PIN it sends is right.
  EXPECT_EQ(outcome([&] { pinCheck(ownerB, "246813"); }), "ok");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/change", ownerB, {{"old", "246813"}, {"code", "135792"}}); }),
            "appLocked:");
}

TEST_F(PinTest, OldTextPinUnlocksAndAsksForAnUpgrade) {
  // Digits is left unset, which is what makes the unlock answer ask for an upgrade. The check uses
  // the record's own Iter, so a hash made with 1000 rounds still matches.
  PinRec rec;
  rec.Salt.b = "0123456789abcdef";
  rec.Iter = 1000;
  rec.Hash.b = pbkdf2Sha256("secret", rec.Salt.b, 1000, 32);
  mutate([&](State& s) { s.Pins["u1"] = rec; });
  EXPECT_EQ(call("/rapi/pin/unlock", kid, {{"code", " secret "}}), Json({{"ok", true}, {"upgrade", true}}));
  EXPECT_EQ(pinState(kid), "");
}

TEST_F(PinTest, ResetByAccount) {
  std::vector<std::pair<std::string, std::string>> tried;
  // Stands in for the account login and keeps what it was given, so the test can see which name
  // was passed on.
  pinHooks().nasAuth = [&](const std::string& u, const std::string& p) {
    tried.emplace_back(u, p);
    if (p != "right-pass") throw E("acctBadLogin");
  };
  pinSave(kid, "135792");
  for (int i = 0; i < 15; i++) {
    EXPECT_NE(outcome([&] { pinCheck(kid, "000001"); }), "ok");
    // An hour covers the longest wait, so every one of the 15 wrong codes is really counted.
    clk.advance(3600s);
  }
  ASSERT_TRUE(pinOf(kid)->Revoked);

  auto reset = [&](const std::string& user, const std::string& pass, const std::string& code) {
    return outcome([&] { call("/rapi/pin/reset", kid, {{"user", user}, {"pass", pass}, {"code", code}}); });
  };
  EXPECT_EQ(reset("Boss", "right-pass", "246813"), "pinNasWrongUser:Mei");  // only one's own account
  EXPECT_EQ(reset(" mei ", "wrong", "246813"), "acctBadLogin:");
  EXPECT_EQ(reset(" mei ", "right-pass", "111111"), "pinWeak:");
  EXPECT_EQ(reset(" mei ", "right-pass", "246813"), "ok");
  // The account name is matched without regard to case, but the login receives it as typed, only
  // trimmed: "mei", not "Mei".
  EXPECT_EQ(tried.back(), std::make_pair(std::string("mei"), std::string("right-pass")));
  EXPECT_FALSE(pinOf(kid)->Revoked);
  EXPECT_EQ(pinState(kid), "");
  EXPECT_EQ(outcome([&] { pinCheck(kid, "000001"); }), "pinBad:14");  // the count started over

  // Two failed tries so far; three more and the next reset is refused for 300 s.
  for (int i = 0; i < 3; i++) EXPECT_EQ(reset("mei", "wrong", "246813"), "acctBadLogin:");
  // The successful reset didn't clear the earlier failures: two from before plus three now make
  // five, and then even the right password is refused.
  EXPECT_EQ(reset("mei", "right-pass", "246813"), "pinTooMany:");
  clk.advance(301s);
  EXPECT_EQ(reset("mei", "right-pass", "246813"), "ok");
}

// The empty name sent here equals the missing account name, so a plain comparison would let it
// through; it must be refused all the same.
TEST_F(PinTest, PersonWithoutAccountNameCannotReset) {
  Device lone = dev("g1", "guest");
  mutate([&](State& s) { s.Devices.push_back(lone); });
  EXPECT_EQ(outcome([&] { call("/rapi/pin/reset", lone, {{"user", ""}, {"pass", "x"}, {"code", "246813"}}); }),
            "pinNasWrongUser:");
}

// The limit slides with time. Four failures at 0 s and one at 200 s make five; at 301 s only the
// last is still within 300 s. Each key has its own count.
TEST(PinThrottle, FiveFailuresInFiveMinutes) {
  TestClock clk(1'800'000'000);
  setClock(&clk);
  pinResetForTest();
  for (int i = 0; i < 4; i++) vFail("vault:x");
  EXPECT_FALSE(vTooMany("vault:x"));
  clk.advance(200s);
  vFail("vault:x");
  EXPECT_TRUE(vTooMany("vault:x"));
  EXPECT_FALSE(vTooMany("vault:y"));
  clk.advance(101s);  // the first four are now older than 300 s
  EXPECT_FALSE(vTooMany("vault:x"));
  setClock(nullptr);
}

TEST_F(PinTest, OwnersClearRemovesThePersonsPin) {
  // The routes must be registered before the lookup, or apiLookup has no handler to return.
  registerPinRoutes();
  const ApiFn* fn = apiLookup("/rapi/admin/pinreset");
  ASSERT_TRUE(fn);
  pinSave(kid, "135792");
  pinSave(ownerA, "246813");
  pinTouch(kid);
  auto clear = [&](const std::string& id) {
    return outcome([&] {
      http::Recorder w;
      auto r = http::makeRequest("POST", "/rapi/admin/pinreset", Json({{"id", id}}).dump());
      (*fn)(w, *r, ownerA);
    });
  };
  // "oa" is a stored device, yet it gets the same answer as an unknown id, so this route can't
  // clear the owner's PIN.
  EXPECT_EQ(clear("oa"), "noDevice:");
  EXPECT_EQ(clear("missing"), "noDevice:");
  EXPECT_TRUE(pinOf(ownerA));
  EXPECT_EQ(clear("k1"), "ok");
  EXPECT_FALSE(pinOf(kid));
  EXPECT_EQ(pinState(kid), "pinNeeded");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/set", kid, {{"code", "975318"}}); }), "ok");
}

TEST_F(PinTest, CarryFileIsUsedOnlyWhenFresh) {
  // ownerA is last active at 0 s, the kid at 590 s, and the file is written at 590 s. Loading at
  // 650 s finds the kid idle for 60 s and ownerA for 650 s, past the limit of 600 s.
  pinSave(ownerA, "135792");
  pinSave(kid, "246813");
  pinTouch(ownerA);
  clk.advance(590s);
  pinTouch(kid);
  pinCarrySave();
  struct stat st{};
  ASSERT_EQ(stat(data.file("pin-carry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept because loading deletes the file, and the second half of the test needs the same content
  // again.
  std::string carried = data.readFile("pin-carry.json");

  // Written 60 s before the start: devices still within the idle time come back.
  pinResetForTest();
  clk.advance(60s);
  pinCarryLoad();
  EXPECT_FALSE(std::filesystem::exists(data.file("pin-carry.json")));
  EXPECT_EQ(pinState(kid), "");
  EXPECT_EQ(pinState(ownerA), "appLocked");  // its last activity is 650 s old

  // Written 121 s before the start: ignored and removed.
  pinResetForTest();
  std::ofstream(data.file("pin-carry.json")) << carried;
  clk.advance(61s);
  pinCarryLoad();
  EXPECT_FALSE(std::filesystem::exists(data.file("pin-carry.json")));
  // The kid has been idle for only 121 s here, so it is the age of the file that keeps it locked,
  // not the idle limit.
  EXPECT_EQ(pinState(kid), "appLocked");

  std::ofstream(data.file("pin-carry.json")) << "{broken";
  pinCarryLoad();
  EXPECT_FALSE(std::filesystem::exists(data.file("pin-carry.json")));
}

TEST_F(PinTest, AppKeyUnlocksTheAppDevice) {
  Device app = dev("ap", "guest", "u1");
  app.App = true;
  // The state holds only a hash of the key; the app sends the key itself.
  app.AppKey = hashSecret("app-secret");
  mutate([&](State& s) { s.Devices.push_back(app); });
  // Even the right key is refused until the person has a PIN. The PIN saved next for the kid
  // counts for the app device too, since both belong to u1.
  EXPECT_EQ(outcome([&] { call("/rapi/pin/appunlock", app, {{"key", "app-secret"}}); }), "pinNeeded:");
  pinSave(kid, "135792");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/appunlock", app, {{"key", "wrong"}}); }), "appNoKey:");
  // The right key sent from a device that has none stored is refused like a wrong one.
  EXPECT_EQ(outcome([&] { call("/rapi/pin/appunlock", kid, {{"key", "app-secret"}}); }), "appNoKey:");
  EXPECT_EQ(pinState(app), "appLocked");
  EXPECT_EQ(outcome([&] { call("/rapi/pin/appunlock", app, {{"key", "app-secret"}}); }), "ok");
  EXPECT_EQ(pinState(app), "");
}
