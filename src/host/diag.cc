/*
 * Holds the process near a soft memory limit, saves snapshots when it grows past a threshold, and
 * builds a zip of reports and logs for download. memLimitInit sets the limit that memTrimCheck
 * later compares with selfRSS. Apart from that, memWatch loops over memWatchPass, which has
 * memSnapshot write the texts of memReport and heapProfile into the diag folder. diagBundle makes
 * both texts afresh and packs them through ZipOut, together with the log tails, the saved
 * snapshots and the system information.
 */
#include "host/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/text.h"
#include "downloads/client.h"
#include "files/index.h"
#include "host/nas.h"
#include "host/sysinfo.h"
#include "household/backup.h"
#include "media/albsync.h"
#include "media/probe.h"
#include "media/wall.h"
#include "server/api.h"
#include "server/config.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/version.h"

namespace th {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr int64_t kSec = 1000000000;
// A longer file is cut to its first 64 MiB, not left out.
constexpr uint64_t kEntryMax = 64 * kMiB;  // one bundle entry read from disk

// 0 stands for no limit and turns memTrimCheck off.
std::atomic<uint64_t> softLimit{0};
std::atomic<int64_t> lastTrim{0};

std::tm localAt(int64_t unixSec) {
  time_t t = (time_t)unixSec;
  std::tm lt{};
  localtime_r(&t, &lt);
  return lt;
}

std::string timeText(const char* fmt) {
  std::tm lt = localAt(clock().nowNanos() / kSec);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &lt);
  return buf;
}

std::string rfc3339Now() {
  std::tm lt = localAt(clock().nowNanos() / kSec);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  // The offset is put together by hand because strftime's %z has no colon. The sign is taken off
  // before dividing: 28800 gives "+08:00", -12600 gives "-03:30".
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string dataDir() { return settings().dataDir; }

// A "Key:   123 kB" figure of /proc/self/status; nullopt when missing.
std::optional<uint64_t> statusField(const std::string& status, const char* key) {
  // The key has to include its colon. For "VmRSS:   2048 kB" the result is 2048: the unit is not
  // read, so a caller that wants bytes multiplies by 1024.
  const char* p = std::strstr(status.c_str(), key);
  if (!p) return std::nullopt;
  unsigned long long v = 0;
  if (std::sscanf(p + std::strlen(key), " %llu", &v) != 1) return std::nullopt;
  return (uint64_t)v;
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Files of the data folder that never go into the bundle, whatever folder they turn up in.
bool secretName(const std::string& name) {
  static const char* const names[] = {"vault.key", "mirror-key.json", "tls-key.pem", "state.json"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// At most `limit` bytes of an open regular file, from its start or (with `tail`) its last
// ones; nullopt when it is not a regular file. Closes `fd`.
std::optional<std::string> readOpen(int fd, uint64_t limit, bool tail) {
  // Callers pass the result of open straight in, so a failed open arrives here as a negative
  // number.
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = (uint64_t)st.st_size;
    // With 10 bytes and a limit of 4, the tail starts at offset 6.
    const off_t from = tail && size > limit ? (off_t)(size - limit) : 0;
    std::string data((size_t)std::min(size, limit), '\0');
    size_t got = 0;
    while (got < data.size()) {
      // A read may return less than asked for, hence the loop. If the file shrinks meanwhile,
      // pread returns 0 and the text is cut to what was read; bytes added after fstat are not
      // read.
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + (off_t)got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += (size_t)n;
    }
    data.resize(got);
    out = std::move(data);
  }
  ::close(fd);
  return out;
}

// A regular file of the open folder `dir`, not following a link, at most kEntryMax bytes.
std::optional<std::string> readRegularAt(int dir, const std::string& name) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; with it the open returns and
  // readOpen turns the pipe down as not regular.
  return readOpen(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), kEntryMax, false);
}

// The last `limit` bytes of a file (the whole file when smaller); nullopt when it cannot be
// opened as a regular file.
std::optional<std::string> tailOf(const std::string& path, uint64_t limit) {
  return readOpen(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), limit, true);
}

// The names of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting gives the bundle's entries a steady one.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- zip ----

