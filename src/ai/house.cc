/*
 * Reads and changes the household captioning settings in the state, and writes the cloud
 * captioner's results into the file index. Reads and changes pass a stored record through the same
 * month roll-over, so a reader sees the new month before anything has saved it. Index entries
 * change under the index write lock, while notes, save counting and worker wake-ups follow after
 * its release.
 */
#include "ai/house.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "ai/capwrite.h"
#include "ai/devreg.h"
#include "ai/scope.h"
#include "base/clock.h"
#include "files/index.h"
#include "server/config.h"
#include "server/log.h"

namespace th {

namespace {

void rollOver(HouseAI& h, const std::string& month) {
  if (h.Month == month) return;
  h.Month = month;
  h.Spent = 0;
  h.Done = 0;
  // Spent is back at 0, so the cap no longer holds; other errors outlive the month.
  if (h.Err == "cap") h.Err.clear();
}

HouseAI fresh(const std::string& month) {
  HouseAI h;
  h.CapUSD = 5;
  h.Month = month;
  return h;
}

}  // namespace

std::string thisMonth() {
  time_t t = time_t(now());
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 give "2025-01".
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

HouseAI houseGet() {
  const std::string month = thisMonth();
  StatePtr s = LoadState();
  if (!s->HouseAI) return fresh(month);
  HouseAI h = *s->HouseAI;
  rollOver(h, month);
  return h;
}

void houseMutate(const std::function<void(HouseAI&)>& change) {
  const std::string month = thisMonth();
  mutate([&](State& s) {
    if (!s.HouseAI) s.HouseAI = fresh(month);
    rollOver(*s.HouseAI, month);
    change(*s.HouseAI);
  });
}

void houseMigrateOwner() {
  StatePtr s = LoadState();
  // A cheap look at the snapshot that avoids a state change on most calls; the test is repeated
  // inside mutate because the state may have changed in between.
  if (!s->Own || s->Own->AICapMig) return;
  bool consented = false;
  try {
    mutate([&](State& st) {
      consented = false;
      if (!st.Own || st.Own->AICapMig) return;
      // Set even when no folders were chosen, so the migration is finished either way.
      st.Own->AICapMig = true;
      if (st.HouseAI && !st.HouseAI->Folders.empty()) {
        st.Own->AICap = true;
        consented = true;
      }
    });
  } catch (const std::exception&) {
    return;  // the save failed (and was logged); the next caller tries again
  }
  if (consented) logf("AI 照片說明：本人以前在管理勾過資料夾，改成同意描述自己的整個資料夾（可以在設定關掉）");
}

void houseSaveCaption(const std::string& path, const std::string& caption, const std::string& tags, bool failed) {
  idxLoad();
  IdxTable& t = idx();
  bool found;
  {
    std::unique_lock l(t.mu);
    found = capChangeLocked(t, path, [&](IdxEntry& e) {
      if (failed) capRowFailed(e, now());
      else capRowCloud(e, caption, tags);
      return true;
    });
  }
  // Without an index entry nothing was stored, so nothing is noted or counted.
  if (!found) return;
  if (!failed) aiDevNote("claude", "Claude", "claude", 1);
  capStoreCounted();
}

int houseRetryFailed() {
  const HouseScopes sc = houseScopes();
  idxLoad();
  IdxTable& t = idx();
  int changed = 0;
  {
    std::unique_lock l(t.mu);
    for (auto& [path, e] : t.entries) {
      if (!e->Caption.empty() || e->CapTry == 0 || !houseAllowed(path, sc.allowed, sc.denied)) continue;
      // The entry is replaced by a changed copy, never edited in place, so a holder of the old
      // pointer keeps a consistent entry.
      auto copy = std::make_shared<IdxEntry>(*e);
      capRowPutBack(*copy);
      e = std::move(copy);
      ++changed;
    }
    if (changed) t.dirty = true;
  }
  chans().houseCapWake.tryPush(true);
  chans().nasCapWake.tryPush(true);
  return changed;
}

}  // namespace th
