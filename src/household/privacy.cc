/*
 * Decides when members' files are hidden from an admin device, and keeps each person's view
 * filters and shortcut folder. The privacy tests start from the members' folders; a share with the
 * admin lifts familyPrivate, and the AdminSees policy also lifts privateFor and privateChecker.
 * View settings are read through viewOf from a snapshot and changed through withSettings inside
 * mutate, both choosing between owner, member and device record in the same order.
 * registerPrivacyRoutes has to run before pathRights can answer with these tests.
 */
#include "household/privacy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "server/config.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/share.h"
#include "household/space.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/policy.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

// Family folders from a snapshot, given the owner root taken before.
std::vector<std::string> familyOf(const State& s, const std::string& oroot) {
  std::vector<std::string> out;
  for (auto& u : s.Users) {
    if (u.Folder.empty()) continue;
    // within takes the outer folder first, so this drops a member whose folder contains the owner
    // root. With the owner root /vol/home/a and the member folder /vol/home, the owner's own files
    // would otherwise count as the member's.
    if (!oroot.empty() && within(u.Folder, oroot)) continue;
    out.push_back(u.Folder);
  }
  return out;
}

bool inAny(const std::vector<std::string>& roots, std::string_view p) {
  for (auto& r : roots)
    if (within(r, p)) return true;
  return false;
}

// The record that holds the device's view settings in `s`, or nullptr when there is none.
// `create` makes the owner record for admin devices.
template <class Fn>
auto withSettings(State& s, const Device& d, Fn fn) {
  // fn gets null pointers when the member or device is gone, so a callback must test them before
  // writing.
  if (d.isAdmin()) return fn(&s.owner().Show, &s.owner().Shortcut);
  if (!d.User.empty()) {
    User* u = findUser(s, d.User);
    return u ? fn(&u->Show, &u->Shortcut) : fn(nullptr, nullptr);
  }
  for (auto& dv : s.Devices)
    if (dv.ID == d.ID) return fn(&dv.Show, &dv.Shortcut);
  return fn(nullptr, nullptr);
}

// The pointers lead into the snapshot or into d itself, so both must outlive the view; null means
// that no record exists.
struct ViewRef {
  const std::map<std::string, std::string>* show = nullptr;
  const std::string* shortcut = nullptr;
};
ViewRef viewOf(const State& s, const Device& d) {
  if (d.isAdmin()) return s.Own ? ViewRef{&s.Own->Show, &s.Own->Shortcut} : ViewRef{};
  if (!d.User.empty()) {
    const User* u = findUser(s, d.User);
    return u ? ViewRef{&u->Show, &u->Shortcut} : ViewRef{};
  }
  for (auto& dv : s.Devices)
    if (dv.ID == d.ID) return {&dv.Show, &dv.Shortcut};
  return {&d.Show, &d.Shortcut};
}

constexpr std::array<std::string_view, 4> kShowKinds = {"photo", "video", "doc", "other"};

// The existing phone-backup folder of a platform inside an existing photos folder of
// `root`, under any language's names; "" when there is none.
std::string existingPhoneBackup(const std::string& root, std::string_view plat) {
  static const std::array<std::string_view, 3> iphone = {"iPhone 備份", "iPhone Backup", "iPhone バックアップ"};
  static const std::array<std::string_view, 3> android = {"Android 備份", "Android Backup", "Android バックアップ"};
  const auto& names = plat == "android" ? android : iphone;
  for (auto& cat : mediaCategories()) {
    if (cat.kind != "photo") continue;
    for (auto photos : cat.known) {
      std::string pdir = joinPath(root, photos);
      if (!isDir(pdir)) continue;
      for (auto n : names) {
        std::string b = joinPath(pdir, n);
        if (isDir(b)) return b;
      }
    }
  }
  return "";
}

void needPost(const http::Request& r) {
  if (r.method != "POST") throw E("badMethod", "", 405);
}

}  // namespace

std::vector<std::string> familyFolders() {
  std::string oroot = ownerRoot();
  return familyOf(*LoadState(), oroot);
}

bool familyPrivate(const Device& d, std::string_view path) {
  if (!d.isAdmin()) return false;
  if (!inAny(familyFolders(), path)) return false;
  return !shareFor(d, path).has_value();
}

bool privateFor(const Device& d, std::string_view path) {
  return familyPrivate(d, path) && !housePolicy().AdminSees;
}

PathTest privateChecker(const Device& d) {
  if (!d.isAdmin() || housePolicy().AdminSees) return [](std::string_view) { return false; };
  // The folders and shares are read once and moved into the returned test, which spares a long
  // listing from reading them for each path. The test doesn't notice later changes, so take a new
  // one for each job.
  auto fam = familyFolders();
  if (fam.empty()) return [](std::string_view) { return false; };
  std::vector<std::string> shared;
  for (auto& sh : sharesToMe(d)) shared.push_back(sh.Path);
  return [fam = std::move(fam), shared = std::move(shared)](std::string_view p) {
    return inAny(fam, p) && !inAny(shared, p);
  };
}

std::string lowerPath(std::string_view p) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(p.data(), (int32_t)p.size()))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::unordered_set<std::string> skipFamilyDirs(std::string_view root) {
  std::unordered_set<std::string> out;
  if (housePolicy().AdminSees) return out;
  // The root itself is left out, or a walk that starts in a member's folder would skip itself.
  // Entries are cleaned and lowercased, so a lookup must put its path into the same form.
  for (auto& f : familyFolders())
    if (within(root, f) && !samePath(root, f)) out.insert(lowerPath(cleanPath(f)));
  return out;
}

