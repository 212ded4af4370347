#include "server/state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/writehold.h"
#include "host/sysinfo.h"
#include "server/config.h"
#include "server/log.h"
#include "server/statesave.h"

namespace th {
namespace {

std::mutex stateMu;  // guards `current` and every save; never re-entered
std::shared_ptr<const State> current;
bool readOnly = false;
// state.json on disk holds a record that was loaded or saved here: only such a file may
// become state.json.bak, so a bad or foreign file never replaces a good backup.
bool fileGood = false;

std::optional<State> parseState(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    Json j = parseJson(text);
    if (!j.is_object()) return std::nullopt;
    State s;
    fromJson(j, s);
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

void saveLocked(State& s) {
  pruneState(s, now());
  std::string path = statePath();
  // A restore has written the file the next start loads: the change stays in memory.
  if (writesHeld(path)) return;
  std::string bytes = encodeState(s);
  auto sz = fileSize(path);
  if (fileGood && sz && *sz > 0) {
    std::string bak = path + ".bak";
    ::unlink(bak.c_str());
    while (::link(path.c_str(), bak.c_str()) != 0 && errno == EINTR) {
    }
  }
  try {
    writeFileSync(path, bytes, 0600);
    fileGood = true;
  } catch (const std::exception& e) {
    logf("設定檔存不進去：%v", e.what());
    throw;
  }
}

// Loads the file the first time; later calls return the cached record. Holds stateMu.
std::shared_ptr<const State> loadLocked() {
  if (current) return current;
  auto s = std::make_shared<State>();
  std::string path = statePath();
  ReadResult r = readFile(path);
  if (!r.ok() && !r.missing()) {
    // Anything but absence (permission, I/O): never overwrite the household with an empty one.
    std::fprintf(stderr, "無法讀取設定檔 %s：%s\n", path.c_str(), errnoText(r.err).c_str());
    std::exit(1);
  }
  std::optional<State> parsed = r.ok() ? parseState(r.data) : std::nullopt;
  bool recovered = false;
  if (parsed) {
    *s = std::move(*parsed);
    fileGood = true;
  } else {
    // A bad or missing state.json with a readable backup: the household lives on in the
    // backup, and is written back at once so that the next start finds it again.
    ReadResult b = readFile(path + ".bak");
    std::optional<State> bak = b.ok() ? parseState(b.data) : std::nullopt;
    if (bak) {
      *s = std::move(*bak);
      recovered = true;
      logf("設定檔 state.json 壞了，改用上一份備份（state.json.bak）");
    } else if (r.ok()) {
      logf("設定檔 state.json 壞了，也沒有能用的備份");
    }
    if (r.ok() && !readOnly) std::rename(path.c_str(), (path + ".broken").c_str());
  }
  if (s->Lang.empty()) s->Lang = systemLang();
  bool changed = migrateUsersLocked(*s) || recovered;
  if (!s->LanMig) {
    s->LanDirect = true;
    s->LanMig = true;
    changed = true;
  }
  if (changed && !readOnly) {
    try {
      saveLocked(*s);
    } catch (...) {
      // Logged by saveLocked; the record in memory still carries the migration.
    }
  }
  current = s;
  return current;
}

}  // namespace

std::string statePath() { return joinPath(settings().dataDir, "state.json"); }

StatePtr LoadState() {
  std::lock_guard l(stateMu);
  return loadLocked();
}

void mutate(const std::function<void(State&)>& change) {
  std::lock_guard l(stateMu);
  auto next = std::make_shared<State>(*loadLocked());
  change(*next);
  saveLocked(*next);
  current = std::move(next);
}

void saveStateIfLoaded() {
  std::lock_guard l(stateMu);
  if (!current || readOnly) return;
  State s = *current;
  saveLocked(s);
}

void stateSetReadOnly(bool ro) {
  std::lock_guard l(stateMu);
  readOnly = ro;
}

void stateResetForTest() {
  std::lock_guard l(stateMu);
  current.reset();
  fileGood = false;
}

std::string encodeState(const State& s) { return dumpJson(toJson(s), 2); }

void pruneState(State& s, int64_t t) {
  std::erase_if(s.InvGoneList, [&](const InvGone& g) { return g.Expires <= t - 1209600; });
  std::vector<Invite> keep;
  for (auto& inv : s.Invites) {
    if (inv.Expires > t) {
      keep.push_back(inv);
    } else if (inv.Kind != "app") {
      s.InvGoneList.push_back({inv.Hash, inv.Expires});
    }
  }
  s.Invites = std::move(keep);
  std::erase_if(s.Requests, [&](const JoinReq& r) { return r.Expires <= t; });
}

std::string newSecret(size_t n) { return b64UrlEncode(randomBytes(n)); }
std::string hashSecret(std::string_view t) { return sha256Hex(t); }

std::string stateLang(const State& s) {
  if (s.Lang == "zh-TW" || s.Lang == "en" || s.Lang == "ja") return s.Lang;
  return "zh-TW";
}
std::string getLang() { return stateLang(*LoadState()); }

std::string langFromLocale(std::string_view locale) {
  std::string l(locale);
  for (auto& c : l) c = (char)std::tolower((unsigned char)c);
  if (l.empty()) return "zh-TW";
  if (l.rfind("zh", 0) == 0) return "zh-TW";
  if (l.rfind("ja", 0) == 0) return "ja";
  return "en";
}

bool invExpired(const State& s, std::string_view hash) {
  for (auto& g : s.InvGoneList)
    if (g.Hash == hash) return true;
  int64_t t = now();
  for (auto& inv : s.Invites)
    if (inv.Hash == hash && t >= inv.Expires) return true;
  return false;
}

}  // namespace th
