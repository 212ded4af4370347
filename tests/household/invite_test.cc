/*
 * Checks how invitations and link codes turn into paired devices. Tests obtain a URL from
 * newInvite or newLinkCode, cut the token out of its fragment and claim it as a browser would,
 * then compare the returned device, the session cookie, the stored State or the thrown error code.
 * The fixture replaces the process-wide clock, the LAN address variable and parts of State, so
 * expiry can be tested by moving the clock. Claims are rate limited, which is why loops that claim
 * often call authResetForTest between rounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "household/auth.h"
#include "household/invite.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/jar.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

// The "th" cookie value a claim set, or "".
std::string sessionCookie(http::Recorder& w) {
  // Matching "th=" with the equals sign keeps a cookie such as "thj" out. For "th=own1.abc;
  // Path=/" the result is "own1.abc": 3 is the length of the prefix, taken off both the start and
  // the count.
  for (auto& v : w.header().values("Set-Cookie"))
    if (v.rfind("th=", 0) == 0) return v.substr(3, v.find(';') - 3);
  return "";
}

// The token is whatever follows the mark, which must occur in the URL. Invitations use "#i=" and
// link codes "#l=", so callers pass the mark that fits the kind.
std::string tokenOf(const std::string& url, const std::string& mark) { return url.substr(url.find(mark) + mark.size()); }

// One admin device, own1, is the starting household. The request host ends in .5 and the
// configured LAN address in .9, so a test can tell from a URL which of the two was used.
struct InviteTest : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir base;
  TestClock clk{1'800'000'000};
  std::string host = "192.168.1.5:" + std::to_string(settings().port);

  void SetUp() override {
    setClock(&clk);
    // Claim counts outlast a single test, so they are cleared before the first claim.
    authResetForTest();
    setenv("TARNHOLD_LAN_IP", "192.168.1.9", 1);
    // With no overlay address, LanDirect and the variable above are what is left to build a URL
    // from; JoinHost and the noAddr_tarnlume check depend on this.
    settings().tarnlumeIP = "";
    mutate([&](State& s) {
      s.LanDirect = true;
      s.Base = base.path();
      Device owner;
      owner.ID = "own1";
      owner.Name = "Owner PC";
      owner.Role = "admin";
      // Storing the hash of a known secret lets a test sign in as the owner with the cookie
      // "own1.ownersecret".
      owner.Hash = hashSecret("ownersecret");
      s.Devices = {owner};
    });
  }
  void TearDown() override {
    unsetenv("TARNHOLD_LAN_IP");
    // The installed clock is a member of this fixture, so it must be taken out before the fixture
    // is destroyed.
    setClock(nullptr);
  }
  // Claims as a fresh browser from `role`; returns the device and the browser's cookie.
  std::pair<Device, std::string> claim(const std::string& token, const std::string& role = "lan",
                                       const std::string& name = "") {
    // A new recorder for each claim means the cookie read below can come from this claim alone. A
    // refused claim throws, so callers that expect one wrap the call in errCode.
    http::Recorder w;
    Device d = claimInvite(w, token, name, "192.168.1.20", role);
    return {d, sessionCookie(w)};
  }
  // Sends the cookie through the normal request lookup and gives no device when its ID or secret
  // does not match a stored one.
  std::optional<Device> whoHas(const std::string& cookie) {
    auto r = http::makeRequest("GET", "/rapi/me", "", {{"Cookie", "th=" + cookie}});
    return deviceFromReq(*r);
  }
};

}  // namespace

// Follows one token from URL to session. Ten minutes become an expiry of now() + 600, exact
// because the clock stands still. The empty name passed by claim becomes "Phone", and the cookie
// is the device ID, a dot and a secret. The last claim repeats the token and fails because the
// first one used it up.
TEST_F(InviteTest, AdminInvitePairsOneBrowserOnce) {
  InviteResult res = newInvite("admin", "", "", 10, host, true);
  EXPECT_EQ(res.Host, host);
  ASSERT_EQ(res.URL.rfind("http://" + host + "/#i=", 0), 0u) << res.URL;
  std::string token = tokenOf(res.URL, "#i=");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(res.Expires, now() + 600);
  EXPECT_EQ(dumpJson(toJson(LoadState()->Invites)).find(token), std::string::npos) << "only the hash is stored";

  auto [d, cookie] = claim(token);
  EXPECT_EQ(d.Name, "Phone");
  EXPECT_EQ(d.Role, "admin");
  EXPECT_TRUE(d.CanUpload);
  ASSERT_EQ(cookie.rfind(d.ID + ".", 0), 0u);
  ASSERT_TRUE(whoHas(cookie));
  EXPECT_EQ(whoHas(cookie)->ID, d.ID);
  EXPECT_EQ(test::errCode([&] { claim(token); }), "badInvite");
}

// The order matters: the guest invite and the link code are made between the two admin invites, so
// the second admin invite has the chance to end them too. Just the first admin token must fail,
// although it has not expired.
TEST_F(InviteTest, SecondAdminInviteEndsOnlyTheFirstAdminInvite) {
  std::string first = tokenOf(newInvite("admin", "", "", 10, host, true).URL, "#i=");
  std::string guest = tokenOf(newInvite("guest", "Mei", "", 60, host, false).URL, "#i=");
  Device owner = LoadState()->Devices[0];
  std::string link = tokenOf(jstr(newLinkCode(owner, "lan"), "url"), "#l=");
  std::string second = tokenOf(newInvite("admin", "", "", 10, host, true).URL, "#i=");

  EXPECT_EQ(test::errCode([&] { claim(first); }), "badInvite");
  EXPECT_EQ(test::errCode([&] { claim(second); }), "ok");
  EXPECT_EQ(test::errCode([&] { claim(guest); }), "ok");
  http::Recorder w;
  EXPECT_EQ(test::errCode([&] { claimLink(w, link, "192.168.1.21", "lan"); }), "ok");
}

TEST_F(InviteTest, ExpiredInviteIsRememberedForFourteenDays) {
  std::string token = tokenOf(newInvite("admin", "", "", 10, host, true).URL, "#i=");
  // The invite lasts 600 seconds, so 601 is just past the end.
  clk.advance(601s);
  EXPECT_EQ(test::errCode([&] { claim(token); }), "inviteExpired");
  mutate([](State&) {});  // a save moves it to the remembered list
  EXPECT_TRUE(LoadState()->Invites.empty());
  clk.advance(13 * 24h);
  EXPECT_EQ(test::errCode([&] { claim(token); }), "inviteExpired");
  // The total is now 15 days and 601 seconds, beyond the fourteen days, so the answer changes from
  // inviteExpired to that for an unknown token.
  clk.advance(2 * 24h);
  mutate([](State&) {});
  EXPECT_EQ(test::errCode([&] { claim(token); }), "badInvite");
}

// A LAN browser may claim both kinds, while the admin and guest networks serve just their own. The
// error code names the network the invite wanted, not the one the browser came from.
TEST_F(InviteTest, ClaimNeedsTheInvitesNetworkOrTheLan) {
  struct Case {
    const char* invite;
    const char* net;
    const char* want;
  } cases[] = {
      {"admin", "guest", "wrongNet_admin"}, {"admin", "admin", "ok"}, {"admin", "lan", "ok"},
      {"guest", "admin", "wrongNet_guest"}, {"guest", "guest", "ok"}, {"guest", "lan", "ok"},
  };
  std::string mei = addUser("Mei", "", false).ID;
  for (auto& c : cases) {
    authResetForTest();
    // A refused invite stays in State, so without this the size check below would also count those
    // of earlier rows.
    mutate([](State& s) { s.Invites.clear(); });
    std::string token = tokenOf(newInvite(c.invite, "", mei, 60, host, false).URL, "#i=");
    EXPECT_EQ(test::errCode([&] { claim(token, c.net); }), c.want) << c.invite << " from " << c.net;
    if (std::string(c.want) != "ok") {
      EXPECT_EQ(LoadState()->Invites.size(), 1u) << "a refused claim changes nothing";
    }
  }
}

// Naming a person without giving an ID makes that person. The device then takes its name, user and
// folder from there, and the name typed by the browser is dropped.
TEST_F(InviteTest, GuestInviteCarriesThePerson) {
  InviteResult res = newInvite("guest", "Mei", "", 60, host, true);
  auto s = LoadState();
  ASSERT_EQ(s->Users.size(), 1u);
  User mei = s->Users[0];
  EXPECT_EQ(mei.Name, "Mei");
  EXPECT_EQ(s->Invites.back().User, mei.ID);

  auto [d, cookie] = claim(tokenOf(res.URL, "#i="), "guest", "ignored name");
  EXPECT_EQ(d.Name, "Mei");
  EXPECT_EQ(d.Role, "guest");
  EXPECT_EQ(d.User, mei.ID);
  EXPECT_EQ(d.Folder, mei.Folder);
  EXPECT_TRUE(d.CanUpload);

  // The person goes away before the second invitation is used.
  std::string token = tokenOf(newInvite("guest", "", mei.ID, 60, host, false).URL, "#i=");
  // The invite holds just the person's ID, so it survives this and the claim has to notice that
  // nobody has it. An unknown ID is refused when the invite is made.
  mutate([](State& s) { s.Users.clear(); });
  EXPECT_EQ(test::errCode([&] { claim(token); }), "noUser");
  EXPECT_EQ(test::errCode([&] { newInvite("guest", "", "nobody", 60, host, false); }), "noUser");
}

// The person is stored before an address is looked for. When that lookup fails, Ana stays and no
// invite is saved.
TEST_F(InviteTest, PersonMadeForAnInviteStaysWhenThereIsNoAddress) {
  setenv("TARNHOLD_LAN_IP", "", 1);
  mutate([](State& s) { s.LanDirect = false; });
  EXPECT_EQ(test::errCode([&] { newInvite("guest", "Ana", "", 60, "localhost:8867", false); }), "noTarnlumeIp");
  EXPECT_EQ(LoadState()->Users.size(), 1u);
  EXPECT_TRUE(LoadState()->Invites.empty());
}

// The request's own host is kept when it is a LAN address with the server's port. A wrong or
// missing port, loopback, and a 10.100 address give the configured .9 address instead. With
// LanDirect off, the overlay address is used, or an empty string if there is none.
TEST_F(InviteTest, JoinHostPrefersTheRequestsOwnLanAddress) {
  std::string port = std::to_string(settings().port);
  struct Case {
    std::string host;
    bool lanDirect;
    std::string overlay;
    std::string want;
  } cases[] = {
      {"192.168.1.5:" + port, true, "", "192.168.1.5:" + port},
      {"192.168.1.5:1", true, "", "192.168.1.9:" + port},
      {"localhost:" + port, true, "", "192.168.1.9:" + port},
      {"127.0.0.1:" + port, true, "", "192.168.1.9:" + port},
      {"10.100.0.7:" + port, true, "", "192.168.1.9:" + port},
      {"192.168.1.5", true, "", "192.168.1.9:" + port},
      {"192.168.1.5:" + port, false, "10.100.0.3", "10.100.0.3:" + port},
      {"localhost:" + port, false, "", ""},
  };
  for (auto& c : cases) {
    mutate([&](State& s) { s.LanDirect = c.lanDirect; });
    settings().tarnlumeIP = c.overlay;
    EXPECT_EQ(joinHost(c.host), c.want) << c.host << " lanDirect=" << c.lanDirect;
  }
}

TEST_F(InviteTest, LinkCodesAddSecretsToTheSameDevice) {
  Device owner = LoadState()->Devices[0];
  Json link = newLinkCode(owner, "lan");
  ASSERT_EQ(jstr(link, "url").rfind("http://192.168.1.9:" + std::to_string(settings().port) + "/#l=", 0), 0u);
  EXPECT_EQ(test::errCode([&] { newLinkCode(owner, "tarnlume"); }), "noAddr_tarnlume");

  std::vector<std::string> cookies;
  for (int i = 0; i < 6; i++) {
    // Two claims a round make twelve from one address, more than the ten that the demo test shows
    // passing before tooMany.
    authResetForTest();
    std::string token = tokenOf(jstr(newLinkCode(owner, "lan"), "url"), "#l=");
    http::Recorder w;
    Device d = claimLink(w, token, "192.168.1.30", "lan");
    EXPECT_EQ(d.ID, owner.ID);
    cookies.push_back(sessionCookie(w));
    EXPECT_EQ(test::errCode([&] { claimLink(w, token, "192.168.1.30", "lan"); }), "badInvite");
  }
  // Six links were claimed but five hashes are kept. The owner's original secret sits in Hash,
  // outside this list, so it still signs in below.
  EXPECT_EQ(LoadState()->Devices[0].Hashes.size(), 5u);
  EXPECT_FALSE(whoHas(cookies[0])) << "the sixth link drops the oldest secret";
  for (size_t i = 1; i < cookies.size(); i++) EXPECT_TRUE(whoHas(cookies[i])) << i;
  EXPECT_TRUE(whoHas(owner.ID + ".ownersecret"));
}

// Refused claims must not use up the link: after the wrong kind and the wrong network, the same
// token still gets as far as noDevice. The network error says admin because the link belongs to an
// admin device.
TEST_F(InviteTest, TokensOnlyWorkForTheirOwnKind) {
  Device owner = LoadState()->Devices[0];
  std::string link = tokenOf(jstr(newLinkCode(owner, "lan"), "url"), "#l=");
  std::string inv = tokenOf(newInvite("admin", "", "", 10, host, true).URL, "#i=");
  http::Recorder w;
  EXPECT_EQ(test::errCode([&] { claim(link); }), "badInvite");
  EXPECT_EQ(test::errCode([&] { claimLink(w, inv, "192.168.1.30", "lan"); }), "badInvite");
  EXPECT_EQ(test::errCode([&] { claimLink(w, link, "10.100.255.4", "guest"); }), "wrongNet_admin");
  mutate([](State& s) { s.Devices.clear(); });
  EXPECT_EQ(test::errCode([&] { claimLink(w, link, "192.168.1.30", "lan"); }), "noDevice");
}

TEST_F(InviteTest, DemoInvitesServeAgainAndClaimsAreLimited) {
  mutate([](State& s) {
    Invite demo;
    demo.ID = "demo1";
    demo.Kind = "demo";
    demo.Hash = hashSecret("demotoken");
    demo.Role = "admin";
    demo.Expires = now() + 86400;
    s.Invites = {demo};
  });
  // A demo invite is not used up, so ten claims add ten devices to the owner's one, eleven in
  // total. The eleventh claim meets the rate limit, which has lifted 301 seconds later.
  for (int i = 0; i < 10; i++) ASSERT_EQ(test::errCode([&] { claim("demotoken"); }), "ok") << i;
  EXPECT_EQ(LoadState()->Devices.size(), 11u);
  EXPECT_EQ(test::errCode([&] { claim("demotoken"); }), "tooMany");
  clk.advance(301s);
  EXPECT_EQ(test::errCode([&] { claim("demotoken"); }), "ok");
}

// Calls the registered handler directly with the owner as caller. Zero hours become 60 minutes,
// 500 are cut to 168 hours, a string counts as not given and yields 24 hours, 2.7 is truncated to
// 2, and an admin invite stays at 10 minutes whatever is asked.
TEST_F(InviteTest, AdminInviteRouteLifetimes) {
  registerInviteRoutes();
  const ApiFn* fn = apiLookup("/rapi/admin/invite");
  ASSERT_TRUE(fn);
  Device owner = LoadState()->Devices[0];
  struct Case {
    const char* body;
    int64_t minutes;
  } cases[] = {
      {R"({"role":"guest","name":"Mei","pass":"secret123","hours":0})", 60},
      {R"({"role":"guest","name":"Mei","hours":500})", 168 * 60},
      {R"({"role":"guest","name":"Mei","hours":"5"})", 24 * 60},
      {R"({"role":"guest","name":"Mei","hours":2.7})", 120},
      {R"({"role":"admin","hours":100})", 10},
  };
  for (auto& c : cases) {
    auto r = http::makeRequest("POST", "/rapi/admin/invite", c.body, {{"Host", host}});
    r->host = host;
    http::Recorder w;
    (*fn)(w, *r, owner);
    ASSERT_EQ(w.code, 200) << w.body;
    Json reply = parseJson(w.body);
    EXPECT_EQ(jint(reply, "expires"), now() + c.minutes * 60) << c.body;
  }
  Json first = parseJson(R"({"role":"guest","name":"Kai"})");
  auto r = http::makeRequest("POST", "/rapi/admin/invite", dumpJson(first));
  r->host = host;
  http::Recorder w;
  (*fn)(w, *r, owner);
  Json reply = parseJson(w.body);
  EXPECT_EQ(jstr(reply, "account"), "Kai");
  EXPECT_TRUE(jbool(reply, "noPass")) << "an account made without a password is flagged";
}
