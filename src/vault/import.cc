#include "vault/imports.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"
#include "files/index.h"
#include "files/paths.h"
#include "household/space.h"
#include "media/cachekey.h"
#include "server/errors.h"
#include "server/log.h"
#include "vault/decoy.h"
#include "vault/store.h"

namespace th {

// ---- traces ----

namespace {

constexpr int kMaxDepth = 20;
constexpr int64_t kJobShown = 24 * 3600;  // seconds a finished job stays visible

struct CacheFolder {
  const char* sub;
  std::vector<const char*> suffixes;  // what the media and document code write after the key
};
const std::array<CacheFolder, 3>& cacheFolders() {
  static const std::array<CacheFolder, 3> f = {{
      {"p", {"_320.jpg", "_640.jpg", "_2048.jpg"}},
      {"v", {".jpg", ".json", ".none"}},
      {"doc", {"-lo3.pdf", ".html"}},
  }};
  return f;
}

}  // namespace

void vTraceBatch::list(const std::string& dir, Names& out) {
  out = Names{};
  std::unordered_map<std::string, uint32_t> tailIds;  // the few tails a cache folder's names have
  if (DIR* dp = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(dp)) {
      const std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      if (n.size() < kKey) {
        out.other.emplace(n);
        continue;
      }
      Names::Rec r{};
      std::memcpy(r.head, n.data(), kKey);
      auto [it, added] = tailIds.try_emplace(std::string(n.substr(kKey)), uint32_t(out.tails.size()));
      if (added) out.tails.push_back(it->first);
      r.tail = it->second;
      out.recs.push_back(r);
    }
    ::closedir(dp);
  }
  std::sort(out.recs.begin(), out.recs.end(),
            [](const Names::Rec& a, const Names::Rec& b) { return std::memcmp(a.head, b.head, kKey) < 0; });
}

vTraceBatch::~vTraceBatch() {
  if (notify_ >= 0) ::close(notify_);
  if (indexChanged_) goTask("idx-save", [] { idxSave(); });
}

