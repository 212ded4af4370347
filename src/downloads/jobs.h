#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Download jobs: one ordered list shared by every person (filtered by person key on each
// read), kept in <data>/dl/jobs.json, with the per-person preferences in <data>/dl/prefs.json.
// The list, the preferences, the running counts and every field of every job are guarded by
// the download mutex (dlMu), which is never held during a transfer; dlCond on the same mutex
// wakes the runners that wait for a slot. The state lock may be taken while dlMu is held
// (destination checks, deviceByID), never the other way round.
namespace th {

// One byte range of a segmented transfer: start, last offset (inclusive), bytes written.
struct DLSeg {
  int64_t S = 0, E = 0, G = 0;
  template <class V> void visit(V& v) { v("s", S); v("e", E); v("g", G); }
  bool operator==(const DLSeg&) const = default;
};

struct DLJob {
  std::string ID;
  std::string Owner;  // person key; never in replies
  std::string DevID;  // the adding device; never in replies
  std::string URL, Dest, DestName, Name, Path;
  int64_t Size = -1, Got = 0, Speed = 0;
  std::string Status, Err;
  int64_t Created = 0, Finished = 0;
  bool Resume = false;
  int64_t Threads = 0;
  std::vector<DLSeg> Segs;
  std::string Kind;
  int64_t Files = 0;
  std::string Sub;
  bool Audio = false;
  std::string OpenDir;
  // The site's validator of the partial data (a strong ETag, else Last-Modified): a resume
  // continues only the same file. Saved, never in replies.
  std::string Validator;
  // In memory only: stops the running attempt (set by its runner; called with dlMu held, so it
  // must not take it), and why it was stopped ("", "pause" or "cancel").
  std::function<void()> cancel;
  std::string stop;

  // The reply form.
  template <class V> void visit(V& v) {
    v("id", ID); v("url", URL); v("dest", Dest); v("destName", DestName); v("name", Name);
    v("path", Path, kOmitEmpty); v("size", Size); v("got", Got); v("speed", Speed); v("status", Status);
    v("err", Err, kOmitEmpty); v("created", Created); v("finished", Finished, kOmitEmpty); v("resume", Resume);
    v("threads", Threads, kOmitEmpty); v("segs", Segs, kOmitEmpty); v("kind", Kind, kOmitEmpty);
    v("files", Files, kOmitEmpty); v("sub", Sub, kOmitEmpty); v("audio", Audio, kOmitEmpty);
    v("openDir", OpenDir, kOmitEmpty);
  }
  bool active() const { return Status == "queued" || Status == "running"; }
};

// The saved form of a job: the reply keys plus "owner" and "devId".
struct dlSaved {
  DLJob& j;
  template <class V> void visit(V& v) {
    j.visit(v);
    v("owner", j.Owner); v("devId", j.DevID); v("validator", j.Validator, kOmitEmpty);
  }
};

struct DLPrefs {
  int64_t Concurrent = 2;  // 1 to 5
  int64_t Threads = 1;     // 1, 4 or 8
  std::string SocialDest;
  bool Audio = false;
  template <class V> void visit(V& v) {
    v("concurrent", Concurrent); v("threads", Threads); v("socialDest", SocialDest, kOmitEmpty);
    v("audio", Audio, kOmitEmpty);
  }
  bool operator==(const DLPrefs& o) const {
    return Concurrent == o.Concurrent && Threads == o.Threads && SocialDest == o.SocialDest && Audio == o.Audio;
  }
};

using DLJobPtr = std::shared_ptr<DLJob>;

constexpr int kDlMaxActive = 50;   // queued and running jobs of one person, and addresses per request
constexpr size_t kDlKeep = 200;    // list length above which finished and failed jobs are dropped
constexpr int kDlMaxVideos = 20, kDlMaxImages = 50;
constexpr int kDlMaxRunning = 8;   // running jobs of everyone together

std::mutex& dlMu();
std::condition_variable& dlCond();

// ---- with dlMu held ----
// The list, oldest first (loaded by dlLoadLocked).
std::vector<DLJobPtr>& dlJobsLocked();
// Running jobs per person key, and overall (kept by the runner).
std::map<std::string, int>& dlRunningLocked();
int& dlRunningAllLocked();
// Loads the jobs file once per process: queued and running jobs come back paused, every
// speed 0; a missing or broken file gives an empty list (the file is left until the next save).
void dlLoadLocked();
// Writes the whole list; errors are ignored.
void dlSaveLocked();
// The person's preferences, clamped (defaults 2, 1, "", false); reads the file once.
DLPrefs dlPrefsLocked(const std::string& personKey);
// Removes the job's partial data one second from now, in a task of its own; errors ignored.
void dlRemovePartLocked(const DLJob& j);

// ---- taking dlMu themselves ----
// Copies of the caller's jobs, newest first (of equal times the later addition first).
std::vector<DLJob> dlList(const Device& d);
// The destination's display name, or the error of the destination check.
std::string dlCheckDest(const Device& d, const std::string& dest);
// Adds one job per address; every address and the person's limit are checked before any job
// is made. Returns the new IDs in order.
std::vector<std::string> dlAdd(const Device& d, const std::vector<std::string>& urls, const std::string& dest,
                               bool fromApp);
void dlAction(const Device& d, const std::string& id, const std::string& act);
void dlClearDone(const Device& d);
DLPrefs dlSetPrefs(const Device& d, const Json& body);
// A copy of the device, looked up in the state under the state lock.
std::optional<Device> deviceByID(const std::string& id);

// Where the job's partial data lives.
std::string partPath(const DLJob& j);

// The /rapi/dl/ routes; false for a path it does not know.
bool dlAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

// The stored files decoded: what decodes is kept, records or fields of the wrong type are
// dropped; anything that is not the expected kind of value gives nothing.
std::vector<DLJobPtr> decodeJobsFile(std::string_view text);
std::map<std::string, DLPrefs> decodePrefsFile(std::string_view text);
DLPrefs clampPrefs(DLPrefs p);

// Drops the list and the preferences so the next call loads the files again (tests only).
void dlResetForTest();

}  // namespace th
