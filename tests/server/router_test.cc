/*
 * Sends requests through handleAPI and checks which gate answers first: pairing, network role,
 * locks, admin rule, method rule, and last the route or a 404. The fixture writes one person and
 * two devices into the state and unlocks their PINs; call() then builds the cookie, runs the
 * router and turns the recorded answer or thrown API error into a Reply. Tests change the shared
 * household state through mutate and read the effect back from LoadState, so each starts from a
 * state written anew.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "household/pin.h"
#include "server/errors.h"
#include "server/frontdoor.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/config.h"
#include "support/tempdir.h"

using namespace th;

namespace {

// What a test looks at after one call. A reply without a body leaves `body` null, and error() then
// gives "", so an error code can be compared without checking the shape first.
struct Reply {
  int status = 0;
  Json body;
  http::Headers headers;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

Device device(std::string id, std::string role, std::string user = "") {
  Device d;
  d.ID = std::move(id);
  d.Name = "dev-" + d.ID;
  d.Role = std::move(role);
  d.User = std::move(user);
  // The secret is "s-" plus the ID, and call() sends the same text in its cookie. Change both
  // together, or the devices count as unpaired.
  d.Hash = hashSecret("s-" + d.ID);
  return d;
}

// An owner device and a person's device, both with an unlocked PIN unless a test locks them.
struct RouterTest : ::testing::Test {
  test::DataDirFixture data;
  Device owner = device("dO", "admin"), kid = device("dK", "guest", "u1");

  void SetUp() override {
    // These resets are separate from the data folder, so what an earlier test in the same process
    // left behind has to be cleared by hand.
    pinResetForTest();
    nfResetForTest();
    mutate([&](State& s) {
      User u;
      u.ID = "u1";
      u.Name = "Mei";
      s.Users = {u};
      // The order matters: tests below use Devices[0] for the owner and Devices[1] for the other
      // device.
      s.Devices = {owner, kid};
    });
    // Saving a PIN is not enough: the device also has to be touched to count as unlocked, or
    // nearly all routes would answer 423 before the rule under test is reached.
    for (auto* d : {&owner, &kid}) {
      pinSave(*d, "135792");
      pinTouch(*d);
    }
  }
  void TearDown() override { pinResetForTest(); }

  // One request through the router as the front door makes it; a thrown API error is
  // written the way the front door writes it.
  Reply call(const Device* d, std::string method, std::string target, std::string role, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Without a device no cookie is sent, which makes the caller unpaired. The address passed to
    // the router is fixed; tests vary the network through `role`.
    if (d) headers.push_back({"Cookie", "th=" + d->ID + ".s-" + d->ID});
    auto r = http::makeRequest(method, target, body, headers);
    http::Recorder w;
    try {
      handleAPI(w, *r, r->path, "192.168.1.20", role);
    } catch (const std::exception& e) {
      // Errors without an API error inside are thrown on and fail the test, so a crash in a route
      // cannot pass as an ordinary 500 reply.
      if (!findApiErr(e)) throw;
      writeErr(w, e);
    }
    Reply out{w.code, Json(), w.sent};
    if (!w.body.empty()) out.body = parseJson(w.body);
    return out;
  }
  // The "lan" role admits admin and guest devices alike, so tests that are not about the network
  // can leave it out.
  Reply get(const Device& d, const std::string& path, const std::string& role = "lan") {
    return call(&d, "GET", path, role);
  }
  Reply post(const Device& d, const std::string& path, const Json& body = Json::object()) {
    return call(&d, "POST", path, "lan", body.dump());
  }
};

TEST_F(RouterTest, StatusWithoutDeviceAndPairingGate) {
  Reply me = call(nullptr, "GET", "/rapi/me", "admin");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["paired"], false);
  EXPECT_EQ(me.body["net"], "admin");
  for (auto k : {"lang", "edition", "join", "docker", "standalone", "qnap", "nasKind", "firstRun"})
    EXPECT_TRUE(me.body.contains(k)) << k;
  EXPECT_FALSE(me.headers.has("X-TH-Ver"));

  Reply list = call(nullptr, "GET", "/rapi/notify/list", "admin");
  EXPECT_EQ(list.status, 401);
  EXPECT_EQ(list.error(), "E:notPaired:");
  // An unknown path gets the same answer as a real one: the pairing gate runs before routes are
  // looked up.
  EXPECT_EQ(call(nullptr, "GET", "/rapi/nope", "lan").error(), "E:notPaired:");
}

TEST_F(RouterTest, NetworkRoleGate) {
  // A guest device arriving through the admin network. The status route still answers, but as
  // unpaired with wrongNet set; the other paths are refused, even logout and the PIN routes that
  // pass the PIN lock.
  Reply me = get(kid, "/rapi/me", "admin");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["paired"], false);
  EXPECT_EQ(me.body["wrongNet"], true);
  EXPECT_TRUE(me.headers.has("X-TH-Ver"));
  for (auto p : {"/rapi/notify/list", "/rapi/logout", "/rapi/pin/alive", "/rapi/twin", "/rapi/nope"}) {
    Reply r = get(kid, p, "admin");
    EXPECT_EQ(r.status, 401) << p;
    EXPECT_EQ(r.error(), "E:wrongNet:") << p;
  }
  // The rule works in both directions: an admin device is turned away on the guest network.
  EXPECT_EQ(get(owner, "/rapi/notify/list", "guest").error(), "E:wrongNet:");

  EXPECT_EQ(get(kid, "/rapi/notify/list", "guest").status, 200);
  EXPECT_EQ(get(kid, "/rapi/notify/list", "lan").status, 200);
  Reply full = get(kid, "/rapi/me", "lan");
  EXPECT_EQ(full.body["paired"], true);
  EXPECT_EQ(full.body["me"]["id"], "dK");
  EXPECT_FALSE(full.body.contains("base"));  // owner-only keys
  EXPECT_FALSE(full.body.contains("smart"));
  EXPECT_TRUE(get(owner, "/rapi/me").body.contains("base"));
}

TEST_F(RouterTest, PinLockSparesLogoutPinTwinAndMe) {
  pinResetForTest();  // forget the unlocks: both devices are locked now
  Reply list = get(kid, "/rapi/notify/list");
  EXPECT_EQ(list.status, 423);
  EXPECT_EQ(list.error(), "E:appLocked:");
  EXPECT_EQ(get(kid, "/rapi/nope").status, 423);  // the lock comes before the 404

  Reply me = get(kid, "/rapi/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["pin"], "appLocked");
  // The locked answer holds the name alone. The unlocked one also carries the device id, as
  // NetworkRoleGate checks.
  EXPECT_EQ(me.body["me"], (Json{{"name", "dev-dK"}}));
  // The twin routes answer ahead of the lock (switching still needs POST).
  EXPECT_EQ(get(kid, "/rapi/twin").status, 200);
  EXPECT_EQ(get(kid, "/rapi/twin/switch").error(), "E:badMethod:");
  // A badMethod error proves the point as well as a 200: the request got past the lock, which
  // would have said appLocked.
  EXPECT_EQ(get(kid, "/rapi/pin/unlock").error(), "E:badMethod:");
  // A wrong PIN has to be judged by the unlock route itself. How it refuses is left open; it just
  // may not be the 423 of the lock.
  EXPECT_NE(post(kid, "/rapi/pin/unlock", {{"pin", "000000"}}).status, 423);
  Reply out = post(kid, "/rapi/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, (Json{{"ok", true}}));
  // Max-Age=0 makes the browser drop the cookie at once. The device record goes too, so two
  // devices become one and the old cookie matches nothing.
  EXPECT_NE(out.headers.get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(LoadState()->Devices.size(), 1u);
}

TEST_F(RouterTest, ArmedSelfDestructLocksAllButItsOwnRoutes) {
  // The countdown is keyed by the person's ID. It holds the device whose User is u1, while the
  // owner device, which has no User, goes on working.
  mutate([](State& s) { s.Booms = {{"u1", {{"at", 1}}}}; });
  Reply r = get(kid, "/rapi/notify/list");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.error(), "E:boomArmed:");
  EXPECT_EQ(get(kid, "/rapi/nope").error(), "E:boomArmed:");
  EXPECT_EQ(get(kid, "/rapi/boom/status").status, 200);  // its own routes pass the lock
  EXPECT_EQ(get(kid, "/rapi/boom/arm").error(), "E:badMethod:");
  EXPECT_TRUE(get(kid, "/rapi/me").body.contains("boom"));
  EXPECT_EQ(get(owner, "/rapi/notify/list").status, 200);  // another person's countdown
  EXPECT_EQ(post(kid, "/rapi/logout").status, 200);
}

TEST_F(RouterTest, AdminRuleAndMethodRule) {
  // Rows under one prefix come in contrast: GET on /rapi/dl/list reads and gives 200, GET on
  // /rapi/dl/add would change something and gives 405. A 400 also shows that the method was
  // accepted, because the route itself then refused the input: /rapi/app/key is 405 for GET and
  // 400 for an empty POST. HEAD does not count as GET, as the two /rapi/dl/prefs rows show.
  struct Case {
    std::string method, path;
    int want;
  } cases[] = {
      {"GET", "/rapi/admin/sitename", 405},   {"GET", "/rapi/admin/devices", 200},
      {"HEAD", "/rapi/dl/prefs", 405},        {"GET", "/rapi/dl/prefs", 200},
      {"GET", "/rapi/dl/add", 405},           {"GET", "/rapi/dl/list", 200},
      {"GET", "/rapi/fs/mkdir", 405},         {"GET", "/rapi/upload", 405},
      {"GET", "/rapi/smb/save", 405},         {"GET", "/rapi/smb/list", 200},
      {"GET", "/rapi/ai/save", 405},          {"GET", "/rapi/ai/history", 200},
      {"GET", "/rapi/me/lang", 405},          {"GET", "/rapi/fileinfo/redo", 405},
      {"GET", "/rapi/notify/read", 405},      {"GET", "/rapi/share/add", 405},
      {"GET", "/rapi/admin/update/staged", 200}, {"GET", "/rapi/admin/update/apply", 405},
      {"GET", "/rapi/logout", 405},           {"HEAD", "/rapi/fav/reset", 405},
      {"GET", "/rapi/link", 405},             {"POST", "/rapi/fav/reset", 200},
      {"GET", "/rapi/vault/status", 200},     {"GET", "/rapi/vault/hls/x.ts", 400},
      {"GET", "/rapi/vault/create", 405},     {"GET", "/rapi/app/key", 405},
      {"POST", "/rapi/app/key", 400},         {"GET", "/rapi/notify/list", 200},
  };
  for (auto& c : cases) EXPECT_EQ(call(&owner, c.method, c.path, "lan").status, c.want) << c.method << " " << c.path;

  Reply guest = get(kid, "/rapi/admin/devices");
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.error(), "E:adminOnly:");
  EXPECT_EQ(get(kid, "/rapi/admin/sitename").error(), "E:adminOnly:");  // admin rule before method rule
  // The household rules answer every device; their admin route applies its own rule.
  Reply rules = get(kid, "/rapi/policy");
  EXPECT_EQ(rules.status, 200);
  EXPECT_TRUE(rules.body.contains("log"));
  EXPECT_EQ(post(owner, "/rapi/admin/policy", {{"key", "vault"}, {"on", true}}).status, 200);
}

TEST_F(RouterTest, UnknownPathAfterTheGates) {
  Reply r = get(owner, "/rapi/nope/x");
  EXPECT_EQ(r.status, 404);
  // The 404 carries plain text, not an "E:" code, and it comes after the gates, so it has the
  // version header that unpaired callers do not get.
  EXPECT_EQ(r.body, (Json{{"error", "not found: /rapi/nope/x"}}));
  EXPECT_TRUE(r.headers.has("X-TH-Ver"));
  // The backup key header is checked although a valid owner cookie comes with it: the cookie does
  // not make up for a wrong key.
  EXPECT_EQ(call(&owner, "GET", "/rapi/pcbk/key", "lan", "", {{"X-TH-PcBk", "k"}}).error(), "E:pcbkKey:");
}

TEST_F(RouterTest, AppUserAgentMarksTheDevice) {
  // The replies are ignored on purpose. The mark comes from the User-Agent of the request, and the
  // two calls differ in the TarnholdApp part.
  call(&kid, "POST", "/rapi/app/key", "lan", "{}", {{"User-Agent", "Mozilla/5.0 TarnholdApp/2.1"}});
  call(&owner, "POST", "/rapi/app/key", "lan", "{}", {{"User-Agent", "Mozilla/5.0"}});
  auto s = LoadState();
  EXPECT_TRUE(s->Devices[1].App);
  EXPECT_FALSE(s->Devices[0].App);
}

TEST_F(RouterTest, HouseholdSwitches) {
  Reply name = post(owner, "/rapi/admin/sitename", {{"name", "  Our Home  "}});
  EXPECT_EQ(name.body, (Json{{"ok", true}, {"name", "Our Home"}}));
  EXPECT_EQ(LoadState()->SiteName, "Our Home");
  EXPECT_EQ(get(owner, "/rapi/me").body["siteName"], "Our Home");
  // The name is trimmed before it is checked, so blanks alone count as empty.
  EXPECT_EQ(post(owner, "/rapi/admin/sitename", {{"name", "   "}}).error(), "E:siteNameEmpty:");

  EXPECT_EQ(post(owner, "/rapi/admin/ai", {{"on", true}}).body["aiHouse"], true);
  EXPECT_TRUE(LoadState()->AIHouse);

  // No overlay address and no peer links: switching the home network off would lock
  // everyone out.
  EXPECT_EQ(post(owner, "/rapi/admin/lan", {{"off", true}}).error(), "E:noRemoteWay:");
  EXPECT_EQ(post(owner, "/rapi/admin/lan", {{"off", false}}).body["lanOff"], false);
  // The request speaks of "off" while the state stores the opposite: off=false is kept as
  // LanDirect=true.
  EXPECT_TRUE(LoadState()->LanDirect);
}

TEST_F(RouterTest, DevicesInvitesAndRemoval) {
  mutate([](State& s) {
    // Three copies of `live` differ from it in one property each: demo kind, admin role, or an
    // expiry one second ago. Each of these is reason enough to be left out, so i1 alone is listed.
    Invite live, demo, admin, old;
    live.ID = "i1", live.Role = "guest", live.Name = "Grandma", live.Expires = now() + 3600;
    demo = live, demo.ID = "i2", demo.Kind = "demo";
    admin = live, admin.ID = "i3", admin.Role = "admin";
    old = live, old.ID = "i4", old.Expires = now() - 1;
    s.Invites = {live, demo, admin, old};
  });
  Reply r = get(owner, "/rapi/admin/devices");
  ASSERT_EQ(r.body["devices"].size(), 2u);
  EXPECT_EQ(r.body["devices"][0]["who"], "owner");
  EXPECT_EQ(r.body["devices"][0]["me"], true);
  EXPECT_EQ(r.body["devices"][1]["whoName"], "Mei");
  // The secret's hash is part of the device record but must not reach the client.
  EXPECT_FALSE(r.body["devices"][0].contains("hash"));
  ASSERT_EQ(r.body["invites"].size(), 1u);
  EXPECT_EQ(r.body["invites"][0]["id"], "i1");
  EXPECT_EQ(r.body["invites"][0]["canRemote"], false);

  EXPECT_EQ(post(owner, "/rapi/admin/remove", {{"id", "dO"}}).error(), "E:removeSelf:");
  EXPECT_EQ(post(owner, "/rapi/admin/remove", {{"id", "dK"}}).status, 200);
  EXPECT_EQ(LoadState()->Devices.size(), 1u);
}

TEST_F(RouterTest, ConcurrentAdminRemovalsKeepOneAdminDevice) {
  Device second = device("dO2", "admin");
  mutate([&](State& s) { s.Devices.push_back(second); });
  // The second owner device needs its own unlocked PIN. Otherwise its request would stop at the
  // lock and the two removals would never race.
  pinSave(second, "135792");
  pinTouch(second);
  for (int round = 0; round < 10; round++) {
    // Each owner device removes the other at the same moment.
    std::thread a([&] { post(owner, "/rapi/admin/remove", {{"id", second.ID}}); });
    std::thread b([&] { post(second, "/rapi/admin/remove", {{"id", owner.ID}}); });
    a.join();
    b.join();
    auto st = LoadState();
    // Neither thread removes itself, so the removeSelf rule does not help here. If the check for a
    // remaining admin ran apart from the change, both could pass it and leave none; exactly one
    // removal has to win.
    int admins = (int)std::count_if(st->Devices.begin(), st->Devices.end(), [](const Device& d) { return d.isAdmin(); });
    ASSERT_EQ(admins, 1) << "round " << round;
    // Put the removed one back for the next round.
    mutate([&](State& s) {
      bool hasOwner = std::any_of(s.Devices.begin(), s.Devices.end(), [&](const Device& d) { return d.ID == owner.ID; });
      // The device comes back at the end of the list, so the order can differ from SetUp after a
      // round. That is why devices are found by ID here.
      s.Devices.push_back(hasOwner ? second : owner);
    });
  }
}

TEST_F(RouterTest, FavouritesResetForTheCallersList) {
  mutate([](State& s) {
    // The owner's list is marked in the Own record, the other device's in its own device record.
    // Both start as set, so a reset that hit the wrong one would show.
    s.owner().FavSet = true;
    s.Devices[1].FavSet = true;
  });
  post(kid, "/rapi/fav/reset");
  EXPECT_TRUE(LoadState()->Own->FavSet);
  EXPECT_FALSE(LoadState()->Devices[1].FavSet);
  post(owner, "/rapi/fav/reset");
  EXPECT_FALSE(LoadState()->Own->FavSet);
}

}  // namespace

// The fixture can still be used here: names from an unnamed namespace reach the rest of the
// translation unit.
TEST_F(RouterTest, StatusCarriesVersionTablesAndContainerHomes) {
  Reply me = get(owner, "/rapi/me");
  // Both tables are compared whole, so a change to either has to be repeated here.
  EXPECT_EQ(me.body["verMap"], Json::parse(R"([[202,"1.0"]])"));
  EXPECT_EQ(me.body["rel"], Json::parse(R"({"s":[[368,"1.0"]],"b":[367]})"));
  EXPECT_FALSE(me.body.contains("homes"));  // standalone server

  setenv("TARNHOLD_DOCKER", "1", 1);
  // The variable is not looked at until the flags are reloaded, so setting and unsetting it each
  // need a reload after them. Both replies are fetched in between, and the checks wait until the
  // flags are back, so a failing ASSERT cannot leave later tests in container mode.
  reloadStartFlags();
  Reply dk = get(owner, "/rapi/me"), guest = get(kid, "/rapi/me");
  unsetenv("TARNHOLD_DOCKER");
  reloadStartFlags();
  ASSERT_TRUE(dk.body.contains("homes"));
  for (auto k : {"path", "users", "access", "kind"}) EXPECT_TRUE(dk.body["homes"].contains(k)) << k;
  EXPECT_FALSE(guest.body.contains("homes"));
}

TEST_F(RouterTest, PcBackupClaimBeforePairing) {
  // The local names hide the fixture's get() and post(), which need a device. The claim route
  // answers without one: its errors are about the method and the nonce, not notPaired.
  Reply get = call(nullptr, "GET", "/rapi/pcbk/claim", "lan");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.error(), "E:badMethod:");
  Reply post = call(nullptr, "POST", "/rapi/pcbk/claim", "lan", R"({"nonce":"n1"})");
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.error(), "E:badAction:");  // a malformed nonce
}
