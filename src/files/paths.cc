/*
 * Decides which paths a device may read or write, and lists, names, moves and walks files for
 * other code. A client path is cleaned as text, then checked twice: as written, and at the place
 * its links lead to. Each check first widens the path to its forms through configured folders that
 * are links; a refusal in one form refuses the path, while one granting form is enough. The hold
 * functions open a folder first and check where the descriptor really is, so later calls on that
 * descriptor act on the folder that was checked. Refusals are thrown with E.
 */
#include "files/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/namebytes.h"
#include "base/text.h"
#include "host/sysinfo.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"

namespace th {
namespace {

constexpr std::array<std::string_view, 5> kRefused = {"/proc", "/sys", "/dev", "/run", "/private/var/vm"};

constexpr std::array<std::string_view, 11> kNasHidden = {
    "@tmp",      "@eaDir",    "#recycle",      "@Recycle",      "@__thumb",          "#snapshot",
    "@sharebin", "@Transcode", "@SynoEAStream", "@SynoResource", "@Recently-Snapshot"};

// Matching is exact, letter case included. Only readDirVisible filters with this here; the walks
// hand such names to their visitor, which has to skip them itself.
bool hiddenName(std::string_view n) {
  return isHidden("", n) || std::find(kNasHidden.begin(), kNasHidden.end(), n) != kNasHidden.end();
}

struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> exts;
};
// Extensions are lower case with their dot, because kindOf compares them with what fileExt
// returns. An upper-case entry here would never match.
const std::vector<KindRow>& kindTable() {
  static const std::vector<KindRow> t = {
      {"video", {".mp4", ".mkv", ".mov", ".avi", ".wmv", ".m4v", ".webm", ".ts", ".m2ts", ".flv", ".mpg", ".mpeg", ".3gp"}},
      {"audio", {".mp3", ".flac", ".wav", ".m4a", ".aac", ".ogg", ".wma", ".opus"}},
      {"image", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic", ".heif", ".tif", ".tiff", ".dng"}},
      {"pdf", {".pdf"}},
      {"doc", {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".odp"}},
      {"zip", {".zip"}},
  };
  return t;
}

// Wider than the "doc" kind: "notes.txt" is a document for isDocName, while kindOf calls it
// "file", and ".pdf" has a kind of its own.
constexpr std::array<std::string_view, 17> kDocExts = {".pdf", ".doc",  ".docx", ".xls", ".xlsx",  ".ppt",
                                                       ".pptx", ".odt", ".ods",  ".odp", ".rtf",   ".txt",
                                                       ".md",  ".csv",  ".pages", ".numbers", ".key"};

using Test = std::function<bool(const Device&, const std::string&)>;
// A hook that is not set answers no: without privateFor nothing is private, and without
// albumAllowed no album opens anything.
bool says(const Test& f, const Device& d, const std::string& p) { return f && f(d, p); }

// Without needRW a share of whatever permission counts; with it, only one whose Perm is exactly
// "rw".
bool hasShare(const Device& d, const std::string& p, bool needRW) {
  auto& f = pathRights().shareFor;
  if (!f) return false;
  auto s = f(d, p);
  return s && (!needRW || s->Perm == "rw");
}

// Reads the whole folder and closes it before returning, in byte order of the names. A failed
// opendir gives an empty list and its errno in err, so callers must look at err to tell that from
// an empty folder.
std::vector<DirEntry> readSorted(const std::string& dir, int& err) {
  std::vector<DirEntry> out;
  err = 0;
  DIR* dp = opendir(dir.c_str());
  if (!dp) {
    err = errno;
    return out;
  }
  while (dirent* de = readdir(dp)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    DirEntry e;
    e.name = n;
    struct stat st;
    // The entry itself is examined, not what it points to. A link to a folder therefore has the
    // type of a link, and a walk reports it without entering it, which also keeps link loops out.
    if (fstatat(dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.type = st.st_mode & S_IFMT;
      e.statOk = true;
      e.size = st.st_size;
      e.mtime = st.st_mtim.tv_sec;
      e.mtimeNsec = int32_t(st.st_mtim.tv_nsec);
    } else if (de->d_type == DT_DIR) {
      e.type = S_IFDIR;  // its own information is unreadable, yet it is a folder to list
    }
    out.push_back(std::move(e));
  }
  closedir(dp);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The root is a case of its own so that the result is "/name" and not "//name", which lexical
// would refuse as a network path.
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

constexpr size_t kWalkDepth = 256;  // folder levels below a walk's root that are entered

// Walks below `path` (already reported); Stop ends the whole walk. Folders are entered
// through an explicit stack (a request thread's stack is small) and no deeper than
// kWalkDepth levels.
WalkStep walkBelow(const std::string& top, const WalkFn& visit) {
  // One open folder of the walk; next is the index of the entry to visit after the current one.
  // The listing is complete before its first visit, so what a visitor adds to the folder is not
  // seen.
  struct Level {
    std::string path;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  // Lists a folder and pushes it. When it cannot be read, the visitor is called for it a second
  // time, now with the error; of the answers to that call only Stop has an effect.
  auto enter = [&](const std::string& path) {
    int err = 0;
    auto entries = readSorted(path, err);
    if (err) {
      DirEntry self;
      self.name = baseName(path);
      self.type = S_IFDIR;
      return visit(path, &self, err) == WalkStep::Stop ? WalkStep::Stop : WalkStep::Go;
    }
    stack.push_back({path, std::move(entries)});
    return WalkStep::Go;
  };
  if (enter(top) == WalkStep::Stop) return WalkStep::Stop;
  while (!stack.empty()) {
    Level& lv = stack.back();
    if (lv.next >= lv.entries.size()) {
      stack.pop_back();
      continue;
    }
    // lv and e point into the stack, and a push or pop can invalidate them. That is why next
    // advances and p is built first, and why neither is used after enter or pop_back.
    const DirEntry& e = lv.entries[lv.next++];
    std::string p = join(lv.path, e.name);
    WalkStep s = visit(p, &e, 0);
    if (s == WalkStep::Stop) return s;
    if (s == WalkStep::SkipDir) {
      if (!e.isDir()) stack.pop_back();  // the rest of this folder is skipped
      continue;
    }
    // The stack counts the top folder too, so at most 256 listings are held at once. A folder
    // beyond that is still reported, just not entered.
    if (e.isDir() && stack.size() < kWalkDepth && enter(p) == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Go;
}

// The root is reported before anything below it. If it cannot be examined, the visitor gets a null
// entry with the errno. A root that is itself a link is reported as a link and not entered;
// walkDirRoot resolves it beforehand.
void walkPlain(const std::string& root, const WalkFn& visit) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    visit(root, nullptr, errno);
    return;
  }
  DirEntry e;
  e.name = baseName(root);
  e.type = mode_t(st.st_mode & S_IFMT);
  e.statOk = true;
  e.size = st.st_size;
  e.mtime = st.st_mtim.tv_sec;
  WalkStep s = visit(root, &e, 0);
  if (s != WalkStep::Go || !e.isDir()) return;
  walkBelow(root, visit);
}

std::string currentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "/";
}

// Matches whole path elements: "/dev" and "/dev/sda" are refused, "/devices" is not.
bool refusedSystem(const std::string& c) {
  for (auto pre : kRefused)
    if (c == pre || (hasPrefix(c, pre) && c.size() > pre.size() && c[pre.size()] == '/')) return true;
  return false;
}

// A folder the household configured (base, owner root, a person's or the device's folder)
// that is itself reached through a link: paths below its real location also stand for
// paths below its own form.
struct Alias {
  std::string real, own;
};

// What one check needs to know, gathered once. Holding the state pointer keeps aliases and root
// tests on the same snapshot even if the household changes meanwhile.
struct Forms {
  std::vector<Alias> aliases;
  std::string dataLex, dataReal;  // the server's data folder in both forms ("" when unset)
  StatePtr state;
};

// A null device leaves out the device's own folder; the other roots are still taken in.
Forms formsContext(const Device* d) {
  Forms f;
  f.state = LoadState();
  std::vector<std::string> roots;
  if (!f.state->Base.empty()) roots.push_back(f.state->Base);
  if (f.state->Own && !f.state->Own->Root.empty()) roots.push_back(f.state->Own->Root);
  for (auto& u : f.state->Users)
    if (!u.Folder.empty()) roots.push_back(u.Folder);
  if (d && !d->Folder.empty()) roots.push_back(d->Folder);
  for (auto& r : roots) {
    if (r.empty() || r[0] != '/') continue;
    std::string own = cleanPath(r), real = realForm(own);
    // Only a root whose real place differs becomes an alias; for others the second form would
    // equal the first.
    if (real != own) f.aliases.push_back({real, own});
  }
  const std::string& raw = settings().dataDir;
  if (!raw.empty()) {
    // A relative data folder is taken from the working directory, since the paths compared with it
    // are absolute.
    f.dataLex = raw[0] == '/' ? cleanPath(raw) : cleanPath(joinPath(currentDir(), raw));
    f.dataReal = realForm(f.dataLex);
  }
  return f;
}

// p and every form it has through the aliases.
std::vector<std::string> formsOf(const Forms& f, const std::string& p) {
  // Example: with "/srv/home" leading to "/mnt/d1/home", the path "/mnt/d1/home/pics" leaves the
  // rest "/pics" and gains the form "/srv/home/pics". The given path stays first in the list.
  std::vector<std::string> out = {p};
  for (auto& a : f.aliases)
    if (within(a.real, p)) {
      // For an alias whose real place is "/", nothing is cut off, as the slash belongs to the
      // rest.
      std::string rest = p.substr(a.real == "/" ? 0 : a.real.size());
      std::string q = cleanPath(a.own + (rest.empty() || rest[0] == '/' ? rest : "/" + rest));
      if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
    }
  return out;
}

// The server's own data folder (keys, state, extracted texts) is closed to every device;
// a household root placed inside it stays reachable.
bool inDataDir(const Forms& f, const std::string& c) {
  auto inData = [&](const std::string& data) {
    if (data.empty() || !within(data, c)) return false;
    const State& s = *f.state;
    // A root opens the data folder only for paths at or below that root. With data in "/var/th"
    // and a root "/var/th/home", "/var/th/home/a" is reachable and "/var/th/state" stays closed.
    auto opens = [&](const std::string& root) {
      if (root.empty()) return false;
      std::string r = cleanPath(root);
      return (within(data, r) || within(data, realForm(r))) && (within(r, c) || within(realForm(r), c));
    };
    if (opens(s.Base) || (s.Own && opens(s.Own->Root))) return false;
    for (auto& u : s.Users)
      if (opens(u.Folder)) return false;
    return true;
  };
  return inData(f.dataLex) || (f.dataReal != f.dataLex && inData(f.dataReal));
}

// One refused form is enough to refuse the path, so an alias cannot lead around a closed folder.
void allowedForms(const Forms& f, const std::vector<std::string>& forms) {
  for (auto& a : forms)
    if (refusedSystem(a) || inDataDir(f, a)) throw E("outside");
}

void readForms(const Device& d, const std::vector<std::string>& forms) {
  auto& rights = pathRights();
  if (d.isAdmin()) {
    // Each private form needs an album that opens that same form; one opened form does not excuse
    // another.
    for (auto& a : forms)
      if (says(rights.privateFor, d, a) && !says(rights.albumAllowed, d, a)) throw E("outside");
    return;
  }
  // For a member one granting form is enough, be it the own folder, a share or an album.
  for (auto& a : forms)
    if ((!d.Folder.empty() && within(d.Folder, a)) || hasShare(d, a, false) || says(rights.albumAllowed, d, a))
      return;
  throw E(d.Folder.empty() ? "noShare" : "outside");
}

void writeForms(const Device& d, const std::vector<std::string>& forms) {
  if (d.isAdmin()) {
    // Private folders are tested over all forms before the base, because a private folder inside
    // the base would otherwise pass as writable.
    for (auto& a : forms)
      if (says(pathRights().familyPrivate, d, a)) throw E("readOnlyShare");
    std::string base = baseDir();
    if (base.empty()) throw E("noBase");
    for (auto& a : forms)
      if (within(base, a)) return;
    throw E("writeOutsideBase", base);
  }
  for (auto& a : forms)
    if (!d.Folder.empty() && within(d.Folder, a)) {
      // Inside the device's own folder CanUpload has the last word: a writable share covering the
      // same path is not asked.
      if (!d.CanUpload) throw E("noWritePerm");
      return;
    }
  for (auto& a : forms)
    if (hasShare(d, a, true)) return;
  throw E("readOnlyShare");
}

enum class Need { Allowed, Read, Write };

// The program's own folders below a root: a trash and a vault are reached only through
// their own routes, so every other route finds nothing there; nothing is written into or
// below any ".tarnhold-" folder.
void programFolders(const std::vector<std::string>& forms, Need need) {
  // Goes through each form element by element, so the names are found at any depth. For a write
  // the prefix is tested first: ".tarnhold-trash" answers "protected" to a write and "noFile" to a
  // read.
  for (auto& a : forms) {
    std::string_view rest = a;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view el = rest.substr(0, slash);
      if (need == Need::Write && hasPrefix(el, ".tarnhold-")) throw E("protected");
      if (el == ".tarnhold-trash" || el == ".tarnhold-vault") throw E("noFile");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
}

// The checks of one path in one of its forms (the client's cleaned path, or where it
// really leads).
void checkForm(const Forms& f, const Device* d, const std::string& p, Need need) {
  // Closed folders come first and hold for everyone. Need::Allowed, or no device, stops there. A
  // write must also pass the read rules, so what may not be read may not be written either.
  auto forms = formsOf(f, p);
  allowedForms(f, forms);
  if (need == Need::Allowed || !d) return;
  programFolders(forms, need);
  readForms(*d, forms);
  if (need == Need::Write) writeForms(*d, forms);
}

// Network forms are tested on the raw text, before cleaning could turn "//host/x" into a local
// path. Cleaning then works on the unescaped bytes, so the rules judge the name as it is on disk.
std::string lexical(std::string_view path) {
  if (path.empty()) throw E("noPath");
  if (hasPrefix(path, "//") || hasPrefix(path, "\\\\")) throw E("noNetwork");
  if (path.front() != '/') throw E("outside");
  // A listed name that is not UTF-8 comes back in its reversible form.
  std::string c = cleanPath(unescapeNameBytes(path));
  if (refusedSystem(c)) throw E("outside");
  return c;
}

// Checks the cleaned path and where it really leads: through every link (follow), or
// through the links of its folders only, for a change of the entry itself.
std::string checked(const Device* d, std::string_view path, Need need, bool follow) {
  // Both places must pass: a link inside a member's folder that leads to "/etc" passes as written
  // and fails at its real place. The cleaned client path is returned, not the real one, so answers
  // keep the form the device used.
  std::string c = lexical(path);
  Forms f = formsContext(d);
  checkForm(f, d, c, need);
  std::string real = follow ? realForm(c) : realEntry(c);
  if (real != c) checkForm(f, d, real, need);
  return c;
}

}  // namespace

PathRights& pathRights() {
  static PathRights r;
  return r;
}

bool DirEntry::isDir() const { return type == S_IFDIR; }
bool DirEntry::isLink() const { return type == S_IFLNK; }

std::string resolveAllowed(std::string_view path) { return checked(nullptr, path, Need::Allowed, true); }

std::string resolveFor(const Device& d, std::string_view path) { return checked(&d, path, Need::Read, true); }

std::string writableFor(const Device& d, std::string_view path) { return checked(&d, path, Need::Write, true); }

struct WriteCheck::Ctx {
  Forms f;
};

// Builds the context once for many paths, sparing a resolution of all roots per path. Changes to
// the household after construction are not seen, so an instance should not outlive the job it was
// made for.
WriteCheck::WriteCheck(const Device& d) : d_(d), ctx_(std::make_unique<Ctx>(Ctx{formsContext(&d)})) {}

WriteCheck::~WriteCheck() = default;

// The caller supplies real and must have resolved it for this very path; it is checked but not
// compared with the path.
std::string WriteCheck::writable(std::string_view path, const std::string& real) const {
  std::string c = lexical(path);
  checkForm(ctx_->f, &d_, c, Need::Write);
  if (real != c) checkForm(ctx_->f, &d_, real, Need::Write);
  return c;
}

// For changes to the entry itself: a link is judged by the folder it lies in, not by its target,
// so a link leading outside can still be renamed or deleted.
std::string writableEntryFor(const Device& d, std::string_view path) {
  return checked(&d, path, Need::Write, false);
}

void checkReal(const Device& d, const std::string& real, bool write) {
  // An empty place means that the location of an open folder could not be determined; it counts as
  // a refusal.
  if (real.empty()) throw E("noAccess");
  Forms f = formsContext(&d);
  checkForm(f, &d, real, write ? Need::Write : Need::Read);
}

std::vector<std::string> realForms(const Device& d, const std::string& real) {
  return formsOf(formsContext(&d), real);
}

// Also works for paths that do not exist yet: names are cut from the end until realpath succeeds,
// then put back. With "/srv/l" leading to "/mnt/d" and no "new" there, "/srv/l/new/a" becomes
// "/mnt/d/new/a". If nothing resolves, the cleaned path comes back.
std::string realForm(std::string_view clean) {
  std::string p = cleanPath(clean);
  std::string rest;
  char buf[PATH_MAX];
  for (;;) {
    if (::realpath(p.c_str(), buf)) {
      std::string r = buf;
      return rest.empty() ? r : cleanPath(r + "/" + rest);
    }
    if (p == "/" || p.empty() || p == ".") return cleanPath(clean);
    size_t slash = p.rfind('/');
    std::string last = p.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

std::string realEntry(std::string_view clean) {
  std::string c = cleanPath(clean);
  Json parent = parentOf(c);
  if (!parent.is_string()) return c;
  return joinPath(realForm(parent.get<std::string>()), baseName(c));
}

bool canWrite(const Device& d, std::string_view path) {
  try {
    writableFor(d, path);
    return true;
  } catch (const apiErr&) {
    // Only a refusal means no; other exceptions go on to the caller.
    return false;
  }
}

namespace {
// The clean form of p: p itself when it is clean already (the common case, no allocation),
// else cleaned into buf.
std::string_view cleanView(std::string_view p, std::string& buf) {
  if (isCleanPath(p)) return p;
  buf = cleanPath(p);
  return buf;
}
}  // namespace

bool within(std::string_view parent, std::string_view p) {
  // These hold cleaned copies when needed and must live as long as the views below, which may
  // point into them.
  std::string pb, cb;
  std::string_view cp = cleanView(parent, pb), c = cleanView(p, cb);
  if (cp == c) return true;
  // For the parent "/" this leaves an empty prefix, so the test for a slash at position 0 accepts
  // each absolute path. The slash test also keeps "/srv/ab" from counting as inside "/srv/a".
  if (!cp.empty() && cp.back() == '/') cp.remove_suffix(1);
  return c.size() > cp.size() && c.substr(0, cp.size()) == cp && c[cp.size()] == '/';
}

bool samePath(std::string_view a, std::string_view b) {
  std::string ab, bb;
  return cleanView(a, ab) == cleanView(b, bb);
}

// Trailing slashes are ignored: "/a/b/" gives "b". A path without a last name, such as "/", is
// returned as it is.
std::string baseName(std::string_view p) {
  std::string_view s = p;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return std::string(p);
  return std::string(last);
}

// Null stands for a path that is its own parent, such as "/". A bare name like "a" has the parent
// ".".
Json parentOf(std::string_view p) {
  std::string c = cleanPath(p);
  size_t slash = c.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : c.substr(0, slash);
  if (parent == c) return nullptr;
  return parent;
}

// Returns the trimmed name, which callers must use in place of their input. Refusing a leading dot
// rules out "." and ".." as well as the program's own ".tarnhold-" names. The limit of 200 counts
// characters, not bytes.
std::string validName(std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty() || n.front() == '.' || runeCount(n) > 200) throw E("badName");
  // Unsigned, so that the bytes of non-ASCII letters do not turn negative and fall below 0x20.
  for (unsigned char c : n)
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(char(c)) != std::string_view::npos) throw E("badName");
  return n;
}

bool protectedPath(std::string_view p) {
  if (baseName(p) == ".tarnhold-trash" || p.find("/.tarnhold-trash/") != std::string_view::npos) return true;
  {
    // A root, or a folder holding one (its persons' files, trash and vault go with it).
    StatePtr s = LoadState();
    // The path is the outer folder here: with the base "/srv/home", "/srv" and "/srv/home" are
    // protected, while "/srv/home/pics" is not.
    auto holds = [&](const std::string& q) { return !q.empty() && within(p, q); };
    if (holds(s->Base) || (s->Own && holds(s->Own->Root))) return true;
    for (auto& u : s->Users)
      if (holds(u.Folder)) return true;
    for (auto& d : s->Devices)
      if (!d.isAdmin() && holds(d.Folder)) return true;
  }
  return parentOf(p).is_null();
}

std::string uniquePath(std::string_view dir, std::string_view name) {
  std::string d = cleanPath(dir), n(name);
  size_t dot = n.rfind('.');
  std::string stem = dot == std::string::npos ? n : n.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : n.substr(dot);
  auto taken = [](const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw E("noAccess");
  };
  std::string cand = join(d, n);
  for (int i = 1; taken(cand); ++i) {
    if (i > 100000) throw E("exists", n);
    cand = join(d, sprintf("%s (%d)%s", stem, i, ext));
  }
  return cand;
}

std::optional<std::string> moveToUnique(const std::string& from, const std::string& dir, const std::string& name) {
  for (int tries = 0; tries < 1000; tries++) {
    std::string cand = uniquePath(dir, name);
    try {
      // False means the name was taken after uniquePath chose it, so the next round picks another.
      // An exception ends the attempts at once.
      if (moveNoReplace(from, cand)) return cand;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The descriptor has one owner: the source is set to -1 so that its destructor does not close what
// the new object holds.
HeldDir::HeldDir(HeldDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), real_(std::move(o.real_)) { o.fd_ = -1; }
HeldDir& HeldDir::operator=(HeldDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    path_ = std::move(o.path_);
    real_ = std::move(o.real_);
  }
  return *this;
}
HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int openDirFd(int at, const char* path, bool follow) {
  // Without follow, a link as the last element fails to open; links in earlier elements are still
  // followed.
  return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

}  // namespace

// Opens first and checks afterwards, so that swapping the path for a link in between changes
// nothing: the rights are asked for the place the descriptor holds.
HeldDir holdWritableDir(const Device& d, const std::string& path) {
  int fd = openDirFd(AT_FDCWD, path.c_str(), true);
  if (fd < 0) throw E("noFolder");
  HeldDir h(fd, path, fdPath(fd));
  checkReal(d, h.real(), true);
  return h;
}

// The right is asked for the entry, not for its parent, which the device may have no right to
// write in as a whole.
HeldDir holdEntryParent(const Device& d, const std::string& path) {
  Json parent = parentOf(path);
  if (!parent.is_string()) throw E("noFile");
  const std::string dir = parent.get<std::string>();
  int fd = openDirFd(AT_FDCWD, dir.c_str(), true);
  if (fd < 0) throw E("noFile");
  HeldDir h(fd, dir, fdPath(fd));
  // Must come before the join: with a name appended, the empty place would no longer be noticed by
  // checkReal.
  if (h.real().empty()) throw E("noAccess");
  checkReal(d, joinPath(h.real(), baseName(path)), true);
  return h;
}

HeldDir holdSubDir(const Device& d, const HeldDir& parent, const std::string& name, bool create) {
  // The rights decide before anything is made, so a refused folder is not left behind.
  writableFor(d, joinPath(parent.path(), name));
  checkReal(d, joinPath(parent.real(), name), true);
  // A folder that already exists is accepted, as when two uploads create it together. What lies
  // there is then opened without following a link and checked again.
  if (create && ::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) throw E("noAccess");
  int fd = openDirFd(parent.fd(), name.c_str(), false);
  if (fd < 0) throw E(errno == ENOENT && !create ? "noFolder" : "noAccess");
  HeldDir h(fd, joinPath(parent.path(), name), fdPath(fd));
  checkReal(d, h.real(), true);
  writableFor(d, h.path());
  return h;
}

// Like uniquePath, but looks in an open folder, so the answer stays about that folder even if its
// path is renamed meanwhile.
std::string uniqueNameAt(int dirfd, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  auto taken = [&](const std::string& n) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw E("noAccess");
  };
  std::string cand = name;
  for (int i = 1; taken(cand); ++i) {
    if (i > 100000) throw E("exists", name);
    cand = sprintf("%s (%d)%s", stem, i, ext);
  }
  return cand;
}

// The choice of the name is inside the try too, so its failures also end in an empty result; in
// moveToUnique they reach the caller.
std::optional<std::string> moveToUniqueAt(int fromDir, const std::string& from, int toDir, const std::string& name) {
  for (int tries = 0; tries < 1000; tries++) {
    try {
      std::string cand = uniqueNameAt(toDir, name);
      if (moveNoReplaceAt(fromDir, from, toDir, cand)) return cand;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Looks at the last element only: "a.d/file" gives "", "x/B.JPG" gives ".jpg". The dot is part of
// the result.
std::string fileExt(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : toLowerAscii(last.substr(dot));
}

bool isDir(const std::string& p) { return isDirPath(p); }

bool isFile(const std::string& p) {
  struct stat st;
  // Follows links, so a link to a regular file counts as a file.
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string kindOf(std::string_view name) {
  std::string e = fileExt(name);
  if (!e.empty())
    for (auto& row : kindTable())
      if (std::find(row.exts.begin(), row.exts.end(), e) != row.exts.end()) return std::string(row.kind);
  return "file";
}

bool isDocName(std::string_view name) {
  std::string e = fileExt(name);
  return !e.empty() && std::find(kDocExts.begin(), kDocExts.end(), e) != kDocExts.end();
}

std::vector<DirEntry> readDirVisible(const std::string& dir) {
  int err = 0;
  auto all = readSorted(dir, err);
  // Only a missing folder is "noFolder"; other failures, such as a path that is a file, become
  // "noAccess".
  if (err == ENOENT) throw E("noFolder");
  if (err) throw E("noAccess");
  std::erase_if(all, [](const DirEntry& e) { return hiddenName(e.name); });
  return all;
}

// Walks the real place but reports paths below the given root: with "/srv/pics" leading to
// "/mnt/d", "/mnt/d/a.jpg" is visited as "/srv/pics/a.jpg". A root that cannot be resolved goes to
// walkPlain, which reports the error.
void walkDirRoot(const std::string& root, const WalkFn& visit) {
  char buf[PATH_MAX];
  if (!realpath(root.c_str(), buf) || root == buf) return walkPlain(root, visit);
  const std::string target = buf;
  walkPlain(target, [&](const std::string& p, const DirEntry* e, int err) {
    if (p == target) return visit(root, e, err);
    return visit(target == "/" ? root + p : root + p.substr(target.size()), e, err);
  });
}

}  // namespace th
