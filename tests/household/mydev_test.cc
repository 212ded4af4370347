/*
 * Checks what a signed-in device may do with the devices, join requests and invitations of its own
 * person. Tests go through call, which runs myDevAPI and turns a thrown apiErr into a status and
 * code, then look at the reply and at State. The fixture adds devices and pending requests to the
 * House household, and its LastSeen values and account names decide what the lists contain. One
 * test uses threads to check that an admin device remains when two are removed together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "household/devremove.h"
#include "household/house_fixture.h"
#include "household/mydev.h"
#include "household/pin.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"

using namespace th;

namespace {

// A LAN address the invitation links name; nothing contacts it.
const std::string kHost = "192.168.1.5:" + std::to_string(settings().port);

// Amy has two devices and so has the owner, so one can be removed while another stays. The lone
// guest has no person at all, which is the edge case for lists and invitations.
struct MyDevTest : ::testing::Test {
  test::House house;
  Device admin2{.ID = "dAdmin2", .Name = "laptop", .Role = "admin", .LastSeen = 50};
  Device devA2{.ID = "dA2", .Name = "a-tablet", .Role = "guest", .User = "ua", .LastSeen = 90};
  Device lone{.ID = "dG", .Name = "lone", .Role = "guest"};

  void SetUp() override {
    int64_t t = now();
    mutate([&](State& s) {
      // Index 1 relies on House storing its devices as admin, devA, devB.
      s.Devices[1].LastSeen = 10;  // dA, older than dA2
      s.Devices.push_back(admin2);
      s.Devices.push_back(devA2);
      s.Devices.push_back(lone);
      // Without an account name the owner has no requests to match and cannot approve any here.
      s.OwnerNAS = "";
      s.LanDirect = true;
      auto req = [&](std::string id, std::string nas, std::string net) {
        return JoinReq{.ID = id, .Hash = "h" + id, .Name = "new-" + id, .Net = net, .Status = "pending",
                       .NASUser = nas, .Created = t, .Expires = t + 3600};
      };
      // The second argument is the account name that ties a request to a person: "AMY" to Amy,
      // "ben" to Ben, and an empty one to nobody.
      s.Requests = {req("rA", "AMY", "lan"), req("rB", "ben", "lan"), req("rX", "", "lan")};
    });
  }

  struct Reply {
    int status = 0;
    std::string error;
    Json body;
    http::Recorder w;
  };
  // Hands the device straight to the handler, so no cookie or sign-in is involved. On an apiErr
  // the body keeps its initial value, and status comes from the error instead of the recorder.
  std::unique_ptr<Reply> call(const Device& d, const std::string& path, Json body = Json::object(),
                              const std::string& method = "POST") {
    auto out = std::make_unique<Reply>();
    auto r = http::makeRequest(method, path, body.dump(), {{"Host", kHost}});
    try {
      myDevAPI(out->w, *r, path, d);
      out->status = out->w.code;
      out->body = parseJson(out->w.body);
    } catch (const apiErr& e) {
      out->status = errStatus(e);
      out->error = e.code;
    }
    return out;
  }
  // Keeps the order of the list, so comparing the result also checks the sorting.
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> v;
    for (auto& e : list) v.push_back(e.value("id", ""));
    return v;
  }
};

}  // namespace

// LastSeen 90 puts dA2 before dA with 10, which is why entry 1 is the calling device and carries
// "me". A device without a person sees just itself, not other devices that lack one.
TEST_F(MyDevTest, ListShowsOnlyOnesOwnPersonNewestFirst) {
  auto a = call(house.devA, "/rapi/mydev/list", {}, "GET");
  EXPECT_EQ(ids(a->body["devices"]), (std::vector<std::string>{"dA2", "dA"}));
  EXPECT_TRUE(a->body["devices"][1]["me"].get<bool>());
  // Amy's account name matches "AMY" ignoring case; Ben's request is not hers.
  EXPECT_EQ(ids(a->body["requests"]), std::vector<std::string>{"rA"});
  EXPECT_TRUE(a->body["canSelfApprove"].get<bool>());

  auto o = call(house.admin, "/rapi/mydev/list", {}, "GET");
  EXPECT_EQ(ids(o->body["devices"]), (std::vector<std::string>{"dAdmin2", "dAdmin"}));
  EXPECT_FALSE(o->body["canSelfApprove"].get<bool>());  // the owner has no account name
  EXPECT_TRUE(o->body["requests"].empty());

  EXPECT_EQ(ids(call(lone, "/rapi/mydev/list")->body["devices"]), std::vector<std::string>{"dG"});
}

// The method is checked as well as the route: remove by GET gives 405. A guest without a person
// cannot invite for anyone, so both invite routes answer adminOnly.
TEST_F(MyDevTest, MethodAndUnknownRoutes) {
  auto r = call(house.devA, "/rapi/mydev/remove", {{"id", "dA2"}}, "GET");
  EXPECT_EQ(r->error, "badMethod");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(call(house.devA, "/rapi/mydev/nothing")->error, "badAction");
  EXPECT_EQ(call(lone, "/rapi/mydev/invite")->status, 403);  // adminOnly
  EXPECT_EQ(call(lone, "/rapi/mydev/linkinvite")->error, "adminOnly");
}

// Someone else's device gets the same noDevice as a missing one, and being admin makes no
// difference on this route.
TEST_F(MyDevTest, RemoveRules) {
  EXPECT_EQ(call(house.devA, "/rapi/mydev/remove", {{"id", "dB"}})->error, "noDevice");
  EXPECT_EQ(call(house.admin, "/rapi/mydev/remove", {{"id", "dA"}})->error, "noDevice");
  EXPECT_EQ(call(house.devA, "/rapi/mydev/remove", {{"id", "missing"}})->error, "noDevice");

  pinSave(house.devA, "135792");
  // Marks dA2 as unlocked under the PIN just set, so that the later appLocked shows the unlock was
  // dropped with the device.
  pinTouch(devA2);
  auto other = call(house.devA, "/rapi/mydev/remove", {{"id", "dA2"}});
  EXPECT_EQ(other->body, Json({{"ok", true}}));
  EXPECT_TRUE(other->w.sent.values("Set-Cookie").empty());
  EXPECT_EQ(pinState(devA2), "appLocked");  // its unlock went with it

  auto self = call(house.devA, "/rapi/mydev/remove", {{"id", "dA"}});
  EXPECT_EQ(self->body, Json({{"ok", true}, {"self", true}}));
  auto cookies = self->w.sent.values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // An empty value together with Max-Age=0 makes the browser delete its session cookie. Removing
  // another device, as above, must not send one.
  EXPECT_NE(cookies[0].find("th=;"), std::string::npos);
  EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos);
  auto s = LoadState();
  EXPECT_EQ(std::count_if(s->Devices.begin(), s->Devices.end(), [](auto& d) { return d.User == "ua"; }), 0);

  EXPECT_EQ(call(house.admin, "/rapi/mydev/remove", {{"id", "dAdmin2"}})->body, Json({{"ok", true}}));
  // The owner's second device is already gone, so this would leave no admin device and is refused.
  EXPECT_EQ(call(house.admin, "/rapi/mydev/remove", {{"id", "dAdmin"}})->error, "lastAdmin");
}

// Two owner devices removing each other at the same moment: one of them must stay.
TEST_F(MyDevTest, ConcurrentRemovalsKeepOneAdminDevice) {
  for (int round = 0; round < 20; round++) {
    // Puts both admin devices back, since the previous round removed one of them.
    mutate([&](State& s) {
      std::erase_if(s.Devices, [](auto& d) { return d.isAdmin(); });
      s.Devices.push_back(house.admin);
      s.Devices.push_back(admin2);
    });
    // Both threads spin on go, so the removals start as close together as possible. Twenty rounds
    // give a race more chances to show.
    std::atomic<int> refused = 0;
    std::atomic<bool> go = false;
    auto remover = [&](std::string id) {
      while (!go) std::this_thread::yield();
      try {
        removeDeviceChecked(id);
      } catch (const apiErr& e) {
        // Other error codes are not counted, so an unexpected one makes the check for exactly one
        // refusal fail.
        if (e.code == "lastAdmin") refused++;
      }
    };
    std::thread t1(remover, "dAdmin"), t2(remover, "dAdmin2");
    go = true;
    t1.join();
    t2.join();
    auto s = LoadState();
    EXPECT_EQ(std::count_if(s->Devices.begin(), s->Devices.end(), [](auto& d) { return d.isAdmin(); }), 1);
    EXPECT_EQ(refused, 1);
  }
  // An unknown ID returns false instead of throwing.
  EXPECT_FALSE(removeDeviceChecked("missing"));
}

// A request can be decided just by the person whose account name it carries. The one without a
// name stays out of reach, and so does Amy's for the admin. The name given at approval replaces
// "new-rA", and the device becomes a guest of Amy's.
TEST_F(MyDevTest, JoinRequestsOfOnesOwnAccount) {
  EXPECT_EQ(call(house.devA, "/rapi/mydev/approve", {{"id", "rB"}})->error, "noRequest");
  EXPECT_EQ(call(house.devA, "/rapi/mydev/deny", {{"id", "rX"}})->error, "noRequest");  // no account name
  EXPECT_EQ(call(house.admin, "/rapi/mydev/approve", {{"id", "rA"}})->error, "noRequest");

  auto ok = call(house.devA, "/rapi/mydev/approve", {{"id", "rA"}, {"name", "Amy's laptop"}});
  ASSERT_EQ(ok->error, "");
  EXPECT_EQ(ok->body["device"]["name"], "Amy's laptop");
  EXPECT_EQ(ok->body["device"]["role"], "guest");
  EXPECT_EQ(ok->body["device"]["user"], "ua");

  auto ben = house.devB;
  EXPECT_EQ(call(ben, "/rapi/mydev/deny", {{"id", "rB"}})->body, Json({{"ok", true}}));
  // The request was already decided, so a second denial no longer finds it.
  EXPECT_EQ(call(ben, "/rapi/mydev/deny", {{"id", "rB"}})->error, "noRequest");
}

// Neither call names a person or a role: both come from the calling device, so Amy's invite is a
// guest invite for "ua" and the owner's is an admin one.
TEST_F(MyDevTest, InvitesForOnesOwnPerson) {
  auto inv = call(house.devA, "/rapi/mydev/invite");
  ASSERT_EQ(inv->error, "");
  EXPECT_EQ(inv->body.value("url", "").rfind("http://" + kHost + "/#i=", 0), 0u);
  EXPECT_GT(inv->body.value("expires", int64_t(0)), now());
  auto s = LoadState();
  ASSERT_FALSE(s->Invites.empty());
  EXPECT_EQ(s->Invites.back().Role, "guest");
  EXPECT_EQ(s->Invites.back().User, "ua");

  // A name of spaces counts as none, so the stored invite gets the default name checked below.
  auto link = call(house.admin, "/rapi/mydev/linkinvite", {{"name", "   "}});
  ASSERT_EQ(link->error, "");
  EXPECT_FALSE(link->body.value("link", "").empty());
  EXPECT_EQ(LoadState()->Invites.back().Name, "Tarnhold Connect");
  EXPECT_EQ(LoadState()->Invites.back().Role, "admin");
}
