#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "files/paths.h"

// The encrypted settings backup beside the second copy, and its restore at first run.
//
// "tarnhold-settings.thk" is "THK1", the 16-byte salt of the key record, a 12-byte nonce and
// AES-256-GCM (additional data "THK1") over a gzip of a tar: "_manifest.json" first, then
// "data/<rel>" for every file of the data folder the archive keeps, in name order of a walk.
// The key is PBKDF2-HMAC-SHA256 (210,000 rounds) of the owner account's password; only the
// derived key is kept on this machine, in "mirror-key.json".
namespace th {

inline constexpr int64_t kThkFileMax = 67'108'864;          // one archived file, at most
inline constexpr int64_t kThkUnpackMax = 1'073'741'824;     // all entries of one archive together
inline constexpr int kThkEntriesMax = 100'000;
// The archive is compressed on at most this many threads: it is written during a pass, beside
// the running server.
inline constexpr unsigned kThkGzipThreads = 4;

// "mirror-key.json" of the data folder.
struct MirKeyRec {
  std::string Salt;  // 16 raw bytes
  std::string Key;   // 32 raw bytes
};

struct ThkManifest {
  std::string Version;
  int64_t Time = 0;
  std::string Host;
  std::string OS;
  std::map<std::string, std::string> Roots;  // root path → its folder name on the copy
};
Json toJson(const ThkManifest& m);

// Checks the owner account's password and stores a key record with a new salt. Throws
// mirrorNoAcct (no owner account), acctBadLogin, or the error of the write.
void mirrorSetKey(const std::string& pass);
// The stored key record; throws std::runtime_error "bad key" when there is none or it lacks its
// salt or key, else the read error.
MirKeyRec mirrorKey();

// The archive leaves this entry of the data folder out (a left-out folder is not entered).
bool thkSkip(std::string_view rel, const DirEntry& e);
// The name rules of thkSkip alone, for a rel given by someone else (an archive being restored):
// true for any rel the archive would never hold, and for one that is not a plain relative path
// (empty elements, ".", "..", backslashes, NUL).
bool thkRelRefused(std::string_view rel);

// Writes "tarnhold-settings.thk" into the second-copy folder; "" when written, else the reason.
std::string mirrorSaveSettings(const std::string& folder);

struct ThkContent {
  ThkManifest manifest;
  std::map<std::string, std::string> files;  // rel → bytes
};
// Decrypts and unpacks a settings file. Throws mirrorBadFile, acctBadLogin or the read error
// (std::system_error).
ThkContent thkOpen(const std::string& path, const std::string& pass);
// The unpacking step alone, over the decrypted bytes (gzip of a tar); throws mirrorBadFile.
ThkContent thkUnpack(std::string_view archive);

// The settings files on this machine's disks, each {"path", "time"}, in discovery order.
Json thkFind();

// Writes the settings of a settings file into the data folder and restarts a second later.
// Throws the apiErr of thkOpen, localOnly after a restore already done, or the read or write
// error (std::system_error). From its first write on, nothing else of this process writes
// into the data folder, so a save of the running state cannot replace the restored one.
void mirrorRestore(const std::string& path, const std::string& pass, bool useBackup);
// Test hook: forgets a done restore and lets the data folder be written again.
void mirrorRestoreResetForTest();

}  // namespace th
