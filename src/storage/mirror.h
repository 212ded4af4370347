#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "files/paths.h"

// The second copy: every root copied one way into "<dest>/Tarnhold-Backup" on another disk of
// this machine, previous copies kept for 30 days under ".tarnhold-old/<date>", moved and
// renamed files moved on the copy instead of copied again. The pass only reads the roots.
namespace th {

// The record kept under "mirror" in the household state; absent until a destination is set.
struct MirrorCfg {
  std::string Dest;
  bool Off = false;
  int64_t LastOK = 0;
  std::string LastErr;
  int64_t ErrAt = 0;
  int64_t Bytes = 0;
  int Files = 0;
  int Skipped = 0;
  int64_t CfgAt = 0;

  template <class V> void visit(V& v) {
    v("dest", Dest); v("off", Off, kOmitEmpty); v("lastOk", LastOK, kOmitEmpty); v("lastErr", LastErr, kOmitEmpty);
    v("errAt", ErrAt, kOmitEmpty); v("bytes", Bytes, kOmitEmpty); v("files", Files, kOmitEmpty);
    v("skipped", Skipped, kOmitEmpty); v("cfgAt", CfgAt, kOmitEmpty);
  }
};

// Progress of the running or the last pass (memory only).
struct MirrorProg {
  bool Running = false;
  std::string Phase;  // "scan", "copy", "clean"
  int Done = 0, Total = 0;
  int64_t DoneBytes = 0, TotalBytes = 0;
  std::string Cur;
  int64_t Start = 0;
  std::vector<std::string> Skipped;  // "<rel>：<reason>", the first 20 failures

  template <class V> void visit(V& v) {
    v("running", Running); v("phase", Phase, kOmitEmpty); v("done", Done); v("total", Total);
    v("doneBytes", DoneBytes); v("totalBytes", TotalBytes); v("cur", Cur, kOmitEmpty);
    v("start", Start, kOmitEmpty); v("skipped", Skipped, kOmitEmpty);
  }
};

// The scheduler task: never returns (at once in container mode or on a native NAS).
void mirrorLoop();
// One pass; returns at once when a pass is already running.
void mirrorRun();
// A copy of the stored record; a zero record when there is none.
MirrorCfg mirrorGet();
MirrorProg mirrorProgress();
// The roots the last finished pass left alone because they were empty or their disk was not
// mounted; empty until a pass finishes.
std::vector<std::string> mirrorSkippedRoots();
// Ends a running pass at its next check (a pause).
void mirrorStopPass();

// "" when the destination is accepted, else mirrorNoDisk, mirrorInside or mirrorSameDisk.
std::string mirrorCheckDest(const std::string& dest);
// The folder name of each root on the copy.
std::map<std::string, std::string> mirrorLabels(const std::vector<std::string>& roots);
// A folder below a root that the copy leaves out.
bool mirrorSkipDir(const std::string& parent, const DirEntry& e);
// A file the copy leaves out (in-progress uploads, system litter, anything not a regular file).
bool mirrorSkipFile(const DirEntry& e);
// The bytes a full copy needs, cached for 10 minutes.
int64_t mirrorNeed();
// Records a pass that ended early (for the destination the pass started with).
void mirrorSetErr(const std::string& code);
std::string mirKey(std::string_view rel);
// The reason shown for a copy that failed with errno `err`.
std::string mirrorErrText(int err);
// Copies src into the folder `dir` as `name` (all relative to the open folder `dirfd`, no
// link followed): a temporary file written and flushed first, its times set to mt, then
// the previous copy moved into the folder openOld opens (a descriptor this call closes; the
// previous copy is replaced when that fails)
// and the temporary file renamed into place. 0 or the errno; on failure the previous copy is
// where it was.
int mirrorCopy(const std::string& src, int dirfd, const std::string& name, const struct timespec& mt,
               const std::function<int()>& openOld);
// Removes the empty folders below the copy folder, .tarnhold-old left alone.
void mirrorRemoveEmptyDirs(const std::string& folder, const std::map<std::string, std::string>& labels);
// Removes the dated folders of old versions more than 30 days past that date's midnight.
void mirrorPurgeOld(const std::string& oldRoot);
// Writes README.txt into the copy folder when it is missing.
void writeMirrorReadme(const std::string& folder);

// Test hooks: the walk of the source roots (walkDirRoot unless replaced); the function the
// scheduler runs for a pass (mirrorRun unless replaced); a call after every progress change;
// the end of the scheduler task, and its count of waits begun (one after every look at the record).
std::function<void(const std::string&, const WalkFn&)>& mirrorWalkFn();
std::function<void()>& mirrorRunFn();
std::function<void(const MirrorProg&)>& mirrorProgHook();
void mirrorLoopQuit(bool quit);
int mirrorLoopLooks();

}  // namespace th
