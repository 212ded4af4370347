#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/threadsafety.h"

// The caption lease table: one file is described by one writer at a time. A writer that takes
// a file holds it for 20 minutes; the pending lists skip leased files. Kept in memory only, so
// a restart frees every file.
namespace th {

struct aiLease {
  std::string path;                 // absolute path, the key of the file's index entry
  std::string dev;                  // the holding device's ID; "nas" for the on-box captioner
  int64_t exp = 0;                  // Unix seconds at which the lease ends
  std::vector<std::string> frames;  // JPEG frames prepared for a leased video; empty until asked for
};

constexpr int64_t kAiLeaseSecs = 1200;

// The one table. `mu` (the lease mutex) guards both maps and every lease's frames; it is held
// only for lookups and updates, never around ffmpeg, thumbnails, index saves or caption stores.
// Lock order: the index lock may be held while `mu` is taken, never the reverse. A lease id and
// its path entry are always added and removed together.
struct AiLeaseTable {
  std::mutex mu;
  std::unordered_map<std::string, aiLease> byId;        // lease id -> lease
  std::unordered_map<std::string, std::string> byPath;  // path -> lease id
};
AiLeaseTable& aiLeases();

// Removes every lease whose end has passed, with its path entry.
void aiqPruneLocked() TH_REQUIRES(aiLeases().mu);
// Enters a new lease of the path (which has none) for dev, ending 20 minutes from now, in
// both maps; its id (newSecret(9)).
std::string aiLeaseAddLocked(const std::string& path, const std::string& dev) TH_REQUIRES(aiLeases().mu);
// The path has a lease whose end has not passed. Takes the lease mutex; does not prune, so an
// expired lease still in the table counts as absent.
bool aiLeased(const std::string& path);
// The paths of every lease whose end has not passed, as aiLeased answers for each: for walks
// that ask about many files, which take the lease mutex once instead of once per file.
std::unordered_set<std::string> aiLeasedPaths();

// Prunes, then leases the path to dev for 20 minutes unless it holds a lease already; the new
// lease id (newSecret(9)), or nullopt when the file is taken. Takes the lease mutex.
std::optional<std::string> aiLeaseTake(const std::string& path, const std::string& dev);
// Starts the 20 minutes again for a lease of dev that is still in the table; false when the id
// is unknown or held by another device. Takes the lease mutex.
bool aiLeaseRenew(const std::string& id, const std::string& dev);
// Ends a lease of dev that is still in the table (expired or not); false when the id is
// unknown or held by another device. Takes the lease mutex.
bool aiLeaseRelease(const std::string& id, const std::string& dev);

// Tests only: empties the table, as a restart does.
void aiLeaseResetForTest();

}  // namespace th
