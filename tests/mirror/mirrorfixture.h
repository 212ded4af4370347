#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "server/state.h"
#include "storage/mirror.h"
#include "support/localtime.h"
#include "support/tempdir.h"

// A household whose one root is base/ on the test's own file system, and a destination disk
// mounted by the test inside the mount namespace the suite runs in (scripts/mntns-run), so
// every mount goes away with the test.
namespace th::test {

namespace fs = std::filesystem;

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline void writeAt(const std::string& p, std::string_view data, int64_t mt = 0, long nsec = 0) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  if (mt) {
    struct timespec t[2] = {{time_t(mt), nsec}, {time_t(mt), nsec}};
    utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
}

inline std::string readAll(const std::string& p) { return readFile(p).data; }

inline ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline int64_t mtimeNs(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every regular file below dir, relative to it, in name order.
inline std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class MirrorTest : public ::testing::Test {
 protected:
  DataDirFixture data;
  TempDir tmp;
  TestClock clk{localUnix(2026, 3, 10, 12, 0)};
  std::string base = tmp.path() + "/base", dest = tmp.path() + "/dest";
  std::string folder = dest + "/Tarnhold-Backup";
  std::vector<std::string> mounted, loops;
  std::string today = "2026-03-10";

  void SetUp() override {
    const char* in = std::getenv("TH_IN_MNTNS");
    if (!in || std::string(in) != "1") GTEST_SKIP() << "needs its own mount namespace (scripts/mntns-run)";
    setClock(&clk);
    fs::create_directories(base);
    fs::create_directories(dest);
  }
  void TearDown() override {
    mirrorProgHook() = nullptr;
    mirrorWalkFn() = walkDirRoot;
    setClock(nullptr);
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
      if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
    for (auto& d : loops) sh("losetup -d '" + d + "'");
  }

  // A fresh tmpfs of `size` ("4M") on dir.
  bool mountTmpfs(const std::string& dir, const std::string& size) {
    fs::create_directories(dir);
    if (sh("mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs '" + dir + "'") != 0) return false;
    mounted.push_back(dir);
    return true;
  }
  // A fresh image of `type` (ext4, vfat, exfat) of `mb` MiB loop-mounted (or through FUSE) on dir.
  bool mountImage(const std::string& type, const std::string& dir, int mb) {
    fs::create_directories(dir);
    std::string img = tmp.path() + "/" + type + "-" + std::to_string(mounted.size()) + ".img";
    if (sh("truncate -s " + std::to_string(mb) + "M '" + img + "'") != 0) return false;
    std::string mk = type == "ext4" ? "mkfs.ext4 -q -F" : type == "vfat" ? "mkfs.vfat" : "mkfs.exfat";
    if (sh(mk + " '" + img + "'") != 0) return false;
    int rc;
    if (type == "ext4") rc = sh("mount -o loop '" + img + "' '" + dir + "'");
    else if (type == "vfat")
      rc = sh("grep -qw vfat /proc/filesystems") == 0 ? sh("mount -o loop,uid=0,gid=0 '" + img + "' '" + dir + "'")
                                                      : sh("fusefat -o rw+ '" + img + "' '" + dir + "'");
    else if (sh("grep -qw exfat /proc/filesystems") == 0)
      rc = sh("mount -o loop '" + img + "' '" + dir + "'");
    else {
      // The FUSE driver wants a block device: a loop device of its own, detached at the end.
      std::string dev;
      if (FILE* p = popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r")) {
        char buf[256] = {};
        if (fgets(buf, sizeof buf, p)) dev = buf;
        pclose(p);
      }
      while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
      if (dev.empty()) return false;
      loops.push_back(dev);
      rc = sh("mount.exfat-fuse '" + dev + "' '" + dir + "'");
    }
    if (rc != 0) return false;
    mounted.push_back(dir);
    return true;
  }
  void unmount(const std::string& dir) {
    ASSERT_EQ(::umount2(dir.c_str(), 0), 0) << dir;
    mounted.erase(std::remove(mounted.begin(), mounted.end(), dir), mounted.end());
  }

  // The household: base as the root, the mirror set to dest; `extra` keys join the record.
  void seed(Json extra = Json::object(), Json mirror = nullptr) {
    Json st = {{"base", base}, {"lang", "en"}};
    st["mirror"] = mirror.is_null() ? Json{{"dest", dest}} : mirror;
    for (auto& [k, v] : extra.items()) st[k] = v;
    data.seedState(st.dump());
  }
  std::string copyOf(const std::string& rel) const { return folder + "/base/" + rel; }
  std::string oldOf(const std::string& rel, const std::string& day = "") const {
    return folder + "/.tarnhold-old/" + (day.empty() ? today : day) + "/base/" + rel;
  }
  std::string log() const { return data.readFile("tarnhold.log"); }
};

}  // namespace th::test
