#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
#include "host/sysinfo.h"
#include "media/fmp4.h"
#include "media/hls.h"
#include "media/media_support.h"
#include "media/seams.h"
#include "media/thumb.h"
#include "media/thumbwarm.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An indexed library of small photos, the test clock and the warming pass in a thread the
// test drives: each step waits until the pass sleeps, then moves the clock on.
class Warming : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbSemInit();
    idxResetForTest();
    idxLoad();
    setClock(&tc);
    cpuLoadPct = 40;
    lastThumbReq() = 0;  // a request of an earlier test, on a clock that started at the same time
    fs::create_directories(lib + "/.tarnhold-trash");
  }
  void TearDown() override {
    if (pass.joinable()) {
      while (!done) tc.advance(1h);  // lets a failed test's pass run out
      pass.join();
    }
    hlsKillAll();
    setClock(nullptr);
  }
  std::string photo(const std::string& rel, int64_t taken, int64_t mtime = 0) {
    std::string p = lib + "/" + rel;
    test::writeBytes(p, encodeJPEG(test::gradient(64, 48), 90));
    auto e = std::make_shared<IdxEntry>();
    e->Path = p;
    e->Name = rel.substr(rel.rfind('/') + 1);
    e->Kind = "image";
    e->Taken = taken;
    e->MTime = mtime;
    std::unique_lock l(idx().mu);
    idx().entries[p] = e;
    return p;
  }
  static bool warmed(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && isRegularPath(pThumbPath(p, st, 320));
  }
  void startPass() {
    begun = tc.nowNanos();
    pass = std::thread([this] {
      pThumbWarmPass();
      done = true;
    });
  }
  void step(std::chrono::nanoseconds d) {
    ASSERT_TRUE(test::eventually([&] { return tc.sleepers() > 0 || done; }));
    tc.advance(d);
  }
  // Waits until the pass sleeps again (or ends).
  void settle() { ASSERT_TRUE(test::eventually([&] { return tc.sleepers() > 0 || done; })); }
  // How many of the photos are warmed, once the pass sleeps.
  int count(const std::vector<std::string>& ps) {
    settle();
    int n = 0;
    for (auto& p : ps) n += warmed(p);
    return n;
  }

  test::DataDirFixture data;
  TestClock tc{1'800'000'000};
  std::string lib = data.file("lib");
  std::thread pass;
  std::atomic<bool> done{false};
  int64_t begun = 0;
};

