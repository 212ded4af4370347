/*
 * Checks the small services the server rests on: log lines, sealed secrets, start values from the
 * environment, address and name patterns, wake-ups and slots between threads, and JSON text. Much
 * of this is process-wide state, namely the clock, the log path, the settings, the vault key and
 * the start flags. A test that changes an environment variable for a start value must call the
 * matching reload before the getters follow, and it unsets and reloads again at its end so later
 * tests see the defaults.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seal.h"
#include "server/timescale.h"
#include "support/tempdir.h"

using namespace th;

TEST(Log, LineFormatUnderAFixedClock) {
  test::DataDirFixture data;
  setenv("TZ", "UTC", 1);
  tzset();
  // Months count from zero and years from 1900, so 2 is March. timegm reads the fields as UTC,
  // which matches the zone set above, so 09:05:07 comes out unchanged.
  struct tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  TestClock clk(timegm(&t));
  setClock(&clk);
  logf("監聽 %s", "127.0.0.1:8867");
  // The clock was installed by pointer to a local, so it has to be taken out before the test
  // returns.
  setClock(nullptr);
  EXPECT_EQ(data.readFile("tarnhold.log"), "03-03 09:05:07 監聽 127.0.0.1:8867\n");
  struct stat st{};
  stat(data.file("tarnhold.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A deleted log file is created anew by the next line.
  std::filesystem::remove(data.file("tarnhold.log"));
  logf("%d 個 %v", 3, std::chrono::seconds(45));
  EXPECT_NE(data.readFile("tarnhold.log").find("3 個 45s"), std::string::npos);
}

TEST(Log, UnwritableFolderStillLogsToStdout) {
  logSetFile("/nonexistent-folder/tarnhold.log");
  testing::internal::CaptureStdout();
  logf("still %s", "here");
  std::string out = testing::internal::GetCapturedStdout();
  logSetFile("");
  EXPECT_NE(out.find("still here\n"), std::string::npos);
}

TEST(Seal, RoundTripAndTampering) {
  test::DataDirFixture data;
  std::string a = vaultSeal("smb-password"), b = vaultSeal("smb-password");
  EXPECT_NE(a, b);
  EXPECT_EQ(vaultOpen(a), "smb-password");
  EXPECT_EQ(vaultOpen(b), "smb-password");
  std::string bad = a;
  // Both letters belong to the base64 alphabet, so the text still decodes and the refusal must
  // come from checking its content.
  bad[20] = bad[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(vaultOpen(bad), "");
  EXPECT_EQ(vaultOpen(""), "");
  EXPECT_EQ(vaultOpen("%%% not base64"), "");
  struct stat st{};
  stat(data.file("vault.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A key file of the wrong length is replaced at the next start; old texts no longer open.
  std::ofstream(data.file("vault.key"), std::ios::trunc) << std::string(31, 'k');
  // Drops the key held in memory so the next call looks at the file again. The temporary stream
  // above has already closed, so its 31 bytes are on disk by then.
  vaultResetForTest();
  EXPECT_EQ(vaultOpen(a), "");
  EXPECT_EQ(std::filesystem::file_size(data.file("vault.key")), 32u);
}

TEST(Seal, KeyThatCannotBeKeptRefusesToSeal) {
  test::DataDirFixture data;
  settings().dataDir = data.file("missing/deeper");
  vaultResetForTest();
  // Sealing throws when the key cannot be stored, since no later start could open the text, while
  // opening just yields an empty string.
  EXPECT_ANY_THROW(vaultSeal("x"));
  EXPECT_EQ(vaultOpen("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "");
}

TEST(StartValues, PinIdleAndFlags) {
  struct {
    const char* v;
    // Values below 10 and values with trailing letters give the default of 600; "90s" is not read
    // as 90.
    int want;
  } cases[] = {{nullptr, 600}, {"", 600}, {"9", 600}, {"10", 10}, {"90s", 600}, {"3600", 3600}, {"-20", 600}};
  for (auto& c : cases) EXPECT_EQ(parsePinIdle(c.v), c.want) << (c.v ? c.v : "null");
  for (const char* v : {"true", "yes", "1"}) {
    setenv("TARNHOLD_DOCKER", v, 1);
    setenv("TARNHOLD_DEV", v, 1);
    reloadStartFlags();
    EXPECT_EQ(dockerMode(), std::string(v) == "1") << v;
    EXPECT_EQ(devMode(), std::string(v) == "1") << v;
  }
  unsetenv("TARNHOLD_DOCKER");
  unsetenv("TARNHOLD_DEV");
  reloadStartFlags();
}

TEST(StartValues, TimeScaleOnlyInDeveloperMode) {
  using namespace std::chrono_literals;
  struct {
    const char* v;
    // A value outside 0.001 to 1 falls back to 1 and is not clamped: 0.0001 gives 1, not 0.001.
    double want;
  } cases[] = {{nullptr, 1},  {"", 1},      {"0.01", 0.01}, {"0.001", 0.001}, {"1", 1},   {"0.0001", 1},
               {"2", 1},      {"0", 1},     {"-0.5", 1},    {"0.1x", 1},      {"nan", 1}, {"1e-2", 0.01}};
  for (auto& c : cases) EXPECT_EQ(parseTimeScale(c.v), c.want) << (c.v ? c.v : "null");
  setenv("TARNHOLD_TIME_SCALE", "0.01", 1);
  reloadStartFlags();
  reloadTimeScale();
  EXPECT_EQ(timeScale(), 1) << "without developer mode";
  EXPECT_EQ(scaled(60s), 60s);
  setenv("TARNHOLD_DEV", "1", 1);
  reloadStartFlags();
  // Runs after the flags are reloaded, because the scale is honoured only once developer mode is
  // on.
  reloadTimeScale();
  EXPECT_EQ(timeScale(), 0.01);
  EXPECT_EQ(scaled(60s), 600ms);
  EXPECT_EQ(scaled(50ms), 1ms);  // never below a millisecond
  EXPECT_EQ(scaled(0ms), 0ms);
  EXPECT_EQ(scaledNanos(90'000'000'000), 900'000'000);
  // A tenth of a nanosecond is raised to the floor of one millisecond, 1'000'000 ns.
  EXPECT_EQ(scaledNanos(10), 1'000'000);
  unsetenv("TARNHOLD_TIME_SCALE");
  unsetenv("TARNHOLD_DEV");
  reloadStartFlags();
  reloadTimeScale();
  EXPECT_EQ(timeScale(), 1);
}

TEST(StartValues, PatternsCompileAndMatch) {
  // RE2 does not throw on a bad pattern, it only reports it through ok().
  for (const RE2* r : pat().all()) EXPECT_TRUE(r->ok()) << r->pattern() << ": " << r->error();
  EXPECT_TRUE(RE2::FullMatch("192.168.1.2:8867", pat().hostIPv4));
  EXPECT_TRUE(RE2::FullMatch("nas.localhost:80", pat().hostLocalhost));
  EXPECT_FALSE(RE2::FullMatch("evil.example", pat().hostLocalhost));
  EXPECT_TRUE(RE2::PartialMatch("a\"b", pat().badNameChars));
  EXPECT_TRUE(RE2::PartialMatch(std::string("a\x01", 2), pat().badNameChars));
  EXPECT_FALSE(RE2::PartialMatch("相片 2024", pat().badNameChars));
  EXPECT_EQ(fullWidthSafe("a<b>:\"|?*\\"), "a＜b＞：＂｜？＊＼");
}

TEST(Channels, WakeUpsCoalesce) {
  WakeChan c;
  c.wake();
  c.wake();
  EXPECT_TRUE(c.tryTake());
  EXPECT_FALSE(c.tryTake());
}

TEST(Channels, FifthUploadSlotWaits) {
  Semaphore slots(4);
  for (int i = 0; i < 4; i++) slots.acquire();
  std::atomic<bool> got{false};
  std::thread t([&] {
    slots.acquire();
    got = true;
  });
  // Gives the thread time to reach acquire. A slow thread cannot fail the check below, as got
  // stays false until a slot is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // Must come before join, which would otherwise wait forever. The freed slot goes to the thread,
  // so four are taken again.
  slots.release();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(slots.taken(), 4);
}

TEST(Json, EncodingRules) {
  EXPECT_EQ(dumpJson(Json("<a&b>")), R"("\u003ca\u0026b\u003e")");
  // The invalid byte 0xff becomes the character U+0001 followed by its hex digits FF, and JSON
  // then escapes the control character.
  EXPECT_EQ(dumpJson(Json(validUtf8("ok\xff"))), "\"ok\\u0001FF\"");
  EXPECT_EQ(validUtf8("日本"), "日本");
}
