/*
 * Counts stored captions per writer in a map that is loaded from a JSON file on first use and
 * written back in batches. A note updates the map and, if no save is pending, starts a task that
 * sleeps and then saves; later notes ride on that save. The pending flag and the map share one
 * mutex, which is released before the file is written.
 */
#include "ai/devreg.h"

#include <algorithm>

#include "base/chan.h"
#include "base/childexit.h"
#include "base/clock.h"
#include "base/fs.h"
#include "server/config.h"
#include "server/timescale.h"

namespace th {

namespace {
std::string regFile() { return settings().dataDir + "/aidevs.json"; }

// A save that is due, or an orderly stop: encodes under the mutex, writes outside it.
void saveNow(bool onlyPending) {
  AiDevRegister& r = aiDevs();
  std::string text;
  {
    std::lock_guard l(r.mu);
    if (onlyPending && !r.pending) return;
    // A forced save may be the first use of the register; without this load it would overwrite the
    // file with an empty map.
    aiDevsLoadLocked();
    text = toJson(r.devs).dump();
    // Cleared before the write, so a note that arrives while the file is being written schedules a
    // save of its own.
    r.pending = false;
  }
  try {
    writeFileSync(regFile(), text, 0600);
  } catch (const std::exception&) {
  }
}
}  // namespace

AiDevRegister& aiDevs() {
  static AiDevRegister r;
  return r;
}

void aiDevsLoadLocked() {
  AiDevRegister& r = aiDevs();
  if (r.loaded) return;
  // Set before the read, so a missing or broken file is not read again at each call.
  r.loaded = true;
  r.devs.clear();
  ReadResult f = readFile(regFile());
  if (!f.ok()) return;
  try {
    std::map<std::string, aiDevStat> m;
    fromJson(parseJson(f.data), m);
    r.devs = std::move(m);
  } catch (const std::exception&) {
  }
}

void aiDevNote(const std::string& id, const std::string& name, const std::string& label, int n) {
  if (n <= 0 || id.empty()) return;
  static std::once_flag hooked;
  std::call_once(hooked, [] { atOrderlyStop(aiDevsSavePending); });
  const size_t colon = label.find(':');
  AiDevRegister& r = aiDevs();
  bool schedule = false;
  {
    std::lock_guard l(r.mu);
    aiDevsLoadLocked();
    aiDevStat& d = r.devs[id];
    if (!name.empty()) d.Name = name;
    // "nas:m-2" gives kind "nas" and model "m-2"; without a colon the whole label is the kind and
    // the model is emptied.
    d.Kind = label.substr(0, colon);
    d.Model = colon == std::string::npos ? "" : label.substr(colon + 1);
    d.N += n;
    d.Last = now();
    if (!r.pending) schedule = r.pending = true;
  }
  if (schedule)
    goTask("aidevs-save", [] {
      sleepFor(scaled(std::chrono::seconds(60)));
      saveNow(true);
    });
}

Json aiDevList() {
  AiDevRegister& r = aiDevs();
  std::vector<std::pair<std::string, aiDevStat>> all;
  {
    std::lock_guard l(r.mu);
    aiDevsLoadLocked();
    all.assign(r.devs.begin(), r.devs.end());
  }
  // Writers with the same last second stay in the map's ID order.
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second.Last > b.second.Last; });
  Json out = Json::array();
  for (auto& [id, d] : all)
    out.push_back({{"id", id}, {"name", d.Name}, {"kind", d.Kind}, {"model", d.Model}, {"n", d.N}, {"last", d.Last}});
  return out;
}

void aiDevsSave() { saveNow(false); }
void aiDevsSavePending() { saveNow(true); }

void aiDevsResetForTest() {
  AiDevRegister& r = aiDevs();
  std::lock_guard l(r.mu);
  r.devs.clear();
  r.loaded = r.pending = false;
}

}  // namespace th
