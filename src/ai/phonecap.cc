/*
 * Lets the phone app describe photos it has already backed up. The app first claims photos, which
 * leases their files to it, and later sends captions and tags; both calls find the backed-up file
 * through aiBackupFind. The leases are in the same table that serves the PC clients, so a photo
 * claimed here is not handed to a PC meanwhile. Index lock, album mutex and lease mutex are each
 * taken in a block of their own and not nested here.
 */
#include "ai/phonecap.h"

#include <mutex>
#include <shared_mutex>

#include "ai/devreg.h"
#include "ai/devstore.h"
#include "ai/lease.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/bkdirs.h"
#include "files/index.h"
#include "files/paths.h"
#include "household/space.h"
#include "media/albsync.h"
#include "media/albums.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/state.h"

namespace th {

namespace {

constexpr size_t kMaxItems = 200;
constexpr size_t kMaxID = 200;

struct Start {
  std::string person, root;
};

// What both routes check first: the person, the item count, the root; the index loaded.
Start commonStart(const Device& d, size_t items) {
  Start s;
  s.person = albPerson(d);
  if (items > kMaxItems) throw E("badAction");
  s.root = personRoot(s.person);
  if (s.root.empty()) throw E("noFolder");
  idxLoad();
  return s;
}

bool badID(const std::string& id) { return id.empty() || id.size() > kMaxID; }

// Only the part after the first colon is used and the prefix is always "iphone", whatever the app
// sent before the colon. A model name that is empty after cleaning gives the plain label.
std::string phoneLabel(const std::string& by) {
  const size_t colon = by.find(':');
  if (colon == std::string::npos) return "iphone";
  const std::string m = capModelClean(std::string_view(by).substr(colon + 1));
  return m.empty() ? "iphone" : "iphone:" + m;
}

}  // namespace

std::string aiBackupFind(const Device& d, const std::string& person, const std::string& root, const aiCapItem& item) {
  std::string rel;
  {
    // The album mutex covers the lookup only; the disk checks below run without it.
    std::lock_guard l(albumMu());
    AlbumDB& db = albLoadLocked(person);
    if (auto src = db.Sources.find(d.ID); src != db.Sources.end())
      if (auto a = src->second.Assets.find(item.ID); a != src->second.Assets.end()) rel = a->second;
  }
  if (!rel.empty()) {
    // The path is cleaned before the test, so a record such as "../x" under root /r becomes /x and
    // is turned down.
    const std::string p = cleanPath(joinPath(root, rel));
    if (within(root, p) && isFile(p)) return p;
  }
  const std::string bdir = phoneBackupDir(root, "iphone");
  const struct {
    const std::string& name;
    int64_t size;
    const char* marker;
  } tries[] = {{item.EName, item.ESize, "e"}, {item.Name, item.Size, "o"}};
  for (auto& t : tries) {
    const std::string file = phoneFileName(t.name);
    if (file.empty() || file[0] == '.') continue;
    // A neighbouring day matters only at the edge of a month: for a photo of 1 May the folders
    // tried are May, April and May again.
    for (int delta : {0, -1, 1}) {
      const std::string hit = bkFind(joinPath(bdir, bkMonth(addLocalDays(item.Time, delta))), file, t.size);
      if (hit.empty()) continue;
      // With the file recorded, the next lookup of this asset can take the direct way at the top.
      albumNoteBackup(d, item.ID, t.marker, hit);
      return hit;
    }
  }
  return "";
}

void aiClaimRelease(const Device& d, const std::string& path) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  auto p = t.byPath.find(path);
  if (p == t.byPath.end()) return;
  auto it = t.byId.find(p->second);
  // Another device's lease stays. A byPath entry whose id is no longer in byId is dropped too.
  if (it != t.byId.end() && it->second.dev != d.ID) return;
  if (it != t.byId.end()) t.byId.erase(it);
  t.byPath.erase(p);
}

Json aiBackupSave(const Device& d, const std::vector<aiCapItem>& items, const std::string& by) {
  const Start s = commonStart(d, items.size());
  const std::string label = phoneLabel(by);
  int saved = 0, kept = 0;
  Json missing = Json::array();
  for (const aiCapItem& it : items) {
    // Items with an unusable id or without any text are skipped and not reported as missing.
    if (badID(it.ID)) continue;
    const std::string caption = cutRunes(trimSpace(it.Caption), 300), tags = cutRunes(trimSpace(it.Tags), 500);
    if (caption.empty() && tags.empty()) continue;
    const std::string path = aiBackupFind(d, s.person, s.root, it);
    if (path.empty()) {
      missing.push_back(it.ID);
      continue;
    }
    // This ends only the device's own claim. A lease of another device stays, and the caption is
    // still passed to aiBackupSet.
    aiClaimRelease(d, path);
    const int res = aiBackupSet(path, caption, tags, label);
    if (res == 1) ++saved;
    else if (res == 0) ++kept;
    else missing.push_back(it.ID);
  }
  if (saved > 0) {
    goTask("idx-save", [] { idxSave(); });
    aiDevNote(d.ID, d.PcName.empty() ? d.Name : d.PcName, label, saved);
    logf("AI 備份：%s 的 iPhone 寫了 %d 張說明（保留原本的 %d 張、找不到 %d 張）", albPersonName(s.person), saved, kept,
         missing.size());
  }
  return Json{{"saved", saved}, {"kept", kept}, {"missing", missing}};
}

Json aiClaim(const Device& d, const std::vector<aiCapItem>& items) {
  const Start s = commonStart(d, items.size());
  Json ok = Json::array(), done = Json::array();
  for (const aiCapItem& it : items) {
    if (badID(it.ID)) continue;
    const std::string path = aiBackupFind(d, s.person, s.root, it);
    if (path.empty()) continue;
    bool finished = false;
    {
      IdxTable& t = idx();
      std::shared_lock l(t.mu);
      // A caption with a queued rewrite does not count as finished, so the photo can be claimed
      // again. A file that is not in the index counts as unfinished too.
      if (auto e = t.entries.find(path); e != t.entries.end())
        finished = e->second->CapNo || (!e->second->Caption.empty() && e->second->CapRedo.empty());
    }
    if (finished) {
      done.push_back(it.ID);
      continue;
    }
    AiLeaseTable& t = aiLeases();
    std::lock_guard l(t.mu);
    aiqPruneLocked();
    auto p = t.byPath.find(path);
    if (p != t.byPath.end()) {
      // at() throws when the id is absent, so this relies on byPath and byId being changed
      // together.
      aiLease& lease = t.byId.at(p->second);
      if (lease.dev != d.ID) {
        // To the app, "done" also means that another device is working on the photo, so there is
        // nothing for it to describe.
        done.push_back(it.ID);
        continue;
      }
      // A repeated claim extends the device's lease instead of adding a second one for the same
      // path.
      lease.exp = now() + kAiLeaseSecs;
    } else {
      aiLeaseAddLocked(path, d.ID);
    }
    ok.push_back(it.ID);
  }
  return Json{{"ok", ok}, {"done", done}};
}

}  // namespace th
