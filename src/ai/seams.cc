#include "ai/seams.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "server/seamnote.h"
#include "media/fmp4.h"
#include "media/hls.h"

namespace th {

void houseWorker() { seamNote("houseWorker"); }
void nasAIWorker() { seamNote("nasAIWorker"); }
void notePublicAccess(const std::string&, const std::string&) {}
void aiWipeStoredKeys() { seamNote("aiWipeStoredKeys"); }

namespace {
std::mutex callsMu;  // guards `calls`
std::vector<AiBackupCall> calls;

int backupSet(const std::string& path, const std::string& caption, const std::string& tags,
              const std::string& writer) {
  idxLoad();
  IdxTable& t = idx();
  std::shared_ptr<IdxEntry> found;
  {
    std::shared_lock l(t.mu);
    if (auto it = t.entries.find(path); it != t.entries.end()) found = it->second;
  }
  if (!found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = path.substr(path.rfind('/') + 1);
    e->Kind = kindOf(e->Name);
    e->Size = st.st_size;
    e->MTime = st.st_mtime;
    fillEntry(*e, st, true);
    std::unique_lock l(t.mu);
    t.entries.emplace(path, std::move(e));
  }
  std::unique_lock l(t.mu);
  auto it = t.entries.find(path);
  if (it == t.entries.end()) return -1;  // deleted meanwhile
  const IdxEntry& cur = *it->second;
  if (!cur.Caption.empty() && (cur.CapMan || !cur.CapDev)) return 0;
  // Entries are shared with readers that hold no lock: change a copy and swap it in.
  auto e = std::make_shared<IdxEntry>(cur);
  e->Caption = caption;
  e->Tags = tags;
  e->CapTry = 0;
  e->CapMan = false;
  e->CapDev = true;
  e->CapBy = writer;
  if (!e->CapRedo.empty() && (!caption.empty() || e->CapRedo == writer)) e->CapRedo.clear();
  if (!caption.empty()) e->CapNo = false;
  it->second = std::move(e);
  t.dirty = true;
  return 1;
}
}  // namespace

int aiBackupSet(const std::string& path, const std::string& caption, const std::string& tags,
                const std::string& writer) {
  int r = backupSet(path, caption, tags, writer);
  std::lock_guard l(callsMu);
  calls.push_back({path, caption, tags, writer, r});
  return r;
}

std::vector<AiBackupCall> aiBackupSetCalls() {
  std::lock_guard l(callsMu);
  return calls;
}

void aiBackupSetCallsReset() {
  std::lock_guard l(callsMu);
  calls.clear();
}

bool nasPlaying() { return streamCount().load() > 0 || hlsTouchedWithin(std::chrono::seconds(60)); }

}  // namespace th
