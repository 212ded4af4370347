/*
 * Checks how a browser asks to join, waits, and picks up its session, and how names and folders
 * are validated. A JoinBrowser keeps its cookies between calls, so join, approveJoin or denyJoin,
 * and status form one conversation. Requests live in State and are tied to the browser by the
 * "thj" cookie; once approved, polling swaps that for the "th" session cookie. The fixture
 * supplies a test clock and a real account, because joining checks the password.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/text.h"
#include "household/accounts.h"
#include "household/auth.h"
#include "household/join.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/state.h"
#include "household/join_browser.h"
#include "support/apicall.h"
#include "support/jar.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

using Browser = test::JoinBrowser;

// Two equal results mean the path still names the same file; a file swapped in under that name
// would have another number. An in-place rewrite would not show.
ino_t inodeOf(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_ino;
}

struct JoinTest : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir base;
  TestClock clk{1'800'000'000};
  Json anna = {{"name", "Anna's phone"}, {"user", "anna"}, {"pass", "annapass"}};

  void SetUp() override {
    setClock(&clk);
    authResetForTest();
    waResetForTest();
    mutate([&](State& s) {
      s.Base = base.path();
      // This account name marks the owner, which OwnerAtThisMachineIsApprovedAtOnce relies on.
      s.OwnerNAS = "boss";
    });
    acctSet("anna", "annapass", true);
  }
  void TearDown() override { setClock(nullptr); }
  // Gives "" unless exactly one request is listed, so an unexpected extra request makes the
  // caller's next step fail instead of picking one at random.
  std::string onlyRequestID() {
    auto l = listJoins();
    return l.size() == 1 ? l[0].ID : "";
  }
};

}  // namespace

// Walks the whole path: ask, ask again, wait, approval, pick-up, and reuse of a spent cookie.
// Approval comes two hours after asking and pick-up 3500 seconds later, and both must still work.
TEST_F(JoinTest, ApprovedRequestHandsOverTheSessionOnce) {
  Browser b;
  Json r = b.join(anna);
  EXPECT_EQ(r, Json({{"status", "pending"}, {"net", "lan"}}));
  ASSERT_EQ(b.lastSet.size(), 1u);
  EXPECT_EQ(b.lastSet[0], "thj=" + b.cookies["thj"] + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");

  // Asking again from the same browser updates that request.
  b.join({{"name", "  Renamed  "}, {"user", "anna"}, {"pass", "annapass"}});
  auto list = listJoins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Renamed");
  EXPECT_EQ(list[0].NASUser, "anna");
  EXPECT_EQ(list[0].UA, "TestBrowser/1");

  // Polling a pending request does not rewrite the state file.
  ino_t before = inodeOf(statePath());
  EXPECT_EQ(b.status(), Json({{"status", "pending"}, {"net", "lan"}}));
  EXPECT_EQ(inodeOf(statePath()), before);

  clk.advance(2h);  // the browser was closed meanwhile
  Device d = approveJoin({{"id", list[0].ID}, {"role", "admin"}});
  EXPECT_EQ(d.Name, "Renamed");
  EXPECT_TRUE(d.CanUpload);
  clk.advance(3500s);
  // The "thj" value is the request ID, a dot and a secret. The same secret becomes the session
  // secret, now behind the device ID.
  std::string joinSecret = b.cookies["thj"].substr(b.cookies["thj"].find('.') + 1);
  EXPECT_EQ(b.status(), Json({{"status", "approved"}, {"name", "Renamed"}, {"role", "admin"}}));
  EXPECT_EQ(b.cookies["th"], d.ID + "." + joinSecret);
  EXPECT_EQ(b.cookies.count("thj"), 0u);
  auto me = deviceFromReq(*b.req("/rapi/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->ID, d.ID);

  // The hand-over removed the request, so its cookie finds nothing and is cleared. The browser
  // still holds "th", which is why joining again is refused.
  b.cookies["thj"] = list[0].ID + "." + joinSecret;  // a stale cookie
  EXPECT_EQ(b.status(), Json({{"status", "none"}}));
  EXPECT_EQ(b.cookies.count("thj"), 0u);
  EXPECT_EQ(test::errCode([&] { b.join(anna); }), "alreadyPaired");
}

TEST_F(JoinTest, DeniedRequestIsAnsweredOnceAndForgotten) {
  Browser b;
  b.join(anna);
  std::string id = onlyRequestID();
  // An unknown ID is ignored without an error and leaves the real request alone.
  denyJoin("unknown");
  denyJoin(id);
  EXPECT_EQ(test::errCode([&] { approveJoin({{"id", id}, {"role", "admin"}}); }), "noRequest");
  // This poll delivers the answer and also deletes the request, as the empty list below shows.
  EXPECT_EQ(b.status(), Json({{"status", "denied"}}));
  EXPECT_EQ(b.cookies.count("thj"), 0u);
  EXPECT_TRUE(LoadState()->Requests.empty());
}

TEST_F(JoinTest, LimitsPerAddressAndInAll) {
  // Each temporary Browser starts without cookies, so it makes a new request instead of updating
  // one. Three from one address pass and the fourth is refused.
  for (int i = 0; i < 3; i++) Browser{}.join(anna);
  EXPECT_EQ(test::errCode([&] { Browser{}.join(anna); }), "tooMany");
  Browser other;
  other.ip = "192.168.1.21";
  EXPECT_EQ(test::errCode([&] { other.join(anna); }), "ok");

  mutate([](State& s) {
    // Four requests exist by now, so 26 seeds bring the total to 30. They use other addresses, and
    // the third browser has a new one as well, so the overall limit is what refuses it.
    for (int i = 0; s.Requests.size() < 30; i++) {
      JoinReq q;
      q.ID = "seed" + std::to_string(i);
      q.IP = "10.0.0." + std::to_string(i);
      q.Status = "pending";
      q.Expires = now() + 100;
      s.Requests.push_back(q);
    }
  });
  Browser third;
  third.ip = "192.168.1.22";
  EXPECT_EQ(test::errCode([&] { third.join(anna); }), "tooMany");
}

// After five wrong passwords even the right one is refused. None of the six attempts may leave a
// request behind.
TEST_F(JoinTest, SignInFailuresAreCountedAndLockTheAddress) {
  Json wrong = {{"user", "anna"}, {"pass", "nope-nope"}};
  for (int i = 0; i < 5; i++) EXPECT_EQ(test::errCode([&] { Browser{}.join(wrong); }), "acctBadLogin");
  EXPECT_EQ(test::errCode([&] { Browser{}.join(anna); }), "loginLocked");
  EXPECT_TRUE(LoadState()->Requests.empty());
}

TEST_F(JoinTest, OwnerAtThisMachineIsApprovedAtOnce) {
  acctSet("boss", "bosspass", true);
  Browser local;
  local.ip = "127.0.0.1";
  // The account matches "boss" regardless of case. Loopback plus the owner's account skips the
  // waiting; the first poll picks up the session and the second finds nothing left.
  local.join({{"user", "BOSS"}, {"pass", "bosspass"}});
  EXPECT_EQ(local.status()["status"], "approved");
  EXPECT_EQ(local.status()["status"], "none");

  Browser lan;  // the same account from another machine waits
  lan.join({{"user", "boss"}, {"pass", "bosspass"}});
  EXPECT_EQ(lan.status()["status"], "pending");
}

// The guest network overrides a requested admin role. Without a userName the device goes to the
// person matching the account, here the existing Anna; with one, a new person is made, who may
// upload just when canUpload is given.
TEST_F(JoinTest, GuestApprovalFindsOrMakesThePerson) {
  User existing = addUser("Anna", "", true);
  struct Case {
    const char* net;
    Json params;
    const char* wantPerson;  // name of the person the device belongs to
    bool wantUpload;
  } cases[] = {
      {"guest", {{"role", "admin"}}, "Anna", true},                 // guest range: always guest
      {"lan", {{"role", "guest"}}, "Anna", true},                   // the account's person
      {"lan", {{"role", "guest"}, {"userName", "Bo"}}, "Bo", false},
      {"lan", {{"role", "guest"}, {"userName", "Cy"}, {"canUpload", true}}, "Cy", true},
  };
  for (auto& c : cases) {
    Browser b;
    b.join(anna, c.net);
    Json p = c.params;
    // Requests approved in earlier rounds were not picked up, yet one ID is found, because
    // listJoins leaves approved ones out.
    p["id"] = onlyRequestID();
    Device d = approveJoin(p);
    EXPECT_EQ(d.Role, "guest") << p;
    auto s = LoadState();
    // The pointer leads into the snapshot, so s must outlive the uses of u.
    const User* u = findUser(*s, d.User);
    ASSERT_TRUE(u) << p;
    EXPECT_EQ(u->Name, c.wantPerson) << p;
    EXPECT_EQ(d.CanUpload, c.wantUpload) << p;
    EXPECT_EQ(d.Folder, u->Folder);
    if (std::string(c.wantPerson) == "Anna") {
      EXPECT_EQ(u->ID, existing.ID);
    }
  }
  Browser b;
  b.join(anna);
  // A refused approval leaves the request waiting, so the next line can look up the same ID again.
  EXPECT_EQ(test::errCode([&] { approveJoin({{"id", onlyRequestID()}, {"role", "owner"}}); }), "needRole");
  EXPECT_EQ(test::errCode([&] { approveJoin({{"id", onlyRequestID()}, {"role", "guest"}, {"user", "nobody"}}); }),
            "noUser");
}

// The limit is 30 characters, not bytes: 31 Han characters take 93 bytes and are cut to 30, or 90
// bytes. Blank input gives the fallback, while control characters are refused, not removed. The
// length 3 keeps the NUL inside the first bad string.
TEST(CleanName, TrimsFallsBackAndCuts) {
  EXPECT_EQ(cleanName("  Mei  ", "x"), "Mei");
  EXPECT_EQ(cleanName(" \t ", "裝置"), "裝置");
  EXPECT_EQ(cleanName(std::string(40, 'a'), ""), std::string(30, 'a'));
  std::string han;
  for (int i = 0; i < 31; i++) han += "字";
  EXPECT_EQ(runeCount(cleanName(han, "")), 30u);
  for (std::string bad : {std::string("a\0b", 3), std::string("a\tb"), std::string("a\x7f"), std::string("a\xc2\x85" "-")})
    EXPECT_EQ(test::errOf([&] { cleanName(bad, "x"); }), "E:badName:");
}

// Names are trimmed, so " New " creates "New". 100 characters pass and 101 do not; dots in front,
// slashes and "?" are refused. A missing parent inside the allowed area gives noFolder, but a
// relative path or /proc gives outside.
TEST(MakeFolder, NamesAndPlaces) {
  test::TempDir t;
  std::filesystem::create_directory(t.file("taken"));
  struct Case {
    std::string parent, name, want;
  } cases[] = {
      {t.path(), " New ", "ok"},       {t.path(), "...", "badName"},      {t.path(), ".hidden", "badName"},
      {t.path(), "a/b", "badName"},    {t.path(), "what?", "badName"},    {t.path(), std::string(101, 'n'), "badName"},
      {t.path(), std::string(100, 'n'), "ok"}, {t.path(), "taken", "exists"}, {t.path(), "", "badName"},
      {t.file("missing"), "x", "noFolder"},     {"relative", "x", "outside"},  {"/proc", "x", "outside"},
  };
  for (auto& c : cases) EXPECT_EQ(test::errCode([&] { makeFolder(c.parent, c.name); }), c.want) << c.parent << " " << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(t.file("New")));
  EXPECT_EQ(makeFolder(t.path(), "again"), t.file("again"));
}