TEST_F(Warming, NewestFirstAndStepsAsideForPeople) {
  // Capture times newest first: p[0] .. p[6]; one photo has only its file time.
  std::vector<std::string> p = {photo("a.jpg", 1700000900), photo("b.jpg", 0, 1700000800), photo("c.jpg", 1700000700),
                                photo("d.jpg", 1700000600), photo("e.jpg", 1700000500), photo("f.jpg", 1700000400),
                                photo("g.jpg", 1700000300)};
  std::string hidden = photo(".tarnhold-trash/new.jpg", 1800000000);
  std::string gone = photo("gone.jpg", 1700000350);  // between f and g
  std::string asked = data.file("asked.jpg");
  test::writeBytes(asked, encodeJPEG(test::gradient(64, 48), 90));

  startPass();
  EXPECT_EQ(count(p), 1);
  EXPECT_TRUE(warmed(p[0]));
  step(50ms);
  EXPECT_EQ(count(p), 2);
  EXPECT_TRUE(warmed(p[1]));

  // A thumbnail request pauses it until 5 s after the request; it goes on within 2 s after.
  {
    http::Recorder w;
    auto r = http::makeRequest("GET", "/rapi/thumb", "", {});
    sendThumb(w, *r, asked, 320);
    ASSERT_EQ(w.code, 200);
  }
  step(50ms);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(count(p), 2) << i;
    step(2s);
  }
  EXPECT_EQ(count(p), 2);
  step(2s);  // 6.05 s after the request
  EXPECT_EQ(count(p), 3);
  EXPECT_TRUE(warmed(p[2]));

  // A running fragmented-MP4 stream.
  streamCount()++;
  step(50ms);
  EXPECT_EQ(count(p), 3);
  step(2s);
  EXPECT_EQ(count(p), 3);
  streamCount()--;
  step(2s);
  EXPECT_EQ(count(p), 4);

  // An HLS session pauses it while it was touched within 60 s.
  getHLS("dev1", "/nowhere.mp4", "low", 30);
  step(50ms);
  for (int i = 0; i < 29; ++i) step(2s);  // 58.05 s after the touch
  EXPECT_EQ(count(p), 4);
  step(2s);
  EXPECT_EQ(count(p), 5);
  hlsKillAll();

  // The CPU sample: 80 % pauses it, 40 % lets it go on.
  cpuLoadPct = 80;
  step(50ms);
  step(2s);
  EXPECT_EQ(count(p), 5);
  cpuLoadPct = 40;
  step(2s);
  EXPECT_EQ(count(p), 6);

  // A photo deleted during the pass is skipped without a failure.
  fs::remove(gone);
  while (!done) step(50ms);
  pass.join();
  EXPECT_EQ(count(p), 7);
  EXPECT_FALSE(warmed(hidden));

  const std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("照片縮圖：背景補做還沒有的縮圖（新的先，有人在用時先讓）"), std::string::npos);
  const int64_t secs = (tc.nowNanos() - begun + 500'000'000) / 1'000'000'000;
  EXPECT_NE(log.find("照片縮圖：背景補做完 7 張（做不出來 0 張），花了 " + goDuration(std::chrono::seconds(secs))),
            std::string::npos)
      << log;
}

TEST_F(Warming, AWarmLibraryCostsOnlyStatsAndLogsNothing) {
  std::vector<std::string> p = {photo("a.jpg", 1700000900), photo("b.jpg", 1700000800)};
  for (auto& x : p) {
    struct stat st {};
    ::stat(x.c_str(), &st);
    ASSERT_EQ(ensureThumb(x, st, 320).second, "");
  }
  cpuLoadPct = -1;  // no sample yet counts as free
  EXPECT_TRUE(pThumbWarmIdle());
  startPass();
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  pass.join();
  EXPECT_EQ(data.readFile("tarnhold.log").find("照片縮圖"), std::string::npos);
}

// A clock whose first 50 ms sleep throws: a round that fails midway.
class FailingOnceClock : public TestClock {
 public:
  using TestClock::TestClock;
  void sleepFor(std::chrono::nanoseconds d) override {
    if (d == std::chrono::milliseconds(50) && !thrown.exchange(true)) throw std::runtime_error("disk gone");
    TestClock::sleepFor(d);
  }
  std::atomic<bool> thrown{false};
};

TEST_F(Warming, AFailedRoundIsFollowedByTheNextOne) {
  std::vector<std::string> p = {photo("a.jpg", 1700000900), photo("b.jpg", 1700000800)};
  // The task never ends: it and its clock outlive the test.
  auto* fc = new FailingOnceClock(1'800'000'000);
  setClock(fc);
  std::thread([] { pThumbWarmLoop(); }).detach();
  auto stepOn = [&](std::chrono::nanoseconds d) {
    ASSERT_TRUE(test::eventually([&] { return fc->sleepers() > 0; }));
    fc->advance(d);
  };
  stepOn(90s);
  ASSERT_TRUE(test::eventually([&] { return fc->thrown.load() && fc->sleepers() > 0; }));
  EXPECT_TRUE(warmed(p[0]));
  EXPECT_FALSE(warmed(p[1])) << "the round ended at the failure";
  fc->advance(6h);
  EXPECT_TRUE(test::eventually([&] { return warmed(p[1]); })) << "the next round ran";
  ASSERT_TRUE(test::eventually([&] { return fc->sleepers() > 0; }));
  fc->advance(50ms);
  ASSERT_TRUE(test::eventually([&] { return fc->sleepers() > 0; }));  // asleep until the round after
}

}  // namespace
}  // namespace th
