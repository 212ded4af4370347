/*
 * Keeps the shares by which a path is opened to another person, and answers what a device may
 * reach through them. Lookups take the device's personKey, read a snapshot from LoadState and
 * match by path; changes go through mutate. When files move or vanish, sharesMoved and
 * sharesDeleted bring the list into line, and the Locked forms do the same for callers already
 * inside mutate. registerShareRoutes also plugs shareFor into the path rights, so path checks can
 * take shares into account.
 */
#include "household/share.h"

#include <sys/stat.h>

#include "files/paths.h"
#include "household/privacy.h"
#include "household/space.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/notify.h"
#include "server/policy.h"

namespace th {
namespace {

bool covers(const Share& s, std::string_view path) { return within(s.Path, path); }

// The shares addressed to the device's person that cover `path`, in list order.
std::vector<const Share*> coveringShares(const State& s, const Device& d, std::string_view path) {
  // The pointers lead into s.Shares, so the caller must hold on to its state for as long as it
  // uses them.
  std::vector<const Share*> out;
  std::string key = d.personKey();
  if (key.empty()) return out;
  for (auto& sh : s.Shares)
    if (sh.To == key && covers(sh, path)) out.push_back(&sh);
  return out;
}

// stat follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Keeps the first share per recipient and path; a dropped "rw" duplicate makes it "rw".
void mergeDuplicates(std::vector<Share>& shares) {
  // Of a "ro" share followed by a "rw" one for the same person and path, the first stays and
  // becomes "rw". Its other fields, ID and NoDL among them, are kept.
  std::vector<Share> kept;
  for (auto& sh : shares) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const Share& k) { return k.To == sh.To && samePath(k.Path, sh.Path); });
    if (it == kept.end()) {
      kept.push_back(std::move(sh));
    } else if (sh.Perm == "rw") {
      it->Perm = "rw";
    }
  }
  shares = std::move(kept);
}

Json pubList(const std::vector<PubShare>& v) {
  Json a = Json::array();
  for (auto& p : v) a.push_back(toJson(p));
  return a;
}

}  // namespace

std::optional<Share> shareFor(const Device& d, std::string_view path) {
  auto s = LoadState();
  const Share* chosen = nullptr;
  // The first covering share wins unless a later one is "rw" and it is not: from "ro", "rw", "rw"
  // the second is chosen. The result is a copy, as the snapshot ends with this call.
  for (auto* sh : coveringShares(*s, d, path))
    if (!chosen || (chosen->Perm != "rw" && sh->Perm == "rw")) chosen = sh;
  if (!chosen) return std::nullopt;
  return *chosen;
}

namespace {

bool noDownloadHere(const Device& d, std::string_view path) {
  std::string own = d.isAdmin() ? ownerRoot() : d.Folder;
  // The flag never applies inside the device's own area, even if a share covers the path too.
  if (!own.empty() && within(own, path)) return false;
  auto s = LoadState();
  auto cov = coveringShares(*s, d, path);
  if (cov.empty()) return false;
  // One covering share that allows downloads is enough to lift the flag, so a share of a parent
  // folder can outweigh a stricter one below it.
  for (auto* sh : cov)
    if (!sh->NoDL) return false;
  return true;
}

}  // namespace

bool noDownload(const Device& d, std::string_view path) {
  if (noDownloadHere(d, path)) return true;
  if (path.empty() || path[0] != '/') return false;
  // Where the path really leads counts as well: a link cannot lift the flag.
  const std::string real = realForm(path);
  // The path has no links to follow, so the test above has already settled it.
  if (real == cleanPath(path)) return false;
  for (auto& f : realForms(d, real))
    if (noDownloadHere(d, f)) return true;
  return false;
}

// Asks for the shared path itself; a path below it does not count, unlike in shareFor.
bool isShareRoot(const Device& d, std::string_view path) {
  std::string key = d.personKey();
  if (key.empty()) return false;
  auto s = LoadState();
  for (auto& sh : s->Shares)
    if (sh.To == key && samePath(sh.Path, path)) return true;
  return false;
}

std::string userName(const State& s, std::string_view key) {
  // Both spellings of the owner arrive here: an empty Share.From and "@owner" in Share.To. An
  // unknown person gives an empty name below.
  if (key.empty() || key == "@owner") {
    std::string root = s.Own ? s.Own->Root : "";
    return !root.empty() && isDir(root) ? baseName(root) : "本人";
  }
  const User* u = findUser(s, key);
  return u ? u->Name : "";
}

