/*
 * Checks how a device is recognised by its cookie, how its visits are recorded, and how devices
 * are renamed, removed and shown to clients. Every case starts from the same seeded state of four
 * devices and a test clock at kT0, with the in-memory auth data reset before and after. Cases move
 * the clock to the exact edge of a limit and one second past it. What was saved is read through
 * LoadState, while lastSeenOf shows what is known in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/text.h"
#include "household/auth.h"
#include "household/show.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kT0 = 1'800'000'000;

// A household of an admin phone (with a link-code browser), a person's tablet and a guest
// device without a person.
struct AuthTest : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{kT0};

  void SetUp() override {
    setClock(&clk);
    authResetForTest();
    // Later cases pick devices by position, so the order here matters: admin, kid, loose, demo.
    // d-demo names a person who is not in the users list, and d-loose names none.
    data.seedState(th::sprintf(R"({"lanMig":true,"lang":"en","lanDirect":false,"ownerNas":"mum",
      "demoUser":"u-demo",
      "users":[{"id":"u-kid","name":"Kid","folder":"/srv/kid","canUpload":false,"created":1}],
      "devices":[
        {"id":"d-admin","name":"Phone","role":"admin","hash":"%s","hashes":["%s"],"canUpload":false,
         "created":5,"lastSeen":%d,"ip":"10.100.0.7","p2pPeer":"peer-1"},
        {"id":"d-kid","name":"Tablet","role":"guest","hash":"%s","user":"u-kid","folder":"/srv/kid",
         "created":6,"lastSeen":%d,"ip":"198.18.0.1","p2pPeer":"peer-1"},
        {"id":"d-loose","name":"Old","role":"guest","hash":"%s","created":7,"lastSeen":0,"ip":""},
        {"id":"d-demo","name":"Demo","role":"guest","hash":"x","user":"u-demo","created":8}
      ]})",
                           hashSecret("s-admin"), hashSecret("s-link"), kT0, hashSecret("s-kid"), kT0,
                           hashSecret("s-loose")));
  }
  void TearDown() override {
    authResetForTest();
    setClock(nullptr);
  }

  std::optional<Device> withCookie(const std::string& cookie) {
    auto r = http::makeRequest("GET", "/rapi/me", "", {{"Cookie", cookie}});
    return deviceFromReq(*r);
  }
  // The write time of the state file shows whether a save took place, even if it would have
  // changed nothing.
  std::filesystem::file_time_type stateWritten() {
    return std::filesystem::last_write_time(data.file("state.json"));
  }
};

TEST_F(AuthTest, CookieFindsTheDeviceOnlyByAMatchingSecret) {
  struct Case {
    const char* cookie;
    const char* want;  // "" for none
  } cases[] = {
      {"th=d-admin.s-admin", "d-admin"},
      {"th=d-admin.s-link", "d-admin"},  // a browser linked by a link code
      {"other=1; th=d-kid.s-kid", "d-kid"},
      {"th=d-admin.s-kid", ""},  // valid ID, another device's secret
      {"th=d-admin.wrong", ""},
      {"th=d-admin.", ""},
      {"th=d-admin", ""},
      {"th=", ""},
      {"th=nobody.s-admin", ""},
      {"", ""},
  };
  // The ID picks the device and the secret must then match one of that device's own hashes. A
  // secret that is valid elsewhere does not help.
  for (const Case& c : cases) {
    auto d = withCookie(c.cookie);
    EXPECT_EQ(d ? d->ID : "", c.want) << c.cookie;
  }
}

TEST_F(AuthTest, SetCookieFormatAddsBesideOthers) {
  http::Recorder w;
  // A cookie set earlier in the same reply must survive, so setCookie has to add a header and not
  // replace the existing one.
  w.header().add("Set-Cookie", "thj=1");
  setCookie(w, "d-admin.s-admin", kSessionMaxAge);
  // An empty value with Max-Age=0 makes the browser drop the cookie. The long age above, 315360000
  // seconds, is 3650 days.
  setCookie(w, "", 0);
  auto v = w.header().values("Set-Cookie");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], "th=d-admin.s-admin; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict");
  EXPECT_EQ(v[2], "th=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST_F(AuthTest, TouchSavesAfter600SecondsOrOnANewAddress) {
  Device d = *withCookie("th=d-admin.s-admin");
  auto before = stateWritten();
  // At exactly 600 seconds nothing is saved; at 601 it is. Writing the state on every request
  // would be wasteful, so visits in between stay in memory.
  clk.advance(600s);
  touchDevice(d, "10.100.0.7");
  EXPECT_EQ(LoadState()->Devices[0].LastSeen, kT0);
  EXPECT_EQ(stateWritten(), before);
  EXPECT_EQ(lastSeenOf("d-admin")->t, kT0 + 600);  // the visit is still known in memory

  clk.advance(1s);
  touchDevice(d, "10.100.0.7");
  EXPECT_EQ(LoadState()->Devices[0].LastSeen, kT0 + 601);

  // Read after the save, so its last visit is current and only the new address can cause another
  // save.
  Device fresh = *withCookie("th=d-admin.s-admin");
  touchDevice(fresh, "192.168.1.9");  // seconds later, from another address
  EXPECT_EQ(LoadState()->Devices[0].IP, "192.168.1.9");
  EXPECT_EQ(lastSeenOf("d-admin")->ip, "192.168.1.9");
}

TEST_F(AuthTest, ClaimWindowOfTenAttemptsPer300Seconds) {
  for (int i = 1; i <= 10; i++) EXPECT_TRUE(allowClaim("192.168.1.9")) << i;
  EXPECT_FALSE(allowClaim("192.168.1.9"));
  EXPECT_TRUE(allowClaim("logincode:d-admin"));  // another key has its own window
  // The first attempt was at kT0, and at exactly 300 seconds the window still holds. At 301 it
  // starts over with ten new attempts; had refusals counted as a fresh start, the key would still
  // be shut.
  clk.advance(300s);
  EXPECT_FALSE(allowClaim("192.168.1.9"));  // refused attempts do not move the window
  clk.advance(1s);
  for (int i = 1; i <= 10; i++) EXPECT_TRUE(allowClaim("192.168.1.9")) << i;
  EXPECT_FALSE(allowClaim("192.168.1.9"));
}

TEST_F(AuthTest, LastAdminDevice) {
  EXPECT_TRUE(lastAdminDevice("d-admin"));
  EXPECT_FALSE(lastAdminDevice("d-kid"));
  EXPECT_FALSE(lastAdminDevice("nobody"));
  // With a second admin device in the state, neither one is the last. A guest or an unknown ID is
  // not either, even while there is only one admin.
  mutate([](State& s) {
    Device two = s.Devices[0];
    two.ID = "d-admin2";
    s.Devices.push_back(two);
  });
  EXPECT_FALSE(lastAdminDevice("d-admin"));
}

TEST_F(AuthTest, SetDeviceRenames) {
  // A name of blanks trims to nothing and leaves the old one in place; a long one is cut to 30
  // letters.
  setDevice("d-kid", Json{{"name", "   "}});
  EXPECT_EQ(LoadState()->Devices[1].Name, "Tablet");
  setDevice("d-kid", Json{{"name", std::string(40, 'n')}});
  EXPECT_EQ(LoadState()->Devices[1].Name, std::string(30, 'n'));
  setDevice("d-admin", Json{{"name", " 手機 "}, {"folder", "/elsewhere"}});  // the owner has no person
  EXPECT_EQ(LoadState()->Devices[0].Name, "手機");
  EXPECT_EQ(LoadState()->Devices[0].Folder, "");
  try {
    setDevice("nobody", Json{{"name", "x"}});
    FAIL() << "no error";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "noDevice");
  }
}

TEST_F(AuthTest, RemoveDeviceEndsItsSessions) {
  // Both the phone's own secret and that of the linked browser hang on the device, so both stop
  // working. Removing an unknown ID changes nothing and raises no error.
  removeDevice("d-admin");
  EXPECT_FALSE(withCookie("th=d-admin.s-admin"));
  EXPECT_FALSE(withCookie("th=d-admin.s-link"));
  EXPECT_EQ(LoadState()->Devices.size(), 3u);
  removeDevice("nobody");
  EXPECT_EQ(LoadState()->Devices.size(), 3u);
}

TEST_F(AuthTest, PublicViewAndPersonOfDevices) {
  StatePtr s = LoadState();
  struct Case {
    size_t idx;
    const char *who, *whoName, *whoKind;
  } cases[] = {
      {0, "owner", "mum", "owner"},
      {1, "u-kid", "Kid", "user"},
      {2, "guest", "", "guest"},
      {3, "u-demo", "", "demo"},  // the person is gone: the ID stays, the name is empty
  };
  for (const Case& c : cases) {
    DevPerson p = devPerson(*s, s->Devices[c.idx]);
    EXPECT_EQ(p.who, c.who);
    EXPECT_EQ(p.whoName, c.whoName);
    EXPECT_EQ(p.whoKind, c.whoKind);
  }

  // The second argument is the ID of the device that asks, which decides Me. The stored canUpload
  // of this device is false, so the true below comes from its role.
  PublicDevice admin = publicDevice(s->Devices[0], "d-admin");
  EXPECT_TRUE(admin.Me);
  EXPECT_TRUE(admin.CanUpload);  // admin devices may always upload
  EXPECT_FALSE(admin.CanRemote);
  EXPECT_EQ(admin.Net, "admin");
  Json j = toJson(admin);
  // Hashes and the peer ID must not reach a client. user is left out here because the owner's
  // device has no person.
  EXPECT_FALSE(j.contains("hash") || j.contains("hashes") || j.contains("p2pPeer") || j.contains("user"));

  PublicDevice kid = publicDevice(s->Devices[1], "d-admin");
  EXPECT_FALSE(kid.Me);
  EXPECT_FALSE(kid.CanUpload);
  EXPECT_EQ(kid.Net, "p2p");  // seen through the tunnel, never "lan"
  EXPECT_EQ(toJson(kid)["user"], "u-kid");

  clk.advance(30s);
  // s was loaded before this visit, so the address and time seen below come from what touchDevice
  // recorded and not from the device passed in. Net follows the new address and changes from "p2p"
  // to "guest".
  touchDevice(s->Devices[1], "10.100.255.4");
  kid = publicDevice(s->Devices[1], "");
  EXPECT_EQ(kid.IP, "10.100.255.4");
  EXPECT_EQ(kid.LastSeen, kT0 + 30);
  EXPECT_EQ(kid.Net, "guest");
}

}  // namespace
