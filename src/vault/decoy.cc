/*
 * Answers the vault's file routes from an ordinary folder when a session was opened with the decoy
 * passcode, and lets a real session show, set or clear that folder. decoyAPI first checks the
 * folder itself, then picks the route by name. Clients name entries by ids: dID hands them out as
 * entries are shown, and dPath turns them back into paths and refuses those that lead outside. The
 * session's id tables and folder paths are read and changed under vaultMu, while changes to
 * "vault.json" run under the person's vault lock, which is taken before vaultMu when both are
 * needed.
 */
#include "vault/decoy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/text.h"
#include "downloads/owner.h"
#include "files/paths.h"
#include "files/send.h"
#include "files/preview.h"
#include "household/pin.h"
#include "household/space.h"
#include "media/exif.h"
#include "media/thumb.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "vault/imports.h"
#include "vault/labels.h"
#include "vault/media.h"
#include "vault/store.h"

namespace th {
namespace {

using namespace std::chrono_literals;

constexpr size_t kConfText = 512;     // the decoy settings as text, before sealing
constexpr size_t kHintText = 1024;    // the hint path with its zero bytes, before sealing
// Sealing adds 28 bytes, so 512 bytes of settings become 540 and 1024 bytes of hint become 1052.
// Changing either text length means changing its filler length too, or the file sizes would show
// whether a decoy is set.
constexpr size_t kSaltLen = 16, kFillerWrap = 540, kFillerHint = 1052;
constexpr int64_t kPartLimit = 64 << 20;
constexpr auto kSettingsWait = 400ms;  // what setting a decoy costs a real session
constexpr auto kFileWait = 80ms;       // what encrypting one file costs an import
constexpr int64_t kPacedMax = 20;      // files an import request waits for at most
// An upload grows under this prefix in its target folder, so the finishing move stays within one
// folder.
constexpr const char* kUpPrefix = ".tarnhold-up-";

// Owns a descriptor and closes it on every way out. A negative value is kept and not closed, so
// the result of open can be wrapped first and tested afterwards. Copying is off because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The real session's master key, copied under vaultMu so the caller can seal and open without
// holding the lock. A decoy session has no use of it and gets vaultLocked, as does one whose key
// is empty.
SecStr masterOf(const vSess& s) {
  std::lock_guard l(vaultMu);
  if (s.decoy || s.key.empty()) throw E("vaultLocked");
  return s.key;
}

// Compared beside the written path, because a link lets two different texts name one folder.
std::string realOf(const std::string& p) { return realForm(cleanPath(p)); }

// Where the decoy folder really is, fixed for the session at its first use.
std::string dRealRoot(const std::shared_ptr<vSess>& s) {
  std::string root;
  {
    std::lock_guard l(vaultMu);
    if (!s->dreal.empty()) return s->dreal;
    root = s->droot;
  }
  // The lookup on disk runs without vaultMu, so a slow disk does not hold up other sessions.
  std::string real = realOf(root);
  std::lock_guard l(vaultMu);
  // Another request may have stored its result while the lock was free. The first one stored
  // stays, and both return it.
  if (s->dreal.empty()) s->dreal = real;
  return s->dreal;
}

std::string dRoot(const vSess& s) {
  std::lock_guard l(vaultMu);
  return s.droot;
}

// The decoy folder is gone, no folder, or has been swapped for a link to somewhere else.
void checkBroken(const std::shared_ptr<vSess>& s) {
  const std::string root = dRoot(*s);
  // dRealRoot keeps the place found at first use while realOf looks again. If the path led to /a
  // then and leads to /b now, the two differ and the session is refused.
  if (root.empty() || !isDirPath(root) || realOf(root) != dRealRoot(s)) throw E("vaultBroken");
}

// A decoy id that must name a folder really inside the decoy folder; noFolder otherwise.
dFound dFolder(const std::shared_ptr<vSess>& s, const std::string& id) {
  dFound f = dPath(s, id);
  struct stat st {};
  // dPath vouches only for the folder an entry lies in, and stat follows a link. A link in the
  // decoy folder that leads to an outside folder passes dPath, so the place it leads to is tested
  // here.
  if (::stat(f.abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !within(dRealRoot(s), realOf(f.abs)))
    throw E("noFolder");
  return f;
}

// A decoy id that must name a regular file (not a link); noFile otherwise.
dFound dFile(const std::shared_ptr<vSess>& s, const std::string& id) {
  dFound f = dPath(s, id);
  struct stat st {};
  // lstat does not follow a link, so a link counts as no regular file. An empty rel is the decoy
  // folder itself.
  if (f.rel.empty() || ::lstat(f.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw E("noFile");
  return f;
}

std::string joinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Opens a decoy file for reading without following a link; noFile.
int openPlain(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw E("noFile");
  // The type is taken from the opened descriptor rather than the path, so it belongs to the very
  // file that will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw E("noFile");
  }
  return fd;
}

// Size and time come from the same open file as the content, so a replacement of the path in
// between cannot mix two files.
void serveOpen(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& name) {
  struct stat st {};
  Fd f(openPlain(path, st));
  http::serveFile(w, r, name, st.st_mtim.tv_sec, f.fd, st.st_size);
}

// ---- settings ----

// Whether a sealed blob opens under `k`; what it holds is zeroed at once.
bool opensBlob(const SecStr& k, const std::string& blob, std::string_view aad) {
  // Serves as the passcode test: a key derived from the wrong passcode makes vOpenSecret throw,
  // which is an answer here and no error.
  try {
    SecStr plain = vOpenSecret(secView(k), blob, aad);
    secZero(plain);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void writeMeta(const std::string& dir, const vaultMeta& m, const std::string& owner) {
  vWriteAtomic(joinPath(dir, "vault.json"), vMetaEncode(m), owner);
}

void realSettings(http::ResponseWriter& w, http::Request& r, const Device& d, const std::shared_ptr<vSess>& s,
                  const Json& body) {
  const std::string dir = joinPath(s->root, kVaultFolder);
  auto mu = vaultLock(s->pid);
  // Held from reading "vault.json" to writing it back. Without it a passcode change running at the
  // same time could be overwritten with the older settings.
  std::lock_guard l(*mu);
  vaultMeta m = vReadMeta(dir);
  if (r.method != "POST") {
    const std::string hint = decoyFolderHint(s, dir);
    return writeJSON(w, Json{{"set", !hint.empty()}, {"folder", hint}, {"label", folderLabel(d, hint)}});
  }
  const std::string hintPath = joinPath(dir, "decoy.thv");
  // Only the JSON value true clears the decoy; a number or a text such as "true" goes on to the
  // setting branch below.
  if (auto off = body.find("off"); off != body.end() && *off == true) {
    // Clearing puts new random bytes of the usual lengths in place of the sealed settings, so the
    // fields are never simply missing afterwards.
    m.DSalt = randomBytes(kSaltLen);
    m.DWrap = randomBytes(kFillerWrap);
    try {
      vWriteAtomic(hintPath, randomBytes(kFillerHint), s->root);
    } catch (const apiErr&) {
    }
    writeMeta(dir, m, s->root);
    // Setting a decoy logs the very same words, so the log does not tell which of the two was
    // done.
    logf("保險箱：%s 更新了保險箱設定", d.Name);
    return writeJSON(w, Json{{"ok", true}});
  }
  const std::string pass = jstr(body, "password");
  vPassRule(pass);
  // The new passcode is tried on the real vault's wrap with the real salt. If it opens, one
  // passcode would stand for both vaults, so it is refused.
  if (opensBlob(vDerive(pass, m.Salt, m.Iter), m.Wrap, masterLabel)) throw E("decoySame");
  const std::string folder = writableFor(d, jstr(body, "folder"));
  const std::string real = realOf(folder);
  // Refuses the vault folder, anything in it, and the person's root, each by its text and by its
  // real place. With the root at /srv/u1, /srv/u1/pics may serve, but /srv/u1 would show the vault
  // folder inside the decoy.
  if (!isDirPath(folder) || within(dir, folder) || within(realOf(dir), real) || samePath(folder, s->root) ||
      real == realOf(s->root))
    throw E("decoyBadFolder");
  m.DSalt = randomBytes(kSaltLen);
  {
    SecStr kd = vDerive(pass, m.DSalt, m.Iter);
    m.DWrap = decoySeal(kd, folder);
  }
  // The hint only lets a real session show the chosen folder. An apiErr while making it is
  // swallowed, and "vault.json" is still written.
  try {
    std::string hint = folder;
    // Zero bytes cannot occur in a path, so decoyFolderHint can strip them from the end without
    // losing anything. A path of 1024 bytes or more is sealed at its own length.
    if (hint.size() < kHintText) hint.resize(kHintText, '\0');
    SecStr master = masterOf(*s);
    vWriteAtomic(hintPath, vSeal(secView(master), hint, decoyHintLabel), s->root);
  } catch (const apiErr&) {
  }
  writeMeta(dir, m, s->root);
  logf("保險箱：%s 更新了保險箱設定", d.Name);
  writeJSON(w, Json{{"ok", true}});
}

// ---- routes of a decoy session ----

void listRoute(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<vSess>& s) {
  const dFound f = dPath(s, r.query("parent"));
  struct stat st {};
  if (::stat(f.abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !within(dRealRoot(s), realOf(f.abs)))
    throw E("noFolder");
  std::vector<DirEntry> entries;
  try {
    entries = readDirVisible(f.abs);
  } catch (const apiErr&) {
    throw E("noFolder");
  }
  struct Item {
    const DirEntry* e;
    std::string key;
  };
  // The items point into entries, which must therefore stay unchanged until the reply is built.
  // The lower-case key is made once per entry instead of at each comparison.
  std::vector<Item> items;
  for (auto& e : entries)
    if (e.statOk && (e.type == S_IFDIR || e.type == S_IFREG)) items.push_back({&e, toLowerSimple(e.name)});
  // Folders come first, then names without regard to case. Names that differ only in case keep the
  // order in which they were read.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const bool da = a.e->type == S_IFDIR, db = b.e->type == S_IFDIR;
    if (da != db) return da;
    return a.key < b.key;
  });
  Json out = Json::array();
  for (auto& it : items) {
    const DirEntry& e = *it.e;
    const bool dir = e.type == S_IFDIR;
    // An entry gets its id on being shown. dPath knows no others, so a client cannot make up an id
    // for a path it has not seen.
    out.push_back({{"id", dID(s, joinRel(f.rel, e.name))},
                   {"name", e.name},
                   {"kind", dir ? std::string("folder") : kindOf(e.name)},
                   {"size", dir ? 0 : e.size},
                   {"mtime", e.mtime}});
  }
  // Stays null for the decoy folder itself and is an array below it.
  Json crumbs;
  if (!f.rel.empty()) {
    crumbs = Json::array();
    std::string upTo;
    // For "a/b" the first round takes "a" and moves to 2, the second takes "b" and moves to 4,
    // past the length 3, which ends the loop. The crumbs then name "a" and "a/b".
    for (size_t at = 0; at <= f.rel.size();) {
      size_t slash = f.rel.find('/', at);
      if (slash == std::string::npos) slash = f.rel.size();
      const std::string part = f.rel.substr(at, slash - at);
      upTo = joinRel(upTo, part);
      crumbs.push_back({{"id", dID(s, upTo)}, {"name", part}});
      at = slash + 1;
    }
  }
  writeJSONz(w, r, Json{{"items", std::move(out)}, {"crumbs", std::move(crumbs)}});
}

void fileRoute(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  const dFound f = dFile(s, r.query("id"));
  const std::string name = baseName(f.abs);
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  // A browser that opens the file directly treats it as sandboxed, so scripts in a stored HTML or
  // SVG file do not run with the page's rights.
  h.set("Content-Security-Policy", "sandbox");
  // The name is percent-encoded in the extended form of the header, so that characters outside
  // ASCII survive.
  if (r.query("dl") == "1") h.set("Content-Disposition", "attachment; filename*=UTF-8''" + segmentEscape(name));
  serveOpen(w, r, f.abs, name);
}

void mkdirRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  const std::string name = vCleanName(jstr(body, "name"));
  const dFound f = dFolder(s, jstr(body, "parent"));
  std::string made;
  // Another request may take the free name between the search and the creation.
  for (int tries = 0; tries < 100 && made.empty(); tries++) {
    const std::string p = uniquePath(f.abs, name);
    int rc;
    // An interrupted call is repeated with the same name and does not use up one of the 100 tries.
    while ((rc = ::mkdir(p.c_str(), 0775)) != 0 && errno == EINTR) {
    }
    if (rc == 0) made = p;
    else if (errno != EEXIST) throw E("noAccess");
  }
  if (made.empty()) throw E("noAccess");
  fixDownloadOwner(f.abs, made);
  // The id is made from the name really created, which may differ from the one asked for when that
  // was taken.
  writeJSON(w, Json{{"ok", true}, {"id", dID(s, joinRel(f.rel, baseName(made)))}});
}

void thumbRoute(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<vSess>& s) {
  const dFound f = dFile(s, r.query("id"));
  // Made before the first header is set, so a noPreview thrown here leaves the response untouched.
  // Any size but "2048" gives 360.
  const std::string jpeg = decoyThumb(f.abs, r.query("s") == "2048" ? 2048 : 360);
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(jpeg.size()));
  w.writeHeader(200);
  w.write(jpeg);
}

void renameRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  const std::string name = vCleanName(jstr(body, "name"));
  const dFound f = dPath(s, jstr(body, "id"));
  if (f.rel.empty()) throw E("noFile");
  const std::string dir = dirOf(f.abs);
  // Asking for the name the entry already has succeeds without a move. The reply carries no id:
  // the old one goes on naming the old path, and the new name gets its own when it is next listed.
  if (joinPath(dir, name) != f.abs && !moveToUnique(f.abs, dir, name)) throw E("noAccess");
  writeJSON(w, Json{{"ok", true}});
}

void deleteRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  int64_t n = 0;
  auto it = body.find("ids");
  if (it != body.end() && it->is_array()) {
    for (auto& v : *it) {
      dFound f;
      try {
        // A value that is not a string becomes "", the id of the decoy folder itself, which the
        // empty rel below then skips. An unknown id is passed over too, so one bad entry does not
        // stop the rest.
        f = dPath(s, v.is_string() ? v.get<std::string>() : std::string());
      } catch (const apiErr&) {
        continue;
      }
      // Without this test an empty id would delete the whole decoy folder.
      if (f.rel.empty()) continue;
      // Links are removed themselves, never what they lead to.
      std::error_code ec;
      std::filesystem::remove_all(f.abs, ec);
      // Counts the ids handled, not the files inside them. remove_all reports no error for an
      // entry that is already gone, so that one counts as well.
      if (!ec) n++;
    }
  }
  writeJSON(w, Json{{"ok", true}, {"n", n}});
}

void importRoute(http::ResponseWriter& w, const Device& d, const std::shared_ptr<vSess>& s, const Json& body) {
  const int64_t n = decoyImport(d, s, jstr(body, "path"), jstr(body, "parent"));
  // Takes as long as encrypting would, up to a limit: 5 files wait 400 ms, while 25 files wait for
  // 20, or 1.6 s.
  sleepFor(kFileWait * std::min(n, kPacedMax));
  writeJSON(w, Json{{"ok", true}, {"n", n}});
}

// Change passcode in a decoy session. Whoever holds only the decoy passcode must not be able
// to test guesses of the real one through it: the throttle is asked before anything is
// derived, and a new passcode that turns out to be the real one counts as a wrong guess.
void changeRoute(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const Json& body) {
  const std::string pid = s->pid;
  int64_t stamp = 0;
  if (!vAttempt(pid, stamp)) throw E("vaultTooMany");
  bool failed = false;
  // Runs on every way out, thrown errors included, and takes the attempt back unless failed was
  // set. A new passcode that breaks the rules or an unreadable "vault.json" thus costs no guess.
  // It holds references, so pid and failed have to be declared before it.
  struct Settle {
    const std::string& pid;
    int64_t stamp;
    bool& failed;
    ~Settle() {
      if (!failed) vForgive(pid, stamp);
    }
  } settle{pid, stamp, failed};
  const std::string oldPass = jstr(body, "password"), newPass = jstr(body, "newPassword");
  vPassRule(newPass);
  const std::string dir = joinPath(s->root, kVaultFolder);
  auto mu = vaultLock(pid);
  std::lock_guard l(*mu);
  vaultMeta m = vReadMeta(dir);
  // Both derivations run whatever the first one shows, as in a real vault's change.
  const SecStr kd = vDerive(oldPass, m.DSalt.empty() ? m.Salt : m.DSalt, m.Iter), kn = vDerive(newPass, m.Salt, m.Iter);
  const bool current = !m.DSalt.empty() && !m.DWrap.empty() && opensBlob(kd, m.DWrap, decoyLabel);
  // A wrong old passcode and a new one equal to the real passcode end in the same error, so the
  // reply does not tell them apart.
  if (!current || opensBlob(kn, m.Wrap, masterLabel)) {
    failed = true;
    throw E("vaultBadPw");
  }
  m.DSalt = randomBytes(kSaltLen);
  // The folder stays the same, so only "vault.json" changes and the hint, which depends on the
  // master key, is left alone.
  m.DWrap = decoySeal(vDerive(newPass, m.DSalt, m.Iter), dRoot(*s));
  writeMeta(dir, m, s->root);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

// ---- settings ----

std::string decoySeal(const SecStr& decoyKey, const std::string& folder) {
  Json conf{{"folder", folder}, {"pad", ""}};
  std::string text = dumpJson(conf);
  if (text.size() < kConfText) {
    // A space needs no escape in JSON and adds exactly one byte. A text of 40 bytes with an empty
    // pad gets 472 spaces and comes to 512.
    conf["pad"] = std::string(kConfText - text.size(), ' ');
    text = dumpJson(conf);
  }
  return vSeal(secView(decoyKey), text, decoyLabel);
}

std::string decoyFolderHint(const std::shared_ptr<vSess>& s, const std::string& dir) {
  ReadResult r = readFile(joinPath(dir, "decoy.thv"));
  if (!r.ok()) return "";
  try {
    SecStr master = masterOf(*s);
    // While no decoy is set the file holds random filler that does not open, so the exception
    // caught below is the ordinary case.
    std::string path = vOpen(secView(master), r.data, decoyHintLabel);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    return path;
  } catch (const std::exception&) {
    return "";
  }
}

std::string relTo(const std::string& base, const std::string& p) {
  if (base.empty() || p.empty() || base[0] != '/' || p[0] != '/') return "";
  const std::string b = cleanPath(base), t = cleanPath(p);
  if (b == t) return ".";
  // Starts at 1 to skip the leading slash, so "/" has no parts at all.
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 1; at < s.size();) {
      size_t slash = s.find('/', at);
      if (slash == std::string::npos) slash = s.size();
      out.push_back(s.substr(at, slash - at));
      at = slash + 1;
    }
    return out;
  };
  const std::vector<std::string> bp = parts(b), tp = parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) common++;
  std::string out;
  // One step up for each part of the base that is not shared, then the rest of the target. From
  // /a/b to /a/c/d only "a" is shared, which gives ".." and then "../c/d".
  for (size_t i = common; i < bp.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); i++) out += (out.empty() ? "" : "/") + tp[i];
  return out;
}