PubShare pubShare(const State& s, const Share& sh) {
  PubShare p;
  p.ID = sh.ID;
  p.Path = sh.Path;
  p.Name = baseName(sh.Path);
  // Reads the disk for each share. A path that no longer exists is not a folder and gets its kind
  // from kindOf.
  p.Kind = isDir(sh.Path) ? "folder" : kindOf(sh.Path);
  p.From = sh.From;
  p.FromName = userName(s, sh.From);
  p.To = sh.To;
  p.ToName = userName(s, sh.To);
  p.Perm = sh.Perm;
  p.NoDL = sh.NoDL;
  return p;
}

Share addShare(const Device& d, std::string_view path, std::string_view to, std::string_view perm, bool noDl) {
  std::string p = resolveAllowed(path);
  bool dir = isDir(p);
  if (!dir && !isFile(p)) throw E("noFile");
  // Anything but "rw" becomes "ro", so a missing or misspelt value grants the lesser right.
  std::string pm = perm == "rw" ? "rw" : "ro";
  if (d.isAdmin()) {
    std::string base = baseDir();
    if (base.empty()) throw E("noBase");
    if (!within(base, p)) throw E("writeOutsideBase", base);
  } else if (d.User.empty() || d.Folder.empty() || !within(d.Folder, p)) {
    // A device without a person owns no shares: an empty sharer would read as the owner.
    throw E("shareOwnOnly");
  }
  // The sharer must reach the path itself, also where its links lead.
  resolveFor(d, p);
  std::string from = d.isAdmin() ? "" : d.User;
  std::string oroot = ownerRoot();
  Share result;
  bool fresh = false;
  mutate([&](State& s) {
    if (to == "@owner") {
      // Refuses a recipient whose own folder already holds the path, since the share would give
      // nothing new.
      if (d.isAdmin() || (!oroot.empty() && within(oroot, p))) throw E("shareSelf");
    } else {
      const User* u = findUser(s, to);
      if (!u) throw E("noUser");
      if (to == from || (!u->Folder.empty() && within(u->Folder, p))) throw E("shareSelf");
    }
    // Sharing the same path again with the same person updates the record in place. This can also
    // lower "rw" to "ro"; ID, From and Created stay, and fresh stays false, so no second notice
    // goes out.
    for (auto& sh : s.Shares) {
      if (sh.To == to && samePath(sh.Path, p)) {
        sh.Perm = pm;
        sh.NoDL = noDl;
        result = sh;
        return;
      }
    }
    Share sh;
    sh.ID = newSecret(6);
    sh.Path = p;
    sh.From = from;
    sh.To = std::string(to);
    sh.Perm = pm;
    sh.NoDL = noDl;
    sh.Created = now();
    s.Shares.push_back(sh);
    result = sh;
    fresh = true;
  });
  logf("分享：%s → %s（%s）", p, result.To, pm);
  if (fresh) {
    Notice n;
    n.Kind = "share";
    n.From = accountName(d);
    n.Name = baseName(p);
    n.Path = p;
    n.Dir = dir;
    n.Perm = pm;
    n.Share = result.ID;
    notifyAdd(result.To, n);
  }
  return result;
}

void removeShare(const Device& d, std::string_view id) {
  mutate([&](State& s) {
    auto it = std::find_if(s.Shares.begin(), s.Shares.end(), [&](const Share& sh) { return sh.ID == id; });
    if (it == s.Shares.end()) throw E("noShare");
    // Giver and recipient may both end a share. The test for an empty User matters because the
    // owner's shares have an empty From, which a device without a person would otherwise match.
    bool mine = !d.User.empty() && (it->From == d.User || it->To == d.User);
    if (!d.isAdmin() && !mine) throw E("adminOnly");
    s.Shares.erase(it);
  });
}

std::vector<PubShare> sharesOf(const Device& d, std::string_view path) {
  std::vector<PubShare> out;
  if (!d.isAdmin() && d.User.empty()) return out;
  auto s = LoadState();
  for (auto& sh : s->Shares) {
    if (!path.empty() && !samePath(sh.Path, path)) continue;
    // An admin device sees the shares of all givers, another device only those its person gave.
    if (!d.isAdmin() && sh.From != d.User) continue;
    out.push_back(pubShare(*s, sh));
  }
  return out;
}

std::vector<Share> sharesToMe(const Device& d) {
  std::vector<Share> out;
  std::string key = d.personKey();
  if (key.empty()) return out;
  auto s = LoadState();
  // A share whose path is missing is hidden, not deleted, and shows again once the path is back.
  for (auto& sh : s->Shares)
    if (sh.To == key && exists(sh.Path)) out.push_back(sh);
  return out;
}

