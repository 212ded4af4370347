/*
 * Checks signing in a browser with a short code that an already paired device confirms. The
 * browser asks for a code, approveByCode looks it up on behalf of the approving device, and once
 * the browser's status call reports the approval its requests resolve to a device. The fixture
 * puts one admin and one guest device into the state under a test clock, so expiry and attempt
 * limits depend on what a test does and not on real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/clock.h"
#include "household/accounts.h"
#include "household/auth.h"
#include "household/join.h"
#include "household/qrlogin.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/errors.h"
#include "server/state.h"
#include "household/join_browser.h"
#include "support/jar.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

// A new browser asking for login codes.
struct Browser : test::JoinBrowser {
  Browser() {
    ip = "192.168.1.40";
    userAgent = "Tablet";
  }
};

struct QRTest : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir base;
  TestClock clk{1'800'000'000};
  Device owner, kid;

  void SetUp() override {
    setClock(&clk);
    authResetForTest();
    waResetForTest();
    mutate([&](State& s) { s.Base = base.path(); });
    User mei = addUser("Mei", "", false);
    owner.ID = "own1";
    owner.Name = "Owner PC";
    owner.Role = "admin";
    kid.ID = "kid1";
    kid.Name = "Mei's phone";
    kid.Role = "guest";
    kid.User = mei.ID;
    kid.Folder = mei.Folder;
    kid.CanUpload = true;  // stale copy: the person's own right wins
    mutate([&](State& s) { s.Devices = {owner, kid}; });
  }
  // clk is a member and dies with the fixture, so the global clock pointer has to be dropped here.
  void TearDown() override { setClock(nullptr); }
};

}  // namespace

TEST(LoginCode, AlphabetAndNormalising) {
  std::set<char> seen;
  // Eight characters from each of 200 codes give 1,600 draws from 31 characters. If the draws are
  // even, a given character stays unseen with chance (30/31)^1600, about 10^-23, so the count
  // below does not fail by bad luck.
  for (int i = 0; i < 200; i++) {
    std::string c = newLoginCode();
    ASSERT_EQ(c.size(), 8u);
    seen.insert(c.begin(), c.end());
  }
  for (char ch : seen) EXPECT_NE(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(ch), std::string::npos) << ch;
  EXPECT_EQ(seen.size(), 31u) << "1,600 draws reach every character";
  for (auto in : {"abcd-efgh", "ABCD EFGH", "abcdefgh", "\tab-cd efgh "}) EXPECT_EQ(normLoginCode(in), "ABCDEFGH");
}

TEST_F(QRTest, CodeApprovedByAPairedDeviceBecomesASession) {
  Browser b;
  Json first = b.code();
  EXPECT_EQ(jint(first, "expires"), 120);
  std::string sid = LoadState()->ServerID;
  EXPECT_EQ(jstr(first, "qr"), "tarnhold://login?c=" + jstr(first, "code") + "&id=" + sid);
  EXPECT_TRUE(listJoins().empty()) << "QR requests are not shown to approvers";
  EXPECT_EQ(joinStatus(*b.req("/rapi/me")), "");

  Json second = b.code();  // the page renews its code: same request, first code dead
  ASSERT_EQ(LoadState()->Requests.size(), 1u);
  EXPECT_EQ(test::errCode([&] { approveByCode(owner, jstr(first, "code"), false); }), "badLoginCode");

  std::string typed = jstr(second, "code");
  typed = "  " + typed.substr(0, 4) + "-" + typed.substr(4) + " ";
  for (auto& ch : typed) ch = char(std::tolower((unsigned char)ch));
  // The third argument true only looks: it describes the browser, leaves the request pending, and
  // the same code still works for the real approval below.
  Json peek = approveByCode(kid, typed, true);
  EXPECT_EQ(peek, Json({{"name", "Tablet"}, {"ua", "Tablet"}, {"ip", "192.168.1.40"}, {"twin", false}}));
  EXPECT_EQ(b.status()["status"], "pending");

  EXPECT_EQ(approveByCode(kid, typed, false), Json({{"ok", true}, {"name", "Tablet"}}));
  EXPECT_EQ(test::errCode([&] { approveByCode(kid, typed, false); }), "badLoginCode");
  // The new session takes its role from the approver: guest here through kid, admin where the
  // owner approves.
  EXPECT_EQ(b.status(), Json({{"status", "approved"}, {"name", "Tablet"}, {"role", "guest"}}));
  auto me = deviceFromReq(*b.req("/rapi/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->User, kid.User);
  EXPECT_EQ(me->Folder, kid.Folder);
  EXPECT_FALSE(me->CanUpload) << "the person's upload right, not the approver's copy";
}

TEST_F(QRTest, CodeLivesTwoMinutes) {
  Browser b;
  std::string code = jstr(b.code(), "code");
  // One second past the 120 that the code reply gives as its lifetime.
  clk.advance(121s);
  EXPECT_EQ(test::errCode([&] { approveByCode(owner, code, true); }), "badLoginCode");
  std::string fresh = jstr(b.code(), "code");
  EXPECT_EQ(LoadState()->Requests.size(), 1u);
  EXPECT_EQ(approveByCode(owner, fresh, false)["ok"], true);
  EXPECT_EQ(b.status()["role"], "admin");
  EXPECT_EQ(test::errCode([&] { approveByCode(owner, "ABC", false); }), "badLoginCode");
}

TEST_F(QRTest, SignInRequestCanBeApprovedByCode) {
  acctSet("mei", "meipass", true);
  Browser b;
  http::Recorder w;
  createJoin(w, *b.req("/rapi/join", {{"name", "Laptop"}, {"user", "mei"}, {"pass", "meipass"}}), b.ip, "lan");
  b.keep(w);
  // The join reply kept above ties this call to the existing request, so the name given here is
  // dropped and the approval answers "Laptop".
  std::string code = jstr(b.code("ignored"), "code");
  ASSERT_EQ(listJoins().size(), 1u) << "still listed for approvers";
  EXPECT_EQ(approveByCode(owner, code, false)["name"], "Laptop");
  EXPECT_TRUE(listJoins().empty());
  EXPECT_EQ(b.status()["status"], "approved");
}

TEST_F(QRTest, FiveQRRequestsPerAddress) {
  // Each temporary Browser is a new client with the same default address, so five separate
  // requests pile up and the sixth is refused.
  for (int i = 0; i < 5; i++) Browser{}.code();
  EXPECT_EQ(test::errCode([&] { Browser{}.code(); }), "tooMany");
  Browser other;
  other.ip = "192.168.1.41";
  EXPECT_EQ(test::errCode([&] { other.code(); }), "ok");
}

TEST_F(QRTest, ApproverGuessesAreLimited) {
  // The clock stands still, so all eleven tries fall in one instant. Ten get the ordinary
  // wrong-code answer and the eleventh is stopped by the limit.
  for (int i = 0; i < 10; i++) EXPECT_EQ(test::errCode([&] { approveByCode(owner, "AAAAAAAA", true); }), "badLoginCode");
  EXPECT_EQ(test::errCode([&] { approveByCode(owner, "AAAAAAAA", true); }), "tooMany");
}
