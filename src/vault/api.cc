/*
 * Answers the requests under /rapi/vault/ by matching the rest of the path against route names.
 * The household rule is tested first, then come the routes that work without a session; those
 * after them need the session that vSessionOf finds. A decoy session goes to decoyAPI before
 * realRoute is reached, so the file operations here run on real sessions alone. They read a copy
 * of the index taken from vIndexOf or change it inside vEdit, while vaultMu guards session state
 * such as the thumbnails.
 */
#include "vault/api.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/send.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/policy.h"
#include "server/reply.h"
#include "vault/decoy.h"
#include "vault/imports.h"
#include "vault/media.h"
#include "vault/store.h"
#include "vault/stream.h"

namespace th {
namespace {

constexpr std::string_view kPre = "/rapi/vault/";
constexpr int64_t kPartLimit = 64 << 20;  // one upload part

// The routes that add to the vault and so stop while the household rules switch it off.
// Everything that reads, renames, deletes or takes files out stays allowed.
bool addsToVault(std::string_view route, const Json& body) {
  if (route == "decoy") return !jstr(body, "password").empty();
  return route == "mkdir" || route == "create" || route == "import" || route == "upload" || route == "importjob";
}

// The non-empty texts of a list field; other elements are skipped.
std::vector<std::string> textsOf(const Json& body, std::string_view key) {
  std::vector<std::string> out = jstrs(body, key);
  std::erase(out, std::string());
  return out;
}

bool isDecoy(const vSess& s) {
  std::lock_guard l(vaultMu);
  return s.decoy;
}

// The pointer leads into list and holds only until that vector is changed or freed; null when no
// entry has the id.
const vEntry2* findEntry(const std::vector<vEntry2>& list, const std::string& id) {
  for (auto& e : list)
    if (e.ID == id) return &e;
  return nullptr;
}

// ---- routes without a session ----

void lockRoute(http::ResponseWriter& w, const http::Request& r, const Device& d) {
  // A session is dropped only when it belongs to the caller's person key. Unknown or foreign
  // tokens get the same ok reply.
  const std::string token = r.header.get("X-Vault");
  if (!token.empty()) {
    std::lock_guard l(vaultMu);
    auto it = vSessions.find(token);
    if (it != vSessions.end() && it->second->pid == d.personKey()) vDropLocked(token);
  }
  writeJSON(w, Json{{"ok", true}});
}

// Both probes call functions that throw: an apiErr means false here, so a locked or unavailable
// vault still gets a normal reply. Other exceptions pass through.
void statusRoute(http::ResponseWriter& w, const http::Request& r, const Device& d) {
  bool unlocked = false, available = false;
  try {
    vSessionOf(d, r);
    unlocked = true;
  } catch (const apiErr&) {
  }
  try {
    vaultDir(d);
    available = true;
  } catch (const apiErr&) {
  }
  writeJSON(w, Json{{"exists", vaultExists(d)},
                    {"unlocked", unlocked},
                    {"available", available},
                    {"policyOff", housePolicy().VaultOff}});
}

// ---- file operations of a real session ----

void listRoute(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<vSess>& s) {
  // The items below keep pointers into this list, so it has to outlive them and stay unchanged.
  const std::vector<vEntry2> list = vIndexOf(s);
  const std::string parent = r.query("parent");
  struct Item {
    const vEntry2* e;
    std::string key;
  };
  std::vector<Item> items;
  for (auto& e : list)
    if (e.Parent == parent) items.push_back({&e, toLowerSimple(e.Name)});
  // Folders come first, then names by their lower-case form. Equal keys, such as A.txt and a.txt,
  // keep their index order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.e->Dir != b.e->Dir) return a.e->Dir;
    return a.key < b.key;
  });
  Json out = Json::array();
  for (auto& it : items) {
    const vEntry2& e = *it.e;
    out.push_back({{"id", e.ID},
                   {"name", e.Name},
                   {"kind", e.Dir ? std::string("folder") : kindOf(e.Name)},
                   {"size", e.Dir ? 0 : e.Size},
                   {"mtime", e.MTime}});
  }
  // Top-level folder first. The walk is bounded by the entries, so a damaged tree cannot
  // keep it going.
  Json crumbs = Json::array();
  std::string cur = parent;
  // The walk climbs from the open folder and puts each step in front: for C in A/B it builds C,
  // then B C, then A B C. An unknown id ends it with what was found.
  for (size_t steps = 0; !cur.empty() && steps <= list.size(); steps++) {
    const vEntry2* e = findEntry(list, cur);
    if (!e) break;
    crumbs.insert(crumbs.begin(), Json{{"id", e->ID}, {"name", e->Name}});
    cur = e->Parent;
  }
  writeJSONz(w, r, Json{{"items", std::move(out)}, {"crumbs", crumbs.empty() ? Json() : std::move(crumbs)}});
}