std::vector<PubShare> sharedWithMe(const Device& d) {
  auto s = LoadState();
  std::vector<PubShare> out;
  for (auto& sh : sharesToMe(d)) out.push_back(pubShare(*s, sh));
  return out;
}

Json shareTargets(const Device& d) {
  auto s = LoadState();
  Json out = Json::array();
  if (!d.isAdmin()) out.push_back({{"id", "@owner"}, {"name", userName(*s, "@owner")}});
  for (auto& u : s->Users) {
    // Leaves out the person asking, who cannot be a recipient of their own share.
    if (!d.isAdmin() && u.ID == d.User) continue;
    out.push_back({{"id", u.ID}, {"name", u.Name}});
  }
  return out;
}

// Call it inside mutate. The id must not be empty, since an empty From marks the owner's shares
// and these would go too.
void sharesOfUserRemovedLocked(State& s, std::string_view id) {
  std::erase_if(s.Shares, [&](const Share& sh) { return sh.To == id || sh.From == id; });
}

// Rewrites shares on the moved path and below it. Moving "/a/b" to "/x" turns "/a/b" into "/x" and
// "/a/b/c" into "/x/c"; a share of "/a" is left alone.
void sharesMovedLocked(State& s, std::string_view oldPath, std::string_view newPath) {
  std::string o = cleanPath(oldPath), n = cleanPath(newPath);
  for (auto& sh : s.Shares) {
    if (!within(o, sh.Path)) continue;
    std::string c = cleanPath(sh.Path);
    if (c.size() == o.size()) {
      sh.Path = n;
    } else {
      // The part below the old folder, without its leading slash; the old folder may be "/".
      std::string_view rest = std::string_view(c).substr(o == "/" ? 1 : o.size() + 1);
      sh.Path = cleanPath(n + "/" + std::string(rest));
    }
  }
  // A moved share may land on a path already shared with the same person, which would break the
  // rule of one record per recipient and path.
  mergeDuplicates(s.Shares);
}

void sharesDeletedLocked(State& s, std::string_view path) {
  // Drops shares of the path and of what lay below it; a share of a parent folder stays.
  std::erase_if(s.Shares, [&](const Share& sh) { return within(path, sh.Path); });
}

namespace {

bool anyShareIn(std::string_view path) {
  StatePtr s = LoadState();
  return std::any_of(s->Shares.begin(), s->Shares.end(), [&](const Share& sh) { return within(path, sh.Path); });
}

}  // namespace

void sharesMoved(std::string_view oldPath, std::string_view newPath) {
  // The check on a snapshot spares a state change when no share is affected, as most file moves
  // may be. The Locked form tests each share again.
  if (anyShareIn(oldPath)) mutate([&](State& s) { sharesMovedLocked(s, oldPath, newPath); });
}

void sharesDeleted(std::string_view path) {
  if (anyShareIn(path)) mutate([&](State& s) { sharesDeletedLocked(s, path); });
}

std::vector<std::string> cleanRel(std::string_view rel) {
  std::string t(rel);
  // Accepts both kinds of slash: "\docs\2024\" gives "docs" and "2024". Input with nothing but
  // slashes gives an empty list, and more than 32 parts are refused before a name is checked.
  std::replace(t.begin(), t.end(), '\\', '/');
  size_t b = t.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = t.find_last_not_of('/');
  auto parts = splitString(std::string_view(t).substr(b, e - b + 1), "/");
  if (parts.size() > 32) throw E("badName");
  std::vector<std::string> out;
  for (auto& part : parts) out.push_back(validName(part));
  return out;
}

void registerShareRoutes() {
  pathRights().shareFor = [](const Device& d, const std::string& p) { return shareFor(d, p); };
  apiRoute("/rapi/share/add", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    Json b = readBody(r);
    Share sh = addShare(d, jstr(b, "path"), jstr(b, "to"), jstr(b, "perm"), jbool(b, "noDl"));
    writeJSON(w, {{"ok", true}, {"id", sh.ID}});
  });
  apiRoute("/rapi/share/remove", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    removeShare(d, jstr(readBody(r), "id"));
    writeJSON(w, {{"ok", true}});
  });
  apiRoute("/rapi/share/list", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    writeJSON(w, {{"items", pubList(sharesOf(d, r.query("path")))}, {"targets", shareTargets(d)}});
  });
  apiRoute("/rapi/share/mine", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    writeJSON(w, {{"items", pubList(sharedWithMe(d))}});
  });
}

void registerSharingRoutes() {
  registerShareRoutes();
  registerPrivacyRoutes();
  registerPolicyRoutes();
}

}  // namespace th
