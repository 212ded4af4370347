/*
 * Polls for USB disks, mounts their partitions in folders under /media and detaches those whose
 * device node has gone. automountLoop repeats automountScan, which hands each unmounted partition
 * to automountOne; that asks blkid for type and label, picks a free folder and runs mount. Files
 * already lying in the wanted folder are moved aside before the mount and copied onto the disk
 * after it, so that order matters. Mount state is read afresh from /proc/mounts, and the failure
 * map is what one pass hands to the next. Other code can wait for the first pass or ask whether a
 * path's disk is absent.
 */
#include "host/automount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "base/clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/textspace.h"
#include "host/sysinfo.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/timescale.h"

namespace th {
namespace {

constexpr const char* kMedia = "/media/";
constexpr const char* kStray = "/media/.tarnhold-stray";
// Longest folder name we make: room for "-NN" and the set-aside's time under NAME_MAX.
constexpr size_t kNameMax = 200;

bool lstatOf(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// A real folder (not a link to one) holding at least one entry.
bool folderWithEntries(const std::string& p) {
  struct stat st {};
  return lstatOf(p, st) && S_ISDIR(st.st_mode) && !emptyFolder(p);
}

// Compares whole strings, so a point with a trailing slash does not match its entry.
bool mountedAt(const MountTable& mt, const std::string& point) {
  return std::any_of(mt.begin(), mt.end(), [&](const auto& e) { return e.second == point; });
}

std::string leafOf(std::string_view p) {
  size_t s = p.find_last_of('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Every run of characters other than letters, digits, ".", "_" and "-" becomes one "_"
// (bytes that are not UTF-8 count as such characters).
std::string nameChars(std::string_view s) {
  // "My Disk (1)" becomes "My_Disk_1_": the space and the bracket before the 1 form one run. An
  // underscore already in the text ends a run, so "a _" gives "a__".
  std::string out;
  bool inRun = false;
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and sets c negative for malformed bytes, which is why c
    // >= 0 is tested before the ICU calls.
    U8_NEXT(s.data(), i, n, c);
    bool keep = c == '.' || c == '_' || c == '-' || (c >= 0 && (u_isalpha(c) || u_isdigit(c)));
    if (keep) {
      out.append(s.substr(size_t(start), size_t(i - start)));
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

// At most kNameMax bytes, cut between characters.
std::string cutName(std::string s) {
  if (s.size() <= kNameMax) return s;
  // s[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character. With 67 three-byte characters (201 bytes) the cut moves from 200 back to 198,
  // leaving 66 whole ones.
  size_t end = kNameMax;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
  return s;
}

// Also true for an empty string, so a missing label is passed over just like "." or "---".
bool onlyPunct(std::string_view s) {
  return s.find_first_not_of("._-") == std::string_view::npos;
}

std::string localStamp() {
  time_t t = time_t(now());
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// mkdir -p with the leaf at 0755; "" or the error as the system tools word it.
std::string makeFolder(const std::string& p) {
  std::error_code ec;
  // The error is ignored here because the mkdir below then fails and reports it.
  std::filesystem::create_directories(dirOf(p), ec);
  if (::mkdir(p.c_str(), 0755) == 0) return "";
  // Saved at once, since isDirPath may change errno.
  int e = errno;
  if (e == EEXIST && isDirPath(p)) return "";
  return "mkdir " + p + ": " + errnoText(e);
}

ProcResult run(std::vector<std::string> argv, std::chrono::seconds limit, bool merged) {
  ProcSpec s;
  s.argv = std::move(argv);
  s.timeout = limit;
  s.captureOut = true;
  s.mergeErr = merged;
  return runProcess(s);
}

// Copies the open source into `part` inside the folder `dir`; false on any failure (the part
// file is then removed).
bool copyInto(int src, int64_t size, int dir, const std::string& part) {
  // O_TRUNC reuses a part file left by an interrupted copy, and O_NOFOLLOW refuses a link planted
  // under that name.
  int out = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool ok = true;
  int64_t left = size;
  bool plain = false;
  // The kernel copies between the two files where it can; read and write otherwise.
  while (ok && left > 0 && !plain) {
    // Null offsets make the call advance both file positions, so the read/write fallback can carry
    // on where this stopped. A return of 0 means the source ended before `size`, which counts as
    // success.
    ssize_t n = ::copy_file_range(src, nullptr, out, nullptr, size_t(std::min<int64_t>(left, 1 << 30)), 0);
    if (n > 0) left -= n;
    else if (n == 0) break;
    else if (errno == EINTR) continue;
    else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
      plain = true;
    else ok = false;
  }
  if (ok && plain) {
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (!writeAll(out, std::string_view(buf.data(), size_t(n)))) {
        ok = false;
        break;
      }
    }
  }
  // Some filesystems report a failed write only at close, so its result decides too.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlinkat(dir, part.c_str(), 0);
  return ok;
}

// The entries of an open folder in name order ("." and ".." left out).
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> out;
  // closedir also closes the descriptor given to fdopendir; the duplicate keeps the caller's `dir`
  // open.
  int d = ::dup(dir);
  if (d < 0) return out;
  DIR* ds = ::fdopendir(d);
  if (!ds) {
    ::close(d);
    return out;
  }
  while (dirent* e = ::readdir(ds)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(ds);
  std::sort(out.begin(), out.end());
  return out;
}

// Merges the folder `from` into the folder `to`, both open. Nothing below `to` is reached
// through a link: a disk's own links stay where they are.
void mergeFolder(int from, int to, int& count) {
  // Sources are only copied, never removed, so whatever is skipped below still exists in `from`.
  for (const std::string& name : namesIn(from)) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) continue;
      // EEXIST is accepted because the open that follows settles the matter: if the name on the
      // disk is a file or a link, it fails and the whole subfolder is skipped.
      if (::mkdirat(to, name.c_str(), 0755) != 0 && errno != EEXIST) continue;
      Fd dst(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dst.fd < 0) continue;
      mergeFolder(sub.fd, dst.fd, count);
      continue;
    }
    // Links, sockets, pipes and device nodes are not copied.
    if (!S_ISREG(st.st_mode)) continue;
    struct stat there {};
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;  // the disk's own wins
    Fd src(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0) continue;
    // The data is written under a temporary name and renamed when complete, so a half-copied file
    // never shows under its real name. The rename refuses to replace a file that appeared in the
    // meantime.
    const std::string part = name + ".tarnhold-part";
    if (!copyInto(src.fd, st.st_size, to, part)) continue;
    bool moved = false;
    try {
      moved = moveNoReplaceAt(to, part, to, name);
    } catch (const std::system_error&) {
    }
    if (!moved) {
      ::unlinkat(to, part.c_str(), 0);
      continue;
    }
    // Access and modification time both take the source's modification time; a failure to set them
    // is ignored.
    struct timespec t[2] = {st.st_mtim, st.st_mtim};
    ::utimensat(to, name.c_str(), t, AT_SYMLINK_NOFOLLOW);
    count++;
  }
}

}  // namespace

// Maps device to mount point. A device listed more than once keeps only its last point. Spaces in
// a point are written as \040 in /proc/mounts, hence the unescaping.
MountTable parseMounts(std::string_view text) {
  MountTable out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto f = asciiFields(text.substr(at, end - at));
    at = end + 1;
    if (f.size() < 2) continue;
    out[std::string(f[0])] = unescapeMountField(f[1]);
  }
  return out;
}

// An unreadable table comes back empty, which callers see as nothing being mounted.
MountTable procMounts() {
  ReadResult r = readFile("/proc/mounts");
  return r.ok() ? parseMounts(r.data) : MountTable{};
}

// Only the value "1" forces this on; any other value does not switch it off but leaves the
// decision to the root, Docker and install-path tests.
bool automountOn() {
  const char* v = std::getenv("TARNHOLD_AUTOMOUNT");
  if (v && std::string_view(v) == "1") return true;
  return ::geteuid() == 0 && !dockerMode() && pathExists("/opt/tarnhold/tarnhold");
}

void automountLoop() {
  seamNote("automountLoop");  // the start-order check sees that the server started it
  if (!automountOn()) return;
  logf("USB 硬碟自動掛載：開啟（/media）");
  MountFailures failures;
  for (bool first = true;; first = false) {
    automountScan(failures);
    // Closing releases everyone in automountWait. When automounting is off the loop returns
    // without closing, so automountWait has to make the same automountOn test or it would sit out
    // its limit.
    if (first) chans().usbFirstScan.close();
    sleepFor(scaled(std::chrono::seconds(5)));
  }
}

void automountWait(std::chrono::milliseconds limit) {
  if (!automountOn()) return;
  chans().usbFirstScan.waitFor(scaled(limit));
}

// For "/media/Disk/a/b" the point looked up is "/media/Disk". Paths outside /media, "/media/"
// itself and a disabled automounter give false.
bool mediaNotMounted(const std::string& path) {
  if (!hasPrefix(path, kMedia) || !automountOn()) return false;
  std::string_view rest = std::string_view(path).substr(std::string_view(kMedia).size());
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first.empty()) return false;
  return !mountedAt(procMounts(), std::string(kMedia) + std::string(first));
}

bool isMountpointUsed(const std::string& path) {
  if (mountedAt(procMounts(), path)) return true;
  struct stat st {};
  // A missing path is free; makeFolder creates it later.
  if (!lstatOf(path, st)) return false;
  // A file or a link in the place is taken too: a mount must land in a real, empty folder.
  return !S_ISDIR(st.st_mode) || !emptyFolder(path);
}

std::map<std::string, std::string> parseBlkidExport(std::string_view out) {
  std::map<std::string, std::string> kv;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(at, end - at);
    at = end + 1;
    // The split is at the first "=", so a value may itself contain one.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string value;
    std::string_view raw = line.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '\\' && i + 1 < raw.size()) i++;
      value += raw[i];
    }
    kv[std::string(line.substr(0, eq))] = std::move(value);
  }
  return kv;
}

