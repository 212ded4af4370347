/*
 * Checks the household rules: who may change them, how changes are logged, and what else a change
 * sets off. Requests go directly to the handler found by apiLookup(), with the device passed in,
 * so the front door's checks play no part. After that the tests compare the reply, the state in
 * memory, state.json and the log file, which must all tell the same story.
 */
#include "server/policy.h"

#include <gtest/gtest.h>

#include "server/api.h"
#include "server/errors.h"
#include "support/tempdir.h"

namespace th {
namespace {

class Policy : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  Device admin{.ID = "d1", .Name = "phone", .Role = "admin"};
  Device guest{.ID = "d2", .Name = "tablet", .Role = "guest", .User = "u1"};

  Policy() {
    registerPolicyRoutes();
    mutate([&](State& s) {
      s.Users = {User{.ID = "u1", .Name = "Amy"}, User{.ID = "u2", .Name = "Ben"}};
      s.Devices = {admin, guest};
    });
  }
  // Calls a route as the device; returns the body, or "E:<code>" for a refusal.
  std::string call(const Device& d, const std::string& method, const std::string& path, std::string body = "") {
    // The path must be a registered route, because the result of the lookup is dereferenced at
    // once. Handlers refuse by throwing apiErr, which is turned into text here so that a refusal
    // can be compared like a body.
    auto req = http::makeRequest(method, path, std::move(body));
    http::Recorder w;
    try {
      (*apiLookup(path))(w, *req, d);
    } catch (const apiErr& e) {
      return "E:" + e.code;
    }
    return w.body;
  }
  // The key is pasted into the JSON without escaping, so it must be a plain word.
  std::string set(const std::string& key, bool on) {
    return call(admin, "POST", "/rapi/admin/policy",
                R"({"key":")" + key + R"(","on":)" + (on ? "true" : "false") + "}");
  }
};

TEST_F(Policy, FreshHouseholdAndWhoMayChange) {
  EXPECT_EQ(call(guest, "GET", "/rapi/policy"), R"({"vault":true,"boom":true,"adminSees":false,"log":null})");
  EXPECT_EQ(call(guest, "POST", "/rapi/admin/policy", R"({"key":"vault","on":false})"), "E:adminOnly");
  EXPECT_EQ(call(admin, "GET", "/rapi/admin/policy"), "E:badMethod");
  EXPECT_EQ(set("wifi", false), "E:badAction");
  EXPECT_FALSE(LoadState()->Policy) << "nothing stored for a refused change";
}

TEST_F(Policy, ChangesAreLoggedOnceNewestFirst) {
  set("vault", false);
  set("vault", false);  // no change: no entry
  Json r = parseJson(set("adminSees", true));
  EXPECT_EQ(r["vault"], false);
  EXPECT_EQ(r["adminSees"], true);
  // Three requests give two entries, since the repeated one changed nothing.
  ASSERT_EQ(r["log"].size(), 2u);
  EXPECT_EQ(r["log"][0]["key"], "adminSees");
  EXPECT_EQ(r["log"][1]["key"], "vault");
  EXPECT_EQ(r["log"][1]["on"], false);
  // A guest reads the whole object, log included.
  EXPECT_EQ(parseJson(call(guest, "GET", "/rapi/policy"))["log"].size(), 2u);
  // The public form leaves the log out.
  EXPECT_EQ(dumpJson(policyPublic()), R"({"vault":false,"boom":true,"adminSees":true})");
}

TEST_F(Policy, LogKeepsTheNewestTwoHundred) {
  // The vault starts switched on and i = 0 switches it off, so each of the 201 requests is a real
  // change and gets an entry.
  for (int i = 0; i < 201; i++) set("vault", i % 2 == 1);  // every request flips the rule
  auto& log = LoadState()->Policy->Log;
  ASSERT_EQ(log.size(), 200u);
  // Entries are stored oldest first. After 201 changes the front is change 2 (i = 1, on), while
  // the route's reply is reversed and starts with change 201 (i = 200, off).
  EXPECT_TRUE(log.front().On) << "the first change (vault off) was dropped";
  Json r = parseJson(call(admin, "GET", "/rapi/policy"));
  EXPECT_EQ(r["log"][0]["on"], false) << "newest first: change 201 switched the vault off";
}

TEST_F(Policy, SelfDestructOffCancelsEveryCountdownInTheSameChange) {
  mutate([](State& s) {
    s.Booms = Json::parse(R"({"@owner":{"token":"t0"},"u1":{"token":"t1"},"u2":{"token":"t2"}})");
  });
  // Works on a copy of the state, so the three countdowns are still stored when the rule is
  // switched off below.
  EXPECT_EQ(boomsCancelAllLocked(*std::make_shared<State>(*LoadState())),
            (std::vector<std::string>{"@owner", "u1", "u2"}));
  set("boom", false);
  auto s = LoadState();
  // The rule and the countdowns must change together; a countdown left behind would go on running
  // under a rule that forbids it.
  EXPECT_TRUE(s->Booms.is_null());
  EXPECT_TRUE(s->Policy->BoomOff);
  ASSERT_EQ(s->Policy->Log.size(), 1u);
  std::string logText = data.readFile("tarnhold.log");
  for (auto key : {"@owner", "u1", "u2"})
    EXPECT_NE(logText.find(std::string("自爆：管理者關閉了自爆，") + key + " 的倒數取消了"), std::string::npos) << key;
  EXPECT_NE(logText.find("家裡的規則：") , std::string::npos);
  // The stored file holds the rule and no countdowns.
  Json file = parseJson(data.readFile("state.json"));
  EXPECT_FALSE(file.contains("booms"));
  EXPECT_EQ(file["policy"]["boomOff"], true);
}

TEST_F(Policy, AdminSeesResetsCachedViewsOnlyOnChange) {
  // The callback holds its own share of the counter, so the counter stays valid even if the
  // callback is kept after this test.
  auto calls = std::make_shared<int>(0);
  onAdminSeesChange([calls] { ++*calls; });
  set("adminSees", true);
  set("adminSees", true);
  set("vault", false);
  // Of the three requests only the first changed adminSees: the second repeated it and the third
  // concerned another rule.
  EXPECT_EQ(*calls, 1);
  set("adminSees", false);
  EXPECT_EQ(*calls, 2);
}

}  // namespace
}  // namespace th
