/*
 * Runs one phone that holds two identities through the twin and app handlers, then checks the
 * stored state. The setup flags the admin device as an app, adds Amy through it, and keeps copies
 * of both device records. Those copies don't follow later changes, so checks on keys read the
 * device again through stored(). Requests go through call(), which turns a thrown error into the
 * JSON body the tests compare.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/house_fixture.h"
#include "household/pin.h"
#include "household/twin.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/apicall.h"

namespace th::test {
namespace {

constexpr int64_t kT0 = 1750000000;

class TwinHouse : public ::testing::Test {
 protected:
  House h;
  TestClock clk{kT0};
  Device phone;  // the owner's app, with Amy added as a second identity
  Device amy;
  void SetUp() override {
    setClock(&clk);
    authResetForTest();
    pinResetForTest();
    mutate([&](State& s) {
      for (auto& d : s.Devices)
        if (d.ID == "dAdmin") d.App = true;
    });
    mutate([&](State& s) { amy = twinAddLocked(s, h.admin, "guest", "ua"); });
    // Read back only after both mutate calls, so the copy carries the App flag and whatever the
    // add wrote to the stored record.
    phone = stored("dAdmin");
  }
  // The clock pointer is global and clk dies with the fixture, so it has to be cleared here.
  void TearDown() override { setClock(nullptr); }

  // Returns a copy, or a default Device with an empty ID when none matches.
  static Device stored(const std::string& id) {
    for (auto& d : LoadState()->Devices)
      if (d.ID == id) return d;
    return {};
  }
  static bool hasRequest(const std::string& id) {
    for (auto& q : LoadState()->Requests)
      if (q.ID == id) return true;
    return false;
  }
  // The path prefix picks the handler: /rapi/app/ goes to appAPI and the rest to twinAPI. A
  // handler that throws still gives JSON, so a test can read "error" from the result.
  static Json call(const std::string& path, const Device& d, const Json& body = Json::object()) {
    http::Recorder w;
    auto r = http::makeRequest("POST", path, body.dump());
    try {
      if (path.rfind("/rapi/app/", 0) == 0) appAPI(w, *r, path, d);
      else twinAPI(w, *r, path, d);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return parseJson(w.body);
  }
};

TEST_F(TwinHouse, AddingFindsTheSamePersonAndRefusesOneself) {
  EXPECT_FALSE(phone.Twin.empty());
  EXPECT_EQ(amy.Twin, phone.Twin);
  EXPECT_TRUE(amy.App);
  EXPECT_EQ(amy.Folder, h.a);
  const size_t n = LoadState()->Devices.size();
  // Adding Amy again from the phone returns her existing device, and the count below stays at n.
  mutate([&](State& s) { EXPECT_EQ(twinAddLocked(s, phone, "guest", "ua").ID, amy.ID); });
  EXPECT_EQ(LoadState()->Devices.size(), n);
  EXPECT_EQ(errOf([&] { mutate([&](State& s) { twinAddLocked(s, amy, "guest", "ua"); }); }), "E:twinSelf:");
  EXPECT_EQ(errOf([&] { mutate([&](State& s) { twinAddLocked(s, phone, "guest", "nobody"); }); }), "E:noUser:");
  EXPECT_EQ(twinWhoByAcct("AMY"), std::make_pair(std::string("guest"), std::string("ua")));
  // An unknown account throws; it doesn't come back as an empty pair.
  EXPECT_EQ(errOf([&] { twinWhoByAcct("Zed"); }), "E:twinNoPerson:");
}

TEST_F(TwinHouse, OneUnlockKeyPerPhone) {
  const std::string keyA = call("/rapi/app/key", phone)["key"];
  const std::string keyB = call("/rapi/app/key", amy)["key"];
  // Making Amy's key cleared the phone's own. From here keyB on the phone's record is reported as
  // the other identity's key, while keyA matches nothing any more.
  EXPECT_TRUE(stored(phone.ID).AppKey.empty());
  EXPECT_EQ(errOf([&] { appUnlock(stored(phone.ID), keyB); }), "E:appKeyOther:");
  EXPECT_EQ(errOf([&] { appUnlock(stored(phone.ID), keyA); }), "E:appNoKey:");
  EXPECT_EQ(errOf([&] { appUnlock(stored(amy.ID), keyB); }), "");
  EXPECT_EQ(call("/rapi/app/key", h.devB)["error"], "E:badAction:");
}

TEST_F(TwinHouse, BackupKeyMovesAndFollowsRemoval) {
  const std::string key = call("/rapi/app/bkey", phone)["key"];
  EXPECT_TRUE(appBackupKeyOK(stored(phone.ID), key));
  // Asked from Amy's side, the key leads to the twin that holds it.
  EXPECT_EQ(appBackupTwin(stored(amy.ID), key)->ID, phone.ID);
  EXPECT_EQ(twinBackupDev(stored(amy.ID)).ID, phone.ID);

  EXPECT_EQ(call("/rapi/twin/backup", amy), Json({{"ok", true}}));
  // The move keeps the key itself: the same string now passes for Amy and fails for the phone.
  EXPECT_TRUE(appBackupKeyOK(stored(amy.ID), key));
  EXPECT_FALSE(appBackupKeyOK(stored(phone.ID), key));
  EXPECT_EQ(call("/rapi/twin/backup", h.devB)["error"], "E:noDevice:");

  // Removing the holder hands the key to the caller.
  EXPECT_EQ(call("/rapi/twin/remove", phone, {{"id", phone.ID}})["error"], "E:noDevice:");
  EXPECT_EQ(call("/rapi/twin/remove", phone, {{"id", "dB"}})["error"], "E:noDevice:");
  EXPECT_EQ(call("/rapi/twin/remove", phone, {{"id", amy.ID}}), Json({{"ok", true}}));
  EXPECT_TRUE(appBackupKeyOK(stored(phone.ID), key));
  // Only the caller is left, marked both as itself and as the backup holder.
  auto list = twinList(stored(phone.ID));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Me && list[0].Bk);
}

TEST_F(TwinHouse, CodesEndTheEarlierOneAndAreLimitedPerAddress) {
  Json first = call("/rapi/twin/code", phone);
  ASSERT_TRUE(first.contains("req")) << first;
  EXPECT_EQ(first["expires"], 120);
  Json second = call("/rapi/twin/code", phone);
  EXPECT_FALSE(hasRequest(first["req"]));
  EXPECT_EQ(call("/rapi/twin/check", phone, {{"req", second["req"]}})["status"], "pending");
  // Either identity on the phone may ask about the code, not just the one that made it.
  EXPECT_EQ(call("/rapi/twin/check", amy, {{"req", second["req"]}})["status"], "pending");
  // Five pending requests under the phone's address, still valid because the clock stands at kT0
  // and they expire at kT0 + 100.
  mutate([&](State& s) {
    for (int i = 0; i < 5; ++i)
      s.Requests.push_back(JoinReq{.ID = "q" + std::to_string(i), .IP = phone.IP, .Status = "pending", .QR = true,
                                   .Expires = kT0 + 100});
  });
  EXPECT_EQ(call("/rapi/twin/code", phone)["error"], "E:tooMany:");
  // The refused code has still ended the earlier one.
  EXPECT_FALSE(hasRequest(second["req"]));
}

}  // namespace
}  // namespace th::test