void vTraceBatch::use(size_t i) {
  if (listed_[i]) return;
  dirs_[i] = thumbDir(cacheFolders()[i].sub);
  if (!notifyTried_) {
    notifyTried_ = true;
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  // Watched before it is listed: a name written in between is in one or the other.
  if (notify_ >= 0)
    watch_[i] = ::inotify_add_watch(notify_, dirs_[i].c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
  list(dirs_[i], names_[i]);
  listed_[i] = true;
}

void vTraceBatch::catchUp() {
  if (notify_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(notify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += ssize_t(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Names were lost: the watched folders are listed again (their watches stay).
        for (size_t i = 0; i < 3; i++)
          if (watch_[i] >= 0) list(dirs_[i], names_[i]);
        continue;
      }
      for (size_t i = 0; i < 3; i++) {
        if (watch_[i] != ev->wd) continue;
        if (ev->mask & IN_IGNORED) {
          // The folder went: one made in its place is watched and listed at the next use.
          watch_[i] = -1;
          listed_[i] = false;
        } else if (ev->len) {
          names_[i].other.emplace(ev->name);
        }
      }
    }
  }
}

void purgeFileTraces(const std::string& path, const struct stat& st, vTraceBatch* batch) {
  const std::string key = fileKey(path, st);
  const auto& folders = cacheFolders();
  if (batch) {
    batch->catchUp();
    for (size_t i = 0; i < folders.size(); i++) batch->use(i);
  }
  for (size_t i = 0; i < folders.size(); i++) {
    const std::string dir = batch ? batch->dirs_[i] : thumbDir(folders[i].sub);
    if (!batch || batch->watch_[i] < 0)
      for (const char* suffix : folders[i].suffixes) ::unlink(joinPath(dir, key + suffix).c_str());
    if (!batch) continue;
    vTraceBatch::Names& names = batch->names_[i];
    // The records whose first bytes are the key's (all of them for a key shorter than those).
    const size_t head = std::min(key.size(), vTraceBatch::kKey);
    const auto below = [&](const vTraceBatch::Names::Rec& r, const std::string& k) {
      return std::memcmp(r.head, k.data(), head) < 0;
    };
    for (auto it = std::lower_bound(names.recs.begin(), names.recs.end(), key, below);
         it != names.recs.end() && std::memcmp(it->head, key.data(), head) == 0; ++it) {
      if (it->gone) continue;
      std::string name(it->head, vTraceBatch::kKey);
      name += names.tails[it->tail];
      if (name.compare(0, key.size(), key) != 0) continue;
      ::unlink(joinPath(dir, name).c_str());
      it->gone = true;
    }
    std::set<std::string>& other = names.other;
    for (auto it = other.lower_bound(key); it != other.end() && it->compare(0, key.size(), key) == 0;) {
      ::unlink(joinPath(dir, *it).c_str());
      it = other.erase(it);
    }
  }
  try {
    idxLoad();
    IdxTable& t = idx();
    std::unique_lock l(t.mu);
    if (t.loaded && t.entries.erase(path) > 0) {
      t.dirty = true;
      if (batch) batch->indexChanged_ = true;
    }
  } catch (const std::exception& e) {
    logf("保險箱：搜尋索引裡的 %s 拿不掉：%v", path, e.what());
  }
}

// ---- the move ----
//
// Locks: an index change takes the person's vault lock (vIndexHold, then vaultMu inside it);
// the trace clean-up takes the search index's write lock with no vault lock held; jobMu and a
// move's queue lock (Mover::mu_) are taken alone. A move keeps its decoded vault index between
// changes and reads it anew when another request saved it meanwhile.

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Files moved, and the error that ended the move.
struct Moved {
  int64_t n = 0;
  std::optional<apiErr> err;
};

using Dir = std::shared_ptr<Fd>;  // an open folder, held while something in it waits

// Files that are encrypted and wait to be entered in the index together, across folders; the
// folders made for them, not yet in the index (parents before children: each enters with the
// next change, so that a folder costs no index save of its own); and the folders whose moving
// ended, to be removed after their files when they are empty.
struct Pending {
  struct Item {
    Dir dir;
    std::shared_ptr<vUpload> up;
    std::string name;
    struct stat st;
    std::vector<std::string> forms;
  };
  struct Emptied {
    Dir dir;  // its parent
    std::string name;
    struct stat st;
  };
  std::vector<vEntry2> folders;
  std::vector<Item> items;
  std::vector<Emptied> emptied;  // children before their parents
  int64_t bytes = 0;
  int held = 0;  // folders kept open for the batch (at least)
  bool empty() const { return folders.empty() && items.empty() && emptied.empty(); }
  // Worth a flush of the disk.
  bool full() const { return items.size() >= 1024 || bytes >= (64 << 20) || held >= 64; }
  // So much unstored that the walk waits for the disk.
  bool over() const { return items.size() >= 4096 || bytes >= (256 << 20) || held >= 128; }
};

// Stores what the walk encrypted, a batch at a time: flushes it to the disk and enters it in
// the index, then removes the files' traces and originals, then the emptied folders. Once a
// first batch is full this runs on a thread of its own, so that the next files are read and
// encrypted while a batch waits for the disk; a batch taken after a slow flush holds all that
// waited meanwhile, so that a busy disk costs fewer flushes rather than a wait per batch. A
// move smaller than a batch is stored by finish(), on the walk's thread. Batches are stored
// in the walk's order; after a failed one nothing more is stored, and what waits is dropped
// (its originals stay). An original goes only after its batch is on the disk and in the index.
class Mover {
 public:
  Mover(std::shared_ptr<vSess> s, vTraceBatch& traces, vIndexHold& index)
      : s_(std::move(s)), traces_(traces), index_(index) {}
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  ~Mover() {
    try {
      finish();
    } catch (...) {
    }
  }

  void folder(vEntry2 e) {
    add([&](Pending& q) { q.folders.push_back(std::move(e)); });
  }
  void file(Pending::Item it) {
    add([&](Pending& q) {
      if (q.items.empty() || q.items.back().dir != it.dir) q.held++;
      q.bytes += it.st.st_size;
      q.items.push_back(std::move(it));
    });
  }
  void emptied(Pending::Emptied e) {
    add([&](Pending& q) {
      q.emptied.push_back(std::move(e));
      q.held++;
    });
  }

  // A batch failed: the walk stops.
  bool failed() {
    std::lock_guard l(mu_);
    return failed_;
  }

  // Stores what waits and ends the thread: the files moved, and the first batch's error.
  Moved finish() {
    {
      std::lock_guard l(mu_);
      if (closed_) return done_;
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    else if (!queue_.empty()) settle(std::exchange(queue_, Pending{}), failed_);
    closed_ = true;
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    return done_;
  }

 private:
  void add(const std::function<void(Pending&)>& put) {
    std::unique_lock l(mu_);
    // The thread takes the queue whenever it is full, so this wait always ends.
    if (thread_.joinable()) cv_.wait(l, [&] { return !queue_.over(); });
    put(queue_);
    if (!queue_.full()) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the batch is stored here and now.
        Pending p = std::exchange(queue_, Pending{});
        const bool drop = failed_;
        l.unlock();
        settle(std::move(p), drop);
        return;
      }
    }
    l.unlock();
    cv_.notify_all();
  }

  void run() {
    setTaskName("vault-move");
    for (;;) {
      Pending p;
      bool drop;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closing_ || queue_.full(); });
        if (queue_.empty()) return;  // closing, and all stored
        p = std::exchange(queue_, Pending{});
        drop = failed_;
      }
      cv_.notify_all();
      settle(std::move(p), drop);
    }
  }

  void settle(Pending p, bool drop) {
    if (drop) {
      for (auto& it : p.items) vAbandon(it.up);
      return;
    }
    try {
      Moved m = flush(p);
      std::lock_guard l(mu_);
      done_.n += m.n;
      if (m.err) {
        done_.err = m.err;
        failed_ = true;
      }
    } catch (...) {
      std::lock_guard l(mu_);
      fault_ = std::current_exception();
      failed_ = true;
    }
  }

  // The waiting folders entered in `list`.
  static void enterFolders(const std::vector<vEntry2>& folders, std::vector<vEntry2>& list) {
    for (vEntry2 e : folders) {
      if (!e.Parent.empty()) {
        bool found = false;
        for (auto& x : list) found = found || (x.ID == e.Parent && x.Dir);
        if (!found) throw E("noFolder");
      }
      e.Name = vFreeName(list, e.Parent, e.Name, "");
      list.push_back(std::move(e));
    }
  }

  // Removes each original that is still the file that was read; whether it went. A removal
  // mostly waits for the disk to free the file's blocks, so a large batch is removed by a few
  // threads at once.
  static std::vector<char> removeOriginals(const std::vector<Pending::Item>& items) {
    std::vector<char> gone(items.size(), 0);
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < items.size();) {
        const Pending::Item& it = items[i];
        struct stat now {};
        gone[i] = ::fstatat(it.dir->fd, it.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, it.st) &&
                  ::unlinkat(it.dir->fd, it.name.c_str(), 0) == 0;
      }
    };
    std::vector<std::thread> helpers;
    for (int k = 0; k < 3 && items.size() >= 64; k++) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers, the same work
      }
    }
    work();
    for (auto& t : helpers) t.join();
    return gone;
  }

  Moved flush(Pending& p) {
    Moved m;
    std::vector<std::shared_ptr<vUpload>> ups;
    for (auto& it : p.items) ups.push_back(it.up);
    if (!ups.empty() || !p.folders.empty()) {
      try {
        const auto first = [&](std::vector<vEntry2>& list) { enterFolders(p.folders, list); };
        if (ups.empty()) index_.edit(first);
        else vFinishUploads(s_, ups, &index_, first);
      } catch (const apiErr& e) {
        m.err = e;
        return m;  // dropped: their originals stay, and so do their folders
      }
    }
    // The traces on this thread (the trace batch is not shared), then the originals.
    for (auto& it : p.items)
      for (auto& f : it.forms) purgeFileTraces(f, it.st, &traces_);
    const std::vector<char> gone = removeOriginals(p.items);
    for (size_t i = 0; i < p.items.size(); i++) {
      m.n++;
      if (!gone[i]) {
        if (!m.err) m.err = E("vaultOrigLeft", p.items[i].name);
      } else if (s_->prog) {
        s_->prog(p.items[i].name);
      }
    }
    // Only an empty folder goes, and only while it is still the one that was moved.
    for (auto& e : p.emptied) {
      struct stat now {};
      if (::fstatat(e.dir->fd, e.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, e.st))
        ::unlinkat(e.dir->fd, e.name.c_str(), AT_REMOVEDIR);
    }
    return m;
  }

  const std::shared_ptr<vSess> s_;
  vTraceBatch& traces_;  // used by whoever stores: the thread, or finish() when there is none
  vIndexHold& index_;    // the same
  std::mutex mu_;        // taken alone
  std::condition_variable cv_;
  Pending queue_;  // guarded by mu_
  bool closing_ = false, failed_ = false;  // guarded by mu_
  Moved done_;                             // guarded by mu_
  std::exception_ptr fault_;               // guarded by mu_
  bool closed_ = false;                    // finish()'s own
  std::thread thread_;
};

