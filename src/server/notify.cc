/*
 * Keeps a table of notices by person key in memory and mirrors it whole to one JSON file.
 * Functions that use the table take ntMu, then call ntLoadLocked, so the file is read at first use
 * and not at start. Changes are saved before the lock is released, which keeps file writes in
 * order.
 */
#include "server/notify.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/fs.h"
#include "household/pin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

using Table = std::map<std::string, std::vector<Notice>>;

std::mutex ntMu;            // guards ntTable; taken after the state lock, never before it
// Unset means not loaded yet, which differs from a loaded table with no entries.
std::optional<Table> ntTable;

std::string ntPath() { return joinPath(settings().dataDir, "notify.json"); }

void ntLoadLocked() {
  if (ntTable) return;
  // Set before the read, so a missing file counts as loaded and is not tried again on each call.
  ntTable.emplace();
  ReadResult f = readFile(ntPath());
  if (!f.ok()) return;
  try {
    fromJson(parseJson(f.data), *ntTable);
  } catch (const std::exception&) {
    // The conversion may have filled part of the table before it threw.
    ntTable->clear();
  }
}

void ntSaveLocked() {
  Json j = Json::object();
  for (auto& [k, list] : *ntTable) j[k] = toJson(list, kEmptyArray);
  try {
    writeFileSync(ntPath(), dumpJson(j), 0600);
  } catch (const std::exception&) {
  }
}

}  // namespace

void notifyAdd(std::string_view key, Notice n) {
  if (key.empty()) return;
  n.ID = newSecret(6);
  int64_t t = now();
  if (n.Time == 0) n.Time = t;
  std::lock_guard lk(ntMu);
  ntLoadLocked();
  std::vector<Notice>& old = (*ntTable)[std::string(key)];
  std::vector<Notice> kept;
  // Applies both limits as it refills the list. With 100 recent notices stored, the new one goes
  // in first and the oldest falls out. A new notice whose own Time is over 90 days back is dropped
  // as well.
  auto keep = [&](Notice& x) {
    if (kept.size() < kNoticeMax && x.Time >= t - kNoticeAge) kept.push_back(std::move(x));
  };
  keep(n);
  for (auto& x : old) keep(x);
  old = std::move(kept);
  ntSaveLocked();
}

std::pair<Json, int64_t> notifyList(const Device& d) {
  std::string key = d.personKey();
  Json items = Json::array();
  if (key.empty()) return {items, 0};
  std::vector<Notice> mine;
  {
    // Copies the list and lets go of ntMu before LoadState below, which keeps the lock order.
    std::lock_guard lk(ntMu);
    ntLoadLocked();
    if (auto it = ntTable->find(key); it != ntTable->end()) mine = it->second;
  }
  std::set<std::string> live;
  for (auto& sh : LoadState()->Shares)
    if (sh.To == key) live.insert(sh.ID);
  int64_t unread = 0;
  for (auto& n : mine) {
    Json j = toJson(n);
    // Only share notices that name a share can be "gone"; the mark goes into the reply, not into
    // the stored notice.
    if (n.Kind == "share" && !n.Share.empty() && !live.count(n.Share)) j["gone"] = true;
    unread += !n.Read;
    items.push_back(std::move(j));
  }
  return {items, unread};
}

int64_t notifyUnread(const Device& d) {
  std::string key = d.personKey();
  if (key.empty()) return 0;
  std::lock_guard lk(ntMu);
  ntLoadLocked();
  int64_t unread = 0;
  if (auto it = ntTable->find(key); it != ntTable->end())
    for (auto& n : it->second) unread += !n.Read;
  return unread;
}

void notifyRead(const Device& d, std::string_view id) {
  std::string key = d.personKey();
  if (key.empty()) return;
  std::lock_guard lk(ntMu);
  ntLoadLocked();
  // find, unlike operator[], adds no empty entry for a person without notices.
  auto it = ntTable->find(key);
  if (it == ntTable->end()) return;
  bool changed = false;
  for (auto& n : it->second)
    if (!n.Read && (id.empty() || n.ID == id)) n.Read = changed = true;
  // Marking what is already read costs no file write.
  if (changed) ntSaveLocked();
}

std::string accountName(const Device& d) {
  std::string n = nasNameOf(d);
  return n.empty() ? d.Name : n;
}

void registerNotifyRoutes() {
  apiRoute("/rapi/notify/list", [](http::ResponseWriter& w, http::Request&, const Device& d) {
    auto [items, unread] = notifyList(d);
    writeJSON(w, {{"items", items}, {"unread", unread}});
  });
  apiRoute("/rapi/notify/read", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    notifyRead(d, jstr(readBody(r), "id"));
    // Counted under a fresh lock after the marking, so a notice that arrives in between is
    // included.
    writeJSON(w, {{"ok", true}, {"unread", notifyUnread(d)}});
  });
}

void notifyResetForTest() {
  std::lock_guard lk(ntMu);
  ntTable.reset();
}

}  // namespace th
