/*
 * Keeps each person's questions and answers as one JSON list in the data folder's "ai" folder. A
 * save reads the whole list, appends, drops the oldest entries beyond the limit and writes
 * everything back, all in one hold of the mutex that loading and clearing also take. An entry sent
 * by a device is checked and its sources are filtered first, before that mutex is taken.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

#include "ai/assistant.h"
#include "base/clock.h"
#include "base/fs.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/errors.h"

namespace th {

namespace {

// One mutex for every person's history: a read, append and write happen in one hold of it,
// so two entries added at once both stay. Taken with no other lock held.
std::mutex histMu;

std::string histDir() { return joinPath(settings().dataDir, "ai"); }

std::vector<QA> readLocked(const std::string& path) {
  ReadResult f = readFile(path);
  // A missing, unreadable or malformed file counts as an empty history, so the next save starts a
  // new list in its place.
  if (!f.ok()) return {};
  try {
    std::vector<QA> out;
    fromJson(parseJson(f.data), out);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// The integer part of a JSON number that fits; 0 for anything else.
int64_t intPart(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number()) return 0;
  const double x = std::trunc(v.get<double>());
  // Converting a double outside the int64_t range is undefined, so the bounds sit just inside it.
  // 3.7 gives 3, -3.7 gives -3 and 1e19 gives 0.
  if (!std::isfinite(x) || x < -9.2e18 || x > 9.2e18) return 0;
  return int64_t(x);
}

std::string strOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string histFile(const std::string& person) {
  std::string name = person;
  // Separators must not survive, or the key would name another folder; "a@b" is kept in
  // "a_b.json".
  for (char& c : name)
    if (c == '@' || c == '/' || c == '\\') c = '_';
  return joinPath(histDir(), name + ".json");
}

std::vector<QA> loadHistory(const std::string& person) {
  std::lock_guard l(histMu);
  return readLocked(histFile(person));
}

void saveHistory(const std::string& person, const QA& entry) {
  std::lock_guard l(histMu);
  const std::string path = histFile(person);
  std::vector<QA> list = readLocked(path);
  list.push_back(entry);
  // Entries are in the order they were added, so cutting at the front keeps the newest kHistKeep.
  if (list.size() > kHistKeep) list.erase(list.begin(), list.end() - kHistKeep);
  const std::string dir = histDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
  writeFileSync(path, dumpJson(toJson(list)), 0600);
}

void clearHistory(const std::string& person) {
  std::lock_guard l(histMu);
  const std::string path = histFile(person);
  // A file that is already absent counts as cleared.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "remove " + path);
}

void addHistory(const Device& d, const Json& body) {
  aiReady(d);
  auto q = body.find("q"), a = body.find("a");
  if (q == body.end() || a == body.end() || !q->is_string() || !a->is_string()) throw E("badAction");
  QA entry{.Q = q->get<std::string>(), .A = a->get<std::string>()};
  // The limits count bytes, not characters.
  if (entry.Q.empty() || entry.A.empty() || entry.Q.size() > kHistQ || entry.A.size() > kHistA) throw E("badAction");
  entry.At = now();
  if (auto s = body.find("sources"); s != body.end() && s->is_array()) {
    for (const Json& o : *s) {
      // Only kept sources count towards the limit; skipped ones take no place.
      if (entry.Sources.size() >= kHistSources) break;
      if (!o.is_object()) continue;
      Source src{.N = o.contains("n") ? intPart(o["n"]) : 0, .Path = strOf(o, "path")};
      try {
        // Called only for its check: a source whose path this device cannot resolve is left out,
        // and the entry is still saved.
        resolveFor(d, src.Path);
      } catch (const apiErr&) {
        continue;
      }
      src.Name = strOf(o, "name");
      src.Kind = strOf(o, "kind");
      src.Dir = strOf(o, "dir");
      entry.Sources.push_back(std::move(src));
    }
  }
  saveHistory(d.personKey(), entry);
}

}  // namespace th
