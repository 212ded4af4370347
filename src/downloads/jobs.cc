/*
 * Keeps the download jobs and each person's download preferences in memory, mirrored in jobs.json
 * and prefs.json, and answers the /rapi/dl/ requests on them. dlAPI takes a request apart and
 * calls functions that lock dlMu, load the file on first use, change the list and write it out
 * whole. A queued job gets its own thread through startRunner, and later orders reach it through
 * the shared DLJob and dlCond. Functions ending in Locked need dlMu held by the caller; those that
 * lock it themselves must not be called with it held, as std::mutex is not recursive.
 */
#include "downloads/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/smallthread.h"
#include "base/text.h"
#include "downloads/names.h"
#include "downloads/runner.h"
#include "downloads/socialrun.h"
#include "downloads/social.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/timescale.h"
#include "storage/smbpath.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// All of it is guarded by dlMu. The two loaded flags are separate because jobs and preferences are
// read from their files independently, each on first use.
struct DLStore {
  std::vector<DLJobPtr> jobs;  // oldest first
  bool loaded = false;
  std::map<std::string, DLPrefs> prefs;
  bool prefsLoaded = false;
  std::map<std::string, int> running;
  int runningAll = 0;
};

DLStore& store() {
  static DLStore s;  // guarded by dlMu
  return s;
}

std::string dlDir() { return settings().dataDir + "/dl"; }

// Reads each field on its own: a field of the wrong type keeps its default, the others load.
struct LenientReader {
  const Json& in;
  template <class F>
  void operator()(const char* key, F& v, unsigned = 0) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    try {
      // Decoded into a copy first, so a value that fails halfway leaves the field as it was.
      F x = v;
      fromJson(*it, x);
      v = std::move(x);
    } catch (const std::exception&) {
    }
  }
};

