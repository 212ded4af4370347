#include "ai/capwrite.h"

#include <atomic>

#include "base/chan.h"
#include "base/text.h"
#include "files/index.h"

namespace th {

namespace {
std::atomic<uint64_t> storeCount{0};
std::atomic<uint64_t> savesStarted{0};
}  // namespace

void capRowCloud(IdxEntry& e, const std::string& caption, const std::string& tags) {
  e.Caption = caption;
  e.Tags = tags;
  e.CapTry = 0;
  e.CapDev = false;
  e.CapBy = "claude";
  e.CapRedo.clear();
  e.CapNo = false;
}

void capRowFailed(IdxEntry& e, int64_t at) { e.CapTry = at; }

void capRowRedescribed(IdxEntry& e, const std::string& caption, const std::string& tags) {
  e.Caption = caption;
  e.Tags = tags;
  e.CapTry = 0;
  e.CapMan = false;
  e.CapDev = false;
  e.CapBy.clear();
  e.CapNo = false;
}

void capRowHandEdit(IdxEntry& e, const std::string& caption, const std::string& tags) {
  e.Caption = trimSpace(caption);
  e.Tags = trimSpace(tags);
  e.CapTry = 0;
  e.CapMan = !e.Caption.empty() || !e.Tags.empty();
  e.CapDev = false;
  e.CapBy.clear();
  e.CapNo = false;
}

void capRowRetry(IdxEntry& e) {
  e.CapTry = 0;
  e.CapNo = false;
}

void capRowPutBack(IdxEntry& e) { e.CapTry = 0; }

bool capRowDevice(IdxEntry& e, const std::string& caption, const std::string& tags, const std::string& label) {
  if (!e.Caption.empty() && (e.CapMan || !e.CapDev)) return false;
  e.Caption = caption;
  e.Tags = tags;
  e.CapTry = 0;
  e.CapMan = false;
  e.CapDev = true;
  e.CapBy = label;
  if (!e.CapRedo.empty() && (!caption.empty() || e.CapRedo == label)) e.CapRedo.clear();
  if (!caption.empty()) e.CapNo = false;
  return true;
}

bool capRowMarkTry(IdxEntry& e, int64_t at) {
  if (!e.Caption.empty()) return false;
  e.CapTry = at;
  return true;
}

bool capRowMarkRefused(IdxEntry& e) {
  if (!e.Caption.empty()) return false;
  e.CapNo = true;
  return true;
}

bool capRowBrowser(IdxEntry& e, const std::string& caption, const std::string& tags) {
  if (e.Kind != "image") return false;
  e.Caption = caption;
  e.Tags = tags;
  return true;
}

bool capChangeLocked(IdxTable& t, const std::string& path, const std::function<bool(IdxEntry&)>& row) {
  auto it = t.entries.find(path);
  if (it == t.entries.end()) return false;
  auto e = std::make_shared<IdxEntry>(*it->second);
  if (!row(*e)) return false;
  it->second = std::move(e);
  t.dirty = true;
  return true;
}

void capStoreCounted() {
  if ((storeCount.fetch_add(1) + 1) % 25 != 0) return;
  savesStarted.fetch_add(1);
  goTask("idx-save", [] { idxSave(); });
}

uint64_t capStoreSavesStarted() { return savesStarted.load(); }

void capStoreResetForTest() {
  storeCount = 0;
  savesStarted = 0;
}

}  // namespace th
