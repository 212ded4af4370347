#include "vault/boom.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
#include "files/paths.h"
#include "files/roots.h"
#include "files/trash.h"
#include "host/service.h"
#include "household/pin.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/logfile.h"
#include "server/policy.h"
#include "server/reply.h"
#include "vault/decoy.h"
#include "vault/imports.h"
#include "vault/keys.h"

namespace th {
namespace {

constexpr int64_t kPreviewNanos = 4'000'000'000;  // the preview's count stops after this
constexpr size_t kScrubLineMax = 4 << 20;         // a longer log line ends the filtering

std::mutex boomMu;                                        // the job table and every job field
std::map<std::string, std::shared_ptr<boomJob>> boomJobs;  // person key -> newest job

bool jobRunning(const std::string& key) {
  auto it = boomJobs.find(key);
  return it != boomJobs.end() && it->second->State == "running";
}

// A folder's listing as the kernel gives it: its records, read in large pieces straight into
// one buffer, with no copy of a name per entry.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() { std::free(buf_); }

  // Lists the open folder `fd` from its start; false when it could not be listed completely
  // (what was read stays).
  bool read(int fd) {
    used_ = 0;
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    for (;;) {
      if (cap_ - used_ < kPiece) {
        const size_t cap = std::max(cap_ * 2, used_ + kPiece);
        char* b = static_cast<char*>(std::realloc(buf_, cap));
        if (!b) return false;
        buf_ = b;
        cap_ = cap;
      }
      const ssize_t n = ::getdents64(fd, buf_ + used_, cap_ - used_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      used_ += size_t(n);
    }
  }
  // Calls fn(name, type) for each entry but "." and ".." until it returns false; the names
  // stay valid as long as the listing.
  template <class F> void each(F&& fn) const {
    for (size_t off = 0; off < used_;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf_ + off);
      off += d->d_reclen;
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (!fn(n, d->d_type)) return;
    }
  }

 private:
  static constexpr size_t kPiece = 32 << 10;  // the least room given to one read
  char* buf_ = nullptr;
  size_t cap_ = 0, used_ = 0;
};

// The names of the open folder `fd` in byte order; false when it could not be listed
// completely.
bool namesOf(int fd, std::vector<std::string>& out) {
  Listing l;
  const bool ok = l.read(fd);
  l.each([&](const char* n, unsigned char) {
    out.emplace_back(n);
    return true;
  });
  std::sort(out.begin(), out.end());
  return ok;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The skip list of a root, in the forms a walk compares: each folder as written and as it
// really is, and the identity of those that exist.
struct Skips {
  std::vector<std::string> forms;
  std::vector<std::pair<dev_t, ino_t>> ids;

  explicit Skips(const std::string& root) {
    for (const std::string& f : boomSkips(root)) {
      std::string c = cleanPath(f);
      forms.push_back(c);
      std::string r = realForm(c);
      if (r != c) forms.push_back(r);
      struct stat st{};
      if (::stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ids.emplace_back(st.st_dev, st.st_ino);
    }
  }
  bool covers(const std::string& p) const {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return within(f, p); });
  }
  bool isOne(const struct stat& st) const {
    return std::find(ids.begin(), ids.end(), std::make_pair(st.st_dev, st.st_ino)) != ids.end();
  }
  bool inside(const std::string& folder) const {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return within(folder, f); });
  }
  // A skip-list folder lies within `folder` or holds it: only then can the path of an entry
  // below it be covered.
  bool near(const std::string& folder) const {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const std::string& f) { return within(folder, f) || within(f, folder); });
  }
};

struct Walker {
  Skips skips;
  std::string root, rootReal;
  dev_t dev = 0;
  const std::function<bool(const BoomEntry&)>& step;
  const std::function<void(const BoomEntry&)>& leave;
  bool stopped = false;

