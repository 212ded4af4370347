#include "media/albums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/http/http.h"
#include "media/albjson.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"

namespace th {

bool AlbumSource::noDl(const std::string& albumID) const {
  return std::find(NoDl.begin(), NoDl.end(), albumID) != NoDl.end();
}

std::mutex& albumMu() {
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

class FdReader : public http::BodyReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) throw std::runtime_error("read: " + errnoText(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

AlbumDB& albLoadLocked(const std::string& person) {
  auto& mem = albumMem();
  auto it = mem.cache.find(person);
  if (it != mem.cache.end()) return it->second;
  AlbumDB db;
  int fd = ::open(albFile(person).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    FdReader in(fd);
    // A file that is not a valid database is an empty one.
    if (!decodeAlbumDB(in, db)) db = AlbumDB{};
    ::close(fd);
  }
  return mem.cache.emplace(person, std::move(db)).first->second;
}

void albSaveLocked(const std::string& person) {
  auto& mem = albumMem();
  auto it = mem.cache.find(person);
  if (it == mem.cache.end()) return;
  ::mkdir((settings().dataDir + "/albums").c_str(), 0700);
  mem.sharedBuilt = false;
  mem.shared.clear();
  const AlbumDB& db = it->second;
  writeFileSyncWith(albFile(person), 0600, [&](const std::function<void(std::string_view)>& sink) {
    encodeAlbumDB(db, sink);
  });
}

static std::string ownerRootOf(const State& s) {
  if (!s.Own || s.Own->Root.empty() || !isDirPath(s.Own->Root)) return "";
  return s.Own->Root;
}

std::string albPerson(const Device& d) {
  std::string key = d.personKey();
  if (key.empty()) throw E("noFolder");
  if (key == "@owner" ? ownerRootOf(*LoadState()).empty() : d.Folder.empty()) throw E("noFolder");
  return key;
}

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

std::string albKey(const std::string& path) {
  std::string k = std::filesystem::path(path).lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k.empty() ? "." : k;
}

std::string albumLink(const std::string& owner, const std::string& src, const std::string& id) {
  return "::album/" + http::queryEscape(owner) + "/" + http::queryEscape(src) + "/" + http::queryEscape(id);
}

AlbumHooks& albumHooks() {
  static AlbumHooks h;
  return h;
}

std::string albActor(const Device& d) {
  std::string n = albumHooks().nasNameOf ? albumHooks().nasNameOf(d) : "";
  return n.empty() ? d.Name : n;
}

}  // namespace th