std::string folderLabel(const Device& d, const std::string& path) {
  if (path.empty()) return "";
  const std::string root = userRoot(d);
  // With the root /srv/u1, the folder /srv/u1/pics/x is shown as "u1/pics/x". A folder elsewhere
  // shows only its last name.
  if (!root.empty() && within(root, path)) return baseName(root) + "/" + relTo(root, path);
  return baseName(path);
}

void vaultDecoySettings(http::ResponseWriter& w, http::Request& r, const Device& d,
                        const std::shared_ptr<vSess>& s, const Json& body) {
  // Copied out so that vaultMu is free again before realSettings takes the vault lock; holding it
  // would turn the lock order round.
  bool decoy;
  {
    std::lock_guard l(vaultMu);
    decoy = s->decoy;
  }
  if (!decoy) return realSettings(w, r, d, s, body);
  // A decoy session sees the replies of a vault without a decoy, and every change seems to
  // take as long as in a real vault and to succeed; nothing is read or written.
  if (r.method != "POST") return writeJSON(w, Json{{"set", false}, {"folder", ""}, {"label", ""}});
  sleepFor(kSettingsWait);
  writeJSON(w, Json{{"ok", true}});
}

// ---- ids ----

std::string dID(const std::shared_ptr<vSess>& s, const std::string& rel) {
  if (rel.empty()) return "";
  std::lock_guard l(vaultMu);
  // drev leads from path to id and dids from id to path. Both are filled together under one lock,
  // so a path shown twice keeps its id.
  auto it = s->drev.find(rel);
  if (it != s->drev.end()) return it->second;
  std::string id;
  do id = vNewID();
  while (s->dids.count(id));
  s->dids[id] = rel;
  s->drev[rel] = id;
  return id;
}