void fileRoute(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  const std::vector<vEntry2> list = vIndexOf(s);
  const vEntry2* e = findEntry(list, r.query("id"));
  if (!e || e->Dir) throw E("noFile");
  std::unique_ptr<vReader> rd = vOpenFile(s, e->ID);
  http::Headers& h = w.header();
  // These headers keep vault contents out of browser caches, stop type guessing and open the file
  // in a sandbox, where an HTML page cannot run scripts.
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "sandbox");
  if (r.query("dl") == "1")
    h.set("Content-Disposition", "attachment; filename*=UTF-8''" + segmentEscape(e->Name));
  std::string head;
  // Only a name without a known type needs its first bytes. A 100-byte file asks for 100, not 512,
  // and the second resize cuts the buffer to what readAt returned.
  if (http::mimeByExt(e->Name).empty()) {
    head.resize(size_t(std::min<int64_t>(512, rd->size())));
    head.resize(rd->readAt(head.data(), head.size(), 0));
  }
  vServeReader(w, r, *rd, e->Name, e->MTime, head);
  OPENSSL_cleanse(head.data(), head.size());
}

void mkdirRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  const std::string name = vCleanName(jstr(body, "name")), parent = jstr(body, "parent");
  std::string id;
  // The parent is looked up inside vEdit, in the same list that takes the new folder, as an
  // earlier lookup could be outdated by another request.
  vEdit(s, [&](std::vector<vEntry2>& list) {
    if (!parent.empty()) {
      const vEntry2* p = findEntry(list, parent);
      if (!p || !p->Dir) throw E("noFolder");
    }
    vEntry2 e;
    e.ID = id = vNewID();
    e.Parent = parent;
    e.Name = vFreeName(list, parent, name, "");
    e.Dir = true;
    e.MTime = now();
    list.push_back(std::move(e));
  });
  writeJSON(w, Json{{"ok", true}, {"id", id}});
}

void renameRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  const std::string name = vCleanName(jstr(body, "name")), id = jstr(body, "id");
  vEdit(s, [&](std::vector<vEntry2>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const vEntry2& e) { return e.ID == id; });
    if (it == list.end()) throw E("noFile");
    it->Name = vFreeName(list, it->Parent, name, it->ID);
  });
  writeJSON(w, Json{{"ok", true}});
}

void deleteRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  std::vector<std::string> files;
  const std::vector<std::string> ids = textsOf(body, "ids");
  vEdit(s, [&](std::vector<vEntry2>& list) {
    std::set<std::string> gone(ids.begin(), ids.end());
    // An entry may stand before its parent, so passes repeat until one adds nothing. With the list
    // c (in b), b (in a), a, deleting a adds b in the first pass and c in the second; the third
    // ends the loop. An id is added only once, so a ring of parents ends too.
    for (bool grew = true; grew;) {
      grew = false;
      for (auto& e : list)
        if (!e.Parent.empty() && gone.count(e.Parent) && gone.insert(e.ID).second) grew = true;
    }
    std::vector<vEntry2> keep;
    keep.reserve(list.size());
    for (auto& e : list) {
      // Only files are unlinked and counted: deleting a folder that holds three files and an empty
      // subfolder replies with n 3.
      if (!gone.count(e.ID)) keep.push_back(std::move(e));
      else if (!e.Dir) files.push_back(e.ID);
    }
    list = std::move(keep);
  });
  // The index no longer names them: a file that cannot be removed is only an orphan.
  const std::string dir = vDirOf(*s);
  for (auto& id : files)
    if (vIDValid(id)) ::unlink(joinPath(dir, id + ".thv").c_str());
  {
    std::lock_guard l(vaultMu);
    for (auto& id : files) {
      // The underscore keeps the id ab from matching thumbnail keys of abc. The map is ordered, so
      // lower_bound finds the first key of the file and the rest follow it.
      const std::string prefix = id + "_";
      for (auto it = s->thumbs.lower_bound(prefix); it != s->thumbs.end() && hasPrefix(it->first, prefix);) {
        OPENSSL_cleanse(it->second.data(), it->second.size());
        it = s->thumbs.erase(it);
      }
    }
  }
  writeJSON(w, Json{{"ok", true}, {"n", files.size()}});
}

