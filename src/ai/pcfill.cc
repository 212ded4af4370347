/*
 * Hands caption work to PC clients that run a model of their own and takes the results back. A
 * request to aiq picks files without a caption and leases each to the asking device; aiimg and
 * aitext then serve the content of one leased file, and aiset ends the lease and stores the text.
 * The lease table links these requests: the client refers to a file by its lease id, and the
 * server looks up the path under the table's mutex. A result is therefore accepted only for a file
 * that the same device was given.
 */
#include "ai/pcfill.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "ai/devreg.h"
#include "ai/devstore.h"
#include "ai/house.h"
#include "ai/inputs.h"
#include "ai/lease.h"
#include "ai/scope.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/pin.h"
#include "household/privacy.h"
#include "household/space.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/thumb.h"
#include "media/video_list.h"
#include "server/errors.h"
#include "server/lang.h"
#include "server/log.h"
#include "server/reply.h"
#include "storage/pcbk.h"

namespace th {

namespace {

// Byte limits for decodeBody: 1 KiB for the few options of aiq, 4 MiB (4 << 20 = 4194304) for a
// batch of results.
constexpr int64_t kAiqBody = 1024;
constexpr int64_t kAisetBody = 4 << 20;
constexpr size_t kAisetItems = 50;
constexpr int kAiqMax = 20;


// The path of a lease this device holds and whose end has not passed; noFile otherwise.
std::string leasedPath(const std::string& id, const Device& d) {
  // An unknown id, another device's lease and an expired one give the same answer, so the client
  // cannot tell them apart. A lease whose exp equals now() still counts. The path is copied out
  // before the lock is released.
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  auto it = t.byId.find(id);
  if (it == t.byId.end() || it->second.dev != d.ID || it->second.exp < now()) throw E("noFile");
  return it->second.path;
}

// The frames kept of a video: the first, the middle one and the last of four or more.
std::vector<std::string> keptFrames(std::vector<std::string> all) {
  // With 8 frames the indexes kept are 0, 4 and 7; with 4 they are 0, 2 and 3. From four frames on
  // the three indexes always differ, which the moves rely on.
  if (all.size() < 4) return all;
  const size_t n = all.size();
  return {std::move(all[0]), std::move(all[n / 2]), std::move(all[n - 1])};
}

void routeAiq(http::ResponseWriter& w, http::Request& r, const Device& d) {
  Json body = Json::object();
  try {
    body = decodeBody(r, kAiqBody);
  } catch (const http::ClientGone&) {
    // A client that has gone away ends the request. After any other decoding failure body is still
    // the empty object, so the call goes on without options.
    throw;
  } catch (const std::exception&) {
  }
  int64_t n = jint(body, "n");
  // Values out of range become the maximum instead of the nearest limit: 0, -3 and 50 all ask for
  // 20 files.
  if (n < 1 || n > kAiqMax) n = kAiqMax;
  const std::string by = jstr(body, "by");
  // Only a label with a colon asks for queued rewrites. Otherwise redo stays empty and
  // aiFillPending returns just files without a caption.
  const std::string redo = by.find(':') != std::string::npos ? pcbkBy(by) : "";
  AiFillBatch batch = aiFillPending(aiOwnerOf(d), int(n), redo, jbool(body, "docs"), d.ID);
  Json items = Json::array();
  int redone = 0;
  for (const AiFillTaken& t : batch.items) {
    const IdxEntry& e = t.entry;
    // An entry that already has a caption can only come from the rewrite list, as the pending list
    // admits none.
    if (!e.Caption.empty()) ++redone;
    items.push_back({{"id", t.lease},
                     {"key", aiFileKey(e.Path)},
                     {"video", e.Kind == "video"},
                     {"doc", e.Kind != "image" && e.Kind != "video"},
                     {"name", e.Name}});
  }
  // The total was counted before the batch was taken, so "left" includes the files in "items" and
  // those leased to other devices.
  writeJSON(w, Json{{"items", items}, {"left", batch.total}, {"redo", redone}});
}

void routeAiimg(http::ResponseWriter& w, http::Request& r, const Device& d) {
  const std::string id = r.query("id");
  // An index that does not parse counts as 0, the first frame. For a photo the index is not used.
  const int64_t i = parseInt64(r.query("i")).value_or(0);
  const std::string path = leasedPath(id, d);
  if (!isFile(path)) throw E("noFile");
  std::string jpeg;
  if (kindOf(baseName(path)) == "video") {
    std::vector<std::string> frames;
    AiLeaseTable& t = aiLeases();
    {
      // Frames are kept in the lease, so requests for i = 0, 1 and 2 need not extract the same
      // video again. They are copied out under the lock, and the slow extraction below runs
      // without it.
      std::lock_guard l(t.mu);
      if (auto it = t.byId.find(id); it != t.byId.end()) frames = it->second.frames;
    }
    if (frames.empty()) {
      AiFrames made = houseVideoFrames(path);
      if (!made.error.empty() || made.frames.empty()) throw E("noFile");
      frames = keptFrames(std::move(made.frames));
      std::lock_guard l(t.mu);
      // The lease may have ended during the extraction, so it is looked up again. If it is gone,
      // the frames serve this request alone.
      if (auto it = t.byId.find(id); it != t.byId.end()) it->second.frames = frames;
    }
    // The check comes before the cast to size_t, where a negative index would turn into a huge
    // one. Valid indexes run from 0 to X-Frames - 1.
    if (i < 0 || i >= int64_t(frames.size())) throw E("noFile");
    w.header().set("X-Frames", std::to_string(frames.size()));
    jpeg = std::move(frames[size_t(i)]);
  } else {
    ThumbTmpDir dir("af");
    // An empty path reports that the directory could not be made. That is a failure of the server,
    // not of the file, hence no noFile here.
    if (dir.path().empty()) throw std::runtime_error("mkdtemp " + thumbDir("tmp") + ": " + std::strerror(errno));
    const std::string target = dir.path() + "/a.jpg";
    std::string err;
    {
      // The inner block gives the image slot back before the result is read, so the slot covers
      // only the scaling.
      SlotGuard slot(imageSlots());
      err = makeThumb(path, target, 1024);
    }
    if (!err.empty()) throw E("noFile");
    ReadResult f = readFile(target);
    if (!f.ok()) throw E("noFile");
    jpeg = std::move(f.data);
  }
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(jpeg);
}

void routeAitext(http::ResponseWriter& w, http::Request& r, const Device& d) {
  const std::string path = leasedPath(r.query("id"), d);
  const std::string text = aiDocExcerpt(path, 3000);
  if (text.empty()) throw E("noFile");
  writeJSON(w, Json{{"text", text}, {"lang", langForPath(path)}, {"name", baseName(path)}});
}

// The path of the lease when this device holds it (its end passed or not), the lease ended;
// "" otherwise.
std::string endOwnLease(const std::string& id, const Device& d) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  auto it = t.byId.find(id);
  if (it == t.byId.end() || it->second.dev != d.ID) return "";
  // The path is moved out first because it is needed after the lease is erased. Both maps must
  // lose the entry together: aiFillPending skips every path that byPath still holds.
  std::string path = std::move(it->second.path);
  t.byPath.erase(path);
  t.byId.erase(it);
  return path;
}

void routeAiset(http::ResponseWriter& w, http::Request& r, const Device& d) {
  Json body;
  try {
    body = decodeBody(r, kAisetBody);
  } catch (const apiErr&) {
    throw E("badAction");
  }
  if (!body.is_object()) throw E("badAction");
  const Json empty = Json::array();
  // Both branches are lvalues, so items refers to the array inside body without a copy. A missing
  // or non-array "items" is an empty batch, not an error.
  const Json& items = body.contains("items") && body["items"].is_array() ? body["items"] : empty;
  if (items.size() > kAisetItems) throw E("badAction");
  const std::string label = pcbkBy(jstr(body, "by"));
  int saved = 0, kept = 0, refused = 0, tagsOnly = 0, failed = 0;
  for (const Json& it : items) {
    if (!it.is_object()) continue;
    // The path comes from the lease, not from the request. Since this also ends the lease, the
    // same result sent twice is stored once; the second time the item is skipped.
    const std::string path = endOwnLease(jstr(it, "id"), d);
    if (path.empty()) continue;
    const std::string caption = cutRunes(jstr(it, "caption"), 300), tags = cutRunes(jstr(it, "tags"), 500);
    if (jbool(it, "fail") || (caption.empty() && tags.empty())) {
      houseSaveCaption(path, "", "", true);
      ++failed;
      continue;
    }
    // A result of 1 counts as saved and 0 as kept; any other value appears in neither figure.
    const int res = aiBackupSet(path, caption, tags, label);
    if (res == 1) ++saved;
    else if (res == 0) ++kept;
    // Items with neither text have left the loop above, so past this line only tags came. A
    // refusal by the model and a merely missing caption are marked differently.
    if (!caption.empty()) continue;
    if (jbool(it, "refused")) {
      aiMarkRefused(path);
      ++refused;
    } else {
      aiMarkTry(path);
      ++tagsOnly;
    }
  }
  // The device is noted even when saved is 0, while the index save is queued only after a saved
  // caption or a recorded failure.
  aiDevNote(d.ID, d.PcName.empty() ? d.Name : d.PcName, label, saved);
  if (saved > 0 || failed > 0) {
    goTask("idx-save", [] { idxSave(); });
    logf("AI 描述（補寫）：%s 的「%s」寫了 %d 個（其中 %d 個被 Apple Intelligence 拒絕、只留關鍵字，%d 個只有關鍵字沒有說明），寫不出來 %d 個",
         nasNameOf(d), d.PcName, saved, refused, tagsOnly, failed);
  }
  writeJSON(w, Json{{"saved", saved}, {"kept", kept}});
}

}  // namespace