  // `skipRoot` is the root whose skip list applies (the walked root itself, or the root a
  // folder being removed lies in).
  // With `inner`, only skip-list folders inside the walked root count: a folder removed as a
  // whole (a vault, a trash entry) goes even when the root it lies in is inside one.
  Walker(const std::string& r, const std::string& skipRoot, bool inner, const std::function<bool(const BoomEntry&)>& s,
         const std::function<void(const BoomEntry&)>& l)
      : skips(skipRoot), root(cleanPath(r)), rootReal(realForm(root)), step(s), leave(l) {
    if (inner)
      std::erase_if(skips.forms, [&](const std::string& f) { return !within(root, f) && !within(rootReal, f); });
  }

  // The entry's path in the real form of the root, for the lexical skip test.
  std::string realOf(const std::string& p) const {
    if (rootReal == root) return p;
    return rootReal == "/" ? p.substr(root.size()) : rootReal + p.substr(root.size());
  }
  bool skipped(const std::string& p) const { return skips.covers(p) || skips.covers(realOf(p)); }
  // The entries of the folder at `p` need the path test (see Skips::near).
  bool skipNear(const std::string& p) const { return skips.near(p) || skips.near(realOf(p)); }

  // Walks the entries of the open folder `fd`; false when it could not be listed completely.
  bool folder(int fd, const std::string& path) {
    std::vector<std::string> names;
    const bool listed = namesOf(fd, names);
    for (const std::string& name : names) {
      if (stopped) break;
      const std::string p = joined(path, name);
      if (skipped(p)) continue;
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool dir = S_ISDIR(st.st_mode);
      if (dir && (st.st_dev != dev || skips.isOne(st))) continue;
      BoomEntry e{fd, name.c_str(), p, st, true};
      if (!step(e)) {
        stopped = true;
        break;
      }
      if (!dir) continue;
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat now{};
      // A folder swapped for another (or for a link) since it was looked at is not entered.
      if (sub.fd >= 0 && (::fstat(sub.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        ::close(sub.fd);
        sub.fd = -1;
      }
      e.entered = sub.fd >= 0 && folder(sub.fd, p);
      if (leave && !stopped) leave(e);
    }
    return listed;
  }

  // Walks below the open folder `fd` (the root itself), or below `root` opened here.
  void run(int fd = -1) {
    Fd own(fd < 0 ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (fd < 0) fd = own.fd;
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    dev = st.st_dev;
    folder(fd, root);
  }
};

// The counters a removal adds to; nullptr counts nothing.
struct Tally {
  std::shared_ptr<boomJob> job;
  void add(int64_t files, int64_t bytes, int64_t failed) const {
    if (!job) return;
    std::lock_guard l(boomMu);
    job->Files += files;
    job->Bytes += bytes;
    job->Failed += failed;
  }
};

// Removes everything below `root` (held open as `fd` when not -1) under the wipe rules of
// `skipRoot` (`inner`: see Walker): files and links (a regular file loses its derived files first when `batch` is
// given), then each folder once emptied unless a skip-list folder lies within it. Counts into
// `t`.
void wipeBelow(const std::string& root, const std::string& skipRoot, bool inner, int fd, vTraceBatch* batch,
               const Tally& t) {
  const std::function<bool(const BoomEntry&)> step =
      [&](const BoomEntry& e) {
        if (S_ISDIR(e.st.st_mode)) return true;
        if (batch && S_ISREG(e.st.st_mode)) purgeFileTraces(e.path, e.st, batch);
        if (::unlinkat(e.dirFd, e.name, 0) == 0) t.add(1, e.st.st_size, 0);
        else t.add(0, 0, 1);
        return true;
      };
  const std::function<void(const BoomEntry&)> leave = [&](const BoomEntry& e) {
    if (!e.entered) {
      // A folder swapped for a link or file meanwhile goes as what it is now; one that could
      // not be read keeps what it holds.
      struct stat now{};
      if (::fstatat(e.dirFd, e.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(now.st_mode)) {
        if (::unlinkat(e.dirFd, e.name, 0) == 0) t.add(1, now.st_size, 0);
        else t.add(0, 0, 1);
        return;
      }
      t.add(0, 0, 1);
    }
    if (!boomHasSkip(skipRoot, e.path)) ::unlinkat(e.dirFd, e.name, AT_REMOVEDIR);
  };
  Walker w(root, skipRoot, inner, step, leave);
  w.run(fd);
}

// Removes `name` of the open folder `parentFd` (at `path`) with everything below it under
// the wipe rules of `skipRoot`: a link or file as itself, a folder through wipeBelow. True
// when nothing is left of it.
bool removeAllAt(int parentFd, const std::string& name, const std::string& path, const std::string& skipRoot) {
  struct stat st{};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (Skips(skipRoot).isOne(st) || boomHasSkip(skipRoot, path)) return false;
  {
    Fd sub(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now{};
    if (sub.fd < 0 || ::fstat(sub.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
    wipeBelow(path, skipRoot, true, sub.fd, nullptr, Tally{});
  }
  return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::string personName(const Device& d) { return d.Name; }

bool tokenEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Removes the person's arm when it is the one with token `tok`; that arm, or nothing.
std::optional<BoomArm> disarmIf(const std::string& key, const std::string& tok) {
  std::optional<BoomArm> gone;
  mutate([&](State& s) {
    if (!s.Booms.is_object() || !s.Booms.contains(key)) return;
    BoomArm a;
    try {
      fromJson(s.Booms[key], a);
    } catch (const std::exception&) {
      return;
    }
    if (!tokenEqual(a.Tok, tok)) return;
    s.Booms.erase(key);
    if (s.Booms.empty()) s.Booms = Json();
    gone = a;
  });
  return gone;
}

// The vault step: the person's import job stopped, every session ended, then the vault
// folder removed. Failures count.
void wipeVault(const Device& d, const Tally& t) {
  const std::string key = d.personKey();
  vJobStopWait(key);
  {
    std::lock_guard l(vaultMu);
    std::vector<std::string> tokens;
    for (auto& [tok, s] : vSessions)
      if (s && s->pid == key) tokens.push_back(tok);
    for (auto& tok : tokens) vDropLocked(tok);
  }
  std::string dir;
  try {
    dir = vaultDir(d);
  } catch (const apiErr&) {
    return;
  }
  auto mu = vaultLock(key);
  std::lock_guard l(*mu);
  Fd root(::open(dirOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return t.add(0, 0, 1);
  {
    Fd v(::openat(root.fd, kVaultFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (v.fd >= 0)
      for (const char* f : {"vault.json", "index.thv", "decoy.thv"}) ::unlinkat(v.fd, f, 0);
  }
  if (!removeAllAt(root.fd, kVaultFolder, dir, dirOf(dir))) t.add(0, 0, 1);
}

// The owner's trash in the base folder: every entry with everything below it.
void emptyBaseTrash() {
  const std::string base = baseDir();
  if (base.empty()) return;
  const std::string trash = joinPath(base, std::string(kTrashName));
  Fd fd(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return;
  std::vector<std::string> names;
  namesOf(fd.fd, names);
  for (auto& n : names) removeAllAt(fd.fd, n, joined(trash, n), trash);
}

// What a wipe of `root` leaves: shares and index entries within the root, except those of
// the skip list's folders (another person's folder inside the root keeps its own).
bool goneWith(const std::string& root, const std::string& rootReal, const Skips& skips, const std::string& p) {
  if (!within(root, p) && !within(rootReal, p)) return false;
  return !skips.covers(p) && !skips.covers(realForm(cleanPath(p)));
}

void wipeFiles(const Device& d, const std::shared_ptr<boomJob>& job, const Tally& t, std::string& root) {
  try {
    root = cleanPath(boomRoot(d));
  } catch (const apiErr& e) {
    std::lock_guard l(boomMu);
    job->Failed++;
    job->Msg = e.what();
    root.clear();
    return;
  }
  {
    vTraceBatch batch;
    wipeBelow(root, root, false, -1, &batch, t);
  }
  if (d.isAdmin()) emptyBaseTrash();
  ensureUserFolders(root);

  const std::string rootReal = realForm(root);
  const Skips skips(root);
  mutate([&](State& s) {
    std::erase_if(s.Shares, [&](const Share& sh) { return goneWith(root, rootReal, skips, sh.Path); });
  });
  idxLoad();
  {
    IdxTable& tb = idx();
    std::unique_lock l(tb.mu);
    for (auto it = tb.entries.begin(); it != tb.entries.end();) {
      if (goneWith(root, rootReal, skips, it->first)) {
        it = tb.entries.erase(it);
        tb.dirty = true;
      } else {
        ++it;
      }
    }
  }
  idxSave();
}

// Copies one log file without the lines holding any of `needles`; the file lock is held.
void scrubFile(const std::string& path, const std::vector<std::string>& needles) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return;
  const std::string tmp = path + ".scrub";
  Fd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return;
  ::fchmod(out.fd, 0600);

  std::string pending, outBuf;
  bool ok = true, raw = false;
  auto flush = [&] {
    const char* p = outBuf.data();
    size_t left = outBuf.size();
    while (ok && left) {
      ssize_t n = ::write(out.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else p += n, left -= size_t(n);
    }
    outBuf.clear();
  };
  auto line = [&](std::string_view l) {
    for (auto& n : needles)
      if (l.find(n) != std::string_view::npos) return;
    outBuf.append(l);
    outBuf += '\n';
    if (outBuf.size() >= (1 << 16)) flush();
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (raw) {
      outBuf.append(buf, size_t(n));
      flush();
      continue;
    }
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (pending.size() > kScrubLineMax) {
      // A line this long ends the filtering: it and everything after it stay as they are.
      raw = true;
      outBuf += pending;
      pending.clear();
      flush();
    }
  }
  if (!raw && !pending.empty()) line(pending);
  else if (raw) outBuf += pending;
  flush();
  if (ok && ::fsync(out.fd) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0) return;
  ::unlink(tmp.c_str());
}

void fireRoute(http::ResponseWriter& w, const Device& d, const Json& body) {
  const std::string key = d.personKey();
  auto arm = boomArmOf(key);
  if (!arm || !body.contains("token") || !body["token"].is_string() || !tokenEqual(body["token"].get<std::string>(), arm->Tok))
    throw E("boomExpired");
  if (arm->left() > 0) throw E("boomCooling");
  if (housePolicy().BoomOff) {
    boomDisarm(key);
    throw E("policyOff");
  }
  pinCheck(d, body.contains("pin") && body["pin"].is_string() ? body["pin"].get<std::string>() : std::string());
  auto job = std::make_shared<boomJob>();
  std::shared_ptr<boomJob> earlier;
  {
    std::lock_guard l(boomMu);
    if (jobRunning(key)) throw E("boomRunning");
    job->State = "running";
    job->Account = arm->Account;
    auto& slot = boomJobs[key];
    earlier = slot;
    slot = job;
  }
  auto gone = disarmIf(key, arm->Tok);
  if (!gone) {
    // The arm went meanwhile: no job of this fire stays, and the one it replaced (the run of
    // a fire that got there first) is shown again.
    std::lock_guard l(boomMu);
    auto it = boomJobs.find(key);
    if (it != boomJobs.end() && it->second == job) {
      if (earlier) it->second = earlier;
      else boomJobs.erase(it);
    }
    throw E("boomExpired");
  }
  goTask("boom-run", [d, a = *gone, job] { boomRun(d, a, job); });
  writeJSON(w, Json{{"ok", true}});
}

void armRoute(http::ResponseWriter& w, const Device& d, const Json& body) {
  if (housePolicy().BoomOff) throw E("policyOff");
  int64_t wait = kBoomMinWait;
  if (body.contains("wait") && body["wait"].is_number()) {
    const double v = body["wait"].get<double>();
    wait = !(v >= double(kBoomMinWait)) ? kBoomMinWait : v > double(kBoomMaxWait) ? kBoomMaxWait : int64_t(v);
  }
  auto flag = [&](const char* k) { return body.contains(k) && body[k].is_boolean() && body[k].get<bool>(); };
  const bool files = flag("files"), vault = flag("vault"), account = flag("account") && !d.isAdmin();
  if (files) boomRoot(d);
  else if (!vault && !account) throw E("boomNothing");
  const std::string key = d.personKey();
  {
    std::lock_guard l(boomMu);
    if (jobRunning(key)) throw E("boomRunning");
  }
  BoomArm arm;
  bool made = false;
  mutate([&](State& s) {
    if (s.Booms.is_object() && s.Booms.contains(key) && s.Booms[key].is_object()) {
      fromJson(s.Booms[key], arm);
      return;
    }
    arm = BoomArm{newSecret(12), now(), wait, files, vault, account, Json()};
    if (!s.Booms.is_object()) s.Booms = Json::object();
    s.Booms[key] = toJson(arm);
    made = true;
  });
  if (made) logf("自爆：%s 開始冷靜期（%s）", personName(d), std::chrono::seconds(arm.Wait));
  writeJSON(w, boomInfo(arm));
}

}  // namespace

int64_t BoomArm::left() const { return std::max<int64_t>(0, At + Wait - now()); }

std::optional<BoomArm> boomArmOf(const std::string& personKey) {
  if (personKey.empty()) return std::nullopt;
  auto s = LoadState();
  if (!s->Booms.is_object() || !s->Booms.contains(personKey) || !s->Booms[personKey].is_object())
    return std::nullopt;
  BoomArm a;
  try {
    fromJson(s->Booms[personKey], a);
  } catch (const std::exception&) {
    // An entry this version cannot read still holds the person's devices at the countdown.
  }
  return a;
}

Json boomInfo(const BoomArm& arm) {
  return Json{{"left", arm.left()}, {"wait", arm.Wait},       {"files", arm.Files},
              {"vault", arm.Vault}, {"account", arm.Account}, {"token", arm.Tok}};
}

bool boomDisarm(const std::string& personKey) {
  bool gone = false;
  mutate([&](State& s) {
    if (!s.Booms.is_object() || !s.Booms.contains(personKey)) return;
    s.Booms.erase(personKey);
    if (s.Booms.empty()) s.Booms = Json();
    gone = true;
  });
  return gone;
}

std::vector<std::string> boomSkips(const std::string& root) {
  std::vector<std::string> out;
  auto s = LoadState();
  for (const User& u : s->Users)
    if (!u.Folder.empty() && !samePath(u.Folder, root)) out.push_back(u.Folder);
  if (s->Own && !s->Own->Root.empty() && !samePath(s->Own->Root, root)) out.push_back(s->Own->Root);
  if (!settings().dataDir.empty()) out.push_back(settings().dataDir);
  return out;
}

bool boomHasSkip(const std::string& root, const std::string& folder) {
  const std::string c = cleanPath(folder);
  const Skips skips(root);
  return skips.inside(c) || skips.inside(realForm(c));
}

std::string boomRoot(const Device& d) {
  const std::string given = d.isAdmin() ? ownerRoot() : d.Folder;
  if (given.empty() || !isDir(given)) throw E("noFolder");
  const std::string root = cleanPath(given), real = realForm(root);
  // Each rule holds for the folder as written and as it really is.
  auto either = [&](auto&& rule) { return rule(root) || rule(real); };
  if (either([](const std::string& p) { return p == "/"; })) throw E("boomUnsafe");
  const std::string base = baseDir();
  if (!base.empty() && either([&](const std::string& p) { return samePath(p, base) || samePath(p, realForm(cleanPath(base))); }))
    throw E("boomUnsafe");
  if (dockerMode()) return root;
  const std::string home = userHome();
  if (home.empty()) return root;
  const std::string h = cleanPath(home), hr = realForm(h);
  if (either([&](const std::string& p) { return within(p, h) || within(p, hr); })) throw E("boomUnsafe");
  return root;
}

void boomWalk(const std::string& root, const std::function<bool(const BoomEntry&)>& step,
              const std::function<void(const BoomEntry&)>& leave) {
  Walker w(root, root, false, step, leave);
  w.run();
}

namespace {

// The sizes of the preview's files, read by a few threads side by side: one stat call per file
// is most of the time a large tree takes, and the calls of different folders don't wait on
// each other. The listing thread hands over the files of a folder in batches, reads a batch
// itself when the queue is full, and reads what is left at the end.
class SizeReaders {
 public:
  struct Batch {
    std::shared_ptr<Fd> dir;
    std::shared_ptr<const Listing> listing;  // holds the names
    std::vector<const char*> names;
  };
  static constexpr size_t kBatch = 256, kQueued = 64;

  SizeReaders() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
  }
  ~SizeReaders() { finish(); }

  void add(Batch b) {
    {
      std::lock_guard l(mu_);
      if (q_.size() < kQueued) {
        q_.push_back(std::move(b));
        work_.notify_one();
        return;
      }
    }
    count(b);
  }
  // Waits until every batch handed over is counted.
  void finish() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    work_.notify_all();
    run();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int64_t files() const { return files_; }
  int64_t bytes() const { return bytes_; }

 private:
  void run() {
    for (;;) {
      Batch b;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return done_ || !q_.empty(); });
        if (q_.empty()) return;
        b = std::move(q_.front());
        q_.pop_front();
      }
      count(b);
    }
  }
  void count(const Batch& b) {
    int64_t files = 0, bytes = 0;
    for (const char* name : b.names) {
      struct stat st{};
      // A name that became a folder since it was listed is not a file.
      if (::fstatat(b.dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      files++;
      bytes += st.st_size;
    }
    files_ += files;
    bytes_ += bytes;
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch> q_;
  bool done_ = false;
  std::atomic<int64_t> files_{0}, bytes_{0};
  std::vector<std::thread> threads_;
};

// Lists the folder `dir` for the preview: files go to `sizes`, folders on the root's disk and
// outside the skip list are entered. False once the preview's time is up.
bool previewFolder(Walker& w, SizeReaders& sizes, std::shared_ptr<Fd> dir, const std::string& path, int64_t start) {
  auto listing = std::make_shared<Listing>();
  listing->read(dir->fd);  // what could be listed counts
  // Far from every skip-list folder no entry's path can be covered, and none is made.
  const bool check = w.skipNear(path);
  SizeReaders::Batch batch{dir, listing, {}};
  bool inTime = true;
  listing->each([&](const char* name, unsigned char type) {
    if (clock().nowNanos() - start >= kPreviewNanos) return inTime = false;
    if (check && w.skipped(joined(path, name))) return true;
    if (type == DT_UNKNOWN) {  // a file system that leaves the type out of its listing
      struct stat st{};
      if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
      batch.names.push_back(name);
      if (batch.names.size() == SizeReaders::kBatch) {
        sizes.add(std::move(batch));
        batch = {dir, listing, {}};
      }
      return true;
    }
    auto sub = std::make_shared<Fd>(::openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (sub->fd < 0 || ::fstat(sub->fd, &st) != 0 || st.st_dev != w.dev || w.skips.isOne(st)) return true;
    return inTime = previewFolder(w, sizes, std::move(sub), joined(path, name), start);
  });
  if (!batch.names.empty()) sizes.add(std::move(batch));
  return inTime;
}

}  // namespace

Json boomPreview(const Device& d) {
  Json out = {{"owner", d.isAdmin()}, {"vault", vaultExists(d)}, {"min", kBoomMinWait}, {"max", kBoomMaxWait}};
  std::string root;
  try {
    root = boomRoot(d);
  } catch (const apiErr& e) {
    out["filesErr"] = e.what();
    return out;
  }
  std::string label = folderLabel(d, root);
  if (hasSuffix(label, "/.")) label.resize(label.size() - 2);
  if (hasSuffix(label, "/")) label.pop_back();
  out["folder"] = label;
  const std::function<bool(const BoomEntry&)> none = [](const BoomEntry&) { return true; };
  const std::function<void(const BoomEntry&)> noLeave;
  Walker w(root, root, false, none, noLeave);
  bool more = false;
  SizeReaders sizes;
  auto top = std::make_shared<Fd>(::open(w.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (top->fd >= 0 && ::fstat(top->fd, &st) == 0) {
    w.dev = st.st_dev;
    more = !previewFolder(w, sizes, std::move(top), w.root, clock().nowNanos());
  }
  sizes.finish();
  out["files"] = sizes.files();
  out["bytes"] = sizes.bytes();
  out["more"] = more;
  return out;
}

Json boomStatus(const std::string& personKey) {
  std::lock_guard l(boomMu);
  auto it = boomJobs.find(personKey);
  if (it == boomJobs.end()) return Json{{"state", ""}};
  const boomJob& j = *it->second;
  Json out = {{"state", j.State}, {"files", j.Files}, {"bytes", j.Bytes}, {"failed", j.Failed}, {"account", j.Account}};
  if (!j.Msg.empty()) out["msg"] = j.Msg;
  return out;
}

void boomAPI(http::ResponseWriter& w, const std::string& route, const Device& d, const Json& body) {
  const std::string key = d.personKey();
  if (route == "arm") return armRoute(w, d, body);
  if (route == "fire") return fireRoute(w, d, body);
  if (route == "state") {
    auto arm = boomArmOf(key);
    return writeJSON(w, arm ? boomInfo(*arm) : Json{{"armed", false}});
  }
  if (route == "cancel") {
    if (boomDisarm(key)) logf("自爆：%s 解除了", personName(d));
    return writeJSON(w, Json{{"ok", true}});
  }
  if (route == "status") return writeJSON(w, boomStatus(key));
  if (route == "preview") return writeJSON(w, boomPreview(d));
  throw E("badAction");
}

void boomRun(Device d, BoomArm arm, std::shared_ptr<boomJob> job) {
  const Tally t{job};
  try {
    if (arm.Vault || arm.Files) wipeVault(d, t);
    std::string root;
    if (arm.Files) {
      wipeFiles(d, job, t, root);
      if (!root.empty()) boomScrubLog(root);
    }
    std::vector<std::string> items;
    if (arm.Files) items.push_back("資料夾");
    if (arm.Vault) items.push_back("保險箱");
    if (arm.Account) items.push_back("帳號");
    std::string what;
    for (auto& i : items) what += (what.empty() ? "" : "、") + i;
    int64_t files, bytes, failed;
    {
      std::lock_guard l(boomMu);
      files = job->Files;
      bytes = job->Bytes;
      failed = job->Failed;
    }
    logf("自爆：%s 永久刪除了%s（%d 個檔案、%d MB，失敗 %d）", personName(d), what, files, bytes / 1048576, failed);
    if (arm.Account && !d.isAdmin() && !d.User.empty()) {
      mutate([&](State& s) {
        s.Pins.erase(d.User);
        s.AI.erase(d.User);
      });
      removeUser(d.User);
    }
    std::lock_guard l(boomMu);
    job->State = "done";
  } catch (const std::exception& e) {
    {
      std::lock_guard l(boomMu);
      job->State = "error";
      job->Msg = "panic";
    }
    logf("自爆：%s 執行中發生錯誤：%v", personName(d), e);
  }
}

void boomScrubLog(const std::string& root) {
  const std::string path = logFilePath();
  if (path.empty()) return;
  const std::string c = cleanPath(root);
  if (c.empty() || c == "/" || c == ".") return;
  std::vector<std::string> needles = {c};
  const std::string r = realForm(c);
  if (r != c && r != "/") needles.push_back(r);
  auto l = logFileLock();
  scrubFile(path, needles);
  scrubFile(path + ".1", needles);
}

void boomResetForTest() {
  std::lock_guard l(boomMu);
  boomJobs.clear();
}

}  // namespace th
