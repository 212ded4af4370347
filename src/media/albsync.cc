/*
 * Takes in a phone's album list, works out which assets have no file here, and maps assets to
 * backed-up files. The sync stores the list under the album lock and marks the wanted assets as
 * bits by place, an item's running number across the phone's albums; the reply turns the bits back
 * into IDs when it is written. The mapping request searches the disk before it takes the lock,
 * then stores paths in the source and miss reasons in memory. A source, made by a sync or by a
 * noted backup, must exist before a mapping request can store anything.
 */
#include "media/albsync.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/bkdirs.h"
#include "files/paths.h"
#include "media/albjson.h"
#include "server/errors.h"
#include "server/log.h"

namespace th {
namespace {

constexpr size_t kMaxID = 200;
constexpr size_t kMaxTitle = 300;
constexpr int kVariants = 999;
// Separates the case from the details in the texts of albMissWhy; reasonCase cuts there, so both
// must use this same character.
constexpr const char* kColon = "：";

// name split at its last dot: {stem, ".ext"}.
std::pair<std::string, std::string> splitExt(const std::string& name) {
  // Only the last dot counts: "a.b.jpg" gives {"a.b", ".jpg"}, and a name without a dot has an
  // empty extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Variant 1 is the plain name and later ones put the number before the extension: "IMG_1.JPG" with
// j = 2 becomes "IMG_1-2.JPG".
std::string candidate(const std::string& folder, const std::string& name, int j) {
  if (j == 1) return joinPath(folder, name);
  auto [stem, ext] = splitExt(name);
  return joinPath(folder, stem + "-" + std::to_string(j) + ext);
}

// Simple Unicode case folding of both texts, code point by code point.
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0, na = int32_t(a.size()), nb = int32_t(b.size());
  while (i < na && j < nb) {
    UChar32 x, y;
    U8_NEXT(a.data(), i, na, x);
    U8_NEXT(b.data(), j, nb, y);
    // U8_NEXT gives a negative value for ill-formed bytes, which must not reach the folding. Two
    // ill-formed sequences at the same point count as equal.
    if (x < 0 || y < 0) {
      if (x != y) return false;
      continue;
    }
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Text left over on one side means that the other is only a prefix of it.
  return i == na && j == nb;
}

// path below root, as a relative path; nullopt when it does not lie below root.
std::optional<std::string> relUnder(const std::string& root, const std::string& path) {
  // Both sides are normalised first, so a trailing slash or a "." element does not decide the
  // answer.
  std::string r = albKey(root), p = albKey(path);
  if (p == r) return ".";
  // The root "/" already ends in the slash that the general test below expects after the root.
  if (r == "/") return p.size() > 1 ? std::optional(p.substr(1)) : std::nullopt;
  // The slash test keeps "/a/bc" from passing as a path below "/a/b".
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::nullopt;
}

// The case of a reason: the text before its first "：", or the whole text.
std::string reasonCase(const std::string& why) {
  size_t c = why.find(kColon);
  return c == std::string::npos || c == 0 ? why : why.substr(0, c);
}

// The lookup tables and the asked list must share this function. Its values are compared only
// within the running process and are not written to disk.
uint64_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Every asset ID of every album, each looked at once: an open-addressing set of places,
// 8 bytes a slot holding the place and the top half of the ID's hash, so that a probe reads
// the ID itself only when the hashes agree.
class SeenSet {
 public:
  // The slot count is a power of two, so the mask can replace a division, and at least twice the
  // total, so a probe always reaches an empty slot. For 2,000,000 items that is 4,194,304 slots,
  // or 32 MiB.
  SeenSet(const std::vector<Album>& albums, const std::vector<size_t>& first, size_t total)
      : albums_(albums), first_(first) {
    size_t n = 16;
    while (n < total * 2) n <<= 1;
    slots_.assign(n, 0);
    mask_ = n - 1;
  }
  // True when s (of hash h) is in the set; otherwise the slot it would take is kept for add().
  bool find(std::string_view s, uint64_t h) {
    const uint64_t tag = h >> 32;
    for (size_t k = h & mask_;; k = (k + 1) & mask_) {
      uint64_t v = slots_[k];
      // Zero can mean empty because add() stores place + 1, which also explains the - 1 below.
      if (v == 0) {
        free_ = k;
        return false;
      }
      if (v >> 32 == tag && at(uint32_t(v) - 1) == s) return true;
    }
  }
  // Records the ID of hash h that the last find() missed, found at `place`.
  void add(size_t place, uint64_t h) { slots_[free_] = (h >> 32) << 32 | (place + 1); }

 private:
  // Finds the last album starting at or before the place. With starts {0, 3, 3}, place 3 belongs
  // to album 2: album 1 is empty and is stepped over.
  std::string_view at(size_t place) const {
    const size_t a = size_t(std::upper_bound(first_.begin(), first_.end(), place) - first_.begin()) - 1;
    return albums_[a].Items[place - first_[a]];
  }
  // Held by reference, so the albums and their starts must stay unchanged while the set is in use.
  const std::vector<Album>& albums_;
  const std::vector<size_t>& first_;
  std::vector<uint64_t> slots_;
  // free_ holds the slot of the latest missed find(), so add() must follow that find() with no
  // other one between.
  size_t mask_ = 0, free_ = 0;
};

// The phone's asset map by hash for the sync's two million look-ups (a walk of the sorted map
// costs a cache miss a level).
class AssetIndex {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  // The table is at most half full, as in SeenSet, so probes end. Slots point at the map's own
  // entries, so the map must outlive the index and lose no entry meanwhile. Map keys are unique,
  // so filling needs no comparison of IDs.
  explicit AssetIndex(const Map& m) {
    size_t n = 16;
    while (n < m.size() * 2) n <<= 1;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    for (auto& e : m) {
      const uint64_t h = idHash(e.first);
      size_t k = h & mask_;
      while (slots_[k].e) k = (k + 1) & mask_;
      slots_[k] = {h, &e};
    }
  }
  // The path of the asset whose ID (of hash h) is id; null when it is not mapped.
  const std::string* find(std::string_view id, uint64_t h) const {
    // A null entry ends the probe. The full hash is compared first, so the ID text is read only on
    // a likely hit.
    for (size_t k = h & mask_; slots_[k].e; k = (k + 1) & mask_)
      if (slots_[k].h == h && slots_[k].e->first == id) return &slots_[k].e->second;
    return nullptr;
  }

 private:
  struct Slot {
    uint64_t h = 0;
    const Map::value_type* e = nullptr;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Entries come out in key order, as in "map[.heic:2 .raw:1]"; an empty map gives "map[]".
std::string countsText(const std::map<std::string, int>& m) {
  std::string out = "map[";
  bool first = true;
  for (auto& [k, n] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + std::to_string(n);
  }
  return out + "]";
}

}  // namespace

// The binary search relies on albumsSyncReply leaving the list sorted. Only hashes are kept, so a
// different ID with the same hash would also be reported as asked.
bool albAskedLocked(const std::string& person, std::string_view id) {
  auto& asked = albumMem().asked;
  auto it = asked.find(person);
  return it != asked.end() && std::binary_search(it->second.begin(), it->second.end(), idHash(id));
}

// These texts must equal the openings of the sentences in albMissWhy, up to the colon; a wording
// changed in only one place would yield "".
std::string albMissCode(std::string_view c) {
  if (c == "沒有月份資料夾") return "noMonth";
  if (c == "同名但大小不同") return "size";
  if (c == "檔名不同") return "name";
  if (c == "沒有這個檔案") return "noFile";
  return "";
}

// x &= x - 1 clears the lowest set bit, so places come in rising order and the album index only
// moves forward, passing empty albums. With starts {0, 50}, word 1 bit 6 is place 70: item 20 of
// album 1.
template <class Fn> void AlbSyncReply::each(const std::vector<uint64_t>& bits, Fn&& fn) const {
  size_t a = 0;
  for (size_t w = 0; w < bits.size(); w++)
    for (uint64_t x = bits[w]; x; x &= x - 1) {
      const size_t p = w * 64 + size_t(std::countr_zero(x));
      while (p >= first_[a] + lists_[a].size()) a++;
      fn(lists_[a][p - first_[a]]);
    }
}

void AlbSyncReply::write(const std::function<void(std::string_view)>& sink) const {
  constexpr size_t kPiece = 64 << 10;
  std::string buf;
  buf.reserve(kPiece + 1024);
  auto list = [&](const std::vector<uint64_t>& bits, size_t n) {
    if (n == 0) {
      // An empty list is written as null, not [], so a reader of the answer has to accept both
      // forms.
      buf += "null";
      return;
    }
    buf += '[';
    bool first = true;
    each(bits, [&](std::string_view id) {
      if (!first) buf += ',';
      first = false;
      appendJsonStr(buf, id);
      // Tested after a whole ID has been appended, so a piece may pass 64 KiB by the rest of that
      // ID but never splits one.
      if (buf.size() >= kPiece) {
        sink(buf);
        buf.clear();
      }
    });
    buf += ']';
  };
  buf += "{\"missing\":";
  list(missing_, nMissing_);
  buf += ",\"needShared\":";
  list(needShared_, nNeedShared_);
  buf += ",\"ok\":true}";
  sink(buf);
}

std::string AlbSyncReply::text() const {
  std::string out;
  write([&](std::string_view s) { out.append(s); });
  return out;
}

// Limits are checked before the lock is taken and before anything is stored, so a refused list
// leaves the database as it was, though the caller's albums may already be normalised.
AlbSyncReply albumsSyncReply(const Device& d, const std::string& name, std::vector<Album>& albums) {
  const std::string person = albPerson(d);
  if (albums.size() > kAlbMaxAlbums) throw E("badAction");
  size_t total = 0;
  for (auto& a : albums) {
    if (a.ID.empty() || a.ID.size() > kMaxID) throw E("badAction");
    a.Title = trimSpace(a.Title);
    if (a.Title.size() > kMaxTitle) a.Title.resize(kMaxTitle);
    // Any kind other than "shared", the empty one included, is treated as the user's own album.
    if (a.Kind != "shared") a.Kind = "user";
    if (a.Folder.size() > kAlbMaxFolder) a.Folder.resize(kAlbMaxFolder);
    total += a.Items.size();
  }
  // The sum is bounded before it sizes the bit arrays and the hash table, and it keeps place + 1
  // within the 32 bits of a slot.
  if (total > kAlbMaxItems) throw E("badAction");

  AlbSyncReply reply;
  std::lock_guard lock(albumMu());
  AlbumDB& db = albLoadLocked(person);
  // Creates the source on the phone's first sync. A later sync replaces the album list but keeps
  // Assets, so earlier matches still count.
  AlbumSource& src = db.Sources[d.ID];
  src.Name = trimSpace(name);
  if (src.Name.empty()) src.Name = d.Name;
  src.Albums = std::move(albums);
  albums.clear();
  src.Synced = now();

  // The views point into the stored albums' IDs, so src.Albums must not change while this set is
  // used.
  std::set<std::string_view> listed;
  for (auto& a : src.Albums) listed.insert(a.ID);
  // Settings of albums the phone no longer lists go with them; an album that comes back later
  // starts without them.
  std::erase_if(src.NoDl, [&](const std::string& id) { return !listed.count(id); });
  std::erase_if(src.Shares, [&](const auto& e) { return !listed.count(e.first); });

  reply.lists_.reserve(src.Albums.size());
  reply.first_.reserve(src.Albums.size());
  for (auto& a : src.Albums) {
    // Each start is the previous start plus the previous size: sizes 3, 0, 2 give 0, 3, 3.
    reply.first_.push_back(reply.first_.empty() ? 0 : reply.first_.back() + reply.lists_.back().size());
    // The copy shares the stored text block. A later change to the stored list makes its own
    // block, so the reply stays readable after the lock is released.
    reply.lists_.push_back(a.Items);
  }
  // Rounds up to whole 64-bit words: 65 items need two, no items need none.
  reply.missing_.assign((total + 63) / 64, 0);
  reply.needShared_.assign((total + 63) / 64, 0);

  const std::string root = personRoot(person);
  size_t looked = 0;
  {
    SeenSet seen(src.Albums, reply.first_, total);
    AssetIndex index(src.Assets);
    for (size_t ai = 0; ai < src.Albums.size(); ai++) {
      const Album& a = src.Albums[ai];
      const bool shared = a.Kind == "shared", off = shared && src.noDl(a.ID);
      for (size_t ii = 0; ii < a.Items.size(); ii++) {
        std::string_view id = a.Items[ii];
        const uint64_t h = idHash(id);
        // An asset listed in several albums is judged at the first place that settles it, so it
        // appears once at most in the whole answer.
        if (seen.find(id, h)) continue;
        const std::string* m = index.find(id, h);
        // A mapping alone is not enough: the file must still exist, so an asset whose backup was
        // deleted is asked for again.
        bool present = m && !root.empty() && isFile(joinPath(root, *m));
        // Left out of the seen set on purpose: were it added, a user album or a shared album with
        // downloads on could no longer request the asset.
        if (!present && off) continue;  // a later album that lists it looks again
        const size_t p = reply.first_[ai] + ii;
        seen.add(p, h);
        looked++;
        if (present) continue;
        (shared ? reply.needShared_ : reply.missing_)[p / 64] |= uint64_t(1) << (p % 64);
        (shared ? reply.nNeedShared_ : reply.nMissing_)++;
      }
    }
  }
  // Hashes accumulate over all syncs of the person's phones, and only for missing assets, not for
  // those wanted from shared albums.
  auto& asked = albumMem().asked[person];
  asked.reserve(asked.size() + reply.nMissing_);
  reply.each(reply.missing_, [&](std::string_view id) { asked.push_back(idHash(id)); });
  // Sorted for albAskedLocked, and duplicates go because repeated syncs ask for the same assets
  // again.
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  asked.shrink_to_fit();

  albSaveLocked(person);
  logf("相簿同步：%s 的 %s，%d 本相簿、%d 張照片（%d 張待對照、%d 張共享相簿待下載）", albPersonName(person), src.Name,
       src.Albums.size(), looked, reply.nMissing_, reply.nNeedShared_);
  return reply;
}

std::string albumsSync(const Device& d, const std::string& name, std::vector<Album>& albums) {
  return albumsSyncReply(d, name, albums).text();
}

// The disk search runs without the album lock, so a slow folder does not hold up other album
// requests; only the results are stored under it.
Json albumsMap(const Device& d, const std::vector<albMapItem>& items) {
  const std::string person = albPerson(d);
  if (items.size() > kAlbMaxMap) throw E("badAction");
  const std::string root = personRoot(person);
  if (root.empty()) throw E("noFolder");
  const std::string bdir = phoneBackupDir(root, "iphone");

  std::map<std::string, std::string> matches;  // asset ID -> path below the root
  std::map<std::string, std::string> reasons;  // asset ID -> why nothing was found
  for (const albMapItem& it : items) {
    const std::string file = phoneFileName(it.Name);
    // A name ending in a slash comes back empty from phoneFileName. Such items and dot files are
    // skipped without a reason.
    if (it.ID.empty() || file.empty() || file[0] == '.') continue;
    bool found = false;
    // The capture day is tried first, then its neighbours, because a photo taken near midnight at
    // a month's end may be filed under the other month: for 1 March, -1 reaches February.
    for (int delta : {0, -1, 1}) {
      const std::string path = bkFind(joinPath(bdir, bkMonth(addLocalDays(it.Time, delta))), file, it.Size);
      if (path.empty()) continue;
      found = true;
      auto rel = relUnder(root, path);
      // An asset can arrive as several files. The first match stays unless a later one is marked
      // as the edit, which replaces it.
      if (rel && (!matches.count(it.ID) || it.Edit)) matches[it.ID] = *rel;
      break;
    }
    // Keeps the first reason per asset. It is ignored further down if another file of the same
    // asset did match.
    if (!found && !reasons.count(it.ID)) reasons[it.ID] = albMissWhy(bdir, it.Time, file, it.Size);
  }

  std::map<std::string, int> cases;
  std::vector<std::string> examples;
  int notFound = 0;
  for (auto& [id, why] : reasons) {
    if (matches.count(id)) continue;
    notFound++;
    cases[reasonCase(why)]++;
    if (examples.size() < 8) examples.push_back(why);
  }
  if (notFound > 0) {
    std::string ex;
    for (auto& e : examples) ex += (ex.empty() ? "" : "；") + e;
    logf("相簿對照：送來 %d 個檔案、對照到 %d 張，%d 張找不到 %v（備份資料夾 %s）例如：%s", items.size(), matches.size(),
         notFound, countsText(cases), bdir, ex);
  } else if (!items.empty()) {
    logf("相簿對照：送來 %d 個檔案、對照到 %d 張", items.size(), matches.size());
  }

  std::lock_guard lock(albumMu());
  AlbumDB& db = albLoadLocked(person);
  auto src = db.Sources.find(d.ID);
  // A phone without a source has nowhere to keep matches, so they are dropped and 0 is reported.
  if (src == db.Sources.end()) return Json{{"found", 0}};
  auto& why = albumMem().miss[person];
  for (auto& [id, rel] : matches) {
    src->second.Assets[id] = rel;
    // A match clears the reason left by an earlier request.
    why.erase(id);
  }
  for (auto& [id, text] : reasons)
    if (!matches.count(id)) why[id] = text;
  // Reasons live only in memory, so a request that matched nothing needs no write.
  if (!matches.empty()) albSaveLocked(person);
  return Json{{"found", matches.size()}};
}

// mktime normalises the day: 1 March moved by -1 becomes day 0, the last day of February. tm_isdst
// = -1 lets it work out daylight saving for the new date, so the clock time holds across a change.
int64_t addLocalDays(int64_t t, int days) {
  time_t tt = t;
  struct tm tm {};
  localtime_r(&tt, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

// "DCIM\100\IMG_1.JPG" becomes "IMG_1.JPG".
std::string phoneFileName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// If IMG_1.JPG has 1000 bytes and IMG_1-2.JPG has 2000, a size of 2000 returns the second; a size
// of 0 or less returns the first regular file.
std::string bkFind(const std::string& folder, const std::string& name, int64_t size) {
  for (int j = 1; j <= kVariants; j++) {
    const std::string c = candidate(folder, name, j);
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0) return "";
    // A folder of that name is passed over instead of ending the search, as it still takes up a
    // number in the series.
    if (!S_ISREG(st.st_mode)) continue;
    if (size <= 0 || st.st_size == size) return c;
  }
  return "";
}

// Meant for use after bkFind has failed: a name that exists is therefore put down to its size. The
// checks go from the broadest cause to the narrowest, and only the month of t itself is examined,
// not the neighbouring days.
std::string albMissWhy(const std::string& backupDir, int64_t t, const std::string& name, int64_t size) {
  const std::string month = bkMonth(t), d = joinPath(backupDir, month);
  if (!isDirPath(d)) return sprintf("沒有月份資料夾：%s %s", name, month);
  for (int j = 1; j <= 4; j++) {
    struct stat st {};
    if (::stat(candidate(d, name, j).c_str(), &st) == 0)
      return sprintf("同名但大小不同：%s %s（手機 %d、這裡 %d）", name, month, size, int64_t(st.st_size));
  }
  const std::string stem = splitExt(name).first;
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(d.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dir);
  }
  // Sorted so that the file named in the reason does not depend on the order in which the folder
  // is read.
  std::sort(names.begin(), names.end());
  // Extensions are left out, so "img_1.heic" is reported for a phone file "IMG_1.JPG".
  for (auto& n : names)
    if (equalFold(splitExt(n).first, stem)) return sprintf("檔名不同：%s %s（這裡有 %s）", name, month, n);
  return sprintf("沒有這個檔案：%s %s", name, month);
}

// Unusable input returns silently, and personKey() is used instead of albPerson, which would
// throw, because a backup must not fail over its album record.
void albumNoteBackup(const Device& d, const std::string& assetID, const std::string& kind, const std::string& path) {
  if (assetID.empty() || assetID.size() > kMaxID || path.empty()) return;
  if (kind != "" && kind != "o" && kind != "e") return;
  const std::string person = d.personKey();
  if (person.empty()) return;
  const std::string root = personRoot(person);
  if (root.empty()) return;
  auto rel = relUnder(root, path);
  if (!rel || *rel == ".") return;
  {
    // This scope must close before albSaveCoalesced, which takes the same non-recursive lock.
    std::lock_guard lock(albumMu());
    AlbumDB& db = albLoadLocked(person);
    // A phone may back up before its first sync; its source then starts with the device's name and
    // no albums.
    auto [slot, made] = db.Sources.try_emplace(d.ID);
    AlbumSource& src = slot->second;
    if (made) src.Name = d.Name;
    auto it = src.Assets.find(assetID);
    if (it != src.Assets.end()) {
      // An unchanged mapping returns here and so costs no save.
      if (it->second == *rel) return;
      // Only kind "e" may replace an edited file; an unstated kind is treated like an original.
      if (kind != "e" && phoneFileName(it->second).find("-edited") != std::string::npos) return;
    }
    src.Assets[assetID] = *rel;
  }
  // Saved before the request answers; the records of requests that arrive while a save runs
  // are written together by the next one.
  albSaveCoalesced(person);
}

std::string albumsDiag() {
  std::string out;
  for (const std::string& person : albPeople()) {
    const std::string root = personRoot(person);
    // Taken anew for each person, so other album requests can run between two of them.
    std::lock_guard lock(albumMu());
    const AlbumDB& db = albLoadLocked(person);
    const bool owner = person == "@owner";
    out += sprintf("== %s（%d 支手機、%d 本自己建的相簿）\n", owner ? "本人" : "家人", db.Sources.size(), db.Own.size());
    for (auto& [id, src] : db.Sources) {
      time_t tt = src.Synced;
      struct tm tm {};
      localtime_r(&tt, &tm);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
      out += sprintf("  手機 %s（%s）：同步 %s，%d 本相簿，對照表 %d 張\n", src.Name, id, when, src.Albums.size(),
                     src.Assets.size());
      // For household members other than the owner the report stops at the totals and prints no
      // album titles.
      if (!owner) continue;
      for (const Album& a : src.Albums) {
        // Each count is a subset of the one before: mapped, still on disk, then image or video.
        // Files on disk of other kinds are tallied by extension.
        int mapped = 0, exist = 0, shown = 0;
        std::map<std::string, int> other;
        for (std::string_view item : a.Items) {
          auto m = src.Assets.find(item);
          if (m == src.Assets.end()) continue;
          mapped++;
          if (root.empty()) continue;
          const std::string p = joinPath(root, m->second);
          if (!isFile(p)) continue;
          exist++;
          const std::string k = kindOf(p);
          if (k == "image" || k == "video") shown++;
          else other[fileExt(p)]++;
        }
        out += sprintf("    「%s」%s：%d 張、對照到 %d、檔案還在 %d、能顯示 %d", a.Title, a.Kind, a.Items.size(), mapped, exist,
                       shown);
        if (!other.empty()) out += "、不能顯示 " + countsText(other);
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace th
