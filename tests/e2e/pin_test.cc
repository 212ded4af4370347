/*
 * Checks who is locked out, when and for how long, by sending PIN requests from several devices
 * and probing the device list, which answers 200 when open and 423 when locked. The fixture writes
 * a state file with two owner devices and one guest device, optionally with ready-made PINs, and
 * starts the server on it. A PIN belongs to a person, so both owner devices share one, whereas
 * being unlocked belongs to a single device. The idle test depends on real seconds passing between
 * its steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "household/webadmin.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// The app-lock PIN and "my devices" against the real binary, asked over loopback; the LAN
// address is a fixed text that nothing contacts.
namespace th::test {
namespace {

using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The secret is derived from the id, "s-" plus the id, so that the client helper can build the
// matching cookie without a lookup.
Json device(const std::string& id, const std::string& role, const std::string& user = "") {
  Json d = {{"id", id}, {"name", "n-" + id}, {"role", role}, {"hash", hashSecret("s-" + id)}, {"canUpload", true}};
  if (!user.empty()) d["user"] = user;
  return d;
}

// A PIN record made with few iterations (the stored count is the one used).
Json pinRec(const std::string& pin) {
  // The 16 characters are used as raw bytes in the derivation and stored as Base64; feeding the
  // Base64 text to the derivation would give a different hash.
  std::string salt = "0123456789abcdef";
  return {{"salt", bytesToB64(salt)}, {"hash", bytesToB64(pbkdf2Sha256(pin, salt, 1000, 32))}, {"iter", 1000},
          {"set", unixNow()}, {"digits", true}};
}

class PinE2E : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::unique_ptr<ServerProc> srv;
  // Has to be filled before start(), which copies it into the state file. The keys are "@owner"
  // for the owner and the user id for anyone else.
  Json pins = Json::object();

  void writeState() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(base + "/owner");
    std::filesystem::create_directories(base + "/mei");
    Json st = {{"base", base},
               {"owner", {{"root", base + "/owner"}}},
               {"users", Json::array({{{"id", "u1"}, {"name", "Mei"}, {"folder", base + "/mei"}, {"canUpload", true}}})},
               {"lanDirect", true},
               {"lanMig", true},
               {"lang", "en"},
               {"accounts", Json::array({{{"name", "Mei"}, {"salt", "salt1"}, {"hash", waHash("mei-pass", "salt1", 1000)},
                                          {"iter", 1000}, {"created", 1}}})},
               {"devices", Json::array({device("dOwner", "admin"), device("dOwner2", "admin"),
                                        device("dMei", "guest", "u1")})}};
    // Left out when empty, so such a test begins with nobody having a PIN.
    if (!pins.empty()) st["pins"] = pins;
    std::ofstream(data + "/state.json") << st.dump();
  }
  // Writes the state anew each time. A test that wants to restart on the saved state must call
  // stop and start on srv instead.
  void start(Env env = {}) {
    writeState();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_LAN_IP", "192.168.1.9"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    srv = std::make_unique<ServerProc>(o);
  }
  std::unique_ptr<Client> as(const std::string& id) {
    auto c = std::make_unique<Client>(srv->base());
    c->defaultHeaders = {{"X-TH", "1"}};
    c->setCookie("th", id + ".s-" + id);
    return c;
  }
  // The reply's error text, or "ok" for a reply without one.
  static std::string post(Client& c, const std::string& path, const Json& body = Json::object()) {
    Response r = c.postJSON(path, body.dump());
    Json j = r.body.empty() ? Json() : parseJson(r.body);
    // The HTTP status plays no part here: any reply without an error field counts as "ok", even
    // one with no body.
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "ok";
  }
  static int listStatus(Client& c) { return int(c.get("/rapi/mydev/list").status); }
};

TEST_F(PinE2E, SetLockUnlockAndWrongPins) {
  start();
  auto owner = as("dOwner"), owner2 = as("dOwner2"), mei = as("dMei");
  Response locked = owner->get("/rapi/mydev/list");
  EXPECT_EQ(locked.status, 423);
  // A device whose person has no PIN yet is told to set one; once a PIN exists the error becomes
  // E:appLocked:.
  EXPECT_EQ(parseJson(locked.body)["error"], "E:pinNeeded:");

  // A simple run of digits is weak, five digits are too short, and a letter among the six is
  // reported as a length error. Spaces around a good code are accepted.
  EXPECT_EQ(post(*owner, "/rapi/pin/set", {{"code", "123456"}}), "E:pinWeak:");
  EXPECT_EQ(post(*owner, "/rapi/pin/set", {{"code", "12345"}}), "E:pinLen:");
  EXPECT_EQ(post(*owner, "/rapi/pin/set", {{"code", "13579a"}}), "E:pinLen:");
  EXPECT_EQ(post(*owner, "/rapi/pin/set", {{"code", " 135792 "}}), "ok");
  Json rec = parseJson(readFile(data + "/state.json"))["pins"]["@owner"];
  std::string salt;
  ASSERT_TRUE(bytesFromB64(rec["salt"].get<std::string>(), salt));
  EXPECT_EQ(rec["iter"], 200000);
  // Deriving the hash again from the bare digits proves that the spaces were dropped before
  // hashing.
  EXPECT_EQ(rec["hash"], bytesToB64(pbkdf2Sha256("135792", salt, 200000, 32)));

  // Setting the PIN opens the device that set it, but not the owner's second device.
  EXPECT_EQ(listStatus(*owner), 200);
  EXPECT_EQ(parseJson(owner2->get("/rapi/mydev/list").body)["error"], "E:appLocked:");
  EXPECT_EQ(post(*owner2, "/rapi/pin/unlock", {{"code", "135792"}}), "ok");
  EXPECT_EQ(listStatus(*owner2), 200);
  EXPECT_EQ(post(*owner2, "/rapi/pin/lock"), "ok");
  EXPECT_EQ(listStatus(*owner2), 423);
  // The route exists only for POST, which the idle test uses.
  EXPECT_EQ(owner2->get("/rapi/pin/alive").status, 405);

  // Mei's wrong PINs count for her alone: four, then the fifth starts a wait of 300 s.
  EXPECT_EQ(post(*mei, "/rapi/pin/set", {{"code", "975318"}}), "ok");
  // Five rounds: the tries left go from 14 down to 10.
  for (int left = 14; left >= 10; left--)
    EXPECT_EQ(post(*mei, "/rapi/pin/unlock", {{"code", "000001"}}), "E:pinBad:" + std::to_string(left));
  // Even the right PIN is refused during the wait. Both 6 and 5 pass, so the result does not hang
  // on the second at which the request arrives.
  std::string wait = post(*mei, "/rapi/pin/unlock", {{"code", "975318"}});
  EXPECT_TRUE(wait == "E:pinWait:6" || wait == "E:pinWait:5") << wait;
  EXPECT_EQ(post(*owner2, "/rapi/pin/unlock", {{"code", "135792"}}), "ok");

  // Her own account resets it during the wait; someone else's account does not.
  EXPECT_EQ(post(*mei, "/rapi/pin/reset", {{"user", "Boss"}, {"pass", "x"}, {"code", "246813"}}),
            "E:pinNasWrongUser:Mei");
  EXPECT_EQ(post(*mei, "/rapi/pin/reset", {{"user", "mei"}, {"pass", "wrong"}, {"code", "246813"}}),
            "E:acctBadLogin:");
  EXPECT_EQ(post(*mei, "/rapi/pin/reset", {{"user", " mei "}, {"pass", "mei-pass"}, {"code", "246813"}}), "ok");
  EXPECT_EQ(listStatus(*mei), 200);
  // Unlocking at once with the new code shows that the reset also ended the wait.
  EXPECT_EQ(post(*mei, "/rapi/pin/unlock", {{"code", "246813"}}), "ok");

  // The owner clears Mei's PIN; the owner's own devices cannot be cleared this way.
  EXPECT_EQ(post(*owner, "/rapi/admin/pinreset", {{"id", "dOwner2"}}), "E:noDevice:");
  EXPECT_EQ(post(*owner, "/rapi/admin/pinreset", {{"id", "dMei"}}), "ok");
  // Clearing removes the PIN itself, so the error is that of a person without one, although this
  // device was open a moment ago.
  EXPECT_EQ(parseJson(mei->get("/rapi/mydev/list").body)["error"], "E:pinNeeded:");
  EXPECT_EQ(post(*mei, "/rapi/pin/set", {{"code", "864213"}}), "ok");
}

TEST_F(PinE2E, IdleDeviceLocksWithoutAlivePings) {
  pins["@owner"] = pinRec("135792");
  start({{"TARNHOLD_PIN_IDLE", "10"}});
  auto owner = as("dOwner");
  EXPECT_EQ(post(*owner, "/rapi/pin/unlock", {{"code", "135792"}}), "ok");
  Response me = owner->get("/rapi/me");
  EXPECT_EQ(parseJson(me.body)["pinIdle"], 10) << me.body;
  // The limit is 10 s. The list is open at 6 s, and the ping then starts the count again. At 12 s
  // the device is open only because of that ping. At 17 s, 11 s after the ping, it is locked,
  // though a list request came 5 s earlier.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(listStatus(*owner), 200);  // ordinary requests do not keep it open
  EXPECT_EQ(post(*owner, "/rapi/pin/alive"), "ok");
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(listStatus(*owner), 200);
  std::this_thread::sleep_for(5s);
  // A ping that comes too late is refused and does not reopen the device.
  EXPECT_EQ(post(*owner, "/rapi/pin/alive"), "E:appLocked:");
  EXPECT_EQ(listStatus(*owner), 423);
}

TEST_F(PinE2E, CarryFileRestoresUnlocksOnlyWhenFresh) {
  pins["@owner"] = pinRec("135792");
  // Needed here because the carry file is written before start() creates the folder.
  std::filesystem::create_directories(data);
  std::string carry = data + "/pin-carry.json";
  int64_t t = unixNow();
  // Written 60 s ago and naming only dOwner, so that device comes up unlocked and dOwner2 does
  // not. The server removes the file at start, so it cannot be used twice.
  std::ofstream(carry) << Json({{"at", t - 60}, {"alive", {{"dOwner", t - 5}}}}).dump();
  start();
  EXPECT_FALSE(std::filesystem::exists(carry));
  EXPECT_EQ(listStatus(*as("dOwner")), 200);
  EXPECT_EQ(listStatus(*as("dOwner2")), 423);

  srv->stop();
  // Only the age of the file differs from the first round: 121 s instead of 60 s. It is removed
  // again but unlocks nothing, and the unlock from before the restart is not kept either.
  std::ofstream(carry) << Json({{"at", t - 121}, {"alive", {{"dOwner", t - 5}}}}).dump();
  srv->start();
  EXPECT_FALSE(std::filesystem::exists(carry));
  EXPECT_EQ(listStatus(*as("dOwner")), 423);
}

TEST_F(PinE2E, RemovingDevicesKeepsOneAdmin) {
  pins["@owner"] = pinRec("135792");
  pins["u1"] = pinRec("135792");
  start();
  auto owner = as("dOwner"), owner2 = as("dOwner2"), mei = as("dMei");
  for (auto* c : {owner.get(), owner2.get(), mei.get()})
    ASSERT_EQ(post(*c, "/rapi/pin/unlock", {{"code", "135792"}}), "ok");

  // A guest naming the owner's device gets the same answer as for one that does not exist.
  EXPECT_EQ(post(*mei, "/rapi/mydev/remove", {{"id", "dOwner"}}), "E:noDevice:");
  // Both owner devices remove each other at the same moment: one of them stays.
  auto a = std::async(std::launch::async, [&] { return post(*owner, "/rapi/mydev/remove", {{"id", "dOwner2"}}); });
  auto b = std::async(std::launch::async, [&] { return post(*owner2, "/rapi/mydev/remove", {{"id", "dOwner"}}); });
  std::string ra = a.get(), rb = b.get();
  // Exactly one of the two may succeed; two refusals fail the test just as two successes do.
  EXPECT_TRUE((ra == "ok") != (rb == "ok")) << ra << " / " << rb;
  // The other is refused: the last admin, or a device removed while its request was on the
  // way (gone before the pairing check, or before the PIN check, which then knows no unlock).
  for (const std::string& r : {ra, rb})
    if (r != "ok") EXPECT_TRUE(r == "E:lastAdmin:" || r == "E:notPaired:" || r == "E:appLocked:") << ra << " / " << rb;
  Json st = parseJson(readFile(data + "/state.json"));
  int admins = 0;
  for (auto& d : st["devices"]) admins += d["role"] == "admin";
  // The saved state is counted as well, since the replies alone would not show a device lost from
  // the file.
  EXPECT_EQ(admins, 1);

  // Removing the device in hand clears its cookie; the browser is no longer paired.
  Response self = mei->postJSON("/rapi/mydev/remove", Json({{"id", "dMei"}}).dump());
  EXPECT_EQ(parseJson(self.body), Json({{"ok", true}, {"self", true}}));
  // Max-Age=0 makes a browser drop the cookie at once; the client's own cookie store does the
  // same, so the last request goes out without one.
  EXPECT_NE(self.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(mei->cookie("th"), "");
  EXPECT_EQ(parseJson(mei->get("/rapi/mydev/list").body)["error"], "E:notPaired:");
}

}  // namespace
}  // namespace th::test
