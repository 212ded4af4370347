#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "base/http/http.h"
#include "base/json.h"

// Update files: a zip holding programs for several platforms or a bare executable, uploaded in
// chunks by an admin device, posted whole from this machine, or downloaded by the online update.
// A file is staged first (app/.staged/<version>/tarnhold and notes.json), then committed.
//
//   app/.staged/<version>/   the staged program (0755) and its release notes (0644, "[]" when none)
//   app/.new<random>/        where a program is assembled; removed however staging ends
//   update/<id>.part         a chunked upload in progress; update/local.part a local one
//
// Nothing taken out of an update file runs before its Ed25519 signature over the program's exact
// bytes checks out against the update key of the build: in a zip the entry "<platform>/tarnhold.sig"
// beside the program (standard base64, white space ignored), on a bare executable a trailer of the
// 64 signature bytes and "THSIG01\n", removed before staging. scripts/sign-release makes both.
// The signature is checked while the program is copied out, so the file is read once, in pieces.
namespace th {

constexpr int64_t kUpdMaxFile = 400LL << 20;     // an update file
constexpr int64_t kUpdMaxChunk = 16LL << 20;     // one upload chunk
constexpr int64_t kUpdMaxProgram = 300LL << 20;  // the program taken out of a zip
constexpr const char* kUpdSigTrailer = "THSIG01\n";

// "linux-x64", "linux-arm64" or "linux-armv7" for this build.
std::string updPlatform();
// The raw 32-byte public key update files are signed with (the build setting TH_UPDATE_KEY).
std::string updKey();
// Replaces the key for the tests of this process; "" goes back to the build's key.
void updSetKeyForTest(const std::string& raw32);

std::string stagedDir();  // <data>/app/.staged
// Stages an update file and returns its version. Throws apiErr (updBadFile, updNoPlatform,
// updTooOld) or std::system_error.
std::string stageUpdate(const std::string& file);
// Copies this platform's program out of an update zip to `destination` (0600, cut at
// kUpdMaxProgram bytes), checking the signature beside it under `key` (raw 32 bytes) on the way,
// and tells whether it checks out for the bytes copied. Nothing is copied when there is no
// signature or it is no base64 of 64 bytes. Throws updBadFile, updNoPlatform or std::system_error.
bool extractPlatform(const std::string& zip, const std::string& destination, const std::string& key);
// {staged: true, version, from, cmp, notes} or {staged: false, from}.
Json stagedInfo();
// Makes the staged version current. Throws badAction, updNoStaged or std::system_error.
void commitStaged(const std::string& version);
void discardStaged();  // errors are ignored
std::string applyUpdate(const std::string& file);

// One chunk of an admin's upload: the status (200 or 409) and the reply.
std::pair<int, Json> receiveRemoteUpdate(http::Request& r);
// A whole update file posted from this machine, applied at once; returns the new version.
std::string receiveLocalUpdate(http::Request& r);

}  // namespace th
