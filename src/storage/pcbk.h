#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "server/state.h"

// The PC backup receiver. A desktop client pairs through a browser device of its person and
// then acts as that device: its key "<device ID>.<secret>" is checked against the device's
// PcKey (the hash of the secret). Files land in the person's root under
// pcbkDir(root)/<PC name>/<path on the PC>, sent in chunks of one size that may arrive in
// any order and be resumed; the previous version of a replaced file goes to the trash.
namespace th {

// A copy of the device whose non-empty PcKey is the hash of the key's secret; none for a key
// without a device ID or a secret, or one that matches nothing. Reads the state.
std::optional<Device> pcbkDevice(std::string_view key);

// The PC writer label for the client's "kind:model": "windows" when the kind is "windows",
// else "mac"; then ":" and the cleaned model when that is not empty.
std::string pcbkBy(std::string_view by);

// The /rapi/pcbk/ routes after the router's gates: POST only (else badMethod, 405). A cookie
// device reaches only /rapi/pcbk/key; a PC key every other route. False for a route this
// build does not serve (the router answers it as not found).
bool pcbkAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d, bool pcKeyCall);

// The pairing reply parked for the nonce, handed out once; {"wait": true} while there is
// none; nullopt for a malformed nonce. A parked reply lives 600 s.
std::optional<Json> pcbkClaim(const std::string& nonce);

// A pairing or claim body read through 4096 bytes (more is badAction); a body that does not
// decode reads as {}.
Json pcbkPairBody(http::Request& r);

// One name or path element made safe: < > : | ? * \ and " become their full-width forms,
// trailing dots and spaces are dropped.
std::string pcbkSafeName(std::string_view text);
// A PC folder name for the device's person from the wanted one: "/" as "－", made safe and
// trimmed, "電腦" for an empty name or one beginning with ".", at most 60 characters, then
// "-2", "-3", ... while another device of the person holds it (ignoring case).
std::string pcbkPickName(const State& s, const Device& d, const std::string& wanted);
// Where the PC's file `p` lands, or "" when the path is refused (empty or unsafe elements,
// names of the program's own temporaries, over 1000 bytes, outside the PC's folder).
std::string pcbkDest(const Device& d, const std::string& p);
// A regular file of `size` bytes stands at path with its time within 2 s of m.
bool pcbkHave(const std::string& path, int64_t size, int64_t m);
// Removes the folder's upload temporaries last changed more than 24 hours ago.
void pcbkSweep(const std::string& folder);

// One chunk of POST /rapi/pcbk/up. Throws apiErr; file-system failures throw as they come.
Json pcbkUpload(http::Request& r, const Device& d);
// Puts a completed temporary file at d with the PC's time m; the temporary is gone after.
Json pcbkFinish(const Device& dev, const std::string& tmp, const std::string& d, int64_t m);
// A PC name whose spaces arrived as "+" is repaired, its folder renamed with it.
void pcbkFixPlusName(Device& d);

// Tests only: the free-space figure of a folder (bytes; 0 when unknown) the first chunk
// is checked against; nullptr restores the file system's own.
void setPcbkFreeSpace(std::int64_t (*fn)(const std::string& folder));

// The items of a have-check or caption body, read without building a JSON tree.
struct PcItem {
  std::string p, caption, tags;
  int64_t s = 0, m = 0;
  bool refused = false;
};
struct PcItems {
  std::vector<PcItem> items;
  std::string by;
};
// Reads {"items": [...], "by": ...}; false for a body that does not decode, keys of the
// wrong kind, nesting over the decoders' limit or more than maxItems items.
bool readPcItems(std::string_view text, size_t maxItems, PcItems& out);

}  // namespace th