struct Importer {
  const Device& d;
  std::shared_ptr<vSess> s;
  Mover& mover;
  std::string vaultFolder;           // "<session root>/.tarnhold-vault"
  std::vector<std::string> refused;  // the person's root and the base folder, in each form

  bool stopped() const { return s->stop && s->stop->load(); }

  // Step 5 of the checks: the vault itself, the person's root and the base folder are never
  // moved.
  void refuseOwnFolders(const std::vector<std::string>& forms) const {
    for (auto& f : forms) {
      if (within(vaultFolder, f)) throw E("badAction");
      for (auto& r : refused)
        if (samePath(r, f)) throw E("badAction");
    }
  }

  // The entry `name` of the open folder `dir`; `shown` is its path as the device names it,
  // `real` where it is, `forms` every path it has (the real one among them). A file is handed
  // to the mover; the error that ends the walk. `check` holds the rights of the folder's
  // entries (null for a chosen path).
  std::optional<apiErr> entry(const Dir& dir, const std::string& name, const std::string& shown,
                              const std::string& real, const std::vector<std::string>& forms,
                              const std::string& parent, int depth, const WriteCheck* check) {
    try {
      if (depth > kMaxDepth) throw E("badAction");
      if (stopped()) throw E("vaultStopped");
      // The failed batch's error is the move's; this one only ends the walk.
      if (mover.failed()) throw E("noAccess");
      struct stat st {};
      if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw E("noFile");
      // Links are never followed below the chosen path: like a device or a pipe, a link
      // stays where it is.
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
      if (depth > 0) {
        if (check) check->writable(shown, real);
        else writableFor(d, shown);
        refuseOwnFolders(forms);
      }
      if (S_ISDIR(st.st_mode)) return folder(dir, name, shown, real, forms, parent, depth);
      file(dir, name, forms, parent);
    } catch (const apiErr& e) {
      return e;
    }
    return std::nullopt;
  }

