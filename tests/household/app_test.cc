/*
 * Tests how a phone app joins a household with a one-time code and how its photo backups arrive,
 * are put together and get their final names. Requests go straight to claimApp and appBackup with
 * a Device in hand, and bkFinish and appBackupSweep are called on files the test lays out itself.
 * A test clock starting at kT0 decides when codes expire and which leftovers are old. Two cases
 * use real threads: one for finishes that compete for a name, one for the limit on chunk bodies
 * read at the same time.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/backup.h"
#include "household/house_fixture.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/apicall.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1750000000;

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file is there.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The temporary stream closes at the end of the statement, so the data is written out before the
// next line runs.
void spit(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

class AppHouse : public ::testing::Test {
 protected:
  House h;
  TestClock clk{kT0};
  void SetUp() override {
    setClock(&clk);
    authResetForTest();
    mutate([&](State& s) {
      // Changes the stored devices, from which a claim copies; h.devA is a separate copy passed
      // directly to appBackup and is set on its own below.
      for (auto& d : s.Devices) d.CanUpload = true;
    });
    h.devA.CanUpload = true;
  }
  // clk is a member and dies with the fixture, so the global clock must not keep pointing at it.
  void TearDown() override { setClock(nullptr); }

  // Only the hash of the secret is stored, as for a real code, so a claim has to hash what it is
  // given to find the invite.
  void addCode(const std::string& secret, const std::string& from, int64_t expires) {
    mutate([&](State& s) {
      s.Invites.push_back(Invite{.ID = "inv" + secret.substr(0, 3), .Kind = "app", .Hash = hashSecret(secret),
                                 .Role = "guest", .Device = from, .Expires = expires, .Created = now()});
    });
  }
  Json upload(const Device& d, const std::string& query, std::string body) {
    auto r = http::makeRequest("POST", "/rapi/app/backup?" + query, body);
    r->contentLength = int64_t(body.size());
    return appBackup(*r, d);
  }
};

TEST_F(AppHouse, ClaimCopiesTheCreatorAndFailsWithoutChange) {
  addCode("secret-a", "dA", kT0 + 300);
  http::Recorder w;
  // The blanks are trimmed and the 40 letters cut to 30. The cookie set in w starts with the new
  // device's ID, a dot and then its secret.
  Device d = claimApp(w, "secret-a", "  " + std::string(40, 'x') + " ", "192.168.1.20");
  EXPECT_EQ(d.Name, std::string(30, 'x'));
  EXPECT_TRUE(d.App);
  EXPECT_EQ(d.Role, "guest");
  EXPECT_EQ(d.User, "ua");
  EXPECT_EQ(d.Folder, h.a);
  EXPECT_TRUE(d.CanUpload);
  EXPECT_TRUE(d.AppKey.empty() && d.BkKey.empty() && d.Twin.empty());
  EXPECT_NE(w.header().get("Set-Cookie").find("th=" + d.ID + "."), std::string::npos);
  EXPECT_EQ(errOf([&] { claimApp(w, "secret-a", "", "192.168.1.20"); }), "E:badInvite:");

  // Expired codes are dead; a code whose creator is gone gives noDevice and stays.
  addCode("secret-b", "dA", kT0 + 300);
  // The clock now stands exactly at the expiry, kT0 + 300, and the code is already dead: the last
  // valid second is the one before.
  clk.advance(std::chrono::seconds(300));
  EXPECT_EQ(errOf([&] { claimApp(w, "secret-b", "", "192.168.1.21"); }), "E:badInvite:");
  addCode("secret-c", "gone", kT0 + 900);
  // Counted after secret-c was added, so an equal number afterwards shows that the failed claim
  // did not use the code up.
  const size_t before = LoadState()->Invites.size();
  EXPECT_EQ(errOf([&] { claimApp(w, "secret-c", "", "192.168.1.21"); }), "E:noDevice:");
  EXPECT_EQ(LoadState()->Invites.size(), before);

  addCode("secret-d", "dB", kT0 + 900);
  EXPECT_EQ(claimApp(w, "secret-d", " \t", "192.168.1.22").Name, "iPhone App");
}

// An upload names its place either by chunk (cs, n, idx) or by offset. With chunks, n must be
// total / cs rounded up and each body must have its exact size: 5 bytes in chunks of 2 make 3
// chunks of 2, 2 and 1. With an offset, offset plus body may not pass the total: 4 + 2 is over 5.
TEST_F(AppHouse, BackupRequestRules) {
  struct Case {
    std::string query, body, want;  // want: an error text, or a reply key that must be true
  };
  const std::string up = "id=upload01&time=" + std::to_string(kT0);
  // Order matters: the final row asks whether E.jpg exists, and the first row stored it with the
  // same size and time. The largest total is 21474836480 bytes, or 20 GiB; one byte of it gives
  // "ok" and not "done".
  const Case cases[] = {
      {up + "&name=E.jpg&total=0&idx=0&n=1&cs=1", "", "done"},
      {up + "&name=Z.jpg&total=0&offset=0", "", "done"},
      {up + "&name=" + std::string(200, 'n') + "&total=1&offset=0", "x", "done"},
      {up + "&name=" + std::string(201, 'n') + "&total=1&offset=0", "x", "E:badName:"},
      {up + "&name=.DS_Store&total=1&offset=0", "x", "E:badName:"},
      {up + "&name=DCIM/&total=1&offset=0", "x", "E:badName:"},
      {up + "&name=A.jpg&total=21474836481&offset=0", "x", "E:badAction:"},
      {up + "&name=A.jpg&total=-1&offset=0", "x", "E:badAction:"},
      {up + "&name=A.jpg&total=21474836480&offset=0", "x", "ok"},
      {up + "&name=A.jpg&total=5&cs=2&n=3&idx=2", "xx", "E:badAction:"},  // last chunk is 1 byte
      {up + "&name=A.jpg&total=5&cs=2&n=2&idx=0", "xx", "E:badAction:"},  // wrong count
      {up + "&name=A.jpg&total=5&cs=0&n=1&idx=0", "xx", "E:badAction:"},
      {up + "&name=A.jpg&total=5&cs=2&n=3&idx=3", "xx", "E:badAction:"},
      {up + "&name=A.jpg&total=5&offset=4", "xx", "E:badAction:"},        // past the end
      {"id=bad&name=A.jpg&total=5&offset=0", "x", "E:badAction:"},
      {"check=1&name=E.jpg&total=0&time=" + std::to_string(kT0), "", "exists"},
  };
  for (auto& c : cases) {
    std::string got;
    try {
      Json r = upload(h.devA, c.query, c.body);
      // An error text is no key of a reply, so a request that wrongly succeeds falls through to
      // the dump, and the failure message shows what came back.
      got = r.value(c.want, false) ? c.want : r.dump();
    } catch (const apiErr& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
  // SetUp gave the right to the stored devices but not to this copy, so the refusal shows that the
  // Device passed in is what counts.
  Device noRight = h.devB;
  EXPECT_EQ(errOf([&] { upload(noRight, up + "&name=A.jpg&total=1&offset=0", "x"); }), "E:noUpload:");
}

TEST_F(AppHouse, ChunkMapOfAReusedIdStartsOver) {
  const std::string q = "id=upload01&name=IMG_1.jpg&time=" + std::to_string(kT0);
  // An abandoned upload of 6 bytes in chunks of 3 under the same id...
  EXPECT_EQ(upload(h.devA, q + "&total=6&cs=3&n=2&idx=1", "zzz"), Json({{"ok", true}}));
  // ...does not complete a new one of 4 bytes in chunks of 2 with its old marks.
  EXPECT_EQ(upload(h.devA, q + "&total=4&cs=2&n=2&idx=1", "cd"), Json({{"ok", true}}));
  // Chunks may come in any order: "cd" belongs at byte 2 and "ab" at byte 0. Had the 6 bytes of
  // the abandoned upload been kept, the result would end in a leftover "zz".
  Json done = upload(h.devA, q + "&total=4&cs=2&n=2&idx=0", "ab");
  ASSERT_TRUE(done.value("done", false)) << done;
  EXPECT_EQ(slurp(done["path"]), "abcd");
}

TEST_F(AppHouse, FinishNeverReplacesAFile) {
  const std::string dest = h.mkdir(h.a + "/dest");
  spit(dest + "/IMG_1.jpg", "old");
  // Many finishes of the same name at once: every photo is kept under a name of its own.
  std::vector<std::future<Json>> runs;
  for (int i = 0; i < 8; ++i) {
    std::string part = h.data.file("p" + std::to_string(i));
    // "photo-" has 6 letters and i + 1 follow, so the file is 7 + i bytes long, the size handed to
    // bkFinish below.
    spit(part, "photo-" + std::string(size_t(i + 1), 'x'));
    runs.push_back(std::async(std::launch::async, [=, this] {
      return bkFinish(part, dest, "IMG_1.jpg", int64_t(7 + i), h.a, kT0);
    }));
  }
  std::set<std::string> paths;
  for (auto& f : runs) paths.insert(f.get()["path"].get<std::string>());
  // A set drops duplicates, so eight entries mean that no two finishes got the same path. With
  // IMG_1.jpg taken, the eight photos fill the names from -2 to -9.
  EXPECT_EQ(paths.size(), 8u);
  EXPECT_EQ(slurp(dest + "/IMG_1.jpg"), "old");
  for (int j = 2; j <= 9; ++j) EXPECT_TRUE(fs::exists(dest + "/IMG_1-" + std::to_string(j) + ".jpg")) << j;
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/IMG_1-2.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kT0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AppHouse, SweepRemovesOnlyOldLeftovers) {
  const std::string dir = h.mkdir(h.data.file("appup"));
  spit(dir + "/old.part", "x");
  spit(dir + "/new.part", "x");
  // One second more than a day before the test clock, while the other file is an hour old. Both
  // times are set by hand because a file just written carries the real time, not the clock's.
  struct timespec old[2] = {{kT0 - 86401, 0}, {kT0 - 86401, 0}};
  ::utimensat(AT_FDCWD, (dir + "/old.part").c_str(), old, 0);
  struct timespec young[2] = {{kT0 - 3600, 0}, {kT0 - 3600, 0}};
  ::utimensat(AT_FDCWD, (dir + "/new.part").c_str(), young, 0);
  appBackupSweep(dir);
  EXPECT_FALSE(fs::exists(dir + "/old.part"));
  EXPECT_TRUE(fs::exists(dir + "/new.part"));
}

// A body that hands out nothing until it is opened, counting the readers that started.
struct GateBody : http::BodyReader {
  // The lock, condition, flag and counter belong to the test and are shared by its bodies, so they
  // must outlive every upload that still reads.
  std::mutex& mu;
  std::condition_variable& cv;
  bool& open;
  std::atomic<int>& started;
  std::string data;
  bool counted = false;
  size_t pos = 0;
  GateBody(std::mutex& m, std::condition_variable& c, bool& o, std::atomic<int>& s, std::string d)
      : mu(m), cv(c), open(o), started(s), data(std::move(d)) {}
  size_t read(char* buf, size_t n) override {
    // read may be called several times for one body, but the body counts once. Counting comes
    // before the wait, so started shows uploads that hold a slot while the gate is shut.
    if (!counted) {
      counted = true;
      started++;
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    // Once all data is handed out k is 0, which tells the reader that the body has ended.
    size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST_F(AppHouse, AtMostFourChunkBodiesAndStalledOnesGiveTheirSlotBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  // Sends a whole 4-byte file as one chunk, with a name and id of its own, so the uploads compete
  // for nothing but slots. An apiErr becomes a reply, which lets the test read all futures the
  // same way.
  auto send = [&](int i) {
    auto r = http::makeRequest("POST", "/rapi/app/backup?total=4&cs=4&n=1&idx=0&name=P" + std::to_string(i) +
                                           ".jpg&id=upload0" + std::to_string(i));
    r->contentLength = 4;
    r->body = std::make_unique<GateBody>(mu, cv, open, started, "abcd");
    try {
      return appBackup(*r, h.devA);
    } catch (const apiErr& e) {
      return Json{{"error", e.what()}};
    }
  };
  std::vector<std::future<Json>> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(std::async(std::launch::async, send, i));
  // Four start (a loaded machine may start them late); a fifth must not follow meanwhile.
  for (int i = 0; i < 2000 && started.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  // Gives a fifth body time to start if the limit did not hold; checking at once could pass merely
  // because that thread was slow.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started.load(), 4);
  {
    // The flag changes under the lock, or a body could find it false, miss the notification and
    // then wait for good.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& f : runs) EXPECT_TRUE(f.get().value("done", false));

  // Four bodies that stop arriving: after the idle limit the fifth upload gets a slot.
  setUploadIdleLimit(200);
  // Every future above has been read, so no body still looks at open and it can be reset without
  // the lock.
  open = false;
  started = 0;
  runs.clear();
  for (int i = 5; i < 9; ++i) runs.push_back(std::async(std::launch::async, send, i));
  // The four hold their slots and wait for bytes before the fifth comes (a loaded machine
  // may start them late).
  for (int i = 0; i < 2000 && started.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 4);
  auto r = http::makeRequest("POST", "/rapi/app/backup?total=2&cs=2&n=1&idx=0&name=Q.jpg&id=upload99", "ok");
  r->contentLength = 2;
  auto fifth = std::async(std::launch::async, [&] { return appBackup(*r, h.devA); });
  // The gate is still shut here, so the slot can only come from a stalled upload and not from a
  // finished one.
  EXPECT_EQ(fifth.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fifth.get().value("done", false));
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  // The stalled readers still sit in read until the gate opens. Their bytes then come too late:
  // the slot is gone and the upload ends with an error.
  for (auto& f : runs) EXPECT_EQ(f.get().value("error", ""), "E:uploadGap:");
  setUploadIdleLimit(60000);
  // Zero shows that a slot taken back from a stalled upload is neither kept nor counted down a
  // second time when that upload ends.
  EXPECT_EQ(chans().uploadSlots.taken(), 0);
}

}  // namespace
}  // namespace th::test
