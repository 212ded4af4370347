/*
 * Tests what the program tells about its host: drives, processor, memory, temperatures, load,
 * language and a few helpers. Most of the code under test takes the text of a system file as an
 * argument, so tables of texts and expected values can cover broken input that no real machine
 * would show. The load figures live in the process-wide cpuLoadPct and diskBusyPct, where -1 means
 * no reading, and the drive tests swap in a clock and a disk query. Each test must put these back,
 * since later ones read them.
 */
#include "host/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "support/tempdir.h"

using namespace th;

namespace {

void put(const std::string& p, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
}

struct Want {
  // The name is also the expected path, and the label is its last component.
  std::string name, label;
  bool removable;
};

TEST(Drives, VolumeListFromMountsText) {
  // Added to most cases, yet the list starts with the root entry even when the text is empty or
  // could not be read.
  const std::string root = "/dev/sda1 / ext4 rw 0 0\n";
  struct Case {
    std::string what;
    std::optional<std::string> mounts;
    // Entries keep the order of the file and a repeated mount point is dropped. The escapes \040,
    // \011, \012 and \134 are decoded, any other such as \041 stays as written. Volumes below
    // /media and /run/media are the removable ones.
    std::vector<Want> extra;  // after the root entry
  } cases[] = {
      {"unreadable", std::nullopt, {}},
      {"empty", "", {}},
      {"root only", root, {}},
      {"blank in a label", root + "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n", {{"/media/My Disk", "My Disk", true}}},
      {"other escapes", root + "/dev/sdb1 /mnt/a\\134b\\011c\\012d ext4 rw 0 0\n/dev/sdc1 /mnt/e\\041 ext4 rw 0 0\n",
       {{"/mnt/a\\b\tc\nd", "a\\b\tc\nd", false}, {"/mnt/e\\041", "e\\041", false}}},
      {"unknown types and other places",
       root + "tmpfs /mnt/x tmpfs rw 0 0\noverlay /mnt/x overlay rw 0 0\n/dev/sdb1 /opt/x ext4 rw 0 0\n"
              "/dev/sdb2 /mnt ext4 rw 0 0\n/dev/sdb3 /boot/efi vfat rw 0 0\n",
       {}},
      {"mounted twice and the root again",
       root + "/dev/sdb1 /srv xfs rw 0 0\n/dev/sdb1 /srv xfs rw 0 0\n/dev/sda1 / btrfs rw 0 0\n",
       {{"/srv", "srv", false}}},
      {"every prefix in file order",
       root + "a /run/media/kim/USB exfat rw 0 0\nb /homes btrfs rw 0 0\nc /data/pool zfs rw 0 0\n"
              "d /mnt/nas nfs4 rw 0 0\ne /home fuseblk rw 0 0\nf /media/usb apfs rw 0 0\n",
       {{"/run/media/kim/USB", "USB", true},
        {"/homes", "homes", false},
        {"/data/pool", "pool", false},
        {"/mnt/nas", "nas", false},
        {"/home", "home", false},
        {"/media/usb", "usb", true}}},
      {"short lines", root + "x\n/dev/sdb1 /mnt/y\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = listDrivesFrom(c.mounts);
    // Stops the case here on a wrong count, as the loop below would otherwise index past the end.
    ASSERT_EQ(got.size(), c.extra.size() + 1);
    EXPECT_EQ(got[0].name, "/");
    EXPECT_EQ(got[0].label, "系統");
    EXPECT_EQ(got[0].path, "/");
    EXPECT_FALSE(got[0].removable);
    // The root is the one entry whose size is checked: the other mount points need not exist on
    // the test machine.
    EXPECT_GT(got[0].total, 0u);
    for (size_t i = 0; i < c.extra.size(); i++) {
      EXPECT_EQ(got[i + 1].name, c.extra[i].name);
      EXPECT_EQ(got[i + 1].path, c.extra[i].name);
      EXPECT_EQ(got[i + 1].label, c.extra[i].label);
      EXPECT_EQ(got[i + 1].removable, c.extra[i].removable);
    }
  }
}

TEST(Drives, SizesAndSameVolume) {
  test::TempDir t;
  auto d = listDrivesFrom("x " + t.path() + " ext4 rw 0 0\n");  // not under a volume prefix
  ASSERT_EQ(d.size(), 1u);
  DiskSpace here = diskSize(t.path());
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.free, here.total);
  // A path that cannot be queried gives zeros, not an exception.
  DiskSpace none = diskSize(t.file("missing"));
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.free, 0u);

