#include "ai/seams.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "ai/capwrite.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "server/seamnote.h"
#include "media/fmp4.h"
#include "media/hls.h"

namespace th {

void nasAIWorker() { seamNote("nasAIWorker"); }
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
  if (!t.entries.count(path)) return -1;  // deleted meanwhile
  return capChangeLocked(t, path, [&](IdxEntry& e) { return capRowDevice(e, caption, tags, writer); }) ? 1 : 0;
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

namespace {
std::mutex notesMu;  // guards `notes`
std::vector<AiDevNoteCall> notes;
}  // namespace

void aiDevNote(const std::string& id, const std::string& name, const std::string& label, int n) {
  std::lock_guard l(notesMu);
  notes.push_back({id, name, label, n});
}

std::vector<AiDevNoteCall> aiDevNoteCalls() {
  std::lock_guard l(notesMu);
  return notes;
}

void aiDevNoteCallsReset() {
  std::lock_guard l(notesMu);
  notes.clear();
}

bool nasPlaying() { return streamCount().load() > 0 || hlsTouchedWithin(std::chrono::seconds(60)); }

}  // namespace th