// The stored file's value, or null when it does not parse.
Json parseStored(std::string_view text) {
  // Null is neither an array nor an object, so both decoders turn an unreadable file into an empty
  // result instead of an error.
  try {
    return parseJson(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string readFileText(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "";
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// A failed write is swallowed: the state in memory stays in force, and the next save writes the
// whole file again.
void writeDLFile(const std::string& name, const std::string& bytes) {
  try {
    // create_directories sets no private mode and leaves an existing folder alone, so the mode is
    // set separately after it.
    fs::create_directories(dlDir());
    ::chmod(dlDir().c_str(), 0700);
    writeFileSync(dlDir() + "/" + name, bytes, 0600);
  } catch (const std::exception&) {
  }
}

void prefsLoadLocked() {
  DLStore& s = store();
  if (s.prefsLoaded) return;
  // Set before reading, so the file is read once even when it is missing or broken.
  s.prefsLoaded = true;
  s.prefs = decodePrefsFile(readFileText(dlDir() + "/prefs.json"));
}

void prefsSaveLocked() {
  Json o = Json::object();
  for (auto& [k, p] : store().prefs) o[validUtf8(k)] = toJson(p);
  writeDLFile("prefs.json", dumpJson(o));
}

// A job of another person gives the same error as an unknown id. The iterator holds only until the
// list changes, so dlMu must stay locked while it is used.
std::vector<DLJobPtr>::iterator findMine(const Device& d, const std::string& id) {
  auto& jobs = store().jobs;
  const std::string key = d.personKey();
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const DLJobPtr& j) { return j->ID == id && j->Owner == key; });
  if (it == jobs.end()) throw E("noFile");
  return it;
}

// The thread holds its own reference to the job, so erasing the job from the list does not free it
// under the runner. ownerJob is fixed at the start: a later change of the device's rights affects
// only the next start.
void startRunner(const DLJobPtr& j, bool ownerJob) {
  spawnSmall([j, ownerJob] { dlRun(j, ownerJob); });
}

// A checked address of a request, before any job is made.
struct Accepted {
  DLAddr addr;
  std::string kind;
};

}  // namespace

std::mutex& dlMu() {
  static std::mutex m;
  return m;
}
std::condition_variable& dlCond() {
  static std::condition_variable c;
  return c;
}

// These references lead straight into the shared store and may be used only while dlMu is held.
std::vector<DLJobPtr>& dlJobsLocked() { return store().jobs; }
std::map<std::string, int>& dlRunningLocked() { return store().running; }
int& dlRunningAllLocked() { return store().runningAll; }

std::vector<DLJobPtr> decodeJobsFile(std::string_view text) {
  std::vector<DLJobPtr> out;
  Json arr = parseStored(text);
  if (!arr.is_array()) return out;
  for (const Json& e : arr) {
    if (!e.is_object()) continue;
    auto j = std::make_shared<DLJob>();
    dlSaved saved{*j};
    LenientReader rd{e};
    saved.visit(rd);
    // A record without an id could not be addressed by dlAction, so it is dropped; other damaged
    // fields merely fall back to their defaults.
    if (j->ID.empty()) continue;
    out.push_back(std::move(j));
  }
  return out;
}

// Brings any record into range: Concurrent 0 becomes 1 and 9 becomes 5, while Threads other than 4
// or 8, such as 6, becomes 1.
DLPrefs clampPrefs(DLPrefs p) {
  p.Concurrent = std::clamp<int64_t>(p.Concurrent, 1, 5);
  if (p.Threads != 4 && p.Threads != 8) p.Threads = 1;
  return p;
}

std::map<std::string, DLPrefs> decodePrefsFile(std::string_view text) {
  std::map<std::string, DLPrefs> out;
  Json o = parseStored(text);
  if (!o.is_object()) return out;
  for (auto& [k, e] : o.items()) {
    if (!e.is_object()) continue;
    DLPrefs p;
    p.Concurrent = 0;  // a stored record without the field reads as 0 before clamping
    p.Threads = 0;
    LenientReader rd{e};
    p.visit(rd);
    out[k] = p;
  }
  return out;
}

void dlLoadLocked() {
  DLStore& s = store();
  if (s.loaded) return;
  s.loaded = true;
  s.jobs = decodeJobsFile(readFileText(dlDir() + "/jobs.json"));
  for (auto& j : s.jobs) {
    // No runner survives a restart, so a job saved as active would wait forever; as paused it can
    // be resumed.
    if (j->active()) j->Status = "paused";
    j->Speed = 0;
  }
}

void dlSaveLocked() {
  Json arr = Json::array();
  for (auto& j : store().jobs) arr.push_back(toJson(dlSaved{*j}));
  writeDLFile("jobs.json", dumpJson(arr));
}

DLPrefs dlPrefsLocked(const std::string& personKey) {
  prefsLoadLocked();
  auto it = store().prefs.find(personKey);
  // Clamped on each read, so an out-of-range value in the file never reaches a caller. A person
  // without a record gets the defaults of DLPrefs.
  return clampPrefs(it == store().prefs.end() ? DLPrefs{} : it->second);
}

// Where a job's unfinished data lies: a work folder for jobs with a Kind, the local data folder
// for smb targets, otherwise a hidden file in the target folder. The job's id in the name keeps
// two downloads into one folder apart.
std::string partPath(const DLJob& j) {
  if (!j.Kind.empty()) return workDir(j);
  if (hasPrefix(j.Dest, "smb://")) return dlDir() + "/tmp/" + j.ID + ".part";
  return j.Dest + "/.tarnhold-dl-" + j.ID + ".part";
}

void dlRemovePartLocked(const DLJob& j) {
  // The path is worked out now and copied into the thread, because the caller may erase the job
  // right after this returns.
  std::string p = partPath(j);
  spawnSmall([p] {
    // A runner that was just stopped closes its file first.
    std::this_thread::sleep_for(scaled(std::chrono::seconds(1)));
    std::error_code ec;
    // remove_all, since the path may be a work folder as well as a file; a path that does not
    // exist is no error.
    fs::remove_all(p, ec);
  });
}

// Returns copies, so the caller can read them without the lock. The list is walked from its newest
// end and the sort is stable, so jobs with the same Created keep the later one first: A, B, C
// added together come out as C, B, A.
std::vector<DLJob> dlList(const Device& d) {
  std::vector<DLJob> out;
  const std::string key = d.personKey();
  {
    std::lock_guard<std::mutex> l(dlMu());
    dlLoadLocked();
    auto& jobs = store().jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
      if ((*it)->Owner == key) out.push_back(**it);
  }
  std::stable_sort(out.begin(), out.end(), [](const DLJob& a, const DLJob& b) { return a.Created > b.Created; });
  return out;
}

// Throws when the folder cannot be used, otherwise returns the name to show for it. Callers also
// use it purely as a check and ignore the name.
std::string dlCheckDest(const Device& d, const std::string& dest) {
  if (hasPrefix(dest, "smb://")) {
    smbRef ref = parseSMBPath(d, dest);
    if (ref.atHost()) throw E("badAction");
    return ref.name();
  }
  std::string p = writableFor(d, dest);
  if (!isDir(p)) throw E("noFolder");
  return baseName(p);
}

std::vector<std::string> dlAdd(const Device& d, const std::vector<std::string>& urls, const std::string& dest,
                               bool fromApp) {
  const std::string key = d.personKey();
  // Owner is what dlList and findMine compare, so with an empty key all devices without a person
  // would share their jobs.
  if (key.empty()) throw E("noUser");
  const std::string destName = dlCheckDest(d, dest);

  // Every address is checked before any job is made: an error never leaves part of the
  // request running, so a retry cannot fetch the same files twice.
  std::vector<Accepted> accepted;
  for (const std::string& raw : urls) {
    std::string u = trimSpace(raw);
    if (u.empty()) continue;
    Accepted a;
    if (!parseDLAddr(u, a.addr)) throw E("dlBadURL", u);
    a.kind = socialKind(a.addr.url);
    if (!a.kind.empty()) {
      if (fromApp) throw E("dlSocialApp");
      if (!socialOn()) {
        std::string host = a.addr.host;
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        throw E("dlSocialOff", host);
      }
    }
    accepted.push_back(std::move(a));
  }

  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(dlMu());
    dlLoadLocked();
    auto& jobs = store().jobs;
    size_t active = std::count_if(jobs.begin(), jobs.end(),
                                  [&](const DLJobPtr& j) { return j->Owner == key && j->active(); });
    // The whole request counts at once: it is refused as a whole when the active jobs plus the new
    // ones exceed the limit, never cut short.
    if (active + accepted.size() > static_cast<size_t>(kDlMaxActive)) throw E("tooMany");
    const DLPrefs prefs = dlPrefsLocked(key);
    for (Accepted& a : accepted) {
      auto j = std::make_shared<DLJob>();
      j->ID = newSecret(6);
      j->Owner = key;
      j->DevID = d.ID;
      j->URL = a.addr.url;
      j->Dest = dest;
      j->DestName = destName;
      j->Name = guessName(a.addr.url);
      j->Size = -1;
      j->Status = "queued";
      j->Created = now();
      j->Kind = a.kind;
      if (!j->Kind.empty()) {
        j->Name = socialLabel(a.addr.url);
        j->Sub = socialSiteFolder(a.addr.host);
        if (j->Sub.empty()) j->Sub = "Social";
        j->Audio = prefs.Audio;
        // The stored folder may have gone since it was chosen. dlCheckDest throws before either
        // field is set, so the job then keeps the folder of the request.
        if (!prefs.SocialDest.empty()) {
          try {
            j->DestName = dlCheckDest(d, prefs.SocialDest);
            j->Dest = prefs.SocialDest;
          } catch (const std::exception&) {
          }
        }
        j->DestName += "/" + j->Sub;
      }
      jobs.push_back(j);
      ids.push_back(j->ID);
      startRunner(j, d.isAdmin());
    }
    // Finished and failed jobs make room from the oldest end; a failed one takes its
    // partial data with it, as nobody can resume it any more.
    for (auto it = jobs.begin(); jobs.size() > kDlKeep && it != jobs.end();) {
      if ((*it)->Status == "done" || (*it)->Status == "error") {
        if ((*it)->Status == "error") dlRemovePartLocked(**it);
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    dlSaveLocked();
  }
  // Reached without ids only when the list was empty or held nothing but blanks, as an address
  // that does not parse has thrown above.
  if (ids.empty()) throw E("dlBadURL");
  logf("下載神器：%s 加入 %d 個下載到 %s", d.Name, static_cast<int64_t>(ids.size()), destName);
  return ids;
}

void dlAction(const Device& d, const std::string& id, const std::string& act) {
  std::lock_guard<std::mutex> l(dlMu());
  dlLoadLocked();
  auto it = findMine(d, id);
  // A reference of its own keeps the job alive after it is erased from the list below.
  DLJobPtr j = *it;
  if (act == "pause" || act == "cancel") {
    if (j->active()) {
      // The reason is stored before the transfer is cancelled. A queued job is marked paused right
      // here; the status of a running one is left alone.
      j->stop = act;
      if (j->cancel) j->cancel();
      if (j->Status == "queued") j->Status = "paused";
    }
    if (act == "cancel") {
      dlRemovePartLocked(*j);
      store().jobs.erase(it);
    }
  } else if (act == "remove") {
    if (j->active()) throw E("busy");
    // A finished job has its file in place, so only an unfinished one has partial data to remove.
    if (j->Status != "done") dlRemovePartLocked(*j);
    store().jobs.erase(it);
  } else if (act == "resume") {
    if (j->Status == "paused" || j->Status == "error") {
      // The folder may have changed since the job was made; a throw here leaves the job paused or
      // failed as it was.
      dlCheckDest(d, j->Dest);
      j->Status = "queued";
      j->Err.clear();
      j->stop.clear();
      startRunner(j, d.isAdmin());
    }
  } else {
    throw E("badAction");
  }
  dlSaveLocked();
  dlCond().notify_all();
}

void dlClearDone(const Device& d) {
  const std::string key = d.personKey();
  std::lock_guard<std::mutex> l(dlMu());
  dlLoadLocked();
  // Erases only the list entries; nothing on disk is touched.
  std::erase_if(store().jobs, [&](const DLJobPtr& j) { return j->Owner == key && j->Status == "done"; });
  dlSaveLocked();
}

DLPrefs dlSetPrefs(const Device& d, const Json& body) {
  const std::string key = d.personKey();
  std::lock_guard<std::mutex> l(dlMu());
  // Starts from the present values, so a field that is absent or of the wrong type keeps its
  // setting.
  DLPrefs p = dlPrefsLocked(key);
  // Whole numbers by cutting; the comparisons stay in floating point, so no value overflows.
  if (auto it = body.find("concurrent"); it != body.end() && it->is_number()) {
    double v = std::trunc(it->get<double>());
    // 2.9 becomes 2, -3 becomes 1 and 7 becomes 5.
    p.Concurrent = v <= 0 ? 1 : v > 5 ? 5 : static_cast<int64_t>(v);
  }
  if (auto it = body.find("threads"); it != body.end() && it->is_number()) {
    double v = std::trunc(it->get<double>());
    p.Threads = (v == 4 || v == 8) ? static_cast<int64_t>(v) : 1;
  }
  if (auto it = body.find("audio"); it != body.end() && it->is_boolean()) p.Audio = it->get<bool>();
  if (auto it = body.find("socialDest"); it != body.end() && it->is_string()) {
    std::string dest = it->get<std::string>();
    if (dest.empty()) {
      p.SocialDest.clear();
    } else {
      // A folder that fails the check is ignored without an error, and the reply shows the earlier
      // choice still in place.
      try {
        dlCheckDest(d, dest);
        p.SocialDest = dest;
      } catch (const std::exception&) {
      }
    }
  }
  store().prefs[key] = p;
  prefsSaveLocked();
  // A changed limit can matter to threads waiting on dlCond, so all of them are woken to look
  // again.
  dlCond().notify_all();
  return p;
}

// Returns a copy, so the result stays valid after the state snapshot is released.
std::optional<Device> deviceByID(const std::string& id) {
  StatePtr s = LoadState();
  for (const Device& d : s->Devices)
    if (d.ID == id) return d;
  return std::nullopt;
}

// Returns false for a path it does not know, without writing a reply, so the caller can go on with
// it. Errors leave as exceptions.
bool dlAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  if (path == "/rapi/dl/add") {
    Json b = readBody(r);
    std::string text = jstr(b, "urls");
    std::vector<std::string> urls;
    size_t i = 0;
    // Cuts the text at runs of blanks and line breaks: "a b", two line breaks and "c" give three
    // addresses.
    while (i < text.size()) {
      size_t start = text.find_first_not_of("\n\r \t", i);
      if (start == std::string::npos) break;
      size_t end = text.find_first_of("\n\r \t", start);
      if (end == std::string::npos) end = text.size();
      // Checked before each push, so a very long text never builds a list beyond the limit.
      if (urls.size() == static_cast<size_t>(kDlMaxActive)) throw E("tooMany");
      urls.push_back(text.substr(start, end - start));
      i = end;
    }
    auto ids = dlAdd(d, urls, jstr(b, "dest"), r.header.get("User-Agent").find("TarnholdApp/") != std::string::npos);
    writeJSON(w, Json{{"ok", true}, {"ids", ids}});
    return true;
  }
  if (path == "/rapi/dl/list") {
    auto jobs = dlList(d);
    Json items = Json::array();
    int64_t active = 0;
    for (const DLJob& j : jobs) {
      items.push_back(toJson(j));
      if (j.active()) ++active;
    }
    DLPrefs prefs;
    {
      // Locked separately, after dlList has released dlMu, so jobs and preferences are two
      // snapshots taken one after the other.
      std::lock_guard<std::mutex> l(dlMu());
      prefs = dlPrefsLocked(d.personKey());
    }
    writeJSON(w, Json{{"items", items},
                      {"active", active},
                      {"prefs", toJson(prefs)},
                      {"social", socialOn()},
                      {"maxVideos", kDlMaxVideos},
                      {"maxImages", kDlMaxImages}});
    return true;
  }
  if (path == "/rapi/dl/clear") {
    dlClearDone(d);
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  if (path == "/rapi/dl/prefs") {
    DLPrefs p;
    if (r.method == "POST") {
      p = dlSetPrefs(d, readBody(r));
    } else {
      std::lock_guard<std::mutex> l(dlMu());
      p = dlPrefsLocked(d.personKey());
    }
    writeJSON(w, toJson(p));
    return true;
  }
  if (path == "/rapi/dl/action") {
    Json b = readBody(r);
    dlAction(d, jstr(b, "id"), jstr(b, "act"));
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  return false;
}

void dlResetForTest() {
  std::lock_guard<std::mutex> l(dlMu());
  // Also clears both loaded flags, so the next use reads the files again.
  store() = DLStore{};
}

}  // namespace th