  std::filesystem::create_directories(t.file("a"));
  std::filesystem::create_symlink(t.file("a"), t.file("link"));
  EXPECT_TRUE(sameVolume(t.file("link"), t.path()).same);
  // /proc is a file system of its own, so this is a plain "no" with an empty error. The missing
  // path below is also not the same volume, but there the error text tells failure from
  // difference.
  SameVolume other = sameVolumeFn()(t.path(), "/proc");
  EXPECT_FALSE(other.same);
  EXPECT_EQ(other.err, "");
  SameVolume bad = sameVolume(t.file("missing"), t.path());
  EXPECT_FALSE(bad.same);
  EXPECT_NE(bad.err.find("missing"), std::string::npos);
}

// A network volume whose server never answers: the list still comes back in time, and the
// dead volume is not asked again for a minute of clock time.
TEST(Drives, DeadNetworkVolumeIsNotWaitedFor) {
  // A clock moved by hand, so that a minute can pass without waiting for it.
  TestClock tc(1'700'000'000);
  setClock(&tc);
  struct Stuck {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int asked = 0;
  };
  // Shared ownership, because the blocked query can outlast the call that started it and still
  // needs the mutex.
  auto s = std::make_shared<Stuck>();
  auto saved = statFsFn();
  statFsFn() = [s](const std::string& p, DiskSpace& out) {
    if (p == "/mnt/dead") {
      std::unique_lock<std::mutex> l(s->mu);
      // Counted before blocking, so the test can see that a query started although it has not
      // returned.
      s->asked++;
      s->cv.wait(l, [&] { return s->release; });
    }
    // Reached at once for other paths, and by the dead volume after release is set.
    out = {1000, 400};
    return true;
  };
  // There is no root line here; the root is added in front, which makes three entries with the
  // dead volume at index 1.
  const std::string mounts = "//nas/share /mnt/dead cifs rw 0 0\n/dev/sdb1 /mnt/ok ext4 rw 0 0\n";
  auto timed = [&] {
    // Measured in real time and not with the test clock, since what matters is how long the caller
    // is held up.
    auto t0 = std::chrono::steady_clock::now();
    auto d = listDrivesFrom(mounts);
    return std::make_pair(d, std::chrono::steady_clock::now() - t0);
  };
  auto asked = [&] {
    std::lock_guard<std::mutex> l(s->mu);
    return s->asked;
  };
  // The query runs on another thread, so its count may arrive late; this polls for up to 1000
  // times 10 ms.
  auto waitAsked = [&](int n) {
    for (int i = 0; i < 1000 && asked() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return asked();
  };

  auto [first, took] = timed();
  // The call must give up on the dead volume by itself and still list it, with zero sizes, ahead
  // of the working one.
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].path, "/mnt/dead");
  EXPECT_EQ(first[1].total, 0u);
  EXPECT_EQ(first[1].free, 0u);
  EXPECT_EQ(first[2].total, 1000u);
  EXPECT_EQ(waitAsked(1), 1);

  // One second short of the minute, so the volume must not be asked and the call returns without
  // any wait.
  tc.advance(std::chrono::seconds(59));
  auto [second, quick] = timed();
  EXPECT_LT(quick, std::chrono::seconds(1));
  EXPECT_EQ(second[1].total, 0u);
  EXPECT_EQ(asked(), 1);

  // Past the minute the stuck query still holds its thread: no second one is started.
  tc.advance(std::chrono::seconds(2));
  EXPECT_EQ(timed().first[1].total, 0u);
  EXPECT_EQ(asked(), 1);

  // Once the server answers and the quiet minute is over, the volume is asked again.
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->release = true;
  }
  s->cv.notify_all();
  Drive back;
  // Each round moves the clock 61 s, past any new quiet minute, while the short sleep gives the
  // released thread real time to finish.
  for (int i = 0; i < 200 && back.total == 0; i++) {
    tc.advance(std::chrono::seconds(61));
    back = listDrivesFrom(mounts)[1];
    if (back.total == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(back.total, 1000u);
  EXPECT_EQ(back.free, 400u);
  // The query that hung and one after the release; none was started in between.
  EXPECT_EQ(asked(), 2);
  // Both replacements are global and would otherwise reach the tests that follow.
  statFsFn() = saved;
  setClock(nullptr);
}

// A fixture folder shaped like /sys/class.
struct SysClass {
  test::TempDir t;
  void zone(int n, const std::string& temp, const std::string& type) {
    put(t.file("thermal/thermal_zone" + std::to_string(n) + "/temp"), temp);
    put(t.file("thermal/thermal_zone" + std::to_string(n) + "/type"), type);
  }
  // Calling this again with the same n adds another sensor file to the same chip.
  void hwmon(int n, const std::string& name, const std::string& file, const std::string& temp) {
    put(t.file("hwmon/hwmon" + std::to_string(n) + "/name"), name + "\n");
    put(t.file("hwmon/hwmon" + std::to_string(n) + "/" + file), temp);
  }
};

// Reduces the records to pairs that can be compared with one expression.
std::vector<std::pair<std::string, double>> temps(const SysInfo& s) {
  std::vector<std::pair<std::string, double>> out;
  for (auto& t : s.temps) out.emplace_back(t.name, t.c);
  return out;
}

TEST(SysInfoFill, TemperaturesFromZonesElseHwmon) {
  using V = std::vector<std::pair<std::string, double>>;
  {
    SysClass sc;
    // The files hold thousandths of a degree: 45500 becomes 45.5. The line break after the type is
    // trimmed.
    sc.zone(0, "45500\n", "x86_pkg_temp\n");
    // Zero, negative, 125000 and non-numeric readings in the zones below are all dropped as
    // unusable.
    sc.zone(1, "0", "acpitz");
    sc.zone(2, "-5000", "acpitz");
    sc.zone(3, "125000", "acpitz");
    sc.zone(10, "51000", "iwlwifi");
    sc.zone(4, "hot", "acpitz");
    // Not expected in the result: hwmon is consulted when no zone gave a usable reading.
    sc.hwmon(0, "coretemp", "temp1_input", "60000");
    SysInfo s;
    fillSysInfoFrom(s, {.threads = 2, .sysClass = sc.t.path()});
    EXPECT_EQ(temps(s), (V{{"x86_pkg_temp", 45.5}, {"iwlwifi", 51}}));
  }
  {
    SysClass sc;
    sc.zone(0, "0", "acpitz");  // a zone without a usable reading does not count
    sc.hwmon(1, "nvme", "temp1_input", "38000");
    sc.hwmon(0, "coretemp", "temp2_input", "130000");
    sc.hwmon(0, "coretemp", "temp1_input", "42000");
    // A limit, not a measurement: just the "_input" files are read.
    sc.hwmon(0, "coretemp", "temp1_max", "90000");
    SysInfo s;
    fillSysInfoFrom(s, {.threads = 2, .sysClass = sc.t.path()});
    // hwmon0 comes first although hwmon1 was created first, so the result does not follow the
    // order of creation.
    EXPECT_EQ(temps(s), (V{{"coretemp", 42}, {"nvme", 38}}));
  }
  SysInfo none;
  fillSysInfoFrom(none, {.threads = 1, .sysClass = "/nonexistent"});
  EXPECT_TRUE(none.temps.empty());
}

TEST(SysInfoFill, ProcessorMemoryUptimeAndSystemName) {
  // Cores are counted as distinct pairs of physical id and core id: (0,0), (0,1), (1,0) and (1,0)
  // again make 3. The first model name is kept, and 2400.9 MHz is cut to 2400 after the zero
  // reading before it is passed over.
  const std::string x86 =
      "processor\t: 0\nmodel name\t: Intel(R) N100\ncpu MHz\t\t: 0.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: ignored\ncpu MHz\t\t: 2400.9\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\ncpu MHz\t\t: 800\nphysical id\t: 1\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\nflags: fpu\nno colon here\n";
  // With no core ids the core count falls back to the number of threads, and with no model name
  // the Hardware line supplies the name.
  const std::string arm = "processor : 0\nBogoMIPS : 48\n\nprocessor : 1\ncpu MHz : abc\nHardware : BCM2835\nModel : Pi\n";
  struct Case {
    std::string what;
    HostTexts in;
    std::string name;
    // The thread count comes from the input and not from the text: the first case lists four
    // processors but expects 8.
    int cores, threads, mhz;
    // Values in kB become bytes, so 1000 gives 1024000. Free memory is MemAvailable, not MemFree,
    // and 0 if that line is missing. A total that would overflow 64 bits in bytes leaves the whole
    // memory record absent.
    std::optional<uint64_t> memTotal, memFree;
    // Fractions are cut off: 12345.67 gives 12345. Text that is no number gives no value.
    std::optional<int64_t> uptime;
    // The last PRETTY_NAME line wins, without any quotes around it.
    std::string os;
  } cases[] = {
      {"x86 box",
       {x86, "MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:   250 kB\n", "12345.67 999.1\n",
        "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", 8, "/nonexistent"},
       "Intel(R) N100", 3, 8, 2400, 1024000, 256000, 12345, "Debian GNU/Linux 12 (bookworm)"},
      {"board without core ids",
       {arm, "MemTotal: 2048 kB\n", "7\n", "PRETTY_NAME=first\nPRETTY_NAME=\"\"Raspbian\"\"\n", 4, "/nonexistent"},
       "BCM2835", 4, 4, 0, 2097152, 0, 7, "Raspbian"},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, "/nonexistent"},
       "", 2, 2, 0, std::nullopt, std::nullopt, std::nullopt, ""},
      {"bad fields",
       {"cpu MHz : 99999999999999999999\nmodel name :\nModel : X\n", "MemTotal: 999999999999999999 kB\n", "abc\n",
        "PRETTY_NAME=\n", 1, "/nonexistent"},
       "X", 1, 1, 0, std::nullopt, std::nullopt, std::nullopt, ""},
      {"empty fields", {"", "MemTotal:\nMemAvailable: x\n", "", "", 1, "/nonexistent"},
       "", 1, 1, 0, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SysInfo s;
    // Set beforehand to show that the filling leaves fields it has no source for untouched.
    s.pc = "kept";
    fillSysInfoFrom(s, c.in);
    EXPECT_EQ(s.cpu.name, c.name);
    EXPECT_EQ(s.cpu.cores, c.cores);
    EXPECT_EQ(s.cpu.threads, c.threads);
    EXPECT_EQ(s.cpu.mhz, c.mhz);
    EXPECT_EQ(s.mem.has_value(), c.memTotal.has_value());
    if (s.mem && c.memTotal) {
      EXPECT_EQ(s.mem->total, *c.memTotal);
      EXPECT_EQ(s.mem->free, *c.memFree);
    }
    EXPECT_EQ(s.uptimeSec, c.uptime);
    EXPECT_EQ(s.os, c.os);
    EXPECT_EQ(s.pc, "kept");
    EXPECT_FALSE(s.cpu.load.has_value());
  }
}