  std::optional<apiErr> folder(const Dir& up, const std::string& name, const std::string& shown,
                               const std::string& real, const std::vector<std::string>& forms,
                               const std::string& parent, int depth) {
    try {
      const std::string clean = vCleanName(name);
      const int opened = ::openat(up->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int openErr = errno;
      auto dir = std::make_shared<Fd>(opened);
      if (opened < 0) throw E(openErr == ENOENT ? "noFolder" : "noAccess");
      struct stat st {};
      if (::fstat(dir->fd, &st) != 0) throw E("noAccess");
      const std::string id = vNewID();
      {
        vEntry2 e;
        e.ID = id;
        e.Parent = parent;
        e.Name = clean;  // made free among the parent's children when it enters
        e.Dir = true;
        e.MTime = st.st_mtim.tv_sec;
        mover.folder(std::move(e));
      }
      // Listed through the open folder, so the names are those of the folder checked.
      const std::vector<DirEntry> entries = readDirVisible("/proc/self/fd/" + std::to_string(dir->fd));
      const WriteCheck check(d);
      for (const DirEntry& e : entries) {
        std::vector<std::string> sub;
        sub.reserve(forms.size());
        for (auto& f : forms) sub.push_back(joinPath(f, e.name));
        // What was encrypted before an error is still stored, and a batch's error comes first.
        if (auto err = entry(dir, e.name, joinPath(shown, e.name), joinPath(real, e.name), sub, id, depth + 1, &check))
          return err;
      }
      // Removed after its files, with a later batch.
      mover.emptied({up, name, st});
    } catch (const apiErr& e) {
      return e;
    }
    return std::nullopt;
  }

  // Encrypts the file into an upload handed to the mover; a file that is not regular once
  // open is left alone.
  void file(const Dir& dir, const std::string& name, const std::vector<std::string>& forms,
            const std::string& parent) {
    const std::string clean = vCleanName(name);
    // Not blocking: a pipe put in the file's place after the look would hang the open.
    Fd f(::openat(dir->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) throw E("noAccess");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw E("noAccess");
    if (!S_ISREG(st.st_mode)) return;

    int out = -1;
    std::shared_ptr<vUpload> up = vStartUpload(s, parent, clean, st.st_size, &out);
    Fd written(out);
    up->mtime = st.st_mtim.tv_sec;
    try {
      std::lock_guard hold(up->mu);
      int64_t left = st.st_size;
      vUploadPart(s, *up, [&](char* buf, size_t n) -> size_t {
        if (left == 0) return 0;
        size_t want = size_t(std::min<int64_t>(int64_t(n), left));
        ssize_t got;
        do got = ::read(f.fd, buf, want);
        while (got < 0 && errno == EINTR);
        if (got <= 0) throw std::runtime_error("read");  // the file shrank or broke
        left -= got;
        return size_t(got);
      }, written.fd);
      // The copy is the file only when the file did not change while it was read.
      struct stat after {};
      char extra;
      if (up->done != st.st_size || ::fstat(f.fd, &after) != 0 || after.st_size != st.st_size ||
          after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
          ::read(f.fd, &extra, 1) != 0)
        throw E("noAccess");
      const int fd = written.fd;
      written.fd = -1;
      if (::close(fd) != 0) throw E("noAccess");
      // Written whole: the file key leaves the secure heap now rather than with the batch.
      SecStr().swap(up->fkey);
      up->ctx.reset();
    } catch (const apiErr& e) {
      vAbandon(up);
      // A file that ended early or could not be read is one that changed while it was read.
      throw e.code == "badAction" ? E("noAccess") : e;
    } catch (...) {
      vAbandon(up);
      throw;
    }
    mover.file({dir, up, name, st, forms});
  }
};

// The chosen path's checks; the move of what it names.
Moved importChosen(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                   const std::string& parent, int depth, vTraceBatch& batch, vIndexHold& index) {
  Moved m;
  try {
    if (depth > kMaxDepth) throw E("badAction");
    if (s->stop && s->stop->load()) throw E("vaultStopped");
    if (path.rfind("smb://", 0) == 0) throw E("vaultNoSmb");
    Mover mover(s, batch, index);
    Importer im{d, s, mover, joinPath(s->root, kVaultFolder), {}};
    for (const std::string& r : {d.isAdmin() ? ownerRoot() : d.Folder, baseDir()}) {
      if (r.empty()) continue;
      im.refused.push_back(cleanPath(r));
      im.refused.push_back(realForm(cleanPath(r)));
    }
    im.refused.push_back(cleanPath(s->root));
    // The vault folder answers as what may not be moved, not as a folder that is not there.
    if (path.rfind('/', 0) == 0) im.refuseOwnFolders({cleanPath(path)});
    const std::string shown = writableFor(d, path);
    // A chosen link is taken for where it leads, which must be writable too.
    const std::string real = realForm(shown);
    if (real != shown) writableFor(d, real);
    std::vector<std::string> forms = {shown};
    for (auto& f : realForms(d, real))
      if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
    im.refuseOwnFolders(forms);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) throw E("noFile");
    const Json up = parentOf(real);
    if (!up.is_string()) throw E("badAction");
    auto dir = std::make_shared<Fd>(::open(up.get<std::string>().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->fd < 0) throw E("noAccess");
    std::optional<apiErr> walked = im.entry(dir, baseName(real), shown, real, forms, parent, depth, nullptr);
    m = mover.finish();
    if (!m.err) m.err = walked;
    return m;
  } catch (const apiErr& e) {
    m.err = e;
  }
  return m;
}

}  // namespace

int64_t vaultImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent, int depth) {
  vTraceBatch batch;
  vIndexHold index(s);
  Moved m = importChosen(d, s, path, parent, depth, batch, index);
  if (m.err) throw *m.err;
  return m.n;
}

