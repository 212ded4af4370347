/*
 * Keeps each person's album database in memory and on disk, and answers who a person is and where
 * their files lie. A database is read at first use, changed in the cache under the album lock, and
 * written back whole. A file that cannot be read is moved aside, or saving is blocked for that
 * person, so that an empty database does not overwrite it. Callers either save while holding the
 * lock or let go of it and use the coalescing save, which lets one write serve several changes.
 */
#include "media/albums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "media/albjson.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/notify.h"
#include "server/state.h"

namespace th {

bool AlbumSource::noDl(const std::string& albumID) const {
  return std::find(NoDl.begin(), NoDl.end(), albumID) != NoDl.end();
}

std::mutex& albumMu() {
  // A function-local static is built on first use, so callers do not depend on the order in which
  // globals are initialised.
  static std::mutex m;
  return m;
}
AlbumMem& albumMem() {
  static AlbumMem m;
  return m;
}
void albumsResetForTest() {
  std::lock_guard l(albumMu());
  albumMem() = AlbumMem{};
}

// Separators and ".." become "_", so the file lies directly in the albums folder: "@owner" is
// stored as "_owner.json".
std::string albFile(const std::string& person) {
  std::string name;
  for (size_t i = 0; i < person.size(); i++) {
    char c = person[i];
    if (c == '.' && i + 1 < person.size() && person[i + 1] == '.') {
      name += '_';
      i++;
    } else if (c == '/' || c == '\\' || c == '@' || c == ':') {
      name += '_';
    } else {
      name += c;
    }
  }
  return settings().dataDir + "/albums/" + name + ".json";
}

namespace {

// Borrows the descriptor; albLoadLocked closes it after decoding, also when a read throws.
class FdReader : public http::BodyReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      // 0 marks the end of the file and is passed on. An interrupted read is repeated; other
      // errors end the load with their text as the reason.
      if (k >= 0) return size_t(k);
      if (errno != EINTR) throw std::runtime_error("read: " + errnoText(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

namespace {

// Moves a person's album file that cannot be read aside as "<name>.broken-<Unix seconds>",
// never over another file, so the next save starts a new file and the old one stays for
// repair. When it cannot be moved, the person's saves are refused instead.
void setAsideLocked(const std::string& person, const std::string& file, const std::string& why) {
  const std::string base = file + ".broken-" + std::to_string(now());
  std::string kept;
  try {
    // Tries the plain name first, then "-2" up to "-100", for files set aside within the same
    // second.
    for (int i = 1; i <= 100 && kept.empty(); i++) {
      std::string to = i == 1 ? base : base + "-" + std::to_string(i);
      if (moveNoReplace(file, to)) kept = to;
    }
  } catch (const std::exception& e) {
    logf("相簿：%s 的相簿檔讀不了（%s），也移不開（%s）；在修好以前不會寫入這個檔", person, why, e.what());
    // From here on albSaveLocked refuses this person, so the unreadable file is not overwritten by
    // the empty database now in the cache.
    albumMem().unsaveable.insert(person);
    return;
  }
  if (kept.empty()) {
    albumMem().unsaveable.insert(person);
    return;
  }
  logf("相簿：%s 的相簿檔讀不了（%s），原檔留在 %s；這個人的相簿先從空的開始", person, why, kept);
  Notice n;
  n.Kind = "albumBroken";
  n.Name = std::filesystem::path(kept).filename().string();
  n.From = albPersonName(person);
  notifyAdd("@owner", n);
}

}  // namespace

bool albKnownPerson(const std::string& person) {
  if (person == "@owner") return true;
  for (auto& u : LoadState()->Users)
    if (u.ID == person) return true;
  return false;
}

// Atomic because albSaveCount reads it without the album lock.
static std::atomic<int64_t> saves{0};

// The result refers to a map node, so it stays valid while other persons are loaded, but it may be
// used only under the album lock.
AlbumDB& albLoadLocked(const std::string& person) {
  auto& mem = albumMem();
  auto it = mem.cache.find(person);
  if (it != mem.cache.end()) return it->second;
  AlbumDB db;
  const std::string file = albFile(person);
  // O_NONBLOCK keeps the open from hanging with the lock held if the path is a pipe.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string why;
  if (fd >= 0) {
    try {
      FdReader in(fd);
      if (!decodeAlbumDB(in, db)) why = "不是有效的相簿資料";
    } catch (const std::exception& e) {
      why = e.what();
    }
    ::close(fd);
  } else if (errno != ENOENT) {
    why = errnoText(errno);
  }
  if (!why.empty()) {
    // A failed decode may have filled part of the records, so they are discarded before the empty
    // database is cached.
    db = AlbumDB{};
    setAsideLocked(person, file, why);
  }
  // The empty result is cached too, so a missing or broken file is dealt with once and not on
  // every call.
  return mem.cache.emplace(person, std::move(db)).first->second;
}

void albSaveLocked(const std::string& person) {
  auto& mem = albumMem();
  auto it = mem.cache.find(person);
  if (it == mem.cache.end()) return;
  if (mem.unsaveable.count(person))
    throw std::runtime_error("相簿檔 " + albFile(person) + " 讀不了也移不開，先不寫入");
  ::mkdir((settings().dataDir + "/albums").c_str(), 0700);
  // The sharing index is derived from the databases. It is dropped before the write because the
  // cache has already changed, even if the write then fails.
  mem.sharedBuilt = false;
  mem.shared.clear();
  mem.sharedFiles.clear();
  const AlbumDB& db = it->second;
  saves++;
  writeFileSyncWith(albFile(person), 0600, [&](const std::function<void(std::string_view)>& sink) {
    encodeAlbumDB(db, sink);
  });
}

namespace {

// Per person: changes made and changes written, counted by albSaveLocked's callers that
// coalesce, and the one saver at a time.
struct SaveQueue {
  std::mutex mu;          // held by the one coalescing saver; taken before the album lock
  int64_t written = 0;    // guarded by the album lock: the change count the file holds
  int64_t changes = 0;    // guarded by the album lock
};
std::map<std::string, std::shared_ptr<SaveQueue>> queues;  // guarded by the album lock

}  // namespace

int64_t albSaveCount() { return saves.load(); }

void albSaveCoalesced(const std::string& person) {
  std::shared_ptr<SaveQueue> q;
  int64_t mine;
  {
    std::lock_guard l(albumMu());
    auto& e = queues[person];
    if (!e) e = std::make_shared<SaveQueue>();
    q = e;
    // The caller's ticket: its change is on disk once written reaches this number.
    mine = ++q->changes;
  }
  // The album lock was released above, so the order is the queue first and the album lock second;
  // the reverse could deadlock with another saver.
  std::lock_guard one(q->mu);
  std::lock_guard l(albumMu());
  if (q->written >= mine) return;  // a save that began after this change wrote it
  // Every change counted so far is in the cache. If tickets 5, 6 and 7 are waiting, the first
  // saver writes up to 7 and the other two return at the check above.
  const int64_t upTo = q->changes;
  try {
    albSaveLocked(person);
    // Moves only after a successful write, so after a failure the next waiting caller tries again.
    q->written = upTo;
  } catch (const std::exception&) {
    // the records stay in the cache; the next save writes them
  }
}

static std::string ownerRootOf(const State& s) {
  if (!s.Own || s.Own->Root.empty() || !isDirPath(s.Own->Root)) return "";
  return s.Own->Root;
}

// The owner needs a root that is a folder right now; for other persons a configured folder is
// enough, whether or not it exists.
std::string albPerson(const Device& d) {
  std::string key = d.personKey();
  if (key.empty()) throw E("noFolder");
  if (key == "@owner" ? ownerRootOf(*LoadState()).empty() : d.Folder.empty()) throw E("noFolder");
  return key;
}

// "" stands for an unknown person as well as an owner whose root is gone, so callers must test for
// it before joining paths.
std::string personRoot(const std::string& person) {
  auto s = LoadState();
  if (person == "@owner") return ownerRootOf(*s);
  for (auto& u : s->Users)
    if (u.ID == person) return u.Folder;
  return "";
}

std::string albPersonName(const std::string& person) {
  auto s = LoadState();
  if (person == "@owner") {
    if (s->Own && !s->Own->Root.empty()) {
      // Trailing slashes go first, so "/srv/home/" yields "home" and not an empty name.
      std::string r = s->Own->Root;
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      return r.substr(r.rfind('/') + 1);
    }
    return "本人";
  }
  for (auto& u : s->Users)
    if (u.ID == person) return u.Name;
  return "";
}

std::vector<std::string> albPeople() {
  std::vector<std::string> out{"@owner"};
  for (auto& u : LoadState()->Users) out.push_back(u.ID);
  return out;
}

// Works on the text alone, without resolving symbolic links: "/a/./b/../c/" becomes "/a/c", and an
// empty path becomes ".".
std::string albKey(const std::string& path) {
  std::string k = std::filesystem::path(path).lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k.empty() ? "." : k;
}

std::string albumLink(const std::string& owner, const std::string& src, const std::string& id) {
  // The parts are escaped one by one and the slashes added outside, so the separators themselves
  // stay literal.
  return "::album/" + http::queryEscape(owner) + "/" + http::queryEscape(src) + "/" + http::queryEscape(id);
}

AlbumHooks& albumHooks() {
  static AlbumHooks h;
  return h;
}

std::string albActor(const Device& d) {
  // The hook is empty until the household side installs it, and calling an empty std::function
  // would throw.
  std::string n = albumHooks().nasNameOf ? albumHooks().nasNameOf(d) : "";
  return n.empty() ? d.Name : n;
}

}  // namespace th
