/*
 * Writes the results of device captioners into the search index: a caption, a failed try or a
 * refusal. Each operation loads the index first and changes the entry through capChangeLocked
 * under the write lock. Only a stored caption can add an entry for a file that is not indexed yet.
 */
#include "ai/devstore.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "ai/capwrite.h"
#include "base/clock.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"

namespace th {

std::string capModelClean(std::string_view text) {
  std::string m = toLowerText(trimSpace(text));
  // The length is checked after trimming and in bytes; one character outside the set empties the
  // whole name instead of being dropped.
  if (m.empty() || m.size() > 40) return "";
  for (char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return "";
  return m;
}

int aiBackupSet(const std::string& path, const std::string& caption, const std::string& tags,
                const std::string& label) {
  idxLoad();
  IdxTable& t = idx();
  bool known;
  {
    std::shared_lock l(t.mu);
    known = t.entries.count(path) > 0;
  }
  std::shared_ptr<IdxEntry> made;
  if (!known) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    made = std::make_shared<IdxEntry>();
    made->Path = path;
    made->Name = path.substr(path.rfind('/') + 1);
    made->Kind = kindOf(made->Name);
    made->Size = st.st_size;
    made->MTime = st.st_mtime;
    // Filled before the write lock is taken, so other users of the index do not wait for this
    // work.
    fillEntry(*made, st, true);
  }
  std::unique_lock l(t.mu);
  // If another thread added the path meanwhile, emplace keeps that entry and the one made here is
  // discarded.
  if (made && t.entries.emplace(path, made).second) t.dirty = true;
  if (!t.entries.count(path)) return -1;  // removed while we looked
  return capChangeLocked(t, path, [&](IdxEntry& e) { return capRowDevice(e, caption, tags, label); }) ? 1 : 0;
}

void aiMarkTry(const std::string& path) {
  idxLoad();
  const int64_t at = now();
  std::unique_lock l(idx().mu);
  capChangeLocked(idx(), path, [&](IdxEntry& e) { return capRowMarkTry(e, at); });
}

void aiMarkRefused(const std::string& path) {
  idxLoad();
  std::unique_lock l(idx().mu);
  capChangeLocked(idx(), path, [](IdxEntry& e) { return capRowMarkRefused(e); });
}

}  // namespace th
