#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "automount/usbworld.h"
#include "base/clock.h"
#include "server/config.h"
#include "support/count.h"
#include "support/env.h"
#include "support/localtime.h"

namespace th::test {
namespace {

// What blkid and the disk metadata may say, and the one folder under /media it gives.
TEST(AutomountNames, EveryNameIsOneFolderDirectlyUnderMedia) {
  const std::string longLabel(300, 'x'), longCjk = [] {
    std::string s;
    for (int i = 0; i < 100; i++) s += "照";
    return s;
  }();
  struct Case {
    std::string label, uuid, device, want;
  } cases[] = {
      {"My Disk", "u", "/dev/sdb1", "My_Disk"},
      {"照片 2024", "u", "/dev/sdb1", "照片_2024"},
      {"a  /\n b", "u", "/dev/sdb1", "a_b"},
      {"_x_ y", "u", "/dev/sdb1", "_x__y"},
      {"..", "1234-ABCD", "/dev/sdb1", "1234-ABCD"},
      {"...---___", "1234-ABCD", "/dev/sdb1", "1234-ABCD"},
      {"!?*", "1234-ABCD", "/dev/sdb1", "1234-ABCD"},
      {"\xff\xfe", "1234-ABCD", "/dev/sdb1", "1234-ABCD"},
      {"", "", "/dev/sdc1", "sdc1"},
      {"", "../../etc", "/dev/sdc1", ".._.._etc"},
      {"", "/", "/dev/sdc1", "_"},
      {"", ".", "/dev/sdc1", "sdc1"},
      {"", "..", "/dev/sdc1", "sdc1"},
      {longLabel, "u", "/dev/sdb1", std::string(200, 'x')},
      {longCjk, "u", "/dev/sdb1", longCjk.substr(0, 66 * 3)},
  };
  for (auto& c : cases) {
    std::string got = automountName(c.label, c.uuid, c.device);
    EXPECT_EQ(got, c.want) << c.label << " / " << c.uuid;
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_NE(got, "..");
  }
}

TEST(AutomountNames, BlkidAndMountTablesAreReadAsTheToolsWriteThem) {
  auto kv = parseBlkidExport("DEVNAME=/dev/sdb1\nLABEL=My\\ Disk\\\\\nno equals sign\n=empty key\nUUID=a=b\nTYPE=ext4");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{
                    {"DEVNAME", "/dev/sdb1"}, {"LABEL", "My Disk\\"}, {"UUID", "a=b"}, {"TYPE", "ext4"}}));
  auto mt = parseMounts(
      "/dev/sdb1 /media/My\\040Disk ext4 rw 0 0\nshort\n/dev/sdc1 /media/a ext4 rw 0 0\n"
      "/dev/sdc1 /media/b\\134c vfat rw 0 0\n");
  EXPECT_EQ(mt, (MountTable{{"/dev/sdb1", "/media/My Disk"}, {"/dev/sdc1", "/media/b\\c"}}));
}

class Automount : public UsbWorld {
 protected:
  DataDirFixture data;
  TestClock clk{localUnix(2026, 5, 4, 9, 30)};
  std::string calls = tmp.path() + "/calls";

  void SetUp() override {
    UsbWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setClock(&clk);
  }
  void TearDown() override {
    setClock(nullptr);
    UsbWorld::TearDown();
  }
  std::string log() const { return data.readFile("tarnhold.log"); }
  std::string callLog() const { return readFile(calls).data; }

  // blkid answers from /blkid/<device name> (exit 2 when there is none); mount records its
  // arguments, fails with a message for the types in `failTypes`, and otherwise puts a small
  // tmpfs named after the device on the mount point, so that /proc/mounts holds the device.
  void fakeTools(const std::string& failTypes = "") {
    fs::create_directories(tmp.path() + "/blkid");
    tool("blkid", "echo \"blkid $*\" >> " + calls + "\nf=" + tmp.path() + "/blkid/$(basename \"$3\")\n" +
                      "[ -f \"$f\" ] || exit 2\ncat \"$f\"\n");
    tool("mount", "echo \"mount $*\" >> " + calls + "\ncase \" " + failTypes +
                      " \" in *\" $2 \"*) echo \"mount: $6: unknown filesystem type '$2'.\"; exit 32;; esac\n" +
                      "exec /bin/mount -t tmpfs -o size=64k \"$5\" \"$6\"\n");
  }
  void says(const std::string& device, const std::string& blkid) {
    writeAt(tmp.path() + "/blkid/" + device, blkid);
  }
};