TEST(SysInfoFill, RecordShapeAndLiveHost) {
  // Pins how a record without data is written: missing readings are null, while counts that were
  // never filled are 0.
  SysInfo empty;
  EXPECT_EQ(toJson(empty).dump(),
            R"({"cpu":{"name":"","cores":0,"threads":0,"load":null,"mhz":0},"mem":null,"disks":[],"physical":[],)"
            R"("diskBusy":null,"temps":[],"uptimeSec":null,"os":"","pc":"","version":"","ffmpeg":false})");
  cpuLoadPct = 12;
  // Zero is a real reading and must come through as 0, unlike -1, which turns into no value.
  diskBusyPct = 0;
  SysInfo s = getSysInfo();
  EXPECT_EQ(s.cpu.load, 12);
  EXPECT_EQ(s.diskBusy, 0);
  EXPECT_GE(s.cpu.threads, 1);
  EXPECT_GE(s.cpu.cores, 1);
  ASSERT_TRUE(s.mem.has_value());
  EXPECT_LE(s.mem->free, s.mem->total);
  EXPECT_TRUE(s.uptimeSec.has_value());
  ASSERT_FALSE(s.disks.empty());
  EXPECT_EQ(s.disks[0].label, "系統");
  EXPECT_FALSE(s.version.empty());
  EXPECT_EQ(s.version, trimSpace(s.version));
  // Back to "no reading", which the next line checks and the sampler tests build on.
  cpuLoadPct = -1;
  diskBusyPct = -1;
  EXPECT_FALSE(getSysInfo().cpu.load.has_value());
}