dFound dPath(const std::shared_ptr<vSess>& s, const std::string& id) {
  dFound f;
  std::string root;
  {
    std::lock_guard l(vaultMu);
    root = s->droot;
    if (!id.empty()) {
      auto it = s->dids.find(id);
      if (it == s->dids.end()) throw E("noFile");
      f.rel = it->second;
    }
  }
  if (root.empty()) throw E("noFile");
  if (id.empty()) {
    // The decoy folder returns early: its own parent lies outside and would fail the test below.
    f.abs = root;
    return f;
  }
  const std::string rel = cleanPath(f.rel);
  // Judged after cleaning, when steps up can only stand at the front: "a/../../b" has become
  // "../b" and is refused.
  if (rel == "." || rel == ".." || hasPrefix(rel, "../") || hasPrefix(rel, "/")) throw E("noFile");
  f.abs = joinPath(root, rel);
  if (!within(root, f.abs) || samePath(root, f.abs)) throw E("noFile");
  // The text stays inside; so must the folder the entry really lies in, whatever links were
  // put in its way since it was shown.
  char* real = ::realpath(dirOf(f.abs).c_str(), nullptr);
  if (!real) throw E("noFile");
  const std::string parent = real;
  ::free(real);
  // Only the parent's real place is tested, so a link as last element can still be renamed or
  // deleted as itself. Callers that read content must refuse or resolve it on their own.
  if (!within(dRealRoot(s), parent)) throw E("noFile");
  f.rel = rel;
  return f;
}