// The first usable source wins: label, UUID, device leaf ("/dev/sda1" gives "sda1"), then "usb".
std::string automountName(std::string_view label, std::string_view uuid, std::string_view device) {
  std::string name = cutName(nameChars(label));
  if (!onlyPunct(name)) return name;
  // The UUID and the device name come from the disk too: the same rule, and never a name
  // that leaves /media.
  name = cutName(nameChars(uuid));
  if (!name.empty() && name != "." && name != "..") return name;
  name = cutName(nameChars(leafOf(device)));
  if (!name.empty() && name != "." && name != "..") return name;
  return "usb";
}

// The types are tried in order by automountOne, so NTFS goes to ntfs3 first and to ntfs if that
// mount fails. No rule means the partition is left alone.
std::optional<MountRule> mountRuleFor(std::string_view type) {
  // No program or device node on a stick is live here; FAT, exFAT and NTFS carry no owners,
  // so their files belong to the server and are not writable by other accounts.
  const std::string base = "nosuid,nodev";
  const std::string owned = ",uid=" + std::to_string(::geteuid()) + ",gid=" + std::to_string(::getegid()) + ",umask=022";
  for (std::string_view t : {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs"})
    if (type == t) return MountRule{{std::string(t)}, base};
  if (type == "vfat") return MountRule{{"vfat"}, base + ",utf8" + owned};
  if (type == "exfat") return MountRule{{"exfat"}, base + owned};
  if (type == "ntfs") return MountRule{{"ntfs3", "ntfs"}, base + owned};
  return std::nullopt;
}

// Returns "" both for a mounted disk and for an unsupported type, so the latter is not logged or
// delayed as a failure; any other text is the error.
std::string automountOne(const std::string& device) {
  ProcResult b = run({"blkid", "-o", "export", device}, std::chrono::seconds(30), false);
  if (!b.ok()) return b.error;
  auto kv = parseBlkidExport(b.out);
  const std::string type = kv.count("TYPE") ? kv["TYPE"] : "";
  auto rule = mountRuleFor(type);
  if (!rule) return "";
  const std::string name = automountName(kv["LABEL"], kv["UUID"], device);
  const std::string first = kMedia + name;
  // Must come before the search for a free point: a folder still holding files counts as used, and
  // the disk would land on "-2" instead of its own name.
  const std::string aside = automountStrayAside(first);
  std::string point = first;
  for (int n = 2; isMountpointUsed(point); n++) point = first + "-" + std::to_string(n);
  if (std::string err = makeFolder(point); !err.empty()) return err;
  std::string last;
  bool mounted = false;
  for (const std::string& t : rule->types) {
    ProcResult m = run({"mount", "-t", t, "-o", rule->options, device, point}, std::chrono::seconds(120), true);
    if (m.ok()) {
      mounted = true;
      break;
    }
    last = trimSpace(m.out);
    if (last.empty()) last = m.error;
  }
  // rmdir removes only an empty folder, so files written there in the meantime survive.
  if (!mounted) {
    ::rmdir(point.c_str());
    return last;
  }
  logf("USB 硬碟 %s（%s）掛載到 %s", device, type, point);
  if (!aside.empty()) automountMergeStray(aside, point);
  return "";
}

void automountScan(MountFailures& failures) {
  // Taken once per pass, so the unplug check at the end does not cover disks mounted during this
  // same pass.
  const MountTable mt = procMounts();
  std::vector<std::string> disks;
  if (DIR* d = ::opendir("/sys/block")) {
    while (dirent* e = ::readdir(d))
      if (hasPrefix(e->d_name, "sd")) disks.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(disks.begin(), disks.end());
  for (const std::string& disk : disks) {
    std::error_code ec;
    // Entries in /sys/block are links into the device tree; the resolved path names the bus, which
    // tells USB disks from internal ones also called "sd".
    std::string real = std::filesystem::canonical("/sys/block/" + disk, ec).string();
    if (ec || real.find("/usb") == std::string::npos) continue;
    std::vector<std::string> cands;
    if (DIR* d = ::opendir(real.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > disk.size() && hasPrefix(n, disk) && isDirPath(real + "/" + n)) cands.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(cands.begin(), cands.end());
    // A disk without partitions may carry a filesystem directly, so the whole device is tried.
    if (cands.empty()) cands.push_back(disk);
    for (const std::string& c : cands) {
      const std::string dev = "/dev/" + c;
      if (mt.count(dev)) continue;
      int64_t t = clock().nowNanos();
      auto f = failures.find(dev);
      // A failed device is left alone for 120 seconds (scaled) before the next attempt.
      if (f != failures.end() && t - f->second < scaledNanos(120'000'000'000)) continue;
      std::string err = automountOne(dev);
      if (!err.empty()) {
        // The clock is read again because the attempt itself can take minutes; the delay counts
        // from its end.
        failures[dev] = clock().nowNanos();
        logf("USB 硬碟 %s 沒有掛載：%v", dev, err);
      } else {
        failures.erase(dev);
      }
    }
  }
  for (const auto& [dev, point] : mt) {
    if (!hasPrefix(point, kMedia) || !hasPrefix(dev, "/dev/sd") || pathExists(dev)) continue;
    // The lazy option detaches the folder even while files on the vanished disk are still open.
    run({"umount", "-l", point}, std::chrono::seconds(30), true);
    ::rmdir(point.c_str());
    logf("USB 硬碟 %s 已拔除，卸載 %s", dev, point);
  }
}

// Returns the new place, or "" when nothing was moved. After a failed move the folder is still not
// empty, so automountOne picks a numbered name instead.
std::string automountStrayAside(const std::string& folder) {
  if (!folderWithEntries(folder)) return "";
  if (mountedAt(procMounts(), folder)) return "";
  // Only content on the root filesystem is moved; if that cannot be established, the folder stays.
  SameVolume sv = sameVolume(folder, "/");
  if (!sv.err.empty() || !sv.same) return "";
  makeFolder(kStray);
  const std::string to = std::string(kStray) + "/" + leafOf(folder) + "-" + localStamp();
  std::string err;
  try {
    // False means the target name exists, while other errors throw; both end up in err.
    if (!moveNoReplace(folder, to)) err = "rename " + folder + " " + to + ": " + errnoText(EEXIST);
  } catch (const std::system_error& e) {
    err = "rename " + folder + " " + to + ": " + errnoText(e.code().value());
  }
  if (!err.empty()) {
    logf("USB 硬碟：%s 裡有寫在 SD 卡上的東西，搬不開（%v）", folder, err);
    return "";
  }
  logf("USB 硬碟：%s 在硬碟掛上前被寫了東西（在 SD 卡上），先搬到 %s", folder, to);
  return to;
}

// Call only once the disk is mounted, as the open must reach the disk's own root and not the
// folder beneath it. If either folder cannot be opened, the count is 0.
int automountMergeStray(const std::string& aside, const std::string& mountPoint) {
  int count = 0;
  Fd from(::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd to(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.fd >= 0 && to.fd >= 0) mergeFolder(from.fd, to.fd, count);
  logf("USB 硬碟：從 %s 補進 %d 個檔案到 %s", aside, count, mountPoint);
  return count;
}

}  // namespace th