Json memberRoots(const Device& d) {
  Json out = Json::array();
  if (!d.isAdmin() || !housePolicy().AdminSees) return out;
  std::string oroot = ownerRoot();
  auto s = LoadState();
  for (auto& u : s->Users) {
    if (u.Folder.empty() || (!oroot.empty() && within(u.Folder, oroot)) || !isDir(u.Folder)) continue;
    out.push_back({{"name", u.Name}, {"path", u.Folder}, {"kind", "member"}, {"perm", "ro"}, {"from", u.Name}});
  }
  return out;
}

// "video, photo,video" gives "photo,video": duplicates merge and the order is that of kShowKinds.
// All four kinds together give "all". Unknown words are dropped, so a text of nothing else gives
// "".
std::string normShow(std::string_view text) {
  bool seen[kShowKinds.size()] = {};
  bool all = false;
  for (auto& part : splitString(text, ",")) {
    std::string t = trimSpace(part);
    if (t == "all") all = true;
    for (size_t i = 0; i < kShowKinds.size(); i++)
      if (t == kShowKinds[i]) seen[i] = true;
  }
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < kShowKinds.size(); i++) {
    if (!seen[i]) continue;
    if (n++) out += ",";
    out += kShowKinds[i];
  }
  if (all || n == kShowKinds.size()) return "all";
  return out;
}

std::map<std::string, std::string> personShows(const Device& d) {
  auto s = LoadState();
  ViewRef v = viewOf(*s, d);
  return v.show ? *v.show : std::map<std::string, std::string>{};
}

void setPersonShow(const Device& d, std::string_view path, std::string_view filter) {
  std::string p = trimSpace(path);
  if (p.empty() || p.size() > 4096) throw E("badAction");
  bool clear = trimSpace(filter).empty();
  std::string f = clear ? "" : normShow(filter);
  // A filter such as "pictures" normalizes to nothing; it is refused rather than taken as the
  // empty filter, which would delete the entry.
  if (!clear && f.empty()) throw E("badAction");
  mutate([&](State& s) {
    withSettings(s, d, [&](std::map<std::string, std::string>* show, std::string*) {
      if (!show) throw E("badAction");
      if (clear) {
        show->erase(p);
        return;
      }
      (*show)[p] = f;
      // Byte order of the paths: the smallest go first, which may be the one just set.
      while (show->size() > kShowMax) show->erase(show->begin());
    });
  });
}

std::string personShortcutRaw(const Device& d) {
  auto s = LoadState();
  ViewRef v = viewOf(*s, d);
  return v.shortcut ? *v.shortcut : "";
}

Json personShortcut(const Device& d) {
  std::string raw = personShortcutRaw(d);
  if (raw == "-") return {{"none", true}};
  if (!raw.empty()) {
    // The stored text is resolved anew on each call. A folder that is gone or no longer allowed is
    // reported as missing with its stored path, instead of falling back to the guess below.
    try {
      std::string p = resolveFor(d, raw);
      if (isDir(p)) return {{"path", raw}, {"name", baseName(p)}, {"set", true}};
    } catch (const apiErr&) {
    }
    return {{"path", raw}, {"name", baseName(raw)}, {"set", true}, {"missing", true}};
  }
  std::string root = d.isAdmin() ? ownerRoot() : d.Folder;
  if (root.empty()) return nullptr;
  // With no choice stored, an existing phone-backup folder is offered, without "set" in the
  // answer; the iPhone one wins where both exist.
  for (std::string_view plat : {"iphone", "android"}) {
    std::string f = existingPhoneBackup(root, plat);
    if (!f.empty()) return {{"path", f}, {"name", baseName(f)}};
  }
  return nullptr;
}

void setPersonShortcut(const Device& d, std::string_view path) {
  std::string p = trimSpace(path);
  // Empty brings back the automatic choice and "-" asks for none, so neither is checked as a
  // folder. For the rest the trimmed text is stored, not the resolved path, which personShortcut
  // works out itself.
  if (!p.empty() && p != "-") {
    std::string r = resolveFor(d, p);
    if (!isDir(r)) throw E("noFolder");
  }
  mutate([&](State& s) {
    withSettings(s, d, [&](std::map<std::string, std::string>*, std::string* sc) {
      if (sc) *sc = p;
    });
  });
}

void registerPrivacyRoutes() {
  auto& rights = pathRights();
  rights.privateFor = [](const Device& d, const std::string& p) { return privateFor(d, p); };
  rights.familyPrivate = [](const Device& d, const std::string& p) { return familyPrivate(d, p); };
  apiRoute("/rapi/me/show", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    needPost(r);
    Json b = readBody(r);
    setPersonShow(d, jstr(b, "path"), jstr(b, "show"));
    writeJSON(w, {{"ok", true}});
  });
  apiRoute("/rapi/me/shortcut", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    needPost(r);
    setPersonShortcut(d, jstr(readBody(r), "path"));
    // Read back after the save, so a client that clears its choice gets the automatic folder in
    // the reply.
    writeJSON(w, {{"shortcut", personShortcut(d)}});
  });
}

}  // namespace th
