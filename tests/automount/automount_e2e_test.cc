/*
 * Puts loop-backed disk images into the /dev and /sys/block that UsbWorld sets up, lets the server
 * process find them in its own scans, and judges it from outside by its log, /proc/mounts and the
 * files under /media. The server works in parallel with the test, so each test first waits for a
 * log line and only then reads the mounts and files that line announces.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "automount/usbworld.h"
#include "support/proc.h"
#include "support/timescale.h"
#include "support/wait.h"

// The real binary as root with automount on, scanning every 0.5 s (time scale 0.1), against
// real ext4 images on loop devices, the real blkid, mount and umount.
namespace th::test {
namespace {

class AutomountE2E : public UsbWorld {
 protected:
  std::unique_ptr<ServerProc> srv;

  void start() {
    ServerProc::Options o;
    o.env = timeScaled(0.1);
    o.env.push_back({"TARNHOLD_AUTOMOUNT", "1"});
    srv = std::make_unique<ServerProc>(o);
    ASSERT_TRUE(srv->waitFor("USB 硬碟自動掛載：開啟（/media）", 20000)) << srv->output();
  }
  void TearDown() override {
    // The server goes first, or a scan could still mount a disk while UsbWorld is unmounting
    // /media.
    srv.reset();
    UsbWorld::TearDown();
  }
  bool logged(const std::string& line) { return srv->waitFor(line, 30000); }
};

TEST_F(AutomountE2E, DisksMountUnderTheirNamesAndComeOffWhenPulled) {
  const std::string uuid = "0b5e2c4a-3f6e-4d8a-9c1b-2a7d5e8f9a10";
  plug("sdb", {{"sdb1", ext4("My Disk")}, {"sdb2", image({"mkswap"})}});
  plug("sdc", {{"sdc1", ext4("My Disk")}});
  // The label ".." gives no usable folder name, so the UUID takes its place.
  plug("sdd", {{"sdd1", ext4("..", uuid)}});
  // The image carries the disk's own name, so plug() makes no partition folder and the whole disk
  // is the file system.
  plug("sde", {{"sde", ext4("Whole")}});
  plug("sdf", {{"sdf1", ext4("Sata")}}, /*usb=*/false);
  start();
  // Disks are scanned in name order, so once sde is logged, the lines for sdb1, sdc1 and sdd1 are
  // in the snapshot taken next.
  ASSERT_TRUE(logged("USB 硬碟 /dev/sde（ext4）掛載到 /media/Whole")) << srv->log();
  std::string log = srv->log();
  // The closing newline matters: without it, /media/My_Disk would also match /media/My_Disk-2.
  EXPECT_NE(log.find("USB 硬碟 /dev/sdb1（ext4）掛載到 /media/My_Disk\n"), std::string::npos) << log;
  EXPECT_NE(log.find("USB 硬碟 /dev/sdc1（ext4）掛載到 /media/My_Disk-2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("USB 硬碟 /dev/sdd1（ext4）掛載到 /media/" + uuid + "\n"), std::string::npos) << log;
  std::string opts = mountOptions("/media/My_Disk");
  EXPECT_EQ(opts.rfind("ext4 ", 0), 0u) << opts;
  EXPECT_NE(opts.find("nosuid"), std::string::npos) << opts;
  EXPECT_NE(opts.find("nodev"), std::string::npos) << opts;
  EXPECT_EQ(log.find("sdb2"), std::string::npos) << "a swap partition is left alone, silently";
  EXPECT_EQ(log.find("sdf"), std::string::npos) << "a disk off the USB bus is never touched";
  EXPECT_EQ(mountOptions("/media/Sata"), "");

  // Only the /dev node goes; the /sys/block entry and the loop device stay.
  pull("sdc1");
  ASSERT_TRUE(logged("USB 硬碟 /dev/sdc1 已拔除，卸載 /media/My_Disk-2")) << srv->log();
  EXPECT_TRUE(eventually([] { return !pathExists("/media/My_Disk-2"); }));
  EXPECT_EQ(mountOptions("/media/My_Disk-2"), "");
  EXPECT_NE(mountOptions("/media/My_Disk"), "");
}

// Photos written to /media/Photos while its disk was away, the disk holding its own b.jpg.
TEST_F(AutomountE2E, FilesWrittenWhileTheDiskWasAwayAreMergedIn) {
  int m = attach(ext4("Photos"));
  ASSERT_GE(m, 0);
  // With a node but no /sys/block entry, the test can mount the disk while the server's scans do
  // not see it.
  node("sdb1", m);
  const std::string prep = tmp.path() + "/prep";
  fs::create_directories(prep);
  ASSERT_EQ(::mount("/dev/sdb1", prep.c_str(), "ext4", 0, nullptr), 0);
  writeAt(prep + "/b.jpg", "the disk's own");
  // A plain unmount, not a lazy one, so b.jpg is in the image before the server mounts it.
  ASSERT_EQ(::umount2(prep.c_str(), 0), 0);
  writeAt("/media/Photos/a.jpg", "from the card", 1'700'000'000);
  writeAt("/media/Photos/b.jpg", "from the card");
  start();
  plugSys("sdb", {"sdb1"});  // the disk comes in
  // Waits without the count, so a wrong number shows up at once in the next check instead of as a
  // timeout.
  ASSERT_TRUE(logged("個檔案到 /media/Photos")) << srv->log();
  // Of the two stray files only a.jpg counts, since the disk already has a b.jpg.
  EXPECT_NE(srv->log().find("補進 1 個檔案到 /media/Photos"), std::string::npos) << srv->log();

  std::vector<std::string> aside;
  for (auto& e : fs::directory_iterator("/media/.tarnhold-stray")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::path(aside[0]).filename().string().rfind("Photos-", 0), 0u) << aside[0];
  EXPECT_EQ(readFile(aside[0] + "/a.jpg"), "from the card");
  EXPECT_EQ(readFile(aside[0] + "/b.jpg"), "from the card");
  EXPECT_EQ(mountOptions("/media/Photos").rfind("ext4 ", 0), 0u);
  EXPECT_EQ(readFile("/media/Photos/a.jpg"), "from the card");
  EXPECT_EQ(mtimeOf("/media/Photos/a.jpg"), 1'700'000'000);
  EXPECT_EQ(readFile("/media/Photos/b.jpg"), "the disk's own");
}

// A FAT stick belongs to the server: no program or device on it is live, and other accounts
// cannot change its files. Needs the kernel's vfat.
TEST_F(AutomountE2E, FatStickIsTheServersOwn) {
  if (!sh({"grep", "-qw", "vfat", "/proc/filesystems"}).ok()) GTEST_SKIP() << "the kernel has no vfat";
  plug("sdb", {{"sdb1", image({"mkfs.vfat", "-n", "STICK"})}});
  start();
  ASSERT_TRUE(logged("USB 硬碟 /dev/sdb1（vfat）掛載到 /media/STICK")) << srv->log();
  std::string opts = mountOptions("/media/STICK");
  for (const char* want : {"nosuid", "nodev", "utf8", "fmask=0022", "dmask=0022"})
    EXPECT_NE(opts.find(want), std::string::npos) << want << " in " << opts;
  EXPECT_NE(opts.find("uid=" + std::to_string(geteuid())), std::string::npos) << opts;
  writeAt("/media/STICK/f.txt", "x");
  // FAT stores no owners, so access follows the mount options: mask 0022 leaves mode 0755, and uid
  // 65534, with its extra groups dropped, may read but not write.
  EXPECT_FALSE(sh({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                   "echo y >> /media/STICK/f.txt"})
                   .ok());
  EXPECT_EQ(readFile("/media/STICK/f.txt"), "x");
}

}  // namespace
}  // namespace th::test
