#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/spawn.h"
#include "media/probe.h"
#include "vault/seams.h"

// Live HLS conversion: playlists computed from the probe, 6-second MPEG-TS segments made on
// demand by one ffmpeg per session in "<data>/transcode/<name>". A device has at most one
// session and at most two exist; a janitor pauses transcoders that run far ahead, deletes
// segments the player has passed and ends sessions nobody asked for within 90 s.
//
// Lock order: the sessions mutex, then a session's `mu`.
namespace th {

struct hlsSess : std::enable_shared_from_this<hlsSess> {
  std::mutex mu;  // guards every field below except `last` and `failed`
  std::string dev;   // the owning device (the table key)
  std::string path;  // the ffmpeg input: a local path or a loopback address
  std::string q;     // "low", "mid" or "high"
  std::string dir;   // the work folder
  double dur = 0;
  std::shared_ptr<Child> cmd;   // the running ffmpeg; null when none
  std::shared_ptr<Latch> done;  // closed by the exit watcher when that ffmpeg ended
  int start = -1;    // the segment the current transcoder began at
  int lastReq = 0;   // the segment last asked for
  std::atomic<int64_t> last{0};    // Unix nanoseconds (replaceable clock) of the last touch
  std::atomic<bool> failed{false};  // the last start ended with an error before its first segment
  bool stopped = false;  // paused with SIGSTOP
  std::string encKey;    // segment key; empty for plain sessions (set by the vault)
  std::shared_ptr<vSess> vs;  // the vault session that owns the key
  std::string keyURL;    // where ffmpeg reads the key from
  bool dead = false;     // killed or expired: waiting requests give up

  // Waits until segment n exists, (re)starting the transcoder when needed; answers its path.
  // Throws transcodeFail, transcodeSlow or needFfmpeg; http::ClientGone when clientGone
  // says so, and the context's error when it ends. Takes `mu` and releases it while waiting.
  std::string segment(const Ctx& ctx, int n, const std::function<bool()>& clientGone = {});
  // (Re)starts the transcoder at segment n. `mu` held.
  void startAt(int n);
  bool running();   // `mu` held
  // `mu` held: the highest n with every segment present from `start` (or from lastReq - 3,
  // below which the janitor deletes) to n.
  int produced();
  std::string segPath(int n) const;
  void stopLocked();  // ends the transcoder and waits for it; `mu` held
  void kill();        // marks the session dead, ends its transcoder, removes its folder; takes `mu`
};

// Once per process, at start or at the first session: removes the transcode folders an
// earlier process left and starts the janitor.
void hlsInit();

// The device's session for this input and level (a level not in the ladder means "high"),
// made when needed: another input or level of the device replaces its session, and a third
// device's session evicts the one touched least recently.
std::shared_ptr<hlsSess> getHLS(const std::string& dev, const std::string& input, const std::string& q,
                                double duration);
// One pass of the janitor (it runs every 2 s once hlsInit ran).
void hlsJanitorPass();
// Kills and drops every session whose vault session is `vs` (the vault calls it when it
// closes that session).
void hlsDropVault(const vSess* vs);
// Whether a session was touched within `d` (the "media is playing" test reads it).
bool hlsTouchedWithin(std::chrono::seconds d);
// Kills and drops every session (tests).
void hlsKillAll();
// The session table (tests).
std::shared_ptr<hlsSess> hlsSessionOf(const std::string& dev);
size_t hlsSessionCount();

// The master playlist of the levels a client is offered.
void writeMaster(http::ResponseWriter& w, const std::string& pathQuery, const VInfo& info, const std::string& q,
                 const std::string& first);
// The whole media playlist, announced as a finished (VOD) list.
void writePlaylist(http::ResponseWriter& w, const std::string& pathQuery, const std::string& q, double duration);
// Answers a segment request ("i" and "q" of the query) from the device's session for this
// input: video/mp2t, not to be cached, ranges allowed.
void sendSegment(http::ResponseWriter& w, http::Request& r, const std::string& dev, const std::string& input,
                 double duration);
// The segment index of an "i" query value: 0 when it does not parse or is negative, capped
// far past any video's end.
int segIndexOf(const std::string& raw);
// The path as a URL query component (space as "+").
std::string urlQuery(const std::string& path);
// The last line of the trimmed text.
std::string lastLine(const std::string& text);

void registerHLSRoutes();

}  // namespace th
