/*
 * Checks the pool of SMB sessions, and the session layer under it, against a real smbd shared by
 * the whole suite. A test builds a mount, hands smbDo a callback that runs on a pooled session,
 * and tells reuse from redialling by how far smbDialCount has moved since it started. Failures of
 * the pool arrive as apiErr codes, while code working directly on a session sees smb::Error. The
 * idle test calls the reaper by hand on a test clock, so no minutes really pass.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "server/errors.h"
#include "server/seal.h"
#include "storage/smbpool.h"
#include "support/netns.h"
#include "support/smbserver.h"
#include "support/tempdir.h"

namespace th {
namespace {

using namespace std::chrono_literals;
using test::SmbServer;

// One smbd on port 4450 for the suite; each test gets a fresh data folder and folder ID.
class SmbPool : public ::testing::Test {
 protected:
  static inline SmbServer* srv = nullptr;
  static void SetUpTestSuite() { srv = test::startSuiteSmbd(4450); }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    if (!srv) GTEST_SKIP() << "needs an isolated network namespace with Samba";
    vaultResetForTest();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and for tests that never call mount(); the ID is
    // then still empty and there is nothing to drop.
    if (!m.ID.empty()) smbDrop(m.ID);
    // A test's clock is a local of its body, so the global pointer must not outlive the test.
    setClock(nullptr);
  }
  Mount mount() {
    static int n = 0;
    // The counter keeps IDs apart within a run, the process number between runs: the third mount
    // of process 12345 is "t3345". The ID stays in m so that TearDown can drop the entry.
    m.ID = "t" + std::to_string(++n) + std::to_string(::getpid() % 1000);
    m.Owner = "@owner";
    m.Host = "127.0.0.1";
    m.Port = 4450;
    m.Share = "photos";
    m.User = "alice";
    m.Remember = true;
    m.Pass = vaultSeal("secret1");
    return m;
  }
  // Gives the code of an apiErr, or "" when f returns normally. Other exception types pass through
  // and fail the test.
  static std::string errCode(const std::function<void()>& f) {
    try {
      f();
    } catch (const apiErr& e) {
      return e.code;
    }
    return "";
  }
  test::DataDirFixture data;
  Mount m;
};

// The empty path is the share's root, so this works on a share without files; only whether it
// throws matters.
void statOp(const SmbTree& t) { t.srv->stat(t.share, ""); }

TEST_F(SmbPool, RestartedServerIsInvisibleAndMissingFileIsNotRetried) {
  Mount mt = mount();
  int64_t d0 = smbDialCount();
  smbDo(mt, "photos", statOp);
  EXPECT_EQ(smbDialCount(), d0 + 1);
  srv->restart();
  smbDo(mt, "photos", statOp);  // one failed attempt at most, then a new session
  EXPECT_LE(smbDialCount(), d0 + 2);

  // Counted afresh, because the check above gives only an upper bound.
  int64_t d1 = smbDialCount();
  int runs = 0;
  EXPECT_EQ(errCode([&] { smbDo(mt, "photos", [&](const SmbTree& t) { runs++; t.srv->stat(t.share, "nope.jpg"); }); }),
            "noFile");
  // A missing file is an answer from a working server, so the callback must not run again on a new
  // connection.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(smbDialCount(), d1);
}

TEST_F(SmbPool, SecondBrokenConnectionComesBackMapped) {
  Mount mt = mount();
  int runs = 0;
  int64_t d0 = smbDialCount();
  try {
    smbDo(mt, "photos", [&](const SmbTree&) {
      runs++;
      throw smb::Error(smb::Kind::broken, "Connection reset by peer");
    });
    ADD_FAILURE() << "no error";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "smbFail");
    EXPECT_EQ(e.param, "Connection reset by peer");
  }
  // The first failure leads to one more try on a new session; the second ends it. Hence two runs
  // and two dials, and the last error's text as the parameter.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(smbDialCount(), d0 + 2);
}

TEST_F(SmbPool, ErrorsOfLoginShareAndLockedFolder) {
  Mount mt = mount();
  Mount bad = mt;
  bad.Pass = vaultSeal("wrong");
  EXPECT_EQ(errCode([&] { smbGet(bad); }), "smbLogin");
  // mt has the same ID as bad, so getting as far as smbNoShare also shows that the refused
  // password did not spoil the next login.
  EXPECT_EQ(errCode([&] { smbDo(mt, "nope", statOp); }), "smbNoShare");
  Mount locked = mt;
  locked.ID += "x";
  // Without a remembered password there is nothing to log in with, and smbGet asks for one.
  locked.Remember = false;
  locked.Pass.clear();
  EXPECT_EQ(errCode([&] { smbGet(locked); }), "smbNeedPass");
  Mount guest = mt;
  guest.ID += "g";
  // With no user name the empty password is no obstacle, unlike above: the session is a guest one,
  // which smbd lists as "nobody".
  guest.User.clear();
  guest.Pass.clear();
  smbDo(guest, "guest", statOp);
  EXPECT_NE(srv->status().find("nobody"), std::string::npos) << "a guest session: " << srv->status();
  // TearDown drops only m.ID, so this second entry has to go here.
  smbDrop(guest.ID);
}

TEST_F(SmbPool, ConcurrentFirstUsesDialOnce) {
  Mount mt = mount();
  int64_t d0 = smbDialCount();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      smbDo(mt, "photos", statOp);
      ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  // Eight threads find no session at the same moment; one dials and the others must wait for its
  // session instead of dialling too.
  EXPECT_EQ(smbDialCount(), d0 + 1);
}

TEST_F(SmbPool, ReaperClosesIdleEntriesOnly) {
  TestClock clk(1'800'000'000);
  setClock(&clk);
  Mount mt = mount();
  int64_t d0 = smbDialCount();
  smbDo(mt, "photos", statOp);
  for (int i = 0; i < 9; i++) {  // the reaper's rounds of 9 minutes
    clk.advance(60s);
    smbReap();
  }
  smbDo(mt, "photos", statOp);
  EXPECT_EQ(smbDialCount(), d0 + 1) << "reused after 9 minutes";
  for (int i = 0; i < 10; i++) {
    clk.advance(60s);
    smbReap();
  }
  // No smbDo is made at 600 s, since a use would restart the idle time. The unchanged count shows
  // only that reaping itself dials nothing.
  EXPECT_EQ(smbDialCount(), d0 + 1);
  clk.advance(60s);  // 11 minutes: past 600 s at this round
  smbReap();
  smbDo(mt, "photos", statOp);
  EXPECT_EQ(smbDialCount(), d0 + 2) << "dialled again after 11 idle minutes";

  // A file held open for 15 minutes of clock time keeps its connection.
  srv->put("photos", "film.bin", std::string(1 << 16, 'f'));
  // Declared outside the callback so that the handle outlives smbDo and keeps the session in use
  // between calls.
  std::unique_ptr<smb::File> f;
  smbDo(mt, "photos", [&](const SmbTree& t) { f = t.srv->open(t.share, "film.bin", smb::Open::read); });
  std::vector<char> buf(4096);
  int64_t got = 0;
  for (int i = 0; i < 15; i++) {
    clk.advance(60s);
    smbReap();
    got += f->read(buf.data(), int64_t(buf.size()));
  }
  // 15 reads of 4096 bytes take 61440 of the file's 65536, so no read is cut short by the end of
  // the file.
  EXPECT_EQ(got, 15 * 4096);
  f.reset();
  smbReap();  // the close counts as the last use
  smbDo(mt, "photos", statOp);
  EXPECT_EQ(smbDialCount(), d0 + 2);
}

TEST_F(SmbPool, FileOperations) {
  Mount mt = mount();
  srv->put("photos", "a/b/c.txt", "hello");
  smbDo(mt, "photos", [&](const SmbTree& t) {
    auto& s = *t.srv;
    s.mkdirAll(t.share, "x/y/z");
    EXPECT_TRUE(s.stat(t.share, "x/y/z").dir);
    {
      auto f = s.open(t.share, "x/y/z/n 1%.txt", smb::Open::createExcl);
      // The inner block closes the handle before the name is opened again. The space and the
      // percent sign must lead to the same file in create, read and rename.
      EXPECT_EQ(f->writeAt("0123456789", 10, 0), 10);
    }
    try {
      s.open(t.share, "x/y/z/n 1%.txt", smb::Open::createExcl);
      ADD_FAILURE() << "exclusive create of an existing file";
    } catch (const smb::Error& e) {
      EXPECT_EQ(e.kind, smb::Kind::exists);
    }
    {
      auto f = s.open(t.share, "x/y/z/n 1%.txt", smb::Open::read);
      char buf[4];
      EXPECT_EQ(f->readAt(buf, 4, 6), 4);
      EXPECT_EQ(std::string(buf, 4), "6789");
      EXPECT_EQ(f->stat().size, 10);
    }
    s.rename(t.share, "x/y/z/n 1%.txt", "x/moved.txt");
    // The last argument is the modification time; two different values would show them swapped.
    s.setTimes(t.share, "x/moved.txt", 1'600'000'000, 1'500'000'000);
    EXPECT_EQ(s.stat(t.share, "x/moved.txt").mtime, 1'500'000'000);
    auto names = s.readDir(t.share, "x");
    // The folder y and moved.txt: "." and ".." are not listed.
    ASSERT_EQ(names.size(), 2u);
    s.removeAll(t.share, "x");
    s.removeAll(t.share, "a");
    for (auto& e : s.readDir(t.share, "")) EXPECT_TRUE(e.name != "x" && e.name != "a") << e.name;
    auto shares = s.shares();
    EXPECT_NE(std::find(shares.begin(), shares.end(), "photos"), shares.end());

    // An extra handle is only taken while enough contexts stay free for other requests: with
    // six files open two of the eight remain, and none is taken.
    srv->put("photos", "e.bin", "e");
    std::vector<std::unique_ptr<smb::File>> open;
    for (int i = 0; i < 6; i++) open.push_back(s.open(t.share, "e.bin", smb::Open::read));
    EXPECT_EQ(s.openIfFree(t.share, "e.bin", smb::Open::read, 2), nullptr);
    // Five open leave three of eight free, so taking one still leaves the two asked for.
    open.pop_back();
    auto extra = s.openIfFree(t.share, "e.bin", smb::Open::read, 2);
    ASSERT_NE(extra, nullptr);
    char c = 0;
    EXPECT_EQ(extra->readAt(&c, 1, 0), 1);
    EXPECT_EQ(c, 'e');
  });
}

TEST_F(SmbPool, FrozenServerFailsAsBrokenConnection) {
  // The layer's own timeout, shortened here (the pool uses 15 s). A loaded machine can make the
  // live server itself slower than that for a moment; only the frozen one must fail.
  std::shared_ptr<smb::Server> s;
  std::string why;
  for (int i = 0; i < 5 && !s; i++) {
    try {
      s = smb::Server::login(smb::Creds{"127.0.0.1", 4450, "alice", "secret1", ""}, 3s);
      s->stat("photos", "");
    } catch (const std::exception& e) {
      why = e.what();
      // Dropping the session makes the loop try again, up to five times; a session that has
      // answered once ends it.
      s.reset();
    }
  }
  ASSERT_TRUE(s) << why;
  srv->freeze();
  auto t0 = std::chrono::steady_clock::now();
  try {
    s->stat("photos", "");
    ADD_FAILURE() << "no error from a frozen server";
  } catch (const smb::Error& e) {
    EXPECT_TRUE(isConnErr(e)) << e.what();
  }
  // The server is shared and logoff talks to it, so it must run again first.
  srv->thaw();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  s->logoff();
}

}  // namespace
}  // namespace th
