#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "server/state.h"

// Self-destruct: a person arms a countdown, and after its cooling-off period and the app
// PIN the server permanently deletes the person's files, vault and (for a member) account.
// While armed, every API request of the person but "/rapi/boom/*" and "/rapi/logout" is
// refused with boomArmed.
//
// What may be deleted: only the person's own root when it passes the safe-root rules
// (boomRoot), never anything at or below a folder of the skip list (every other person's
// folder, the owner's root, the data folder), never a folder on another device, never the
// target of a link. The wipe works through folders it holds open, so a folder swapped for a
// link while it runs is removed as a link, never entered.
//
// Locks: the state lock guards the arms (through LoadState and mutate). The job lock guards
// the job table and every job field and is only ever held briefly, with no other lock
// taken inside it. The run takes vaultMu, the person's vault lock, the state lock and the
// index write lock one after another, never nested.
namespace th {

constexpr int64_t kBoomMinWait = 60;
constexpr int64_t kBoomMaxWait = 86400;

// An armed self-destruct, stored in State under "booms" by person key.
struct BoomArm {
  std::string Tok;
  int64_t At = 0, Wait = 0;
  bool Files = false, Vault = false, Account = false;
  Json extra;
  template <class V> void visit(V& v) {
    v("tok", Tok); v("at", At); v("wait", Wait); v("files", Files); v("vault", Vault); v("account", Account);
  }
  // Seconds of the cooling-off period still to run, on the replaceable clock; at least 0.
  int64_t left() const;
};

// A wipe: in memory only, one per person key (the newest).
struct boomJob {
  std::string State;  // "running", "done" or "error"
  int64_t Files = 0, Bytes = 0, Failed = 0;
  bool Account = false;
  std::string Msg;
};

// The person's arm, or nothing (also for an entry that is not an arm).
std::optional<BoomArm> boomArmOf(const std::string& personKey);
// {"left","wait","files","vault","account","token"}.
Json boomInfo(const BoomArm& arm);
// Removes the person's arm; true when there was one.
bool boomDisarm(const std::string& personKey);

// The folders of the skip list for a wipe of `root`: every person's folder that is set and
// is not the root, the owner's root when it is not the root, and the data folder. Reads
// the state.
std::vector<std::string> boomSkips(const std::string& root);
// A skip-list folder of `root` lies within `folder` (each compared in its written and its
// real form).
bool boomHasSkip(const std::string& root, const std::string& folder);

// The folder a wipe of the device's files may delete: the owner's root for an admin device,
// else the device's folder. Throws noFolder (empty, not a folder) or boomUnsafe (a file-system
// root, the base folder, or outside container mode the owner's home folder or one holding it).
std::string boomRoot(const Device& d);

// One entry of a walk: the folder it lies in (held open), its name there, its path and its
// own status (links not followed).
struct BoomEntry {
  int dirFd;
  const char* name;
  const std::string& path;
  const struct stat& st;
  bool entered = true;  // for `leave`: the folder could be opened and read
};
// Walks the tree below `root` in lexical order: links are never followed, folders of the skip
// list and folders on another device are never entered, and nothing at or below a skip-list
// folder is reported. `step` sees each entry (folders before what they hold) and may return
// false to end the walk. When `leave` is given it is called after a folder's entries, with
// the folder still present in its parent.
void boomWalk(const std::string& root, const std::function<bool(const BoomEntry&)>& step,
              const std::function<void(const BoomEntry&)>& leave = nullptr);

// {"owner","vault","min","max"} with "filesErr", or "folder", "files", "bytes" and "more"
// (the count stops after 4 s of walking on the replaceable clock).
Json boomPreview(const Device& d);

// Answers "/rapi/boom/<route>"; the router has checked the method and read the body.
void boomAPI(http::ResponseWriter& w, const std::string& route, const Device& d, const Json& body);

// The wipe; runs in a task of its own. Never throws.
void boomRun(Device d, BoomArm arm, std::shared_ptr<boomJob> job);

// Rewrites "tarnhold.log" and "tarnhold.log.1" of the data folder without the lines that
// name the root, holding the logger's file lock throughout.
void boomScrubLog(const std::string& root);

// The person's job as "/rapi/boom/status" shows it ({"state": ""} when none).
Json boomStatus(const std::string& personKey);
// Forgets every job (tests only; runs still going on are not waited for).
void boomResetForTest();

}  // namespace th