int64_t countFiles(const std::string& path) {
  std::function<int64_t(const std::string&, int)> below = [&](const std::string& dir, int depth) -> int64_t {
    if (depth > kMaxDepth) return 0;
    int64_t n = 0;
    std::vector<DirEntry> entries;
    try {
      entries = readDirVisible(dir);
    } catch (const apiErr&) {
      return 0;
    }
    for (auto& e : entries) {
      if (e.type == S_IFREG) n++;
      else if (e.type == S_IFDIR) n += below(joinPath(dir, e.name), depth + 1);
    }
    return n;
  };
  return std::max<int64_t>(1, isDirPath(path) ? below(path, 1) : 1);
}

// ---- jobs ----

namespace {

struct vJob {
  std::string ID;
  int64_t Total = 0, Done = 0, Items = 0, Item = 0;
  std::string Cur, Err;
  bool Finished = false, Stopped = false;
  int64_t At = 0;  // Unix seconds
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

std::mutex jobMu;                                       // guards jobs and every vJob field but stop
std::condition_variable jobEnded;                       // a job's Finished became true (jobMu)
std::map<std::string, std::shared_ptr<vJob>> jobs;      // person key -> job

void jobTask(Device d, std::shared_ptr<vSess> copy, std::shared_ptr<vJob> job, std::vector<std::string> paths,
             std::string parent) {
  bool decoy;
  {
    std::lock_guard l(vaultMu);
    decoy = copy->decoy;
  }
  try {
    int64_t total = 0;
    for (auto& p : paths) {
      try {
        total += countFiles(realForm(writableFor(d, p)));
      } catch (const apiErr&) {
      }
    }
    {
      std::lock_guard l(jobMu);
      job->Total = total;
    }
    vTraceBatch batch;
    vIndexHold index(copy);
    for (size_t i = 0; i < paths.size(); i++) {
      if (job->stop->load()) break;
      {
        std::lock_guard l(jobMu);
        job->Item = int64_t(i) + 1;
      }
      std::optional<std::string> err;
      try {
        if (decoy) {
          decoyImport(d, copy, paths[i], parent);
        } else {
          Moved m = importChosen(d, copy, paths[i], parent, 0, batch, index);
          if (m.err) err = m.err->what();
        }
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (err) {
        if (!job->stop->load()) {
          std::lock_guard l(jobMu);
          job->Err = *err;
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard l(jobMu);
    job->Err = e.what();
  }
  {
    std::lock_guard l(vaultMu);
    secZero(copy->key);
  }
  int64_t done;
  {
    std::lock_guard l(jobMu);
    job->Finished = true;
    job->Stopped = job->stop->load();
    job->Cur.clear();
    done = job->Done;
  }
  jobEnded.notify_all();
  logf("保險箱：%s 移入 %d 個檔案", d.Name, done);
}

}  // namespace

std::string vJobStart(const Device& d, const std::shared_ptr<vSess>& s, const std::vector<std::string>& paths,
                      const std::string& parent) {
  if (paths.empty()) throw E("badAction");
  const std::string who = d.personKey();
  auto job = std::make_shared<vJob>();
  {
    std::lock_guard l(jobMu);
    auto it = jobs.find(who);
    if (it != jobs.end() && !it->second->Finished) throw E("vaultBusy");
    job->ID = vNewID();
    job->Items = int64_t(paths.size());
    job->At = now();
    jobs[who] = job;
  }
  // The job's own session: never in the session table, so a lock or the idle sweep leaves
  // it alone; its key copy is zeroed when the job ends.
  auto copy = std::make_shared<vSess>();
  {
    std::lock_guard l(vaultMu);
    copy->decoy = s->decoy;
    copy->droot = s->droot;
    copy->dreal = s->dreal;
    copy->dids = s->dids;
    copy->drev = s->drev;
    copy->pid = s->pid;
    copy->root = s->root;
    copy->key = s->key;
    copy->last = s->last;
  }
  copy->stop = job->stop;
  copy->prog = [job](const std::string& name) {
    std::lock_guard l(jobMu);
    job->Done++;
    job->Cur = name;
  };
  goTask("vault-import", [d, copy, job, paths, parent] { jobTask(d, copy, job, paths, parent); });
  return job->ID;
}

Json vJobStatus(const std::string& personKey) {
  std::lock_guard l(jobMu);
  auto it = jobs.find(personKey);
  if (it == jobs.end() || (it->second->Finished && now() - it->second->At > kJobShown)) return Json{{"job", ""}};
  const vJob& j = *it->second;
  return Json{{"job", j.ID},         {"total", std::max(j.Total, j.Done)},
              {"done", j.Done},      {"items", j.Items},
              {"item", j.Item},      {"cur", j.Cur},
              {"err", j.Err},        {"finished", j.Finished},
              {"stopped", j.Stopped}};
}

void vJobStop(const std::string& personKey) {
  std::lock_guard l(jobMu);
  auto it = jobs.find(personKey);
  if (it != jobs.end() && !it->second->Finished) it->second->stop->store(true);
}

void vJobStopWait(const std::string& personKey) {
  std::unique_lock l(jobMu);
  auto it = jobs.find(personKey);
  if (it == jobs.end()) return;
  std::shared_ptr<vJob> job = it->second;
  job->stop->store(true);
  jobEnded.wait(l, [&] { return job->Finished; });
}

void vJobClear(const std::string& personKey, const std::string& job) {
  std::lock_guard l(jobMu);
  auto it = jobs.find(personKey);
  if (it != jobs.end() && it->second->Finished && it->second->ID == job) jobs.erase(it);
}

void vJobsResetForTest() {
  std::lock_guard l(jobMu);
  jobs.clear();
}

}  // namespace th