// ---- thumbnails, uploads, previews, imports ----

std::string decoyThumb(const std::string& file, int size) {
  const std::string ext = fileExt(file);
  try {
    // Held while the thumbnail is made and given back by the guard, also when decoding throws.
    SlotGuard slot(imageSlots());
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif") {
      struct stat st {};
      Fd f(openPlain(file, st));
      fdSrc src(f.fd);
      return thumbFromReader(src, st.st_size, ext, size);
    }
    return ffThumbPipe(file, size, kindOf(file) == "video");
  } catch (const std::exception&) {
    throw E("noPreview");
  }
}

void decoyUpload(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  auto offset = vDecimal(r.query("offset")), total = vDecimal(r.query("total"));
  // A new part has to begin on a chunk boundary, and both numbers must be present.
  if (!offset || !total || *offset % kChunk != 0) throw E("badAction");
  const std::string uid = r.query("uid");
  if (!uid.empty()) {
    // An upload into the encrypted vault is never continued with plain bytes.
    std::lock_guard l(vaultMu);
    auto it = vUploads.find(uid);
    if (it != vUploads.end() && !it->second->fkey.empty()) throw E("badAction");
  }
  // Three outcomes: the reply is already written, an upload to continue comes back with its lock,
  // or neither, which means a new upload starts.
  vResumed res = vResume(w, s, uid, *offset, *total, true);
  if (res.handled) return;
  std::shared_ptr<vUpload> up = res.up;
  // Kept to the end of the request, so two parts of one upload never write at once. Declared after
  // up so that it is released before the upload owning the mutex can go.
  std::unique_lock<std::mutex> held = std::move(res.lock);
  if (!up) {
    const std::string name = vCleanName(r.query("name"));
    const dFound f = dFolder(s, r.query("parent"));
    // fkey is left empty, which is how the test above tells a plain upload from one into the
    // encrypted vault.
    up = std::make_shared<vUpload>();
    up->pid = s->pid;
    up->id = vNewID();
    up->name = uniquePath(f.abs, name);
    up->tmp = joinPath(f.abs, kUpPrefix + vNewID());
    up->size = *total;
    {
      // O_EXCL makes sure the file is new. It is closed again at once, as each part opens it anew
      // to append.
      Fd fd(::open(up->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd.fd < 0) throw E("noAccess");
      ::fchmod(fd.fd, 0644);
    }
    up->last = clock().nowNanos();
    // Locked before it is entered in vUploads, so no other request can work on it before this
    // first part is through.
    held = std::unique_lock<std::mutex>(up->mu);
    std::lock_guard l(vaultMu);
    vUploads[up->id] = up;
  }

  // The part: what is still missing, at most 64 MiB; anything the client sends beyond that
  // is not read.
  {
    Fd fd(::open(up->tmp.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) throw E("noAccess");
    // For 100 MiB in all, the first part takes at most 64 MiB and the next the remaining 36.
    int64_t want = std::min(kPartLimit, up->size - up->done);
    std::string buf(size_t(kChunk), '\0');
    while (want > 0) {
      size_t got;
      try {
        got = r.body->read(buf.data(), size_t(std::min<int64_t>(want, kChunk)));
      } catch (const std::exception&) {
        up->last = clock().nowNanos();
        throw E("noAccess");  // what was written stays; the next part learns where to go on
      }
      // The client stopped early. What arrived is kept, and the reply tells how far it got.
      if (got == 0) break;
      if (!writeAll(fd.fd, std::string_view(buf.data(), got))) {
        up->last = clock().nowNanos();
        throw E("noAccess");
      }
      // Counted only after the bytes are written, because done is where the next part goes on.
      up->done += int64_t(got);
      want -= int64_t(got);
    }
  }
  up->last = clock().nowNanos();
  // An upload of 0 bytes skips the read loop and passes here at once, leaving an empty file.
  if (up->done < up->size) return writeJSON(w, Json{{"uid", up->id}, {"done", up->done}});

  {
    std::lock_guard l(vaultMu);
    // Removed before the move, so a late request cannot find an upload whose temporary file is
    // gone. The comparison leaves a different upload under the same id in place.
    auto it = vUploads.find(up->id);
    if (it != vUploads.end() && it->second == up) vUploads.erase(it);
  }
  const std::string dir = dirOf(up->name);
  // The name chosen at the start may have been taken during the upload, so a free one is sought
  // again and the reply names the result.
  const std::optional<std::string> final = moveToUnique(up->tmp, dir, baseName(up->name));
  if (!final) {
    ::unlink(up->tmp.c_str());
    throw E("noAccess");
  }
  fixDownloadOwner(dir, *final);
  std::string rel = relTo(dRoot(*s), *final);
  if (rel == "." || hasPrefix(rel, "..")) rel.clear();
  writeJSON(w, Json{{"uid", up->id}, {"done", up->done}, {"id", dID(s, rel)}, {"name", baseName(*final)}});
}

void decoyPreview(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  const dFound f = dFile(s, r.query("id"));
  const std::string kind = vaultPreviewKind(baseName(f.abs));
  w.header().set("Cache-Control", "no-store");
  const std::string as = r.query("as");
  if (as == "doc") {
    std::string file = f.abs, type = "application/pdf";
    // Office files are served as their rendering, which may be HTML; the type then comes from the
    // rendering, while the served name stays "doc.pdf".
    if (kind == "office") {
      Rendering rd = officePreview(f.abs);
      file = rd.file;
      type = rd.contentType;
    } else if (kind != "pdf") {
      throw E("noPreview");
    }
    w.header().set("Content-Type", type);
    // A rendering in HTML may neither run scripts nor load anything from elsewhere.
    if (hasPrefix(type, "text/html")) w.header().set("Content-Security-Policy", "sandbox; default-src 'none'");
    w.header().set("X-Content-Type-Options", "nosniff");
    return serveOpen(w, r, file, "doc.pdf");
  }
  if (as == "text") {
    if (kind != "text") throw E("noPreview");
    TextPreview t = readTextPreview(f.abs);
    return writeJSON(w, Json{{"text", t.text}, {"more", t.more}});
  }
  writeJSON(w, Json{{"kind", kind}});
}

int64_t decoyImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent) {
  const std::string vault = joinPath(s->root, kVaultFolder);
  // Vault content is refused as what may not be moved, before the rights call it not there.
  if (!path.empty() && path[0] == '/' && within(vault, path)) throw E("badAction");
  const std::string src = writableFor(d, path);
  const std::string real = realOf(src), root = dRoot(*s);
  // Refuses a source that holds the decoy folder, already lies in it, or holds the vault folder.
  // With the decoy at /srv/u1/x/d, importing /srv/u1/x would move a folder into itself.
  if (within(src, root) || within(real, dRealRoot(s)) || within(vault, src) || within(realOf(vault), real))
    throw E("badAction");
  const dFound target = dFolder(s, parent);
  // Count and status are taken before the move, since nothing is left at src afterwards.
  const int64_t n = countFiles(src);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) throw E("noFile");
  if (!moveToUnique(src, target.abs, baseName(src))) throw E("noAccess");
  if (!S_ISDIR(st.st_mode)) purgeFileTraces(src, st);
  // The move is already done; this only spreads the progress reports over time, so 3 files take
  // 240 ms. Each report carries the name of the imported entry, even for files inside a folder.
  if (s->prog) {
    const std::string name = baseName(src);
    for (int64_t i = 0; i < n; i++) {
      sleepFor(kFileWait);
      s->prog(name);
    }
  }
  return n;
}

void decoyAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
              const std::shared_ptr<vSess>& s, const Json& body) {
  // Comes before any route, so a decoy folder that is gone or swapped stops even a passcode
  // change.
  checkBroken(s);
  // The path must start with this prefix, which is cut off by length alone; a shorter path would
  // make substr throw.
  const std::string_view route = std::string_view(path).substr(std::string_view("/rapi/vault/").size());
  if (route == "list") return listRoute(w, r, s);
  if (route == "file") return fileRoute(w, r, s);
  if (route == "mkdir") return mkdirRoute(w, s, body);
  if (route == "thumb") return thumbRoute(w, r, s);
  if (route == "rename") return renameRoute(w, s, body);
  if (route == "upload") return decoyUpload(w, r, s);
  if (route == "delete") return deleteRoute(w, s, body);
  if (route == "import") return importRoute(w, d, s, body);
  if (route == "preview") return decoyPreview(w, r, s);
  if (route == "changepw") return changeRoute(w, s, body);
  throw E("badAction");
}

}  // namespace th