std::string aiFileKey(std::string_view path) { return hexEncode(sha256(path).substr(0, 8)); }

// The returned function holds copies of the folders, so it may outlive d and can run under the
// index lock without reading the household state again. Later folder changes show only in a newly
// made one.
AiOwns aiOwnerOf(const Device& d) {
  if (!d.isAdmin()) {
    std::string folder = d.Folder;
    if (folder.empty()) return [](std::string_view) { return false; };
    return [folder](std::string_view p) { return within(folder, p); };
  }
  std::vector<std::string> roots;
  for (std::string x : {ownerRoot(), baseDir()})
    if (!x.empty()) roots.push_back(std::move(x));
  std::vector<std::string> family = familyFolders();
  return [roots, family](std::string_view p) {
    // With root /a and family folder /a/b, /a/c/x.jpg passes and /a/b/x.jpg does not. Without any
    // root nothing passes.
    if (std::none_of(roots.begin(), roots.end(), [&](const std::string& x) { return within(x, p); })) return false;
    return std::none_of(family.begin(), family.end(), [&](const std::string& x) { return within(x, p); });
  };
}

// Works in two phases: candidates are gathered under the shared index lock, then taken under the
// lease mutex. The shared pointers keep the entries alive between the two, even if the index
// replaces them meanwhile.
AiFillBatch aiFillPending(const AiOwns& owns, int n, const std::string& redo, bool docs, const std::string& dev) {
  idxLoad();
  const bool videos = canVThumb() && !findFFmpeg().empty();
  const int64_t at = now();
  struct cand {
    std::shared_ptr<const IdxEntry> e;  // entries are never changed once published
    int64_t time = 0;
  };
  std::vector<cand> pending;
  std::vector<std::shared_ptr<const IdxEntry>> redos;
  {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    for (const auto& [key, ptr] : t.entries) {
      const IdxEntry& e = *ptr;
      if (!redo.empty() && e.CapRedo == redo && !e.Caption.empty() && !e.CapMan) {
        if (owns(key) && !housePrivatePath(key)) redos.push_back(ptr);
        continue;
      }
      // CapTry 0 means no failed try is on record. Otherwise the file returns once the full wait
      // has passed: at a difference of exactly kCapRetrySecs it is eligible again.
      if (!e.Caption.empty() || e.CapNo || (e.CapTry != 0 && at - e.CapTry < kCapRetrySecs)) continue;
      const bool video = e.Kind == "video";
      if (video ? !videos : !(e.Kind == "image" || (docs && aiDocEligible(e)))) continue;
      if (!owns(key) || housePrivatePath(key)) continue;
      // A photo without a capture time is ordered by its modification time.
      pending.push_back({ptr, e.Taken ? e.Taken : e.MTime});
    }
  }
  AiFillBatch out;
  out.total = int(pending.size() + redos.size());
  // A caller that passes n = 0 gets the count alone and leaves the lease table untouched.
  if (n <= 0) return out;
  // Newest first: a heap pops only as many as the walk takes.
  auto older = [](const cand& a, const cand& b) { return a.time < b.time; };
  std::make_heap(pending.begin(), pending.end(), older);
  auto end = pending.end();
  AiLeaseTable& lt = aiLeases();
  std::lock_guard l(lt.mu);
  aiqPruneLocked();
  // The check of byPath and the new lease happen under one hold of the mutex, so two PCs asking at
  // the same moment cannot get the same file.
  auto take = [&](const std::shared_ptr<const IdxEntry>& e) {
    if (lt.byPath.count(e->Path)) return;
    AiFillTaken got{*e, ""};
    if (!dev.empty()) got.lease = aiLeaseAddLocked(e->Path, dev);
    out.items.push_back(std::move(got));
  };
  while (int(out.items.size()) < n && end != pending.begin()) {
    // pop_heap moves the newest candidate to the last place and end then shrinks past it, leaving
    // a valid heap in front. A leased file uses up a pop but no place in the batch.
    std::pop_heap(pending.begin(), end, older);
    --end;
    take(end->e);
  }
  // Rewrites get only the places left over: with n = 20 and 17 files taken above, at most 3
  // follow, in the order of the index walk.
  for (size_t k = 0; k < redos.size() && int(out.items.size()) < n; ++k) take(redos[k]);
  return out;
}

void aiFillAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  const std::string root = d.isAdmin() ? ownerRoot() : d.Folder;
  // An admin without an owner root still passes when there is a base folder, matching the roots
  // aiOwnerOf accepts.
  if (root.empty() && !(d.isAdmin() && !baseDir().empty())) throw E("noFolder");
  if (d.personKey().empty()) throw E("noFolder");
  if (path == "/rapi/pcbk/aiq") return routeAiq(w, r, d);
  if (path == "/rapi/pcbk/aiimg") return routeAiimg(w, r, d);
  if (path == "/rapi/pcbk/aitext") return routeAitext(w, r, d);
  if (path == "/rapi/pcbk/aiset") return routeAiset(w, r, d);
  throw E("badAction");
}

}  // namespace th
