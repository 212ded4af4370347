#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "host/automount.h"
#include "host/sysinfo.h"
#include "support/tempdir.h"

// A machine of the test's own inside the mount namespace the suite runs in (scripts/mntns-run):
// /media is a folder of the test on the root file system, /sys/block a tmpfs of links into a
// device tree under the test's folder, /dev a tmpfs holding only the basic nodes and the disks
// the test plugs in (block nodes at the numbers of loop devices backed by the test's images),
// /run a tmpfs (blkid's cache, mount's lock). Nothing the system has is seen or touched, and
// it all goes away with the test.
namespace th::test {

namespace fs = std::filesystem;

inline ProcResult sh(const std::vector<std::string>& argv) {
  ProcSpec s;
  s.argv = argv;
  s.timeout = std::chrono::seconds(60);
  s.captureOut = true;
  s.mergeErr = true;
  return runProcess(s);
}

inline void writeAt(const std::string& p, std::string_view data, int64_t mtime = 0) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  if (mtime) {
    struct timespec t[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
}

inline int64_t mtimeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
}

// The options field of the mount at `point`, or "" when nothing is mounted there.
inline std::string mountOptions(const std::string& point) {
  std::ifstream f("/proc/mounts");
  std::string dev, at, type, opts, rest;
  while (f >> dev >> at >> type >> opts) {
    std::getline(f, rest);
    if (at == point) return type + " " + opts;
  }
  return "";
}

class UsbWorld : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string media = tmp.path() + "/media", bin = tmp.path() + "/bin";
  std::optional<std::string> oldPath;