// The rule of each file system type, the NTFS fallback and a mount that fails throughout.
TEST_F(Automount, EachTypeMountsWithItsRule) {
  fakeTools("ntfs3 xfs");
  const std::string own = "uid=" + std::to_string(geteuid()) + ",gid=" + std::to_string(getegid()) + ",umask=022";
  struct Case {
    std::string type, wantCalls, wantErr;
  } cases[] = {
      {"ext4", "mount -t ext4 -o nosuid,nodev /dev/sdb1 /media/ext4\n", ""},
      {"btrfs", "mount -t btrfs -o nosuid,nodev /dev/sdb1 /media/btrfs\n", ""},
      {"vfat", "mount -t vfat -o nosuid,nodev,utf8," + own + " /dev/sdb1 /media/vfat\n", ""},
      {"exfat", "mount -t exfat -o nosuid,nodev," + own + " /dev/sdb1 /media/exfat\n", ""},
      {"ntfs",
       "mount -t ntfs3 -o nosuid,nodev," + own + " /dev/sdb1 /media/ntfs\nmount -t ntfs -o nosuid,nodev," + own +
           " /dev/sdb1 /media/ntfs\n",
       ""},
      {"xfs", "mount -t xfs -o nosuid,nodev /dev/sdb1 /media/xfs\n",
       "mount: /media/xfs: unknown filesystem type 'xfs'."},
      {"swap", "", ""},
      {"", "", ""},
  };
  for (auto& c : cases) {
    says("sdb1", "DEVNAME=/dev/sdb1\nLABEL=" + (c.type.empty() ? "none" : c.type) + "\nTYPE=" + c.type + "\n");
    ::unlink(calls.c_str());
    EXPECT_EQ(automountOne("/dev/sdb1"), c.wantErr) << c.type;
    std::string got = callLog();
    EXPECT_EQ(got.substr(got.find('\n') + 1), c.wantCalls) << c.type;
    const std::string point = "/media/" + (c.type.empty() ? "none" : c.type);
    bool ok = !c.wantCalls.empty() && c.wantErr.empty();
    EXPECT_EQ(!mountOptions(point).empty(), ok) << c.type;
    EXPECT_EQ(isDirPath(point), ok) << c.type << ": a failed or skipped mount leaves no folder";
    if (ok) {
      EXPECT_NE(log().find("USB 硬碟 /dev/sdb1（" + c.type + "）掛載到 " + point), std::string::npos);
    }
    ::umount2(point.c_str(), MNT_DETACH);
  }
  EXPECT_EQ(countOf(log(), "掛載到"), 5u);

  // A file system without a usable label or any UUID: the device's own name.
  says("sdb1", "LABEL=..\nTYPE=ext4\n");
  EXPECT_EQ(automountOne("/dev/sdb1"), "");
  EXPECT_NE(mountOptions("/media/sdb1"), "");
}