// The first three fields are 8, 0 and the device name, and the loop writes fields 4 to nFields.
// The busy time in ms is field 13, so a line of 12 fields lacks it.
std::string diskLine(const std::string& dev, uint64_t ioMs, int nFields = 14) {
  std::string s = "   8       0 " + dev;
  for (int i = 4; i <= nFields; i++) s += " " + std::to_string(i == 13 ? ioMs : 1);
  return s + "\n";
}

TEST(Sampler, DiskActivityCountsWholeDisksOnly) {
  const char* devs[] = {"sda", "sda1", "nvme0n1", "nvme0n1p2", "mmcblk0", "mmcblk0p1", "loop0", "sdaa", "dm-0"};
  auto stats = [&](uint64_t step) {
    std::string s;
    uint64_t add = 1;
    // Each device gains a different amount, 10 ms, 20 ms, 30 ms and so on, so counting a wrong one
    // would change the sum.
    for (const char* d : devs) s += diskLine(d, 5000 + step * add++ * 10);
    return s;
  };
  diskBusyPct = -1;
  LoadSampler ls;
  // The first pass has nothing to compare with, so it stores a base and publishes no figure.
  ls.pass(std::nullopt, stats(0), 10'000);
  EXPECT_EQ(diskBusyPct.load(), -1);
  // sda, nvme0n1 and mmcblk0 gain 10, 30 and 50 ms in 1000 ms.
  ls.pass(std::nullopt, stats(1), 11'000);
  // The gains are added up, not averaged: 10 + 30 + 50 = 90 ms of 1000 ms is 9 percent.
  EXPECT_EQ(diskBusyPct.load(), 9);

  struct Step {
    std::string what;
    std::optional<std::string> text;
    int64_t at;
    // -2 marks steps whose figure is not checked; they move the sampler from the device set above
    // to a known base.
    int64_t want;
  } steps[] = {
      {"two disks busy all the time", diskLine("sda", 100'000) + diskLine("vdb", 100'000), 12'000, -2},
      {"baseline", diskLine("sda", 100'000) + diskLine("vdb", 100'000), 12'000, -2},
      {"capped at 100", diskLine("sda", 102'000) + diskLine("vdb", 102'000), 14'000, 100},
      {"counter goes backwards", diskLine("sda", 10) + diskLine("vdb", 10), 16'000, 100},
      {"from the new base", diskLine("sda", 510) + diskLine("vdb", 10), 18'000, 25},
      {"12 fields are skipped", diskLine("sda", 2510, 12) + diskLine("vdb", 1010), 20'000, 24},
      {"non-numeric counts 0", diskLine("vdb", 1010) + "8 0 sda 1 1 1 1 1 1 1 1 1 x 1\n", 22'000, 0},
      {"18-digit counter", diskLine("sda", 999'999'999'999'999'999ULL), 24'000, 100},
      {"no time passed", diskLine("sda", 999'999'999'999'999'999ULL), 24'000, 100},
      {"unreadable counts 0", std::nullopt, 26'000, 100},
      {"after the unreadable pass", diskLine("sda", 200), 28'000, 10},
  };
  // The sampler keeps one total over all disks. From 510 + 10 = 520 to 1010 in 2000 ms is 490 ms,
  // 24 percent, although vdb alone gained 1000. A falling total or no time passed leaves the old
  // figure, but the new total still becomes the base: after the unreadable pass it is 0, so 200 ms
  // in 2000 ms gives 10.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ls.pass(std::nullopt, s.text, s.at);
    if (s.want != -2) {
      EXPECT_EQ(diskBusyPct.load(), s.want);
    }
  }
  diskBusyPct = -1;
}

TEST(Sampler, ProcessorLoadFromStatDifferences) {
  cpuLoadPct = -1;
  LoadSampler ls;
  struct Step {
    std::string what, stat;
    int64_t want;
  } steps[] = {
      {"first pass", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\n", -1},
      {"a quarter busy", "cpu  200 0 100 1000 100 0 0 0 0 0\n", 25},
      {"three fields", "cpu 1 2\n", 25},
      {"not the total line", "cpu0 1 2 3 4 5 6\n", 25},
      {"empty", "", 25},
      {"total goes backwards", "cpu  10 0 0 10 0\n", 25},
      {"new base kept", "cpu  20 0 0 20 0\n", 50},
      {"non-numeric fields count 0", "cpu  20 x 0 120 0 y\n", 0},
      {"idle goes backwards", "cpu  300 0 0 10 0\n", 0},
      {"from there", "cpu  400 0 0 10 0\n", 100},
      {"18-digit fields", "cpu  400 0 0 999999999999999999 0\n", 0},
      {"past 64 bits in total", "cpu  18446744073709551615 1 0 999999999999999999 0\n", 0},
  };
  // Load is the part of the total gain that was not idle. From the first to the second line the
  // total grows from 1000 to 1400 and the idle part by 300, so 100 of 400 gives 25. A line that
  // cannot be used, or a falling total, leaves the last figure standing.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The time stays 0 throughout, since this load is worked out from the counters alone.
    ls.pass(s.stat, std::nullopt, 0);
    EXPECT_EQ(cpuLoadPct.load(), s.want);
  }
  cpuLoadPct = -1;
}

TEST(HostHelpers, SystemLanguage) {
  struct Case {
    // LC_ALL comes before LC_MESSAGES and LANG. Unset, empty, "C" and "POSIX" pass on to the next
    // variable, and zh-TW is the answer if none is left. The first usable value decides: "de_DE"
    // gives "en" without a look at the "ja_JP" behind it, and so does "C.UTF-8", which is not the
    // bare "C".
    const char *lcAll, *lcMessages, *lang, *want;
  } cases[] = {
      {nullptr, nullptr, "C.UTF-8", "en"},
      {"POSIX", nullptr, "ja_JP.UTF-8", "ja"},
      {nullptr, nullptr, nullptr, "zh-TW"},
      {"C", "POSIX", "", "zh-TW"},
      {"", "zh_CN.UTF-8", "en_US.UTF-8", "zh-TW"},
      {"de_DE", nullptr, "ja_JP", "en"},
      {"ZH_tw", nullptr, nullptr, "zh-TW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") + " " +
                 (c.lang ? c.lang : "-"));
    // A null pointer has to unset the variable, because passing it to setenv as a value is not
    // allowed.
    auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(systemLang(), c.want);
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

TEST(HostHelpers, HiddenNames) {
  for (const char* n : {".git", ".", "lost+found", "$RECYCLE.BIN", "System Volume Information"}) {
    EXPECT_TRUE(isHidden("/x", n)) << n;
  }
  // The special names must match in case and in full. The parent "/.hidden" does not make its
  // entries hidden, as the name alone is judged.
  for (const char* n : {"a.txt", "Lost+Found", "$recycle.bin", "System Volume", "@eaDir", ""}) {
    EXPECT_FALSE(isHidden("/.hidden", n)) << n;
  }
}

// Runs this suite's own binary for one test, with PATH set as given.
int runSelf(const std::string& filter, const std::string& path) {
  // Resolved before the fork to an absolute path, so the child starts whatever its new PATH holds.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t pid = ::fork();
  // The child changes its own copy of the environment, so the parent's PATH stays as it is. execl
  // returns only on failure, and _exit then leaves without running the parent's exit handlers a
  // second time.
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TH_LOWPRIO_CHILD", "1", 1);
    std::string f = "--gtest_filter=" + filter;
    ::execl(self.c_str(), self.c_str(), f.c_str(), "--gtest_brief=1", (char*)nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 0 if the child's test passed, 127 if it could not be started, -1 if a signal ended it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(HostHelpers, LowPriorityRewrite) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-i", "a.mkv"};
  // This branch runs in the process started by runSelf below. It must return here, or the child
  // would start a child of its own without end.
  if (std::getenv("TH_LOWPRIO_CHILD")) {
    toolLowPrio(argv);
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/ffmpeg", "-i", "a.mkv"}));
    return;
  }
  const std::string nice = lookPath("nice");
  ASSERT_FALSE(nice.empty());
  toolLowPrio(argv);
  // The command is put behind nice with its own arguments unchanged and in order.
  EXPECT_EQ(argv, (std::vector<std::string>{nice, "-n", "10", "/usr/bin/ffmpeg", "-i", "a.mkv"}));
  std::vector<std::string> none;
  // An empty command stays empty, so nice is not started with nothing to run.
  toolLowPrio(none);
  EXPECT_TRUE(none.empty());
  // Without nice on the search path the command stays as it is.
  test::TempDir empty;
  EXPECT_EQ(runSelf("HostHelpers.LowPriorityRewrite", empty.path()), 0);
}

}  // namespace