  void SetUp() override {
    const char* in = std::getenv("TH_IN_MNTNS");
    if (!in || std::string(in) != "1") GTEST_SKIP() << "needs its own mount namespace (scripts/mntns-run)";
    if (!isDirPath("/media") || !isDirPath("/sys/block")) GTEST_SKIP() << "no /media or /sys/block to cover";
    fs::create_directories(media);
    fs::create_directories(bin);
    fs::create_directories(tmp.path() + "/hostdev");
    // The system's /dev stays reachable for the loop devices only.
    ASSERT_TRUE(mnt("/dev", tmp.path() + "/hostdev", nullptr, MS_BIND));
    ASSERT_TRUE(mnt("tmpfs", "/dev", "tmpfs", 0, "size=1m,mode=0755"));
    for (auto [name, maj, min] : {std::tuple{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8},
                                  {"urandom", 1, 9}, {"fuse", 10, 229}, {"loop-control", 10, 237}})
      ASSERT_EQ(::mknod(("/dev/" + std::string(name)).c_str(), S_IFCHR | 0666, makedev(maj, min)), 0) << name;
    ASSERT_TRUE(mnt(media, "/media", nullptr, MS_BIND));
    ASSERT_TRUE(mnt("tmpfs", "/sys/block", "tmpfs", 0, "size=64k,mode=0755"));
    ASSERT_TRUE(mnt("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755"));
    if (const char* p = std::getenv("PATH")) oldPath = p;
    ::setenv("PATH", (bin + ":" + oldPath.value_or("/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  }

  void TearDown() override {
    if (covers.empty()) return;  // skipped: nothing of ours to undo
    oldPath ? ::setenv("PATH", oldPath->c_str(), 1) : ::unsetenv("PATH");
    // What the code under test mounted goes first, then the test's own covers.
    for (int round = 0; round < 3; round++)
      for (auto& point : mountPoints())
        if (point.rfind("/media/", 0) == 0) ::umount2(point.c_str(), MNT_DETACH);
    for (auto it = covers.rbegin(); it != covers.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (int fd : loops) ::close(fd);  // autoclear: each loop device is freed with its last user
  }

  // A fresh tmpfs over the existing folder dir, for the life of the test.
  bool coverTmpfs(const std::string& dir) { return mnt("tmpfs", dir, "tmpfs", 0, "size=1m,mode=0755"); }

  // Every mount point of /proc/mounts, the latest first.
  static std::vector<std::string> mountPoints() {
    std::vector<std::string> out;
    std::ifstream f("/proc/mounts");
    std::string dev, at, rest;
    while (f >> dev >> at) {
      std::getline(f, rest);
      out.push_back(unescapeMountField(at));
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // A fresh image of `mb` MiB made by the given mkfs command line (the image path appended).
  std::string image(const std::vector<std::string>& mkfs, int mb = 8) {
    std::string img = tmp.path() + "/img" + std::to_string(images++);
    { std::ofstream(img, std::ios::binary); }
    fs::resize_file(img, uint64_t(mb) << 20);
    std::vector<std::string> argv = mkfs;
    argv.push_back(img);
    ProcResult r = sh(argv);
    EXPECT_TRUE(r.ok()) << r.out;
    return img;
  }
  std::string ext4(const std::string& label, const std::string& uuid = "") {
    std::vector<std::string> a = {"mkfs.ext4", "-q", "-F"};
    if (!label.empty()) a.insert(a.end(), {"-L", label});
    if (!uuid.empty()) a.insert(a.end(), {"-U", uuid});
    return image(a);
  }

  // Backs `img` by a free loop device; its minor number (-1 on failure).
  int attach(const std::string& img) {
    const std::string host = tmp.path() + "/hostdev";
    int ctl = ::open((host + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
    if (ctl < 0) return -1;
    int file = ::open(img.c_str(), O_RDWR | O_CLOEXEC);
    int minor = -1;
    for (int attempt = 0; attempt < 50 && minor < 0 && file >= 0; attempt++) {
      int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      int dev = -1;
      for (int i = 0; i < 100 && dev < 0; i++) {  // the kernel makes the node a moment later
        dev = ::open((host + "/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
        if (dev < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (dev < 0) continue;
      loop_config cfg{};
      cfg.fd = uint32_t(file);
      cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(dev, LOOP_CONFIGURE, &cfg) == 0) {
        minor = n;
        loops.push_back(dev);
      } else {
        ::close(dev);  // another test took it first
      }
    }
    if (file >= 0) ::close(file);
    ::close(ctl);
    return minor;
  }

  // Makes a block node /dev/<name> at loop device `minor` (the image the test attached).
  void node(const std::string& name, int minor) {
    ASSERT_EQ(::mknod(("/dev/" + name).c_str(), S_IFBLK | 0660, makedev(7, minor)), 0) << name;
  }
  // A disk in /sys/block: on a USB bus or not, with these partition folders. Its device nodes
  // must exist first (node()).
  void plugSys(const std::string& disk, const std::vector<std::string>& parts, bool usb = true) {
    std::string dir = tmp.path() + "/sys/devices/pci0000:00/0000:00:14.0/" +
                      (usb ? "usb2/2-" + std::to_string(++ports) + "/2-1:1.0/host6" : "ata" + std::to_string(++ports)) +
                      "/target6:0:0/6:0:0:0/block/" + disk;
    fs::create_directories(dir);
    for (auto& p : parts) fs::create_directories(dir + "/" + p);
    fs::create_symlink(dir, "/sys/block/" + disk);
  }
  // A USB disk whose partitions (or, with no partitions, the disk itself) are these images.
  void plug(const std::string& disk, const std::vector<std::pair<std::string, std::string>>& parts,
            bool usb = true) {
    std::vector<std::string> names;
    for (auto& [name, img] : parts) {
      int m = attach(img);
      ASSERT_GE(m, 0) << "no loop device for " << img;
      node(name, m);
      if (name != disk) names.push_back(name);
    }
    plugSys(disk, names, usb);
  }
  // Pulling a disk out: its node goes.
  void pull(const std::string& name) { ASSERT_EQ(::unlink(("/dev/" + name).c_str()), 0); }

  // A stand-in program first on PATH.
  void tool(const std::string& name, const std::string& script) {
    std::string p = bin + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << script;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

 private:
  std::vector<std::string> covers;
  std::vector<int> loops;
  int images = 0, ports = 0;

  bool mnt(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
           const char* data = nullptr) {
    if (::mount(src.c_str(), dst.c_str(), type, flags, data) != 0) return false;
    covers.push_back(dst);
    return true;
  }
};

}  // namespace th::test