class ZipOut {
 public:
  // Each entry is recorded twice: header and data go to out_, a matching directory record to
  // central_. Sizes and offsets are 32-bit fields, so the archive has to stay below 4 GiB.
  void add(const std::string& name, std::string_view data) {
    std::string packed;
    if (!deflateRaw(data, packed)) return;  // an entry that cannot be made is left out
    uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size());
    // Taken before the header is appended, because the directory must point at the header's first
    // byte.
    uint32_t offset = (uint32_t)out_.size();
    put32(out_, 0x04034b50);
    fields(out_, crc, packed.size(), data.size(), name.size());
    out_ += name;
    out_ += packed;

    put32(central_, 0x02014b50);
    put16(central_, 0x0314);  // made on Unix, version 2.0
    fields(central_, crc, packed.size(), data.size(), name.size());
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk
    put16(central_, 0);  // internal attributes
    // The upper half holds the Unix mode: a regular file, rw-r--r--.
    put32(central_, (uint32_t)0100644 << 16);
    put32(central_, offset);
    central_ += name;
    count_++;
  }

  // Puts the directory behind the entries and closes with the end record, which gives the entry
  // count twice, then the directory's size and its start. Call it once, after the last add, since
  // it moves the buffer away.
  std::string finish() {
    uint32_t at = (uint32_t)out_.size();
    out_ += central_;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, (uint16_t)count_);
    put16(out_, (uint16_t)count_);
    put32(out_, (uint32_t)central_.size());
    put32(out_, at);
    put16(out_, 0);
    return std::move(out_);
  }

  ZipOut() {
    std::tm lt = localAt(clock().nowNanos() / kSec);
    // The ZIP time has 5 bits for the hour, 6 for the minute and 5 for seconds in steps of two:
    // 14:35:51 is stored as 14, 35 and 25. All entries share this one stamp.
    time_ = (uint16_t)((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
    // ZIP dates count from 1980, so a clock set earlier is raised to that year instead of giving a
    // negative number.
    int year = std::max(lt.tm_year + 1900, 1980) - 1980;
    date_ = (uint16_t)((year << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  }

 private:
  // The fields the local and the central header share: version needed, flags, method, time,
  // date, CRC, sizes, name length and (no) extra field.
  void fields(std::string& s, uint32_t crc, size_t packed, size_t size, size_t nameLen) const {
    put16(s, 20);
    put16(s, 0x0800);  // names are UTF-8
    put16(s, 8);       // deflate
    put16(s, time_);
    put16(s, date_);
    put32(s, crc);
    put32(s, (uint32_t)packed);
    put32(s, (uint32_t)size);
    put16(s, (uint16_t)nameLen);
    put16(s, 0);
  }
  static void put16(std::string& s, uint16_t v) {
    // ZIP numbers are little-endian; shifting gives that order on every host.
    s += (char)(v & 0xff);
    s += (char)(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, (uint16_t)(v & 0xffff));
    put16(s, (uint16_t)(v >> 16));
  }
  static bool deflateRaw(std::string_view in, std::string& out) {
    z_stream zs{};
    // Negative window bits make a raw deflate stream without zlib's header and checksum, as ZIP
    // requires; add computes the CRC itself.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is the worst case for this input, so a single Z_FINISH call has room to reach
    // the end of the stream.
    out.resize(deflateBound(&zs, (uLong)in.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = (uInt)in.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = (uInt)out.size();
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
  }

  std::string out_, central_;
  size_t count_ = 0;
  uint16_t time_ = 0, date_ = 0;
};

}  // namespace

// Values are cut, not rounded, below 1 GiB: one byte less than that gives "1023MB", and 1023 bytes
// give "0KB".
std::string fmtBytes(uint64_t n) {
  if (n >= kGiB) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fGB", (double)n / (double)kGiB);
    return buf;
  }
  if (n < kMiB) return std::to_string(n / 1024) + "KB";
  return std::to_string(n / kMiB) + "MB";
}

// Both branches meet at 2 GiB, a quarter of which is 512 MiB.
uint64_t memLimitFor(uint64_t total) { return total < 2 * kGiB ? 512 * kMiB : total / 4; }

uint64_t memThresholdFor(uint64_t total) {
  // 512 MiB of memory would give about 205 MiB and is raised to 400; 8 GiB would give about 3277
  // MiB and is lowered to 1536.
  constexpr uint64_t lo = 400 * kMiB, hi = 3 * kGiB / 2;
  if (total == 0) return hi;
  return std::clamp<uint64_t>(total * 2 / 5, lo, hi);
}

std::optional<uint64_t> parseMemLimit(std::string_view s) {
  std::string t = trimSpace(s);
  struct Unit {
    const char* suffix;
    uint64_t bytes;
  };
  // "B" must stay last, as it ends all the other suffixes: tried first, it would leave "300Mi" of
  // "300MiB", which is no number.
  static constexpr Unit units[] = {{"MiB", kMiB}, {"GiB", kGiB}, {"MB", kMiB}, {"GB", kGiB}, {"B", 1}};
  uint64_t unit = 1;
  for (const Unit& u : units) {
    if (hasSuffix(t, u.suffix)) {
      t.resize(t.size() - std::strlen(u.suffix));
      unit = u.bytes;
      break;
    }
  }
  // 19 digits always fit in 64 bits, so stoull cannot overflow. A sign, or a blank between number
  // and unit, fails the digit test.
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = std::stoull(t);
  // Dividing first finds an overflow before the multiplication could wrap. 0 is refused because it
  // would read as "no limit".
  if (v == 0 || v > UINT64_MAX / unit) return std::nullopt;
  return v * unit;
}

std::optional<uint64_t> outsideMemLimit() {
  // A variable that is set but malformed yields nullopt here; the cgroup is then not asked.
  if (const char* e = std::getenv("TARNHOLD_MEMLIMIT"); e && *e) return parseMemLimit(e);
  // cgroup v2: the line "0::/path" names the process's group.
  ReadResult cg = readFile("/proc/self/cgroup");
  if (!cg.ok()) return std::nullopt;
  for (const std::string& line : splitString(cg.data, "\n")) {
    if (!hasPrefix(line, "0::")) continue;
    ReadResult max = readFile(joinPath("/sys/fs/cgroup", line.substr(3)) + "/memory.max");
    if (!max.ok()) return std::nullopt;
    std::string v = trimSpace(max.data);
    if (v == "max") return std::nullopt;
    return parseMemLimit(v);
  }
  return std::nullopt;
}

uint64_t memSoftLimit() { return softLimit.load(); }

void memLimitInit() {
  const uint64_t total = totalMemory();
  if (total > 0 && total < 2 * kGiB) {
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // glibc gives threads separate arenas, each of which can hold on to freed memory. Two per
    // processor is the cap here; sysconf's -1 on failure counts as one processor.
    mallopt(M_ARENA_MAX, (int)std::max<long>(cpus, 1) * 2);
  }
  if (auto outside = outsideMemLimit()) {
    softLimit = *outside;
    return;
  }
  // With the memory size unknown, the limit stays 0 and no trimming takes place.
  if (total == 0) return;
  const uint64_t limit = memLimitFor(total);
  softLimit = limit;
  logf("記憶體：實體 %s，上限 %s", fmtBytes(total), fmtBytes(limit));
}

void memTrimCheck() {
  const uint64_t limit = softLimit.load();
  if (limit == 0) return;
  const int64_t t = clock().nowNanos();
  const int64_t last = lastTrim.load();
  // The test for 0 lets the first trim through whatever the clock reads.
  if (last != 0 && t - last < 10 * kSec) return;
  if (selfRSS() <= limit) return;
  // Set only when a trim follows, so checks that find the size within the limit do not start the
  // 10 s wait.
  lastTrim = t;
  malloc_trim(0);
}

uint64_t selfRSS() {
  ReadResult r = readFile("/proc/self/status");
  if (r.ok())
    if (auto kb = statusField(r.data, "VmRSS:")) return *kb * 1024;
  // arena counts what the heaps took from the system, hblkhd the large blocks mapped one by one;
  // stacks and program code are missing from this fallback.
  struct mallinfo2 mi = mallinfo2();
  return mi.arena + mi.hblkhd;
}

std::string heapProfile() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return {};
  // The stream owns buf and len until fclose, which brings both up to date; after that the buffer
  // is the caller's to free.
  malloc_info(0, f);
  std::fclose(f);
  std::string out(buf ? buf : "", len);
  std::free(buf);
  return out;
}

std::string memReport(bool full) {
  std::string out;
  out += "時間 " + rfc3339Now() + "\n";
  out += sprintf("版本 %s（%s/%s）nativeNAS=%q container=%v", Version(), "linux", archName(), nativeNAS(), dockerMode()) +
         "\n";
  const uint64_t limit = softLimit.load();
  out += sprintf("RSS %s，實體 %s，上限 %s", fmtBytes(selfRSS()), fmtBytes(totalMemory()),
                 limit ? fmtBytes(limit) : std::string("未設")) +
         "\n";

  struct mallinfo2 mi = mallinfo2();
  int threads = 1;
  if (ReadResult st = readFile("/proc/self/status"); st.ok())
    if (auto n = statusField(st.data, "Threads:")) threads = std::max<int>((int)*n, 1);
  // hblkhd is added to the used and the obtained figures because separately mapped blocks are not
  // part of arena.
  out += sprintf("配置中 %s，堆積使用 %s，堆積閒置 %s，可歸還 %s，向系統取得 %s，回收 %d 次，執行緒 %d",
                 fmtBytes(mi.uordblks + mi.hblkhd), fmtBytes(mi.arena - mi.fordblks + mi.hblkhd), fmtBytes(mi.fordblks),
                 fmtBytes(mi.keepcost), fmtBytes(mi.arena + mi.hblkhd), 0, threads) +
         "\n";

  // Each owner's lock in turn, never two at once.
  size_t idxCount = 0;
  uint64_t idxText = 0;
  {
    // The shared lock lets other readers continue and ends with this block, before the counts
    // below are fetched.
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    idxCount = t.entries.size();
    for (const auto& [path, e] : t.entries) idxText += e->Text.size() + e->Caption.size() + e->Tags.size();
  }
  const size_t wall = wallCacheSize();
  const size_t locks = bkLockCount();
  const size_t probes = probeCacheSize();
  const int slots = chans().uploadSlots.taken();
  out += sprintf("搜尋索引 %d 筆（文字 %s），照片牆快取 %d 筆，上傳鎖 %d、影片資訊 %d、上傳中分段 %d", idxCount,
                 fmtBytes(idxText), wall, locks, probes, slots) +
         "\n";

  if (full) out += "\n──────── 執行緒 ────────\n" + dumpTasks();
  return out;
}

SnapResult memSnapshot(const std::string& reason) {
  const std::string dir = joinPath(dataDir(), "diag");
  mkdirAll(dir, 0755);
  // The fixed-width time comes first in the name, so sorting by name sorts by age; the pruning
  // below depends on it.
  const std::string stem = joinPath(dir, timeText("%Y%m%d-%H%M%S") + "-" + reason);
  SnapResult res;
  res.path = stem + ".txt";
  // The text report is the part that counts: if it fails, the error is returned and no old
  // snapshot is removed. A failed heap profile is passed over.
  try {
    writeFileDirect(res.path, memReport(true), 0644);
    ::chmod(res.path.c_str(), 0644);
  } catch (const std::exception& e) {
    res.err = e.what();
    return res;
  }
  try {
    writeFileDirect(stem + ".heap", heapProfile(), 0644);
    ::chmod((stem + ".heap").c_str(), 0644);
  } catch (const std::exception&) {
  }
  std::vector<std::string> stems;
  for (const std::string& n : namesIn(dir))
    if (hasSuffix(n, ".txt")) stems.push_back(n.substr(0, n.size() - 4));
  std::sort(stems.begin(), stems.end());
  // Written as i + 3 because size() - 3 would wrap around with fewer than three stems. Of five
  // stems the first two go, each with its .heap.
  for (size_t i = 0; i + 3 < stems.size(); i++) {
    ::unlink(joinPath(dir, stems[i] + ".txt").c_str());
    ::unlink(joinPath(dir, stems[i] + ".heap").c_str());
  }
  return res;
}

void memWatchPass(uint64_t rss, int64_t& lastAttempt) {
  const uint64_t threshold = memThresholdFor(totalMemory());
  if (rss <= threshold) return;
  const int64_t t = clock().nowNanos();
  if (lastAttempt != 0 && t - lastAttempt <= 6 * 3600 * kSec) return;
  // Noted before the snapshot is tried, so a failing one, on a full disk for example, is not
  // repeated every minute.
  lastAttempt = t;
  SnapResult s = memSnapshot("high");
  if (s.err.empty()) logf("記憶體：潭赫匯所用了 %s（門檻 %s），狀況存到 %s", fmtBytes(rss), fmtBytes(threshold), s.path);
}

void memWatch() {
  sleepFor(std::chrono::nanoseconds(scaledNanos(120 * kSec)));
  int64_t lastAttempt = 0;
  // Never returns, so it needs a task of its own.
  for (;;) {
    memWatchPass(selfRSS(), lastAttempt);
    sleepFor(std::chrono::nanoseconds(scaledNanos(60 * kSec)));
  }
}

void logRotateMaybe(const std::string& path) {
  // The rename replaces an earlier ".1". A descriptor already open on the log would go on writing
  // to the renamed file, so the log has to be opened after this call.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 20 * (off_t)kMiB) std::rename(path.c_str(), (path + ".1").c_str());
}

std::string cutAddresses(std::string_view text) {
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  auto urlChar = [](char c) {
    unsigned char u = (unsigned char)c;
    // Only printable ASCII counts, so an address directly followed by Chinese text ends where that
    // text begins.
    return u > 0x20 && u < 0x7f && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`' && c != '\\';
  };
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    size_t start = at;
    while (start > done && schemeChar(text[start - 1])) start--;
    // A scheme begins with a letter.
    while (start < at && !((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z')))
      start++;
    size_t end = at + 3;
    while (end < text.size() && urlChar(text[end])) end++;
    // Without a scheme before it or a character after it, "://" is ordinary text; done stays put,
    // so it is copied later.
    if (start == at || end == at + 3) {
      at += 3;
      continue;
    }
    out.append(text.substr(done, start - done));
    out += DlClient::logAddr(std::string(text.substr(start, end - start)));
    done = at = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string diagBundle() {
  ZipOut z;
  const std::string data = dataDir();
  z.add("report.txt", memReport(true));
  z.add("albums.txt", albumsDiag());
  z.add("now.heap", heapProfile());
  const std::string log = joinPath(data, "tarnhold.log");
  // This entry is present even when the log cannot be read, then empty; the older log is added
  // only if it opens.
  z.add("tarnhold.log", cutAddresses(tailOf(log, 5 * kMiB).value_or("")));
  if (auto old = tailOf(log + ".1", 2 * kMiB)) z.add("tarnhold.log.1", cutAddresses(*old));

  const std::string diagDir = joinPath(data, "diag");
  if (int dfd = ::open(diagDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); dfd >= 0) {
    // The names are listed by path but opened relative to dfd, so the files read belong to the
    // folder opened above.
    for (const std::string& n : namesIn(diagDir)) {
      if (secretName(n)) continue;
      if (auto body = readRegularAt(dfd, n)) z.add("diag/" + n, *body);
    }
    ::close(dfd);
  }
  if (int dfd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    for (const std::string& n : namesIn(data)) {
      // Files are picked by name here, not ruled out, so a new kind of file in the data folder
      // stays out of the bundle.
      if (!hasPrefix(n, "hang-") || !hasSuffix(n, ".txt")) continue;
      if (auto body = readRegularAt(dfd, n)) z.add(n, *body);
    }
    ::close(dfd);
  }
  z.add("sysinfo.json", dumpJson(toJson(getSysInfo()), 2));
  return z.finish();
}

void diagDownload(http::ResponseWriter& w) {
  // The zip is complete before the first header is set, which gives Content-Length its exact
  // value.
  std::string zip = diagBundle();
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", sprintf("attachment; filename=\"Tarnhold-diag-%s.zip\"", timeText("%Y%m%d-%H%M")));
  w.header().set("Content-Length", std::to_string(zip.size()));
  w.writeHeader(200);
  w.write(zip);
}

void registerDiagRoutes() {
  apiRoute("/rapi/admin/diag", [](http::ResponseWriter& w, http::Request&, const Device& d) {
    logf("診斷資料：%s 下載了一份", d.Name);
    diagDownload(w);
  });
}

}  // namespace th