// Which entries of /sys/block are looked at, in which order, and the 120 s between retries of
// a failing device; a type without a rule is asked about on every scan, without a log line.
TEST_F(Automount, ScanTakesUsbDisksOnlyAndWaitsBeforeRetrying) {
  fakeTools();
  for (auto& n : {"sdb", "sdb1", "sdb2", "sdc", "sdd", "sde1"}) node(n, 0);
  plugSys("sdc", {});
  plugSys("sdb", {"sdb2", "sdb1", "holders"});
  plugSys("sdd", {}, /*usb=*/false);
  fs::create_symlink(tmp.path() + "/sys/gone/usb9/sde", "/sys/block/sde");
  fs::create_directories("/sys/block/sr0");
  says("sdb1", "LABEL=Photos\nTYPE=ext4\n");
  says("sdb2", "TYPE=swap\n");
  says("sdc", "LABEL=Photos\nTYPE=ext4\n");
  says("sdd", "LABEL=Sata\nTYPE=ext4\n");
  MountFailures failures;
  automountScan(failures);
  EXPECT_EQ(callLog(),
            "blkid -o export /dev/sdb1\nmount -t ext4 -o nosuid,nodev /dev/sdb1 /media/Photos\n"
            "blkid -o export /dev/sdb2\n"
            "blkid -o export /dev/sdc\nmount -t ext4 -o nosuid,nodev /dev/sdc /media/Photos-2\n");
  EXPECT_FALSE(mountOptions("/media/Photos").empty());
  EXPECT_FALSE(mountOptions("/media/Photos-2").empty());
  EXPECT_EQ(log().find("sdb2"), std::string::npos);

  // sdb1 breaks down: blkid fails for it once it is no longer mounted.
  ASSERT_EQ(::umount2("/media/Photos", 0), 0);
  ::unlink((tmp.path() + "/blkid/sdb1").c_str());
  ::unlink(calls.c_str());
  automountScan(failures);
  EXPECT_EQ(callLog(), "blkid -o export /dev/sdb1\nblkid -o export /dev/sdb2\n");
  EXPECT_EQ(countOf(log(), "USB 硬碟 /dev/sdb1 沒有掛載：exit status 2"), 1u);
  clk.advance(std::chrono::seconds(119));
  ::unlink(calls.c_str());
  automountScan(failures);
  EXPECT_EQ(callLog(), "blkid -o export /dev/sdb2\n");
  clk.advance(std::chrono::seconds(1));
  says("sdb1", "LABEL=Photos\nTYPE=ext4\n");
  ::unlink(calls.c_str());
  automountScan(failures);
  EXPECT_EQ(callLog(),
            "blkid -o export /dev/sdb1\nmount -t ext4 -o nosuid,nodev /dev/sdb1 /media/Photos\n"
            "blkid -o export /dev/sdb2\n");
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(countOf(log(), "沒有掛載"), 1u);
}

