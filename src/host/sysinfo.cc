/*
 * Turns raw host data (/proc, /sys, statvfs, environment variables) into the SysInfo record that
 * the admin status route returns as JSON, and holds a few small helpers for child processes and
 * listings. Reading and parsing are kept apart: readHostTexts collects the texts, and
 * fillSysInfoFrom, listDrivesFrom and LoadSampler::pass work on whatever text they are given,
 * treating an absent one as unreadable. Load figures come by another path: cpuSampler loops in its
 * own task and publishes percentages through two atomics, which getSysInfo merely picks up. Volume
 * sizes go through diskSize, which sends network file systems to a time-limited helper thread.
 */
#include "host/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/textspace.h"
#include "host/diag.h"
#include "media/ffmpeg.h"
#include "server/api.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/timescale.h"
#include "server/version.h"

// Handed on by openBrowser, so the browser starter sees the same environment as this process.
extern char** environ;

namespace th {

// Acts as an allow list: a mount of a type not named here, such as tmpfs or proc, is skipped by
// listDrivesFrom. The order does not matter, but the length is repeated in the header's
// declaration and has to change with it.
const std::array<std::string_view, 18> knownFsTypes = {"ext2",  "ext3",  "ext4",    "xfs",  "btrfs", "vfat",
                                                       "exfat", "ntfs",  "ntfs3",   "fuseblk", "zfs", "f2fs",
                                                       "hfsplus", "apfs", "nfs",    "nfs4", "cifs",  "smb3"};

std::atomic<int64_t> cpuLoadPct{-1};
std::atomic<int64_t> diskBusyPct{-1};

namespace {

// Keeps "not measured" apart from a real 0 in the JSON: an empty optional becomes null.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The pieces are views into s, so the text must outlive them. Empty lines in the middle are kept,
// but a final line feed adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A whole unsigned decimal; nullopt for anything else, including a value past 64 bits.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too;
  // without that "12kB" would pass as 12.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number ("1896.000"), truncated toward zero; nullopt when it does not parse or
// does not fit.
std::optional<int64_t> parseTrunc(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The bounds lie just inside the int64_t range, which keeps the cast below defined; written as a
  // negated test, it also turns away NaN.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
  return (int64_t)d;
}

std::optional<std::string> readText(const std::string& path) {
  ReadResult r = readFile(path);
  if (!r.ok()) return std::nullopt;
  return std::move(r.data);
}

// A folder that cannot be opened gives an empty list, the same as one without matches. Sorting
// makes the order repeatable, but it is by character: thermal_zone10 comes before thermal_zone2.
std::vector<std::string> sortedEntries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (hasPrefix(e->d_name, prefix)) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A sensor file's millidegrees as degrees, when the reading is plausible.
std::optional<double> readCelsius(const std::string& file) {
  auto t = readText(file);
  if (!t) return std::nullopt;
  auto v = parseInt64(trimSpace(*t));
  if (!v) return std::nullopt;
  // 45500 becomes 45.5. Both limits are exclusive, so a sensor reporting exactly 0 is dropped as
  // well.
  double c = double(*v) / 1000;
  if (!(c > 0 && c < 125)) return std::nullopt;
  return c;
}

// hwmon is consulted only when no thermal zone gave a plausible reading, so the added entries come
// from one tree and never from a mix of both. A missing type or name file costs only the name, not
// the reading.
void readTemps(std::vector<TempInfo>& out, const std::string& sysClass) {
  bool any = false;
  const std::string thermal = sysClass + "/thermal";
  for (const auto& z : sortedEntries(thermal, "thermal_zone")) {
    const std::string dir = thermal + "/" + z;
    auto c = readCelsius(dir + "/temp");
    if (!c) continue;
    auto type = readText(dir + "/type");
    out.push_back({type ? trimSpace(*type) : "", *c});
    any = true;
  }
  if (any) return;
  const std::string hwmon = sysClass + "/hwmon";
  for (const auto& h : sortedEntries(hwmon, "hwmon")) {
    const std::string dir = hwmon + "/" + h;
    auto name = readText(dir + "/name");
    for (const auto& f : sortedEntries(dir, "temp")) {
      if (!hasSuffix(f, "_input")) continue;
      if (auto c = readCelsius(dir + "/" + f)) out.push_back({name ? trimSpace(*name) : "", *c});
    }
  }
}

// A type added here must also be in knownFsTypes, otherwise listDrivesFrom drops the mount before
// its size is asked for.
bool isNetworkFs(std::string_view t) { return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3"; }

// One network volume's query state. A query that has not come back keeps `busy` set, so a
// server that never answers holds at most one helper thread per path.
struct NetQuery {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  uint64_t round = 0;  // queries finished so far
  bool ok = false;
  DiskSpace got;
  std::chrono::steady_clock::time_point giveUp;  // of the query in flight
  int64_t quietUntil = 0;                        // clock nanoseconds; not asked again before this
};

std::mutex netMu;
std::map<std::string, std::shared_ptr<NetQuery>>& netQueries() {  // guarded by netMu
  static std::map<std::string, std::shared_ptr<NetQuery>> m;
  return m;
}

// Runs the size query in a detached thread, because statvfs on a dead network mount can block
// without limit. Callers for the same path share one NetQuery, and with it one thread and one
// deadline.
DiskSpace netDiskSize(const std::string& path) {
  std::shared_ptr<NetQuery> q;
  {
    // netMu covers only the map lookup. It is released before any waiting starts, so a silent
    // server delays callers of its own path and not those of other paths.
    std::lock_guard<std::mutex> l(netMu);
    auto& slot = netQueries()[path];
    if (!slot) slot = std::make_shared<NetQuery>();
    q = slot;
  }
  std::unique_lock<std::mutex> l(q->mu);
  if (clock().nowNanos() < q->quietUntil) return {};
  if (!q->busy) {
    q->busy = true;
    q->giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The thread owns copies of the path and the query function and a share of q, so it can finish
    // long after its caller gave up. The query itself runs without the lock; holding it there
    // would keep the waiting caller from returning at its deadline.
    std::thread([q, path, fn = statFsFn()] {
      DiskSpace d;
      bool ok = fn(path, d);
      std::lock_guard<std::mutex> g(q->mu);
      q->got = d;
      q->ok = ok;
      q->busy = false;
      q->round++;
      q->cv.notify_all();
    }).detach();
  }
  // A caller that meets a query in flight waits for that one, up to its own limit.
  const uint64_t round = q->round;
  // Comparing rounds rather than testing busy means a waiter notices its answer even if another
  // caller has already started the next query. The round was read under the lock, so the helper
  // cannot have finished unnoticed before the wait began.
  if (!q->cv.wait_until(l, q->giveUp, [&] { return q->round != round; })) {
    // A query still stuck after the quiet minute has a giveUp long past, so the next caller comes
    // back at once with zeros and starts another quiet minute.
    q->quietUntil = std::max(q->quietUntil, clock().nowNanos() + int64_t(60) * 1000000000);
    return {};
  }
  return q->ok ? q->got : DiskSpace{};
}

}  // namespace

Json toJson(const Drive& d) {
  return Json{{"name", d.name}, {"label", d.label}, {"path", d.path},
              {"total", d.total}, {"free", d.free}, {"removable", d.removable}};
}

// Values that are not known appear as null instead of being left out, so the set of keys is the
// same in each reply. "physical" is an empty array on this platform.
Json toJson(const SysInfo& s) {
  Json disks = Json::array(), temps = Json::array();
  for (const auto& d : s.disks) disks.push_back(toJson(d));
  for (const auto& t : s.temps) temps.push_back(Json{{"name", t.name}, {"c", t.c}});
  Json mem = nullptr;
  if (s.mem) mem = Json{{"total", s.mem->total}, {"free", s.mem->free}};
  return Json{{"cpu", Json{{"name", s.cpu.name}, {"cores", s.cpu.cores}, {"threads", s.cpu.threads},
                           {"load", orNull(s.cpu.load)}, {"mhz", s.cpu.mhz}}},
              {"mem", mem},
              {"disks", disks},
              {"physical", Json::array()},
              {"diskBusy", orNull(s.diskBusy)},
              {"temps", temps},
              {"uptimeSec", orNull(s.uptimeSec)},
              {"os", s.os},
              {"pc", s.pc},
              {"version", s.version},
              {"ffmpeg", s.ffmpeg}};
}

HostTexts readHostTexts() {
  HostTexts t;
  t.cpuinfo = readText("/proc/cpuinfo");
  t.meminfo = readText("/proc/meminfo");
  t.uptime = readText("/proc/uptime");
  t.osRelease = readText("/etc/os-release");
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on: 4 when it is confined to 4 of
  // 16. The fallback below covers a failed call and guarantees at least 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) t.threads = CPU_COUNT(&set);
  if (t.threads <= 0) t.threads = std::max(1, (int)std::thread::hardware_concurrency());
  return t;
}

// Works only on the given texts, apart from the temperatures, which are read below t.sysClass. An
// absent or unusable text leaves its field as it was, except that the core count falls back to the
// thread count.
void fillSysInfoFrom(SysInfo& s, const HostTexts& t) {
  s.cpu.threads = t.threads;
  if (t.cpuinfo) {
    std::string pkg;
    std::set<std::string> cores;
    for (auto line : lines(*t.cpuinfo)) {
      size_t c = line.find(':');
      if (c == std::string_view::npos) continue;
      std::string key = trimSpace(line.substr(0, c)), val = trimSpace(line.substr(c + 1));
      if (key == "model name" || key == "Hardware" || key == "Model") {
        if (s.cpu.name.empty()) s.cpu.name = val;
      } else if (key == "physical id") {
        pkg = val;
      } else if (key == "core id") {
        // Core ids repeat in each package, so the package is part of the key: two packages with
        // cores 0 to 3 give "0:0" to "1:3", which is 8. Threads sharing a core insert the same key
        // once. This needs "physical id" to come before "core id" within a processor's block.
        cores.insert(pkg + ":" + val);
      } else if (key == "cpu MHz" && s.cpu.mhz == 0) {
        if (auto v = parseTrunc(val); v && *v > 0 && *v <= INT32_MAX) s.cpu.mhz = (int)*v;
      }
    }
    s.cpu.cores = (int)cores.size();
  }
  // Processor texts without "core id" lines leave the set empty; each thread is then counted as a
  // core.
  if (s.cpu.cores == 0) s.cpu.cores = s.cpu.threads;

  if (t.meminfo) {
    MemInfo m;
    auto kib = [](std::string_view rest) -> uint64_t {
      auto f = asciiFields(rest);
      auto v = f.empty() ? std::nullopt : parseU64(f[0]);
      // The kernel reports KiB: "16384 kB" becomes 16777216 bytes. A value whose product would
      // overflow counts as 0, and a total of 0 leaves mem absent.
      return v && *v <= UINT64_MAX / 1024 ? *v * 1024 : 0;
    };
    for (auto line : lines(*t.meminfo)) {
      if (hasPrefix(line, "MemTotal:")) m.total = kib(line.substr(9));
      else if (hasPrefix(line, "MemAvailable:")) m.free = kib(line.substr(13));
    }
    if (m.total != 0) s.mem = m;
  }

  if (t.uptime) {
    auto f = asciiFields(*t.uptime);
    if (!f.empty())
      if (auto v = parseTrunc(f[0]); v && *v >= 0) s.uptimeSec = *v;
  }

  if (t.osRelease)
    for (auto line : lines(*t.osRelease)) {
      if (!hasPrefix(line, "PRETTY_NAME=")) continue;
      std::string_view v = line.substr(12);
      // The carriage return has to go first, or the closing quote would not be the last character
      // and would stay in the name.
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      s.os = std::string(v);
    }

  readTemps(s.temps, t.sysClass);
}

void fillSysInfo(SysInfo& s) { fillSysInfoFrom(s, readHostTexts()); }

SysInfo getSysInfo() {
  SysInfo s;
  s.disks = listDrives();
  char host[256] = {};
  // The buffer starts zeroed and its last byte is held back, so a truncated host name still ends
  // in a null.
  if (::gethostname(host, sizeof host - 1) == 0) s.pc = host;
  s.version = trimSpace(Version());
  s.ffmpeg = !findFFmpeg().empty();
  fillSysInfo(s);
  // The samplers' -1 means nothing measured yet; the optional then stays empty and reaches the
  // client as null.
  if (int64_t v = cpuLoadPct.load(); v >= 0) s.cpu.load = v;
  if (int64_t v = diskBusyPct.load(); v >= 0) s.diskBusy = v;
  return s;
}

// Decodes in one pass from the left and never looks again at what it wrote, so an escaped
// backslash cannot form a new escape: \134040 becomes the four characters \040, not a space.
std::string unescapeMountField(std::string_view s) {
  static const std::pair<std::string_view, char> esc[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    bool hit = false;
    if (s[i] == '\\')
      for (auto& [code, ch] : esc)
        if (s.substr(i, 4) == code) {
          out += ch;
          i += 3;
          hit = true;
          break;
        }
    if (!hit) out += s[i];
  }
  return out;
}

// The root entry is always there and always first, even when its size query fails and gives zeros.
// Other mounts must pass the type list and then lie in one of the folders where data volumes are
// expected.
std::vector<Drive> listDrivesFrom(const std::optional<std::string>& mounts) {
  std::vector<Drive> out;
  DiskSpace root = diskSize("/");
  out.push_back({"/", "系統", "/", root.total, root.free, false});
  if (!mounts) return out;
  std::set<std::string> seen = {"/"};
  for (auto line : lines(*mounts)) {
    auto f = asciiFields(line);
    if (f.size() < 3) continue;
    if (std::find(knownFsTypes.begin(), knownFsTypes.end(), f[2]) == knownFsTypes.end()) continue;
    std::string point = unescapeMountField(f[1]);
    bool under = false;
    // The first three prefixes need a name below the folder, while the last three also match a
    // volume mounted directly at /srv, /data or /home.
    for (std::string_view p : {"/mnt/", "/media/", "/run/media/", "/srv", "/data", "/home"})
      if (hasPrefix(point, p)) under = true;
    // The prefix test comes first, so only qualifying points enter the set. A mount point listed
    // twice keeps its first line.
    if (!under || !seen.insert(point).second) continue;
    Drive d;
    d.name = d.path = point;
    d.label = point.substr(point.find_last_of('/') + 1);
    // Passing the type on is what gives network volumes the time limit; without it diskSize would
    // call statvfs directly and could hang the whole listing.
    DiskSpace sz = diskSize(point, f[2]);
    d.total = sz.total;
    d.free = sz.free;
    d.removable = hasPrefix(point, "/media/") || hasPrefix(point, "/run/media/");
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Drive> listDrives() { return listDrivesFrom(readText("/proc/mounts")); }

std::function<bool(const std::string&, DiskSpace&)>& statFsFn() {
  static std::function<bool(const std::string&, DiskSpace&)> fn = [](const std::string& path, DiskSpace& out) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return false;
    // statvfs counts blocks in units of f_frsize, not f_bsize. Widening before the multiplication
    // avoids overflow where the block count is a 32-bit type.
    out.total = uint64_t(st.f_blocks) * st.f_frsize;
    out.free = uint64_t(st.f_bavail) * st.f_frsize;
    return true;
  };
  return fn;
}

DiskSpace diskSize(const std::string& path, std::string_view fsType) {
  if (isNetworkFs(fsType)) return netDiskSize(path);
  DiskSpace d;
  // A failed query may have left d partly filled, so a fresh zero record is returned instead.
  return statFsFn()(path, d) ? d : DiskSpace{};
}

// Compares the device numbers stat reports. On an error same is false too, so a caller must look
// at err to tell "different volumes" from "could not examine"; a is checked first, so its error is
// the one given when both fail.
SameVolume sameVolume(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return {false, "stat " + a + ": " + std::strerror(errno)};
  if (::stat(b.c_str(), &sb) != 0) return {false, "stat " + b + ": " + std::strerror(errno)};
  return {sa.st_dev == sb.st_dev, ""};
}

std::function<SameVolume(const std::string&, const std::string&)>& sameVolumeFn() {
  static std::function<SameVolume(const std::string&, const std::string&)> fn = sameVolume;
  return fn;
}

// The kernel's counters only grow from boot, so a percentage needs two passes: the first one just
// stores the baselines. All state belongs to the object, so one sampler must see consecutive
// passes.
void LoadSampler::pass(const std::optional<std::string>& stat, const std::optional<std::string>& diskstats,
                       int64_t nowMs) {
  if (stat) {
    auto first = lines(*stat);
    auto f = first.empty() ? std::vector<std::string_view>{} : asciiFields(first[0]);
    if (f.size() > 4 && f[0] == "cpu") {
      uint64_t total = 0, idle = 0;
      bool overflow = false;
      for (size_t i = 1; i < f.size(); i++) {
        uint64_t v = parseU64(f[i]).value_or(0);
        if (__builtin_add_overflow(total, v, &total)) overflow = true;
        if (i == 4 || i == 5) idle += v;  // idle and I/O wait; both below total, so no overflow
      }
      // On overflow the old baseline stays in place and the published load is left alone.
      if (!overflow) {
        // A total that has not grown would divide by zero, and an idle count that stepped back
        // would wrap as unsigned; both only renew the baseline. Example: total 1000 to 1200 with
        // idle 700 to 850 gives (1 - 150/200) * 100 = 25.
        if (haveCpu_ && total_ != 0 && total_ < total && idle >= idle_) {
          double busy = (1 - double(idle - idle_) / double(total - total_)) * 100;
          cpuLoadPct.store(std::clamp<int64_t>((int64_t)busy, 0, 100));
        }
        total_ = total;
        idle_ = idle;
        haveCpu_ = true;
      }
    }
  }

  uint64_t sum = 0;
  if (diskstats)
    for (auto line : lines(*diskstats)) {
      auto f = asciiFields(line);
      if (f.size() < 13) continue;
      std::string_view n = f[2];
      // Only whole disks count, since a partition's activity is already part of its disk's: sda
      // and nvme0n1 are taken, sda1 and nvme0n1p1 are not.
      bool whole = (n.size() == 3 && (hasPrefix(n, "sd") || hasPrefix(n, "vd") || hasPrefix(n, "hd"))) ||
                   ((hasPrefix(n, "nvme") || hasPrefix(n, "mmcblk")) && n.find('p') == std::string_view::npos);
      if (!whole) continue;
      // The thirteenth field is the time in milliseconds the disk has spent doing I/O.
      uint64_t v = parseU64(f[12]).value_or(0);
      if (__builtin_add_overflow(sum, v, &sum)) sum = UINT64_MAX;
    }
  // A sum below the last one, as after a disk is removed, publishes nothing. The busy times of all
  // disks are added, so the result can pass 100 and is capped: two disks busy 1500 ms each within
  // 2000 ms give 150, stored as 100.
  if (haveDisk_ && sum >= diskMs_ && nowMs > at_) {
    double pct = double(sum - diskMs_) * 100 / double(nowMs - at_);
    diskBusyPct.store(pct >= 100 ? 100 : (int64_t)pct);
  }
  diskMs_ = sum;
  at_ = nowMs;
  haveDisk_ = true;
}

// Never returns, so it needs a task of its own. The sampler lives outside the loop because each
// pass is measured against the one before; the memory trim check shares the same rhythm.
void cpuSampler() {
  LoadSampler s;
  for (;;) {
    s.pass(readText("/proc/stat"), readText("/proc/diskstats"), nowMs());
    memTrimCheck();
    sleepFor(scaled(std::chrono::seconds(2)));
  }
}

// An empty variable counts as unset, and "C" or "POSIX" does not end the search: with LC_ALL=C and
// LANG=ja_JP.UTF-8 it is LANG that decides.
std::string systemLang() {
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* s = std::getenv(v);
    if (!s || !*s) continue;
    std::string_view val = s;
    if (val == "C" || val == "POSIX") continue;
    return langFromLocale(val);
  }
  return "zh-TW";
}

void openBrowser(const std::string& url) {
  // The argument array needs writable strings, so the address is copied.
  std::string u = url;
  char prog[] = "xdg-open";
  char* argv[] = {prog, u.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output and error text go to /dev/null so they do not mix with this process's own.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
}

bool isHidden(std::string_view, std::string_view entry) {
  return hasPrefix(entry, ".") || entry == "lost+found" || entry == "$RECYCLE.BIN" ||
         entry == "System Volume Information";
}

// The first element must be the program, because nice runs whatever follows its own options.
// Calling this twice on one list would put nice in front twice.
void toolLowPrio(std::vector<std::string>& argv) {
  static const std::string nice = lookPath("nice");
  if (nice.empty() || argv.empty()) return;
  argv.insert(argv.begin(), {nice, "-n", "10"});
}

std::function<void()> sysKeepAwake() {
  return [] {};
}

void registerSysinfoRoutes() {
  apiRoute("/rapi/admin/sysinfo", [](http::ResponseWriter& w, http::Request&, const Device&) {
    // The record is built anew for each request, and volumes are asked one after another, so each
    // network volume that does not answer can add up to 2 s to the reply.
    writeJSON(w, toJson(getSysInfo()));
  });
}

}  // namespace th
