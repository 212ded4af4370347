#pragma once
#include <chrono>
#include <string>
#include <vector>

// The one way the server finds ffmpeg and runs short tool jobs.
namespace th {

// The absolute path of a usable ffmpeg (one that lists an H.264 decoder), or "". Searches
// <data>/tools/ffmpeg, the fixed install places, then PATH; a failed search is repeated at
// most once a minute. Serialised by the discovery lock; safe from any thread.
std::string findFFmpeg();
// Whether the executable lists " h264 " in its decoders; asked once per path and process. A
// listing that does not finish within 60 s counts as not usable and is asked again at the
// next search. Called with the discovery lock held.
bool ffUsable(const std::string& path);
// Sets the search time back so the next findFFmpeg searches at once; clearPath also
// forgets the path found before. Takes the discovery lock.
void ffDiscoveryReset(bool clearPath);
// Forgets everything discovery learnt, verdicts included (tests only).
void ffDiscoveryForget();

struct ToolRun {
  std::string err;    // what the program wrote to its error stream
  std::string error;  // "" only when it exited with status 0
  bool ok() const { return error.empty(); }
};
// Runs program with args at nice 10 (when nice exists), standard input and output not
// connected, its process group killed at the deadline.
ToolRun runTool(std::chrono::milliseconds timeout, const std::string& program, const std::vector<std::string>& args);

// ffmpeg's input options for a local household file: only the file protocol, and only the
// demuxers of the video and image kinds (no playlists, no image sequences), then "-i".
std::vector<std::string> ffInput(const std::string& path);
// The same for a loopback http URL of the server's own feeds: plain http only, no redirect
// followed.
std::vector<std::string> ffInputLoopback(const std::string& url);
// The demuxers of the video and image kinds, comma-separated.
const char* ffDemuxers();

// Task of the server start: when no ffmpeg is found 20 s after start, starts the install
// job (not in container mode unless the container runs on a NAS).
void ffAutoInstall();
// Puts findFFmpeg into the local hooks and the installers' reset into the host seam.
void ffHooksInstall();

}  // namespace th
