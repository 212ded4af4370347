#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "household/records.h"
#include "vault/keys.h"

// Moving a person's files into the vault: one request, or a background job per person.
namespace th {

// The derived files of many plaintexts removed in one go: each cache folder is found and
// listed once, at its first use, so that a batch of files costs one listing, not one per
// file, and a name lookup in a folder of many thousands of thumbnails costs nothing per file.
// A watch on each listed folder adds the names written after the listing; where no watch
// can be set the names the server writes are removed one by one as well. Not for concurrent
// use. Queues a save of the search index at the end when an entry was removed.
class vTraceBatch {
 public:
  vTraceBatch() = default;
  vTraceBatch(const vTraceBatch&) = delete;
  vTraceBatch& operator=(const vTraceBatch&) = delete;
  ~vTraceBatch();

 private:
  friend void purgeFileTraces(const std::string& path, const struct stat& st, vTraceBatch* batch);
  void use(size_t i);   // finds, watches and lists folder i at its first use
  void catchUp();       // the names written since, and folders made anew
  std::string dirs_[3];  // the cache folders, "" until first used
  bool listed_[3] = {false, false, false};
  int watch_[3] = {-1, -1, -1};  // inotify watch of each folder, -1 without one
  int notify_ = -1;              // the inotify descriptor
  bool notifyTried_ = false;
  // A cache folder's names. Those as long as a file key at least are kept as records of
  // their first kKey bytes and the rest, sorted by those bytes, so that a folder of 100,000
  // thumbnails lists into one array rather than a node and a string a name; the others, and
  // those written after the listing, are kept in a set.
  static constexpr size_t kKey = 24;
  struct Names {
    struct Rec {
      char head[kKey];
      uint32_t tail;  // index in tails
      bool gone;      // removed since the listing
    };
    std::vector<Rec> recs;
    std::vector<std::string> tails;
    std::set<std::string> other;
  };
  static void list(const std::string& dir, Names& out);
  Names names_[3];
  bool indexChanged_ = false;
};

// Removes what the server derived from the file `path` with the information `st` (taken
// before it changed): its photo and video thumbnails with their records, its document
// previews and its search-index entry with the captions. Never fails. Without a batch only
// the names the server writes are removed.
void purgeFileTraces(const std::string& path, const struct stat& st, vTraceBatch* batch = nullptr);

// The files below `path` that a move would take (links not followed, hidden names left
// out), at least 1.
int64_t countFiles(const std::string& path);

// Moves the file or folder at `path` into the folder `parent` of the vault; the number of
// files moved. `depth` is 0 for the path the person chose. Stops at the first error, with
// everything moved before it staying moved.
int64_t vaultImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent, int depth);
// Starts the person's import job over `paths`; its id. The job works on a copy of the
// session that locking the vault does not end.
std::string vJobStart(const Device& d, const std::shared_ptr<vSess>& s, const std::vector<std::string>& paths,
                      const std::string& parent);
// The person's job as "/rapi/vault/importstatus" shows it.
Json vJobStatus(const std::string& personKey);
// Asks the person's running job to stop after the file it is moving.
void vJobStop(const std::string& personKey);
// vJobStop, then waits until the person's job has ended (its key copy zeroed, no file moving).
void vJobStopWait(const std::string& personKey);
// Forgets the person's finished job `job`.
void vJobClear(const std::string& personKey, const std::string& job);
// Forgets every job (tests only); running ones go on unseen.
void vJobsResetForTest();

}  // namespace th