// Files written into /media/Photos while its disk was away: moved aside when the folder sits
// on the system disk, left alone otherwise, and a folder that cannot be moved makes the disk
// take the next name.
TEST_F(Automount, StrayFolderIsSetAsideOnlyFromTheSystemDisk) {
  fakeTools();
  says("sdb1", "LABEL=Photos\nTYPE=ext4\n");
  writeAt("/media/Photos/a.jpg", "a");
  ASSERT_EQ(automountOne("/dev/sdb1"), "");
  const std::string aside = "/media/.tarnhold-stray/Photos-20260504-093000";
  EXPECT_EQ(readFile(aside + "/a.jpg").data, "a");
  EXPECT_EQ(fs::status("/media/.tarnhold-stray").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(mountOptions("/media/Photos").empty());
  EXPECT_EQ(readFile("/media/Photos/a.jpg").data, "a");
  EXPECT_NE(log().find("USB 硬碟：/media/Photos 在硬碟掛上前被寫了東西（在 SD 卡上），先搬到 " + aside), std::string::npos);
  EXPECT_NE(log().find("USB 硬碟：從 " + aside + " 補進 1 個檔案到 /media/Photos"), std::string::npos);

  // Another disk of that name: the folder is a mount, nothing is moved; an empty folder and a
  // folder on another file system neither.
  EXPECT_EQ(automountStrayAside("/media/Photos"), "");
  fs::create_directories("/media/Empty");
  EXPECT_EQ(automountStrayAside("/media/Empty"), "");
  fs::create_directories("/media/Other");
  ASSERT_EQ(::mount("tmpfs", "/media/Other", "tmpfs", 0, "size=64k"), 0);
  writeAt("/media/Other/Inner/x", "x");
  EXPECT_EQ(automountStrayAside("/media/Other/Inner"), "");
  EXPECT_TRUE(pathExists("/media/Other/Inner/x"));

  // The set-aside folder cannot be made: the files stay and the disk goes to Docs-2.
  fs::remove_all("/media/.tarnhold-stray");
  writeAt("/media/.tarnhold-stray", "in the way");
  writeAt("/media/Docs/d.txt", "d");
  says("sdc1", "LABEL=Docs\nTYPE=ext4\n");
  ASSERT_EQ(automountOne("/dev/sdc1"), "");
  EXPECT_TRUE(pathExists("/media/Docs/d.txt"));
  EXPECT_FALSE(mountOptions("/media/Docs-2").empty());
  EXPECT_NE(log().find("USB 硬碟：/media/Docs 裡有寫在 SD 卡上的東西，搬不開（rename /media/Docs "
                       "/media/.tarnhold-stray/Docs-20260504-093000: not a directory）"),
            std::string::npos);
}

// The merge: regular files the disk lacks, with their times; the disk's own files, links and
// special files left alone; nothing reached through a link on the disk.
TEST_F(Automount, MergeCopiesOnlyWhatTheDiskLacks) {
  const std::string aside = tmp.path() + "/aside", disk = tmp.path() + "/disk", outside = tmp.path() + "/outside";
  writeAt(aside + "/a.jpg", "from the card", 1'700'000'000);
  writeAt(aside + "/b.jpg", "from the card");
  writeAt(aside + "/DCIM/2024/c.jpg", "c", 1'600'000'000);
  writeAt(aside + "/evil/planted", "p");
  fs::create_directories(aside + "/empty");
  fs::create_symlink("/etc/hostname", aside + "/link");
  ASSERT_EQ(::mkfifo((aside + "/pipe").c_str(), 0644), 0);
  writeAt(disk + "/b.jpg", "the disk's own");
  fs::create_directories(outside);
  fs::create_symlink(outside, disk + "/evil");

  EXPECT_EQ(automountMergeStray(aside, disk), 2);
  EXPECT_EQ(readFile(disk + "/a.jpg").data, "from the card");
  EXPECT_EQ(mtimeOf(disk + "/a.jpg"), 1'700'000'000);
  EXPECT_EQ(readFile(disk + "/DCIM/2024/c.jpg").data, "c");
  EXPECT_EQ(mtimeOf(disk + "/DCIM/2024/c.jpg"), 1'600'000'000);
  EXPECT_EQ(readFile(disk + "/b.jpg").data, "the disk's own");
  EXPECT_TRUE(isDirPath(disk + "/empty"));
  EXPECT_FALSE(pathExists(disk + "/link"));
  EXPECT_FALSE(pathExists(disk + "/pipe"));
  EXPECT_TRUE(fs::is_empty(outside));
  for (auto& e : fs::recursive_directory_iterator(disk))
    EXPECT_EQ(e.path().string().find(".tarnhold-part"), std::string::npos) << e.path();
  EXPECT_TRUE(pathExists(aside + "/a.jpg"));  // the set-aside folder stays
  EXPECT_NE(log().find("USB 硬碟：從 " + aside + " 補進 2 個檔案到 " + disk), std::string::npos);
}

// When automount is on, the wait for the first scan, and whether a /media path has its disk.
TEST_F(Automount, SwitchWaitAndMediaAnswers) {
  ASSERT_TRUE(coverTmpfs("/opt"));
  {
    EnvVar off("TARNHOLD_AUTOMOUNT", "0");
    EXPECT_FALSE(automountOn());  // root, but not the system-wide installation
    writeAt("/opt/tarnhold/tarnhold", "");
    EXPECT_TRUE(automountOn());
    EnvVar docker("TARNHOLD_DOCKER", "1");
    EXPECT_FALSE(automountOn());
    EXPECT_FALSE(mediaNotMounted("/media/Photos/x"));
    auto t0 = std::chrono::steady_clock::now();
    automountWait(std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  EnvVar on("TARNHOLD_AUTOMOUNT", "1");
  EXPECT_TRUE(mediaNotMounted("/media/Photos/x"));
  EXPECT_TRUE(mediaNotMounted("/media/Photos"));
  EXPECT_FALSE(mediaNotMounted("/mediax/Photos"));
  EXPECT_FALSE(mediaNotMounted("/srv/Photos"));
  fs::create_directories("/media/Photos");
  ASSERT_EQ(::mount("/dev/sdb1", "/media/Photos", "tmpfs", 0, "size=64k"), 0);
  EXPECT_FALSE(mediaNotMounted("/media/Photos/x"));
  EXPECT_TRUE(mediaNotMounted("/media/Photos-2/x"));

  // A slow first scan: the wait ends at its limit; once the scan is done, at once.
  ASSERT_FALSE(chans().usbFirstScan.closed());
  auto t0 = std::chrono::steady_clock::now();
  automountWait(std::chrono::seconds(1));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  std::thread scanDone([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    chans().usbFirstScan.close();
  });
  t0 = std::chrono::steady_clock::now();
  automountWait(std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(chans().usbFirstScan.closed());
  scanDone.join();
}

}  // namespace
}  // namespace th::test
