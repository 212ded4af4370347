#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http/http.h"
#include "household/records.h"
#include "media/hls.h"
#include "vault/keys.h"

// Playing vault videos: the probe, HLS with encrypted segments and fragmented MP4. ffmpeg
// reads the decrypted video through the loopback feed and writes every HLS segment under a
// per-stream AES-128 key that lives only in memory and reaches ffmpeg through the same feed.
//
// Locks: vaultMu (held by whoever ends a session) → the key-reference lock → the
// input-reference lock of the feed. An HLS session's `mu` may be held while the
// key-reference lock is taken.
namespace th {

// The feed URL ffmpeg reads the entry `id` from: one reference per person and file, kept
// while it is used within 30 minutes, rewritten to this session on every call.
std::string vaultStreamInput(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& name);
// A new 16-byte segment key of the session and the feed URL of its key reference ("k" and
// 32 characters; lives 6 hours). Expired key references are swept first.
std::pair<std::string, std::string> vaultSegKey(const std::shared_ptr<vSess>& s);
// The key of a live key reference; anything not starting with "k" is none.
std::optional<std::string> vaultKeyFor(const std::string& ref);
// The device's HLS session for the input, with a segment key of the vault session set before
// any segment of it is made. A reused session keeps its key.
std::shared_ptr<hlsSess> getHLSVault(const std::string& dev, const std::string& input, const std::string& q,
                                     const std::shared_ptr<vSess>& s, double duration);
// Segment `i` of the session read from `path` and decrypted (as it is when the session has
// no key). Tries the IVs i, i + 1, i − 1 and the segment its transcoder started at;
// transcodeFail when none fits.
std::string readSeg(hlsSess& h, const std::string& path, int i);

// Answers "/rapi/vault/vinfo", "/rapi/vault/vstream" and "/rapi/vault/hls/…" for a real or
// decoy session.
void vaultStream(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
                 const std::shared_ptr<vSess>& s);

// Waits until the HLS sessions of every ended vault session are killed (tests).
void vaultStreamDropWait();

}  // namespace th
