/*
 * Keeps a second copy of the indexed folders on another disk. A pass scans the sources and the
 * copy, compares them by key, moves files that only changed place, copies what is new or changed,
 * and sets replaced and deleted files aside in a dated folder. mirrorLoop decides when a pass is
 * due, mirrorRun admits one at a time and runPass does the work. Progress lives in one structure
 * under progMu and is published to a hook after each change, while the outcome goes into the
 * stored state. Work inside the copy goes through open folder descriptors, so a link there is not
 * followed.
 */
#include "storage/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/textfold.h"
#include "files/indexer.h"
#include "host/nas.h"
#include "host/service.h"
#include "host/sysinfo.h"
#include "household/space.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/state.h"
#include "storage/setbackup.h"

namespace th {

namespace {

constexpr const char* kFolder = "Tarnhold-Backup";
constexpr const char* kOld = ".tarnhold-old";
constexpr int64_t kRenameMin = 65536;     // smaller moved files are simply copied again
// Two times less than this apart count as equal, because FAT file systems store modification times
// in steps of two seconds.
constexpr int64_t kSameTimeNs = 2'000'000'000;
constexpr int64_t kKeepOld = 2'592'000;   // 30 days
constexpr size_t kMaxTexts = 20;

std::mutex progMu;  // guards prog, the size estimate and the skipped roots
MirrorProg prog;
int64_t needVal = 0, needAt = 0;
std::vector<std::string> skippedRoots;
// Set by mirrorStopPass and cleared when a pass starts. A pass looks at it during the source scan
// and between two files, not within one, and a stopped pass records no outcome.
std::atomic<bool> stopFlag{false};
std::atomic<bool> loopQuit{false};
std::atomic<int> loopLooks{0};

// Owns one descriptor and closes it on destruction; -1 means none. To hand the descriptor to other
// code, the holder copies the number and sets fd to -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// The hook runs on a copy after the lock is released, so it may call mirrorProgress, which takes
// the same mutex.
void publish() {
  MirrorProg copy;
  {
    std::lock_guard l(progMu);
    copy = prog;
  }
  if (auto& h = mirrorProgHook()) h(copy);
}

// The callback runs with progMu held, so it must not call anything that locks it again.
template <class F>
void progSet(F&& f) {
  {
    std::lock_guard l(progMu);
    f(prog);
  }
  publish();
}

// Empty elements are dropped: "a//b/" gives a and b, and an empty path gives no elements, which
// makes openDirAt return the base folder itself.
std::vector<std::string> splitRel(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "Photos/2024/a.jpg" gives "Photos/2024". A name without a slash gives an empty string, which
// stands for the base folder.
std::string relDir(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? "" : rel.substr(0, s);
}

std::string relBase(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? rel : rel.substr(s + 1);
}

// The folder `rel` below the open folder `base`, one element at a time and never through a
// link; missing folders are made (0755) when `create` is set. An invalid Fd with errno set.
Fd openDirAt(int base, const std::string& rel, bool create) {
  // Works on a duplicate, so the result has its own lifetime and closing it leaves the caller's
  // base open.
  Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!cur) return cur;
  for (const std::string& el : splitRel(rel)) {
    if (el == "." || el == "..") {
      errno = EINVAL;
      return Fd();
    }
    int f = ::openat(cur.fd, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0 && errno == ENOENT && create) {
      // EEXIST is no failure, as something else may have made the entry in the meantime. The open
      // that follows still refuses it if it is a link or no folder.
      if (::mkdirat(cur.fd, el.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
      f = ::openat(cur.fd, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (f < 0) return Fd();
    // The assignment closes the level above, so only one folder of the path stays open.
    cur = Fd(f);
  }
  return cur;
}

// A symbolic link is not followed and so does not count as regular, even when it points at a file.
bool regularAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::string localDate(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Moves the entry rel of root to old/rel; deletes it when that fails. True when moved.
bool moveToOld(int root, const std::string& oldBase, const std::string& rel) {
  Fd from = openDirAt(root, relDir(rel), false);
  if (!from) return false;
  std::string name = relBase(rel);
  Fd to = openDirAt(root, oldBase + "/" + relDir(rel), true);
  // The rename replaces a file of that name already set aside under the same date, so of several
  // versions on one day the last one moved stays.
  if (to && ::renameat(from.fd, name.c_str(), to.fd, name.c_str()) == 0) return true;
  ::unlinkat(from.fd, name.c_str(), 0);
  return false;
}

// The whitespace-separated fields of each line of a table file.
std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : splitString(text, "\n")) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    rows.push_back(std::move(f));
  }
  return rows;
}

// Mount points of /etc/fstab that the mount table does not list as mounted.
std::set<std::string> unmountedFstab() {
  // Without a readable fstab nothing counts as unmounted. With fstab but no readable mount table,
  // each mount point listed in fstab does.
  std::set<std::string> want, have;
  auto fstab = readFile("/etc/fstab");
  if (!fstab.ok()) return {};
  for (auto& f : tableRows(fstab.data)) {
    if (f.size() < 2 || f[0].empty() || f[0][0] == '#') continue;
    std::string mp = unescapeMountField(f[1]);
    // Drops entries without a folder, such as swap with "none", and the root file system "/".
    if (mp.size() < 2 || mp[0] != '/') continue;
    want.insert(cleanPath(mp));
  }
  auto mi = readFile("/proc/self/mountinfo");
  if (mi.ok())
    for (auto& f : tableRows(mi.data))
      if (f.size() >= 5) have.insert(cleanPath(unescapeMountField(f[4])));
  std::set<std::string> out;
  for (auto& m : want)
    if (!have.count(m)) out.insert(m);
  return out;
}

// The root or a folder above it (below "/") is the mount point of a disk that is not mounted.
bool onUnmountedDisk(const std::string& root, const std::set<std::string>& unmounted) {
  if (unmounted.empty()) return false;
  // Both the path as configured and the one with links resolved are checked, since a link may lead
  // onto the missing disk. For /mnt/disk/photos the loop tests that path, then /mnt/disk, then
  // /mnt.
  std::vector<std::string> forms = {cleanPath(root)};
  char buf[PATH_MAX];
  if (realpath(root.c_str(), buf) && forms[0] != buf) forms.push_back(buf);
  for (std::string p : forms)
    while (p.size() > 1) {
      if (unmounted.count(p)) return true;
      size_t s = p.rfind('/');
      if (s == std::string::npos || s == 0) break;
      p.resize(s);
    }
  return false;
}

// Stops at the first regular file. Entries with errors are passed over, so a folder that cannot be
// read counts as holding none.
bool holdsAFile(const std::string& dir) {
  bool found = false;
  walkDirRoot(dir, [&](const std::string& p, const DirEntry* e, int err) {
    if (err || !e) return WalkStep::Go;
    if (p != dir && e->statOk && S_ISREG(e->type)) {
      found = true;
      return WalkStep::Stop;
    }
    return WalkStep::Go;
  });
  return found;
}

// rel of `path` below root, or nullopt.
std::optional<std::string> relBelow(const std::string& root, const std::string& path) {
  if (root == "/") {
    if (path.size() > 1 && path[0] == '/') return path.substr(1);
    return std::nullopt;
  }
  // The slash after the root is checked too, so /database/x is not below /data. The root itself
  // gives nothing, as no name would be left.
  if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return std::nullopt;
}

// A source file to be mirrored: src is its path on the main disk, rel its place in the copy
// beginning with the label, and key the form of rel by which both sides are compared.
struct MirFile {
  std::string src, rel, key;
  int64_t size = 0;
  struct timespec mt {};
  bool clash = false;  // its key folds to an earlier file's on a disk that ignores case
};

// A file in the copy that no source file matches. mtSec holds the modification time in seconds
// divided by two, as the move search needs it; claimed is set once a moved source file has taken
// it over.
struct Gone {
  std::string rel;
  int64_t size = 0, mtSec = 0;
  bool claimed = false;
};

struct DestFile {
  std::string rel;
  int64_t size = 0, mtNs = 0;
};

int64_t nanosOf(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Records the pass's outcome only while dest is still the chosen destination.
void recordFor(const std::string& dest, const std::function<void(MirrorCfg&)>& f) {
  try {
    mutate([&](State& s) {
      if (!s.Mirror.is_object()) return;
      MirrorCfg c;
      fromJson(s.Mirror, c);
      // The user may pick another destination while a pass runs; the result of the old one must
      // not be written against the new one.
      if (!samePath(c.Dest, dest)) return;
      f(c);
      s.Mirror = toJson(c);
    });
  } catch (const std::exception&) {
  }
}

void setErrFor(const std::string& dest, const std::string& code) {
  recordFor(dest, [&](MirrorCfg& c) {
    c.LastErr = code;
    c.ErrAt = now();
  });
  if (!code.empty()) logf("第二份備份：%s", code);
}

// The first test matches the temporary names mirrorCopy makes. As they are left out of the
// sources, a part file left in a label folder of the copy matches nothing and is set aside by a
// later pass.
bool leftOutName(std::string_view n) {
  return (hasPrefix(n, ".tarnhold-") && hasSuffix(n, ".part")) || n == ".DS_Store" || n == "Thumbs.db" ||
         hasPrefix(n, "._");
}

// "a/b" is under "a", but "ab" is not, since a slash must follow the prefix.
bool under(const std::string& key, const std::string& prefix) {
  return key == prefix || (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                           key[prefix.size()] == '/');
}

// Copies from the current offsets to the end and returns 0 or an errno. The calls get no explicit
// offsets and so advance those of the descriptors, which lets each fallback go on where the method
// before it stopped.
int copyData(int in, int out) {
  bool plain = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS || errno == EBADF) {
      plain = true;
      break;
    }
    return errno;
  }
  if (!plain) return 0;
  // Across file systems: sendfile still copies inside the kernel; read and write where it cannot.
  bool first = true;
  for (;;) {
    ssize_t n = ::sendfile(out, in, nullptr, size_t(1) << 30);
    if (n == 0) return 0;
    if (n > 0) {
      first = false;
      continue;
    }
    if (errno == EINTR) continue;
    // Reading and writing takes over only if sendfile refuses its first call; once it has moved
    // data, an error is a real one and is returned.
    if (first && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return errno;
  }
  std::string buf(size_t(1) << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!writeAll(out, std::string_view(buf.data(), size_t(n)))) return errno;
  }
}

// The text names the folder of kOld and the 30 days of kKeepOld, so a change to those constants
// has to be made here as well.
const char* const kReadme =
    "這是 Tarnhold（潭赫匯所）的第二份備份。\n"
    "This is a second copy made by Tarnhold.\n"
    "\n"
    "- 每個資料夾就是 Tarnhold 裡的資料夾，照片、影片、文件可以直接打開。\n"
    "- .tarnhold-old：被刪掉或被修改前的舊版本，依日期放，30 天後自動清掉。\n"
    "- .tarnhold-vault：保險箱，是加密的，要用 Tarnhold 和原本的保險箱密碼才打得開。\n"
    "- tarnhold-settings.thk：Tarnhold 的設定（帳號、裝置、通行碼），用本人的帳號密碼加密。\n"
    "  換新電腦時，安裝 Tarnhold 後在第一次設定畫面選「從備份硬碟還原」。\n"
    "\n"
    "請不要在這個資料夾裡修改檔案：下次備份時會被主硬碟的內容蓋過去。\n";

// O_EXCL leaves an existing README.txt as it is. A half-written one is removed, so the next pass
// can create it again.
void readmeAt(int root) {
  int f = ::openat(root, "README.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) return;
  Fd fd(f);
  ::fchmod(fd.fd, 0644);
  if (!writeAll(fd.fd, kReadme)) {
    fd.reset();
    ::unlinkat(root, "README.txt", 0);
  }
}

// The copy folder ignores letter case: README.txt is found as "readme.txt", a name the folder
// does not hold.
bool foldsCase(int root) {
  struct stat st;
  if (::fstatat(root, "readme.txt", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and root
  // stays open.
  int dup = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dp = ::fdopendir(dup);
  if (!dp) {
    ::close(dup);
    return false;
  }
  // The lookup alone could have found a real file named readme.txt; only if no entry is spelled
  // that way did the disk ignore case.
  bool exact = false;
  while (dirent* de = ::readdir(dp))
    if (std::string_view(de->d_name) == "readme.txt") exact = true;
  ::closedir(dp);
  return !exact;
}

// Folders are gathered first and removed longest path first, because a child's path is longer than
// its parent's: "a/b/c" goes before "a/b", which may then be empty too.
void removeEmptyAt(int root, const std::string& folder) {
  std::vector<std::string> dirs;
  walkDirRoot(folder, [&](const std::string& p, const DirEntry* e, int err) {
    if (err || !e || p == folder) return WalkStep::Go;
    auto rel = relBelow(folder, p);
    if (!rel) return WalkStep::Go;
    if (*rel == kOld) return WalkStep::SkipDir;
    if (e->isDir()) dirs.push_back(*rel);
    return WalkStep::Go;
  });
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (auto& d : dirs) {
    Fd parent = openDirAt(root, relDir(d), false);
    // AT_REMOVEDIR fails on a folder that still holds something, and that failure is what keeps
    // folders in use.
    if (parent) ::unlinkat(parent.fd, relBase(d).c_str(), AT_REMOVEDIR);
  }
}

void purgeOldAt(int oldDir) {
  int dup = ::fcntl(oldDir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* dp = ::fdopendir(dup);
  if (!dp) {
    ::close(dup);
    return;
  }
  // The names are read in full before anything is deleted, so the listing does not run over a
  // folder that is changing.
  std::vector<std::string> names;
  while (dirent* de = ::readdir(dp)) names.emplace_back(de->d_name);
  ::closedir(dp);
  const int64_t t = now();
  for (auto& n : names) {
    int y, m, d;
    char tail;
    // Accepts exactly four, two and two digits with dashes between. The extra %c would make sscanf
    // return 4 if anything followed the day.
    if (n.size() != 10 || n[4] != '-' || n[7] != '-' ||
        std::sscanf(n.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
      continue;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // Lets mktime work out whether summer time applied on that day, so the result is the local
    // midnight localDate would name.
    tm.tm_isdst = -1;
    time_t midnight = mktime(&tm);
    // mktime carries impossible days over: "2023-02-30" becomes 2 March, whose text differs from
    // the name, and the folder is left alone.
    if (midnight == time_t(-1) || localDate(int64_t(midnight)) != n) continue;  // not a real date
    // The age counts from the midnight that began the day, so a folder dated 1 January goes as
    // soon as 30 full days have passed, at the start of 31 January.
    if (t - int64_t(midnight) > kKeepOld) removeTreeAt(oldDir, n);
  }
}

// Clears Running on each way out of runPass, exceptions included; otherwise mirrorRun would refuse
// further passes.
class RunningGuard {
 public:
  ~RunningGuard() {
    progSet([](MirrorProg& p) {
      p.Running = false;
      p.Cur.clear();
    });
  }
};

// One whole pass, for which mirrorRun has already set Running. The order matters: nothing in the
// label folders changes before both scans are done, moves come before the space check because they
// need no space, and files without a source are set aside only after the copying. A failed check
// or a full disk records an error code and ends the pass; a stop ends it silently.
void runPass() {
  RunningGuard guard;
  MirrorCfg cfg = mirrorGet();
  const std::string dest = cfg.Dest;
  if (std::string code = mirrorCheckDest(dest); !code.empty()) return setErrFor(dest, code);

  const std::string folder = joinPath(dest, kFolder);
  struct stat lst;
  // A link in place of the backup folder is refused, as it could lead the copy away from the
  // chosen disk.
  if (::lstat(folder.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return setErrFor(dest, "mirrorNoWrite");
  mkdirAll(folder, 0755);
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return setErrFor(dest, "mirrorNoWrite");

  // Has to come before foldsCase, which looks for this file under another spelling.
  readmeAt(root.fd);
  logf("第二份備份：開始（%s）", folder);
  const bool fold = foldsCase(root.fd);
  // Both sides are compared by this key. It is case-folded only if the disk ignores case;
  // elsewhere A.jpg and a.jpg stay two files.
  auto keyOf = [&](const std::string& rel) { return fold ? foldCase(mirKey(rel)) : mirKey(rel); };

  const std::vector<std::string> roots = idxRoots();
  const auto labels = mirrorLabels(roots);
  const std::string home = userHome();
  const auto unmounted = unmountedFstab();

  // Scan the sources.
  std::vector<MirFile> files;
  std::unordered_map<std::string, size_t> byKey;
  std::vector<std::string> keep;  // destination keys (and everything below them) left as they are
  std::vector<std::string> skipped;
  int64_t allBytes = 0;
  int allFiles = 0;
  for (const std::string& r : roots) {
    const std::string label = labels.at(r);
    const std::string labelDir = folder + "/" + label;
    // Leaves out a source root but protects its copy: the label goes into keep, so nothing below
    // it lands on the gone list.
    auto skipRoot = [&] {
      logf("第二份備份：略過 %s（資料夾是空的或硬碟沒有掛上）", r);
      skipped.push_back(r);
      keep.push_back(keyOf(label));
    };
    if (onUnmountedDisk(r, unmounted)) {
      skipRoot();
      continue;
    }
    struct stat rst;
    // A root that no longer exists keeps its copy in both cases; it is reported as skipped only if
    // that copy holds files.
    if (::stat(r.c_str(), &rst) != 0 && errno == ENOENT) {
      if (holdsAFile(labelDir)) skipRoot();
      else keep.push_back(keyOf(label));
      continue;
    }
    std::vector<MirFile> found;
    size_t entries = 0;
    bool errors = false;
    mirrorWalkFn()(r, [&](const std::string& p, const DirEntry* e, int err) {
      if (stopFlag.load()) return WalkStep::Stop;
      const bool top = p == r;
      // Counts each entry below the root, including those left out later, so a root with only
      // ignored files does not look empty.
      if (!top) entries++;
      if (err) {
        errors = true;
        // An unreadable folder (or entry) keeps whatever the copy holds for it.
        if (top) keep.push_back(keyOf(label));
        else if (auto rel = relBelow(r, p)) keep.push_back(keyOf(label + "/" + *rel));
        return e ? WalkStep::SkipDir : WalkStep::Go;
      }
      if (!e || top) return WalkStep::Go;
      if (e->isDir()) return mirrorSkipDir(dirOf(p), *e) ? WalkStep::SkipDir : WalkStep::Go;
      if (mirrorSkipFile(*e)) return WalkStep::Go;
      auto rel = relBelow(r, p);
      if (!rel) return WalkStep::Go;
      MirFile f;
      f.src = p;
      f.rel = label + "/" + *rel;
      f.size = e->size;
      f.mt.tv_sec = e->mtime;
      f.mt.tv_nsec = e->mtimeNsec;
      found.push_back(std::move(f));
      return WalkStep::Go;
    });
    if (stopFlag.load()) return;
    // An empty root whose copy holds files looks like a disk that is not mounted. Taking it at its
    // word would set the whole copy aside.
    if (entries == 0 && !errors && holdsAFile(labelDir)) {
      skipRoot();
      continue;
    }
    for (auto& f : found) {
      f.key = keyOf(f.rel);
      allBytes += f.size;
      allFiles++;
      // emplace leaves an existing entry alone, so byKey keeps pointing at the first file of a
      // key. The value is the index the file gets in files.
      auto [it, fresh] = byKey.emplace(f.key, files.size());
      if (!fresh) {
        // The first file seen for a key wins; on a disk that ignores case a second one that
        // differs only in case cannot have a copy of its own.
        if (!fold || files[it->second].rel == f.rel) continue;
        // The file stays on the list so that the copy step reports it as one that could not be
        // copied.
        f.clash = true;
      }
      files.push_back(std::move(f));
    }
  }
  if (stopFlag.load()) return;

  // Scan the destination.
  std::unordered_map<std::string, DestFile> present;
  std::vector<Gone> gone;
  std::vector<std::string> labelKeys;
  // Labels are compared without case on each kind of disk, as mirrorLabels also keeps them apart
  // that way.
  for (auto& [r, l] : labels) labelKeys.push_back(foldCase(l));
  auto kept = [&](const std::string& key) {
    return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return under(key, k); });
  };
  walkDirRoot(folder, [&](const std::string& p, const DirEntry* e, int err) {
    if (err || !e || p == folder) return WalkStep::Go;
    auto rel = relBelow(folder, p);
    if (!rel) return WalkStep::Go;
    // At the top level only folders with a current label are entered. The old versions, the
    // folders of former roots and loose files such as the README therefore never count as gone.
    if (rel->find('/') == std::string::npos) {
      if (e->isDir() && std::find(labelKeys.begin(), labelKeys.end(), foldCase(*rel)) == labelKeys.end())
        return WalkStep::SkipDir;
      return WalkStep::Go;
    }
    if (!e->statOk || !S_ISREG(e->type)) return WalkStep::Go;
    std::string key = keyOf(*rel);
    auto it = byKey.find(key);
    if (it != byKey.end()) {
      if (!present.count(key)) present[key] = {*rel, e->size, int64_t(e->mtime) * 1'000'000'000 + e->mtimeNsec};
    } else if (!kept(key)) {
      // The halved time puts seconds 100 and 101 into the same step, 50, while 102 falls into 51.
      gone.push_back({*rel, e->size, e->mtime / 2});
    }
    return WalkStep::Go;
  });

  // Plan.
  std::vector<size_t> todo;
  int64_t need = 0;
  for (size_t i = 0; i < files.size(); i++) {
    MirFile& f = files[i];
    if (!f.clash) {
      auto it = present.find(f.key);
      if (it != present.end() && it->second.size == f.size) {
        int64_t d = it->second.mtNs - nanosOf(f.mt);
        // A source time of 10.7 s stored as 10.0 s differs by 0.7 s and counts as unchanged; a
        // difference of exactly 2 s leads to a new copy.
        if (d > -kSameTimeNs && d < kSameTimeNs) {
          // Can only happen on a disk that ignores case, since otherwise equal keys mean equal
          // names.
          if (it->second.rel != f.rel && relBase(it->second.rel) != relBase(f.rel)) {
            // Only the letter case of the name changed: the copy takes the new name.
            Fd dir = openDirAt(root.fd, relDir(f.rel), false);
            if (dir && ::renameat(dir.fd, relBase(it->second.rel).c_str(), dir.fd, relBase(f.rel).c_str()) == 0) {
              const struct timespec times[2] = {f.mt, f.mt};
              ::utimensat(dir.fd, relBase(f.rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
          }
          // The content is current even if the rename failed, so the file is not copied in either
          // case.
          continue;
        }
      }
    }
    todo.push_back(i);
    need += f.size;
  }

  // Moved and renamed files are moved on the copy.
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> bySig;
  for (size_t i = 0; i < gone.size(); i++) bySig[{gone[i].size, gone[i].mtSec}].push_back(i);
  int moves = 0;
  std::vector<size_t> list;
  for (size_t i : todo) {
    MirFile& f = files[i];
    bool moved = false;
    // A clashing file is kept out, because its place already belongs to another file.
    if (f.size >= kRenameMin && !f.clash) {
      auto it = bySig.find({f.size, int64_t(f.mt.tv_sec) / 2});
      if (it != bySig.end()) {
        std::vector<size_t> open;
        for (size_t g : it->second)
          if (!gone[g].claimed) open.push_back(g);
        // A gone file of the same name is preferred. Without one, a candidate is taken only if it
        // is the sole one left; among several the choice would be a guess, so the file is copied
        // instead.
        std::optional<size_t> pick;
        const std::string name = foldCase(relBase(f.rel));
        for (size_t g : open)
          if (foldCase(relBase(gone[g].rel)) == name) {
            pick = g;
            break;
          }
        if (!pick && open.size() == 1) pick = open[0];
        if (pick) {
          Fd to = openDirAt(root.fd, relDir(f.rel), true);
          Fd from = openDirAt(root.fd, relDir(gone[*pick].rel), false);
          struct stat st;
          // The target must not exist yet, because this rename would replace it without keeping
          // the old version. An existing target goes through mirrorCopy, which sets it aside.
          if (to && from && ::fstatat(to.fd, relBase(f.rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
              ::renameat(from.fd, relBase(gone[*pick].rel).c_str(), to.fd, relBase(f.rel).c_str()) == 0) {
            const struct timespec times[2] = {f.mt, f.mt};  // a rename may stamp it anew (fusefat)
            ::utimensat(to.fd, relBase(f.rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
            gone[*pick].claimed = true;
            moves++;
            // A move takes no new space, so its size leaves the estimate that the space check and
            // the progress total use.
            need -= f.size;
            moved = true;
          }
        }
      }
    }
    if (!moved) list.push_back(i);
  }

  // Space.
  const uint64_t free = diskSize(folder).free;
  // Free space of 0 is treated as unknown and skips the check. Replaced files are not subtracted
  // from need, since their old versions stay on the disk.
  if (free != 0 && free < uint64_t(std::max<int64_t>(need, 0))) return setErrFor(dest, "mirrorFull");

  // Fixed once, so a pass that runs past midnight still puts all it sets aside under one date.
  const std::string oldBase = std::string(kOld) + "/" + localDate(now());
  progSet([&](MirrorProg& p) {
    p.Phase = "copy";
    p.Total = int(list.size());
    p.TotalBytes = need;
  });

  // Copy.
  int failures = 0;
  std::vector<std::string> texts;
  for (size_t i : list) {
    if (stopFlag.load()) return;
    MirFile& f = files[i];
    progSet([&](MirrorProg& p) { p.Cur = f.rel; });
    // Stands for clashing files, which are never tried and are reported with this error.
    int err = EEXIST;
    if (!f.clash) {
      Fd dir = openDirAt(root.fd, relDir(f.rel), true);
      if (!dir) err = errno;
      else
        err = mirrorCopy(f.src, dir.fd, relBase(f.rel), f.mt, [&] {
          // mirrorCopy calls this only when there is a previous version, so no empty dated folders
          // are made. Setting fd to -1 hands the descriptor over to mirrorCopy; it is already -1
          // if the folder could not be opened.
          Fd old = openDirAt(root.fd, oldBase + "/" + relDir(f.rel), true);
          int fd = old.fd;
          old.fd = -1;
          return fd;
        });
    }
    if (err) {
      if (texts.size() < kMaxTexts) texts.push_back(f.rel + "：" + mirrorErrText(err));
      // A full disk ends the pass before the clean step, so files without a source stay where they
      // are. Other errors concern one file and only add to failures.
      if (err == ENOSPC) {
        progSet([&](MirrorProg& p) { p.Skipped = texts; });
        return setErrFor(dest, "mirrorFull");
      }
      failures++;
    }
    progSet([&](MirrorProg& p) {
      p.Done++;
      p.DoneBytes += f.size;
      p.Skipped = texts;
    });
  }

  // Clean.
  progSet([](MirrorProg& p) {
    p.Phase = "clean";
    p.Cur.clear();
  });
  int toOld = 0;
  for (auto& g : gone) {
    if (g.claimed) continue;
    // Runs after the copying, when moved files have already claimed their entries; what remains
    // was deleted or replaced at its source.
    moveToOld(root.fd, oldBase, g.rel);
    toOld++;
  }
  mirrorRemoveEmptyDirs(folder, labels);
  if (Fd old = openDirAt(root.fd, kOld, false)) purgeOldAt(old.fd);

  std::string settingsErr = mirrorSaveSettings(folder);
  ::syncfs(root.fd);
  // Written after the file system was flushed. Single files that failed still leave the pass a
  // success with their number in Skipped, and a failure to save the settings only leaves CfgAt at
  // its former time.
  recordFor(dest, [&](MirrorCfg& c) {
    c.LastOK = now();
    c.Bytes = allBytes;
    c.Files = allFiles;
    c.Skipped = failures;
    c.LastErr.clear();
    c.ErrAt = 0;
    if (settingsErr.empty()) c.CfgAt = now();
  });
  {
    std::lock_guard l(progMu);
    skippedRoots = skipped;
  }
  logf("第二份備份：完成，共 %d 個檔案，這次複製 %d 個、搬移 %d 個、移到舊版本區 %d 個、複製不了 %d 個", allFiles,
       int(list.size()) - failures, moves, toOld, failures);
  if (!settingsErr.empty()) logf("第二份備份：設定沒有備份（%v）", settingsErr);
}

// Waits on the replaceable clock for a kick or the time; true on a kick.
bool kickBefore(std::chrono::nanoseconds d) {
  const int64_t until = clock().nowNanos() + d.count();
  // Counts the waits begun, which mirrorLoopLooks reports.
  loopLooks++;
  while (!loopQuit.load() && clock().nowNanos() < until)
    if (chans().mirrorKick.wait(std::chrono::milliseconds(20))) return true;
  return false;
}

// Sleeps in slices of at most 50 ms, so a quit is noticed soon. Kicks are not read here.
void sleepClock(std::chrono::nanoseconds d) {
  const int64_t until = clock().nowNanos() + d.count();
  while (!loopQuit.load() && clock().nowNanos() < until) {
    int64_t left = until - clock().nowNanos();
    sleepFor(std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), std::chrono::milliseconds(50)));
  }
}

}  // namespace

// Returned by reference so that the walk can be replaced; runPass uses it for the sources only,
// while the copy is walked directly.
std::function<void(const std::string&, const WalkFn&)>& mirrorWalkFn() {
  static std::function<void(const std::string&, const WalkFn&)> f = walkDirRoot;
  return f;
}

std::function<void()>& mirrorRunFn() {
  static std::function<void()> f = mirrorRun;
  return f;
}

// Empty unless someone sets it, and publish then does nothing.
std::function<void(const MirrorProg&)>& mirrorProgHook() {
  static std::function<void(const MirrorProg&)> f;
  return f;
}

void mirrorLoopQuit(bool quit) { loopQuit = quit; }
int mirrorLoopLooks() { return loopLooks.load(); }

MirrorCfg mirrorGet() {
  MirrorCfg c;
  StatePtr s = LoadState();
  if (s->Mirror.is_object()) {
    try {
      fromJson(s->Mirror, c);
    } catch (const std::exception&) {
      // Back to the defaults, since the failed conversion may have filled some of the fields
      // already.
      c = MirrorCfg{};
    }
  }
  return c;
}

MirrorProg mirrorProgress() {
  std::lock_guard l(progMu);
  return prog;
}

std::vector<std::string> mirrorSkippedRoots() {
  std::lock_guard l(progMu);
  return skippedRoots;
}

// Only raises the flag and does not wait. A stop while nothing runs has no effect, as the next
// mirrorRun clears it.
void mirrorStopPass() { stopFlag = true; }

// Returns an error code, or an empty string if the folder can be used. It is asked again at the
// start of each pass, because the disk may have gone since it was chosen.
std::string mirrorCheckDest(const std::string& dest) {
  if (dest.empty() || dest[0] != '/' || !isDir(dest)) return "mirrorNoDisk";
  for (const std::string& r : idxRoots()) {
    // Both directions are refused: a copy inside a source would be mirrored into itself, and a
    // source inside the destination would sit beside its own copy.
    if (within(r, dest) || within(dest, r)) return "mirrorInside";
    if (sameVolumeFn()(r, dest).same) return "mirrorSameDisk";
  }
  return "";
}

// Gives each root a folder name of its own, unique without regard to case: /a/Photos and /b/photos
// become "Photos" and "photos-2". The number depends on the order of the roots, so another order
// can swap the folders.
std::map<std::string, std::string> mirrorLabels(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  for (const std::string& r : roots) {
    if (out.count(r)) continue;
    std::string c = cleanPath(r);
    size_t s = c.rfind('/');
    std::string name = s == std::string::npos ? c : c.substr(s + 1);
    // The root "/" has no last element and gets the fixed name; a Windows drive root does as well.
    if (name.empty() || name == "." || name == "/" || hasSuffix(name, ":\\")) name = "Tarnhold";
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name.empty()) name = "Tarnhold";
    std::string label = name;
    for (int n = 2; taken.count(foldCase(label)); n++) label = sprintf("%s-%d", name, n);
    taken.insert(foldCase(label));
    out[r] = label;
  }
  return out;
}

bool mirrorSkipDir(const std::string& parent, const DirEntry& e) {
  const std::string& n = e.name;
  // Must come before the test for a leading dot, which would leave the vault out of the copy.
  if (n == ".tarnhold-vault") return false;
  if (n == ".tarnhold-trash" || n.empty() || n[0] == '@' || n[0] == '#' || n[0] == '$' || n[0] == '.' ||
      n == "System Volume Information" || n == "node_modules" || isHidden(parent, n))
    return true;
  static const char* const kHomeOnly[] = {"snap", "AppData", "Library", "OneDrive", "Applications", "iCloud Drive"};
  // These names are left out only directly in the home folder; a folder called Library elsewhere
  // is copied.
  if (std::find(std::begin(kHomeOnly), std::end(kHomeOnly), n) != std::end(kHomeOnly)) {
    std::string home = userHome();
    if (!home.empty() && samePath(parent, home)) return true;
  }
  return false;
}

bool mirrorSkipFile(const DirEntry& e) { return !e.statOk || !S_ISREG(e.type) || leftOutName(e.name); }

int64_t mirrorNeed() {
  {
    std::lock_guard l(progMu);
    // The sum is reused for 600 seconds. The walk itself runs without the lock, so progress stays
    // readable meanwhile.
    if (needAt > 0 && now() - needAt < 600) return needVal;
  }
  int64_t sum = 0;
  for (const std::string& r : idxRoots())
    walkDirRoot(r, [&](const std::string& p, const DirEntry* e, int err) {
      if (err || !e || p == r) return WalkStep::Go;
      if (e->isDir()) return mirrorSkipDir(dirOf(p), *e) ? WalkStep::SkipDir : WalkStep::Go;
      if (!mirrorSkipFile(*e)) sum += e->size;
      return WalkStep::Go;
    });
  std::lock_guard l(progMu);
  needVal = sum;
  needAt = now();
  return sum;
}

void mirrorSetErr(const std::string& code) { setErrFor(mirrorGet().Dest, code); }

std::string mirKey(std::string_view rel) { return cleanPath(rel); }

std::string mirrorErrText(int err) {
  if (err == EFBIG) return "檔案超過 4GB（FAT32 格式的硬碟放不下，請改成 exFAT 或 NTFS）";
  if (err == ENOSPC) return "空間不夠";
  if (err == ENAMETOOLONG) return "檔名太長";
  return errnoText(err);
}

// Writes the new copy under a temporary name and renames it into place only when it is complete,
// so a failed copy leaves the previous version untouched. Returns 0 or an errno, and takes over
// the descriptor openOld returns.
int mirrorCopy(const std::string& src, int dirfd, const std::string& name, const struct timespec& mt,
               const std::function<int()>& openOld) {
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the scan;
  // the check for a regular file then refuses it.
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const std::string tmp = ".tarnhold-" + newSecret(6) + ".part";
  Fd out(::openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return errno;
  int err = copyData(in.fd, out.fd);
  if (!err) {
    // Some file systems do not support the flush, and that alone does not fail the copy.
    if (::fdatasync(out.fd) != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) err = errno;
  }
  int fd = out.fd;
  out.fd = -1;
  // Closed by hand because close can report a write error that came late, which the destructor
  // would drop.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return err;
  }
  // After the close: some file systems (FUSE ones) stamp the time when the file is released.
  const struct timespec times[2] = {mt, mt};
  ::utimensat(dirfd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // Only now that the new copy is whole does the previous one step aside.
  Fd old;
  bool moved = false;
  if (regularAt(dirfd, name) && openOld) {
    old = Fd(openOld());
    // If the previous version cannot be set aside, moved stays false and the rename below replaces
    // it.
    moved = old && ::renameat(dirfd, name.c_str(), old.fd, name.c_str()) == 0;
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    // Puts the previous version back, so the name does not stay empty after a failed rename.
    if (moved) ::renameat(old.fd, name.c_str(), dirfd, name.c_str());
    return err;
  }
  ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a rename may stamp it anew (fusefat)
  return 0;
}

void mirrorRemoveEmptyDirs(const std::string& folder, const std::map<std::string, std::string>&) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root) removeEmptyAt(root.fd, folder);
}

void mirrorPurgeOld(const std::string& oldRoot) {
  Fd dir(::open(oldRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) purgeOldAt(dir.fd);
}

void writeMirrorReadme(const std::string& folder) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root) readmeAt(root.fd);
}

void mirrorRun() {
  {
    std::lock_guard l(progMu);
    // Test and set happen under one lock, so of two callers at once only one starts a pass and the
    // other returns.
    if (prog.Running) return;
    stopFlag = false;
    prog = MirrorProg{};
    prog.Running = true;
    prog.Phase = "scan";
    prog.Start = now();
  }
  publish();
  try {
    // An exception ends here with a log line and is not stored as an error; the guard in runPass
    // has cleared Running by then.
    runPass();
  } catch (const std::exception& e) {
    logf("第二份備份：%s", e.what());
  }
}

void mirrorLoop() {
  seamNote("mirrorLoop");  // the start-order check sees that the server started it
  if (dockerMode() || !nativeNAS().empty()) return;
  using namespace std::chrono_literals;
  sleepClock(120s);
  bool kicked = false;
  while (!loopQuit.load()) {
    MirrorCfg c = mirrorGet();
    // Due on a kick, if no pass ever succeeded, or an hour after the last success. A failed pass
    // does not move LastOK, so an overdue one is tried again after the next wait of 60 s.
    if (!c.Dest.empty() && !c.Off && isDir(c.Dest) && (kicked || c.LastOK == 0 || now() - c.LastOK >= 3600)) {
      mirrorRunFn()();
      kicked = false;
    }
    if (kickBefore(60s)) {
      // Waits another 90 s after a kick before looking again. kicked then stays set until a pass
      // is started, even if the disk is away for now.
      sleepClock(90s);
      kicked = true;
    }
  }
}

}  // namespace th