void uploadRoute(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  auto offset = vDecimal(r.query("offset")), total = vDecimal(r.query("total"));
  if (!offset || !total || *offset % kChunk != 0) throw E("badAction");
  vResumed res = vResume(w, s, r.query("uid"), *offset, *total, false);
  if (res.handled) return;
  std::shared_ptr<vUpload> up = res.up;
  // Keeps the upload's mutex locked until the reply is written, so no second request works on the
  // same upload meanwhile. held is declared after up and so unlocks before up lets go of the
  // upload.
  std::unique_lock<std::mutex> held = std::move(res.lock);
  if (!up) {
    const std::string name = vCleanName(r.query("name"));
    up = vStartUpload(s, r.query("parent"), name, *total);
    held = std::unique_lock<std::mutex>(up->mu);
  }
  r.limitBody(kPartLimit);
  vUploadPart(s, *up, [&](char* buf, size_t n) { return r.body->read(buf, n); });
  // An upload of size 0 goes straight on to the finish, as 0 < 0 is false.
  if (up->done < up->size) return writeJSON(w, Json{{"uid", up->id}, {"done", up->done}});
  vEntry2 e = vFinishUpload(s, up);
  writeJSON(w, Json{{"uid", up->id}, {"done", up->done}, {"id", e.ID}, {"name", e.Name}});
}

void thumbRoute(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<vSess>& s) {
  const int64_t size = vDecimal(r.query("s")).value_or(0);
  // Made before any header is set, so a failure here leaves the response untouched.
  std::string jpeg = vThumb(s, r.query("id"), size);
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(jpeg.size()));
  w.writeHeader(200);
  w.write(jpeg);
}

void realRoute(http::ResponseWriter& w, http::Request& r, std::string_view route, const Device& d,
               const std::shared_ptr<vSess>& s, const Json& body) {
  if (route == "list") return listRoute(w, r, s);
  if (route == "file") return fileRoute(w, r, s);
  if (route == "mkdir") return mkdirRoute(w, s, body);
  if (route == "rename") return renameRoute(w, s, body);
  if (route == "delete") return deleteRoute(w, s, body);
  if (route == "upload") return uploadRoute(w, r, s);
  if (route == "thumb") return thumbRoute(w, r, s);
  if (route == "preview") return vaultPreview(w, r, s);
  if (route == "changepw") {
    vaultChangePw(d, s, jstr(body, "password"), jstr(body, "newPassword"));
    return writeJSON(w, Json{{"ok", true}});
  }
  if (route == "import") {
    // The import runs within this request and the reply waits for its count; the importjob route
    // returns a job instead.
    int64_t n = vaultImport(d, s, jstr(body, "path"), jstr(body, "parent"), 0);
    logf("保險箱：%s 移入 %d 個檔案", d.Name, n);
    return writeJSON(w, Json{{"ok", true}, {"n", n}});
  }
  throw E("badAction");
}

}  // namespace

void vaultAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  // The view points into path, which has to outlive it. A path shorter than kPre makes substr
  // throw std::out_of_range.
  const std::string_view route = std::string_view(path).substr(kPre.size());
  // Uploads carry raw bytes, and reads carry no body.
  const Json body = r.method == "POST" && route != "upload" ? readBody(r) : Json::object();

  // Tested before any session is looked up, so it stops create as well as the routes that need an
  // unlocked vault.
  if (housePolicy().VaultOff && addsToVault(route, body)) throw E("policyOff");

  if (route == "lock") return lockRoute(w, r, d);
  if (route == "status") return statusRoute(w, r, d);
  if (route == "create") {
    vCreated c = vaultCreate(d, jstr(body, "password"));
    return writeJSON(w, Json{{"code", c.code}, {"token", c.token}});
  }
  if (route == "unlock") return writeJSON(w, Json{{"token", vaultUnlock(d, jstr(body, "password"))}});
  if (route == "recover")
    return writeJSON(w, Json{{"token", vaultRecover(d, jstr(body, "code"), jstr(body, "password"))}});
  // Import jobs are found by the person key, so they can be stopped or watched without an open
  // session.
  if (route == "importstop") {
    vJobStop(d.personKey());
    return writeJSON(w, Json{{"ok", true}});
  }
  if (route == "importstatus") {
    if (const std::string job = jstr(body, "clear"); !job.empty()) vJobClear(d.personKey(), job);
    return writeJSON(w, vJobStatus(d.personKey()));
  }

  // Throws when the request has no session, so the routes below can rely on s.
  const std::shared_ptr<vSess> s = vSessionOf(d, r);
  if (route == "importjob")
    return writeJSON(w, Json{{"job", vJobStart(d, s, textsOf(body, "paths"), jstr(body, "parent"))}});
  if (route == "decoy") return vaultDecoySettings(w, r, d, s, body);
  if (route == "vinfo" || route == "vstream" || hasPrefix(route, "hls/")) return vaultStream(w, r, path, d, s);
  // Has to stay in front of realRoute, which does not look at the decoy flag. The branches above
  // run for decoy sessions as well.
  if (isDecoy(*s)) return decoyAPI(w, r, path, d, s, body);
  realRoute(w, r, route, d, s, body);
}

}  // namespace th
