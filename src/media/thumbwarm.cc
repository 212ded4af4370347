/*
 * Fills the 320 px photo cache in the background. The loop runs a pass, which takes a sorted
 * snapshot of the indexed photos, skips those whose thumbnail file exists and hands the rest to
 * ensureThumb one at a time, waiting before each until the idle test passes. Nothing is remembered
 * between passes: the files on disk decide what is left to do.
 */
#include "media/thumbwarm.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/seams.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
#include "host/sysinfo.h"
#include "media/thumb.h"
#include "server/log.h"
#include "server/timescale.h"

namespace th {
namespace {

using namespace std::chrono_literals;

struct cand {
  std::string path;
  int64_t t = 0;  // capture time, else modification time (Unix seconds)
};

// The index lock is held only while copying, so the sort and the long pass that follows do not
// hold up writers of the index.
std::vector<cand> candidates() {
  idxLoad();
  std::vector<cand> out;
  {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    for (const auto& [path, e] : t.entries)
      if (e->Kind == "image" && path.find(".tarnhold-") == std::string::npos)
        out.push_back({path, e->Taken != 0 ? e->Taken : e->MTime});
  }
  std::stable_sort(out.begin(), out.end(), [](const cand& a, const cand& b) { return a.t > b.t; });
  return out;
}

}  // namespace

bool pThumbWarmIdle() {
  if (nowMs() - lastThumbReq().load() < 5000) return false;
  if (nasPlaying()) return false;
  return cpuLoadPct.load() <= 70;
}

void pThumbWarmPass() {
  const int64_t start = clock().nowNanos();
  int made = 0, failed = 0;
  bool announced = false;
  for (const cand& c : candidates()) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (isRegularPath(pThumbPath(c.path, st, 320))) continue;
    if (!announced) {
      logf("照片縮圖：背景補做還沒有的縮圖（新的先，有人在用時先讓）");
      announced = true;
    }
    while (!pThumbWarmIdle()) sleepFor(scaled(2s));
    // The wait may be long: a photo deleted meanwhile is skipped, not counted as a failure.
    if (::stat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // st comes from the second stat, so a photo changed during the wait is handled with the size
    // and time it has now.
    if (ensureThumb(c.path, st, 320).second.empty()) ++made;
    else ++failed;
    sleepFor(50ms);
  }
  if (!announced) return;
  // Rounded to the nearest second, waits included: 1.6 s gives 2, 1.4 s gives 1.
  const int64_t secs = (clock().nowNanos() - start + 500'000'000) / 1'000'000'000;
  logf("照片縮圖：背景補做完 %d 張（做不出來 %d 張），花了 %s", made, failed, goDuration(std::chrono::seconds(secs)));
}

void pThumbWarmLoop() {
  sleepFor(scaled(90s));
  while (true) {
    // A failed round ends that round only; the next one runs as planned.
    try {
      pThumbWarmPass();
    } catch (const std::exception& e) {
      logf("照片縮圖：背景補做中斷：%v", e.what());
    }
    sleepFor(scaled(6h));
  }
}

}  // namespace th
