/*
 * Answers the file view's questions about one file and carries out its caption actions: edit by
 * hand, retry, and describe again through the cloud. The actions first resolve the path with
 * writableFor, change the index entry under its write lock, and end by returning a fresh fileInfo,
 * so the caller sees the state after the change. A new description also books its cost in the
 * household settings. The AI state shown is worked out at each call from the entry, the settings
 * and the writers' register.
 */
#include "ai/fileinfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "ai/capwrite.h"
#include "ai/claude.h"
#include "ai/cloud.h"
#include "ai/devreg.h"
#include "ai/house.h"
#include "ai/inputs.h"
#include "ai/nas.h"
#include "ai/scope.h"
#include "base/chan.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/pin.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/seal.h"

namespace th {

namespace {

constexpr int64_t kDevActiveSecs = 30 * 24 * 3600;
// Counted in characters, not bytes, so a caption of 300 Chinese characters still fits.
constexpr size_t kCaptionMax = 300, kTagsMax = 400;

bool docExt(const std::string& ext) {
  return std::find(aiDocExts.begin(), aiDocExts.end(), ext) != aiDocExts.end();
}

// Null when the path is not indexed. The shared pointer keeps the entry alive after the read lock
// is released.
std::shared_ptr<const IdxEntry> entryOf(const std::string& path) {
  idxLoad();
  IdxTable& t = idx();
  std::shared_lock l(t.mu);
  auto it = t.entries.find(path);
  return it == t.entries.end() ? nullptr : it->second;
}

std::string who(const Device& d) {
  std::string n = nasNameOf(d);
  return n.empty() ? d.Name : n;
}

void saveIndexSoon() {
  goTask("idx-save", [] { idxSave(); });
}

void wakeCaptioners() {
  chans().houseCapWake.tryPush(true);
  chans().nasCapWake.tryPush(true);
}

// Changes the entry of the file with one writer's row; false when the index has none.
bool changeEntry(const std::string& path, const std::function<void(IdxEntry&)>& row) {
  idxLoad();
  IdxTable& t = idx();
  std::unique_lock l(t.mu);
  return capChangeLocked(t, path, [&](IdxEntry& e) {
    row(e);
    return true;
  });
}

}  // namespace

// Tells whether a device writer has stored a caption in the last 30 days, so that a waiting file
// may still be served without the cloud or on-box captioner. Those two are skipped by kind, and
// "iphone" writers do not count for documents.
bool aiDevActive(bool doc) {
  const int64_t t = now();
  AiDevRegister& r = aiDevs();
  std::lock_guard l(r.mu);
  aiDevsLoadLocked();
  for (const auto& [id, s] : r.devs) {
    if (t - s.Last > kDevActiveSecs || s.Kind == "claude" || s.Kind == "nas") continue;
    if (doc && s.Kind == "iphone") continue;
    return true;
  }
  return false;
}

Json fileInfo(const Device& d, const std::string& path) {
  const std::string p = resolveFor(d, path);
  struct stat st {};
  // Vault and trash files are only reached through their own routes.
  if (housePrivatePath(p) || ::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw E("noFile");
  const std::string name = baseName(p), kind = kindOf(name), ext = fileExt(name);
  Json m = {{"name", name}, {"kind", kind}, {"size", int64_t(st.st_size)}, {"mtime", int64_t(st.st_mtime)}};

  // A document opened in the file view is indexed now when the index does not know it as it is.
  if (docExt(ext)) {
    auto e = entryOf(p);
    if (!e || pdfRedo(*e) || e->MTime != int64_t(st.st_mtime) || e->Size != int64_t(st.st_size)) idxAddOne(p);
  }
  // Looked up again because the indexing above may have added or replaced the entry.
  const std::shared_ptr<const IdxEntry> e = entryOf(p);
  const bool media = kind == "image" || kind == "video";
  const bool eligibleDoc = e && aiDocEligible(*e);
  const std::string caption = e ? e->Caption.str() : "", tags = e ? e->Tags.str() : "";
  const bool capMan = e && e->CapMan, capDev = e && e->CapDev, capNo = e && e->CapNo;
  const std::string capBy = e ? e->CapBy : "";
  const int64_t capTry = e ? e->CapTry : 0;

  const HouseAI h = houseGet();
  const HouseScopes sc = houseScopes();
  const bool allowed = houseAllowed(p, sc.allowed, sc.denied);
  const bool writable = canWrite(d, p);
  const bool hasKey = !h.Key.empty();
  const bool canEdit = (media || eligibleDoc) && e && writable;
  m["canEdit"] = canEdit;
  // Mirrors the key, scope and document checks of fileRedescribe. The budget is not part of it:
  // with the cap reached the flag can be true and the request still ends in "redoCap".
  m["canRedo"] = canEdit && hasKey && allowed && (media || h.Docs);
  m["manual"] = capMan;
  m["capDev"] = capDev && !capMan;
  if (capNo && caption.empty()) m["capRefused"] = true;
  if (!caption.empty() && !capMan) {
    // An entry without a writer label is told apart by its device flag alone. With a label,
    // "nas:m-2" gives capBy "nas" and capModel "m-2", while "nas:" gives no capModel.
    if (capBy.empty()) {
      m["capBy"] = capDev ? "apple" : "claude";
    } else {
      const size_t colon = capBy.find(':');
      m["capBy"] = capBy.substr(0, colon);
      if (colon != std::string::npos && colon + 1 < capBy.size()) m["capModel"] = capBy.substr(colon + 1);
    }
  }
  if (e && e->Taken > 0) m["taken"] = e->Taken;
  if (e && !e->Place.empty()) m["place"] = e->Place;
  if (!caption.empty()) {
    m["caption"] = caption;
    m["tags"] = tags;
  }

  // The order of these cases matters: an existing caption wins over an earlier failed try, and a
  // recent failure is shown even when no captioner could take the file now.
  if (!caption.empty()) {
    m["ai"] = "done";
  } else if (media || eligibleDoc) {
    // The document switch limits only the cloud captioner; the folder scopes apply to both the
    // cloud and the on-box one.
    const bool reach = ((hasKey && h.On && (media || h.Docs)) || nasAIOn()) && allowed;
    if (capTry > 0 && now() - capTry < kCapRetrySecs) {
      m["ai"] = "failed";
      m["canRetry"] = e && writable;
    } else if (!reach && !aiDevActive(!media)) {
      m["ai"] = "off";
    } else {
      m["ai"] = e ? "queued" : "indexing";
    }
  } else if (ext == ".doc" || ext == ".xls" || ext == ".ppt") {
    m["ai"] = "oldOffice";
  } else if (docExt(ext)) {
    m["ai"] = e ? "noText" : "notIndexed";
  } else {
    m["ai"] = "notMedia";
  }
  return m;
}

Json fileCaptionEdit(const Device& d, const std::string& path, const std::string& caption, const std::string& tags) {
  const std::string p = writableFor(d, path);
  const std::string c = trimSpace(caption), t = trimSpace(tags);
  if (runeCount(c) > kCaptionMax || runeCount(t) > kTagsMax) throw E("badAction");
  if (!changeEntry(p, [&](IdxEntry& e) { capRowHandEdit(e, c, t); })) throw E("noFile");
  saveIndexSoon();
  logf("說明已修改：%s（%s）", p, who(d));
  // Clearing both fields leaves the file without a description, so the captioners are woken
  // instead of waiting out their delay.
  if (c.empty() && t.empty()) wakeCaptioners();
  return fileInfo(d, path);
}

Json fileAIRetry(const Device& d, const std::string& path) {
  const std::string p = writableFor(d, path);
  // The result is ignored on purpose of the flow: a file without an entry has no mark to change,
  // and the caller just gets its current state.
  changeEntry(p, capRowRetry);
  return fileInfo(d, path);
}

Json fileRedescribe(const Device& d, const std::string& path) {
  const std::string p = writableFor(d, path);
  const HouseAI h = houseGet();
  if (h.Key.empty()) throw E("redoNoKey");
  const HouseScopes sc = houseScopes();
  if (!houseAllowed(p, sc.allowed, sc.denied)) throw E("redoNotAllowed");
  const std::string kind = kindOf(baseName(p));
  if (kind != "image" && kind != "video" && !h.Docs) throw E("redoNotAllowed");
  // A cap of 0 means no limit. The test looks at what is already spent: with a cap of 5, 4.99
  // spent still lets a request through and 5.00 does not.
  if (h.CapUSD > 0 && h.Spent >= h.CapUSD) throw E("redoCap");
  const std::string key = vaultOpen(h.Key);
  if (key.empty()) throw E("houseKey_badKey");

  // No lock is held while the provider answers; a captioner's pass of the same file may store
  // beside this one, and the later store wins.
  std::unique_ptr<ClaudeClient> client = houseClient(key);
  const HouseDescribed out = houseDescribe(h.Model.empty() ? kHouseDefaultModel : h.Model, p, *client);
  // Booked before the error is looked at, because a request that was answered can cost money and
  // still end in an error.
  houseMutate([&](HouseAI& x) { x.Spent += out.cost; });
  if (out.err) {
    try {
      std::rethrow_exception(out.err);
    } catch (const ClaudeServiceError& e) {
      throw E("houseKey_" + claudeErrCode(e), claudeErrDetail(e));
    } catch (const std::exception&) {
      throw E("redoFail");
    }
  }
  // The entry can disappear while the provider answers; then nothing is stored or counted as done,
  // but the cost stays booked.
  if (changeEntry(p, [&](IdxEntry& e) { capRowRedescribed(e, out.caption, out.tags); })) {
    saveIndexSoon();
    houseMutate([](HouseAI& x) { x.Done += 1; });
    logf("已重新描述：%s（%s）", p, who(d));
  }
  return fileInfo(d, path);
}

}  // namespace th
