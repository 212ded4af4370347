/*
 * Deletes a household in two halves, one on each side of a restart. requestReset checks the
 * caller, writes the plan file and restarts; applyPendingReset reads the plan, removes its file
 * and then deletes. The folders are picked from the state in memory, but checkFolder tests them
 * again against the base in the state file, which is therefore read before any deletion. The data
 * folder is emptied last. A folder that is refused or fails is logged and the rest still go.
 */
#include "host/reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "files/paths.h"
#include "host/supervise.h"
#include "household/pin.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr const char* kPlanFile = "reset-pending.json";

// Changes ASCII letters only; other bytes, such as those of UTF-8 names, pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path with every link resolved; "" (errno set) when it cannot be.
std::string realOf(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

std::string planPath() { return joinPath(settings().dataDir, kPlanFile); }

// The data folder as an absolute path, its links resolved when it exists.
std::string dataDirAbs() {
  std::string d = settings().dataDir;
  std::string r = realOf(d);
  if (!r.empty()) return r;
  // A relative folder that does not resolve is still made absolute, because the containment checks
  // compare it with absolute paths.
  if (!d.empty() && d[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) return cleanPath(std::string(cwd) + "/" + d);
  }
  return cleanPath(d);
}

bool hasDotDot(std::string_view p) {
  size_t i = 0;
  // The bound includes p.size() so that the last element is looked at too. Only whole elements
  // count: "a/.." gives true, "a..b" gives false.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The lexical rules of a folder a full reset may delete; "" when it keeps them.
std::string lexicalRefusal(const std::string& folder, const std::string& base, const std::string& dataDir) {
  if (folder.empty() || folder[0] != '/') return "不是完整的路徑";
  if (hasDotDot(folder)) return "路徑裡有「..」";
  if (base.empty()) return "沒有根目錄";
  if (samePath(folder, base)) return "這是根目錄本身";
  if (!within(base, folder)) return "不在根目錄裡";
  // within takes the outer folder first: here the data folder must not lie inside the folder to be
  // deleted.
  if (!dataDir.empty() && within(folder, dataDir)) return "裡面有資料資料夾";
  return "";
}

// parent and name may be used only when refusal is empty and gone is false.
struct Checked {
  std::string refusal;  // "" when the folder may go
  std::string parent;   // its real parent folder
  std::string name;     // its last element, never followed
  bool gone = false;    // its parent does not exist: nothing to delete
};

Checked checkFolder(const std::string& folder, const std::string& base, const std::string& dataDir) {
  Checked c;
  c.refusal = lexicalRefusal(folder, base, dataDir);
  if (!c.refusal.empty()) return c;
  const std::string clean = cleanPath(folder);
  const std::string realBase = realOf(base);
  if (realBase.empty()) {
    // errno still comes from the realpath call in realOf, so no other call may come between. A
    // missing base means there is nothing to delete, which is not a refusal.
    c.gone = errno == ENOENT;
    if (!c.gone) c.refusal = errnoText(errno);
    return c;
  }
  c.name = baseName(clean);
  // Only the parent is resolved. With base /srv/b and x a link to /etc, /srv/b/x/y becomes /etc/y
  // and is refused below, while /srv/b/x keeps its own name and stands for the link itself.
  c.parent = realOf(dirOf(clean));
  if (c.parent.empty()) {
    c.gone = errno == ENOENT;
    if (!c.gone) c.refusal = errnoText(errno);
    return c;
  }
  const std::string real = joinPath(c.parent, c.name);
  if (samePath(real, realBase) || !within(realBase, real)) c.refusal = "經過連結通到根目錄外";
  else if (!dataDir.empty() && within(real, dataDir)) c.refusal = "裡面有資料資料夾";
  return c;
}

// Removes `name` of the open folder `dir` with everything below it; "" or the reason.
std::string removeEntry(int dir, const std::string& name) {
  // Cleared so that an old error is not reported; a failure that sets no errno is given as EIO.
  errno = 0;
  if (removeTreeAt(dir, name)) return "";
  return errnoText(errno ? errno : EIO);
}

// The household as the state file on disk holds it; nothing when it cannot be read.
ResetSource sourceOnDisk(const std::string& dataDir) {
  // Every early return leaves base empty, and lexicalRefusal then refuses every folder of the
  // plan. Only the base is taken from the file.
  ResetSource src;
  src.dataDir = dataDir;
  ReadResult r = readFile(statePath());
  if (!r.ok()) return src;
  try {
    Json j = parseJson(r.data);
    if (!j.is_object()) return src;
    State s;
    fromJson(j, s);
    src.base = s.Base;
  } catch (...) {
  }
  return src;
}

// Malformed text does not throw out of here: the fields read before the failure are kept and the
// others stay empty.
resetPlan parsePlan(const std::string& text) {
  resetPlan p;
  try {
    Json j = parseJson(text);
    if (!j.is_object()) return p;
    p.Mode = jstr(j, "mode");
    p.By = jstr(j, "by");
    auto it = j.find("folders");
    if (it != j.end() && it->is_array())
      for (auto& f : *it)
        if (f.is_string()) p.Folders.push_back(f.get<std::string>());
  } catch (...) {
  }
  return p;
}

}  // namespace

bool resetKeeps(std::string_view name) {
  std::string n = lower(name);
  return n == "bin" || n == "app" || n == "tarnhold.log";
}

std::vector<std::string> resetFoldersOf(const ResetSource& src) {
  if (src.base.empty()) return {};
  std::vector<std::string> cand;
  if (!src.ownerRoot.empty()) cand.push_back(src.ownerRoot);
  for (auto& p : src.persons) cand.push_back(p);
  for (auto& n : dirNamesSorted(src.base))
    if (n.starts_with(".tarnhold-")) cand.push_back(joinPath(src.base, n));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : cand) {
    // Paths in the state are not taken on faith: one outside the base, or the base itself, is
    // dropped without a message.
    if (c.empty() || samePath(c, src.base) || !within(src.base, c)) continue;
    if (!src.dataDir.empty() && within(c, src.dataDir)) continue;
    // Cleaned, as the check at the next start wants it (no "..", no repeated slashes).
    std::string p = cleanPath(c);
    // The set holds the lower-case form and the list the first spelling met: after /srv/b/Ann,
    // /srv/b/ann is dropped.
    if (!seen.insert(lower(p)).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> resetFolders() {
  ResetSource src;
  {
    // The block lets go of the state once its folders are copied, before the disk is read.
    StatePtr s = LoadState();
    src.base = s->Base;
    if (s->Own) src.ownerRoot = s->Own->Root;
    for (auto& u : s->Users) src.persons.push_back(u.Folder);
  }
  src.dataDir = dataDirAbs();
  return resetFoldersOf(src);
}

// A folder that is already gone also gives "".
std::string resetRefusal(const std::string& folder, const std::string& base, const std::string& dataDir) {
  return checkFolder(folder, base, dataDir).refusal;
}

void requestReset(const Device& d, const std::string& mode, const std::string& pin) {
  if (!d.isAdmin()) throw E("adminOnly");
  if (mode != "settings" && mode != "all") throw E("badAction");
  if (mode == "all" && dockerMode()) throw E("resetAllDocker");
  // Each check throws, so no plan is written and no restart happens until all of them have passed.
  pinCheck(d, pin);
  resetPlan plan;
  plan.Mode = mode;
  plan.By = d.Name;
  // In mode "settings" the list stays empty, and the next start clears only the data folder.
  if (mode == "all") plan.Folders = resetFolders();
  // Through a temporary file: a write cut short leaves no plan the next start would run.
  writeFileSync(planPath(), dumpJson(toJson(plan)), 0600);
  logf("準備重置（%s，%s）：重新啟動後執行", mode, d.Name);
  restartSelf();
}

void applyPendingReset() {
  const std::string path = planPath();
  ReadResult r = readFile(path);
  if (!r.ok()) return;
  resetPlan plan = parsePlan(r.data);
  // Gone before anything else: a reset runs at most once, whatever happens below.
  ::unlink(path.c_str());

  const std::string dataDir = dataDirAbs();
  const ResetSource src = sourceOnDisk(dataDir);
  // The folder list alone decides what goes here; Mode is only logged. Links may have changed
  // since the plan was written, hence the second check.
  for (auto& f : plan.Folders) {
    Checked c = checkFolder(f, src.base, dataDir);
    if (!c.refusal.empty()) {
      logf("重置：無法刪除 %s：%v", f, c.refusal);
      continue;
    }
    if (c.gone) continue;
    int dir = ::open(c.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      // ENOENT means the parent went away after the check, so there is nothing left to delete.
      if (errno != ENOENT) logf("重置：無法刪除 %s：%v", f, errnoText(errno));
      continue;
    }
    std::string err = removeEntry(dir, c.name);
    ::close(dir);
    if (!err.empty()) logf("重置：無法刪除 %s：%v", f, err);
  }

  int dir = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The entries go one by one and the folder itself stays, since the kept ones live in it.
    for (auto& n : dirNamesSorted(dataDir)) {
      if (resetKeeps(n)) continue;
      std::string err = removeEntry(dir, n);
      if (!err.empty()) logf("重置：無法刪除 %s：%v", n, err);
    }
    ::close(dir);
  }
  logf("已重置潭赫匯所（%s，%s）：回到第一次設定", plan.Mode, plan.By);
}

void registerResetRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/admin/reset/preview", [](W& w, R&, const Device&) {
    Json folders = Json::array();
    // In container mode the list is empty and allowAll false, matching requestReset, which refuses
    // "all" there.
    if (!dockerMode())
      for (auto& f : resetFolders()) folders.push_back(f);
    writeJSON(w, Json{{"folders", folders}, {"allowAll", !dockerMode()}});
  });
  apiRoute("/rapi/admin/reset", [](W& w, R& r, const Device& d) {
    Json body = readBody(r);
    requestReset(d, jstr(body, "mode"), jstr(body, "pin"));
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
