#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "files/bkdirs.h"
#include "household/records.h"

// Phone backup: POST /rapi/app/backup stores one file sent in numbered chunks (any order,
// in parallel) or in pieces at increasing offsets. Parts wait in <data>/appup until the file
// is complete; the finished file goes into the month folder of the phone-backup folder (or
// a shared-album folder), never replacing an existing file.
namespace th {

// The /rapi/app/backup handler; `d` is the identity chosen by the gates. Returns the reply
// (a "_status" key for the 409 gap reply).
Json appBackup(http::Request& r, const Device& d);

// The name or one of its numbered variants ("IMG_1-2.jpg" .. "-999") exists in `folder`
// with exactly `size` bytes.
bool bkExists(const std::string& folder, const std::string& name, int64_t size);
// Moves a complete part file into `dest` under `name`, or the first free numbered variant;
// an existing file is never replaced. Returns {"done": true, "path"} or {"done", "skipped"}.
Json bkFinish(const std::string& part, const std::string& dest, const std::string& name, int64_t total,
              const std::string& root, int64_t captureTime);

// The per-key lock shared with the PC backup; returns its unlock.
std::function<void()> bkLock(const std::string& key);
// Number of keys currently held or waited for.
size_t bkLockCount();
// Deletes the folder's entries last changed more than 24 hours ago.
void appBackupSweep(const std::string& folder);
// At start: removes the temporary copies a killed finish left in the backup folders.
void appBackupStartSweep();

// The last element of a phone's file name, "\\" read as "/".
std::string bkBaseName(std::string name);

// A chunk body that brings no byte for this long gives its upload slot back (default 60 s).
void setUploadIdleLimit(int millis);

}  // namespace th
