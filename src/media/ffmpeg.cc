#include "media/ffmpeg.h"
#include "media/toolhook.h"

#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "files/paths.h"
#include "host/nas.h"
#include "host/tools.h"
#include "host/sysinfo.h"
#include "server/config.h"
#include "server/local.h"
#include "server/log.h"
#include "server/timescale.h"

namespace th {

namespace {

std::mutex discoveryMu;  // the discovery lock; guards the three values below
std::string cachedPath;
int64_t searchNanos = 0;  // when the last search began; 0: never
std::map<std::string, bool> verdicts;

constexpr int64_t kRetryNanos = 60LL * 1000000000;
// Generous: on a busy box the first start of ffmpeg (a hundred libraries to load) can take
// seconds, and a listing cut short says nothing about the program.
constexpr std::chrono::seconds kListingDeadline{60};

const char* const kFixed[] = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg",
                              "/opt/local/bin/ffmpeg"};

// Demuxers for the file kinds "video" and "image"; playlist, concat and sequence demuxers
// are left out so a file's content cannot make ffmpeg open other files or addresses.
constexpr const char* kDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,mpegts,flv,mpeg,mpegvideo,h264,hevc,"
    "jpeg_pipe,png_pipe,gif,gif_pipe,bmp_pipe,webp_pipe,tiff_pipe";

}  // namespace

bool ffUsable(const std::string& path) {
  auto it = verdicts.find(path);
  if (it != verdicts.end()) return it->second;
  const std::chrono::milliseconds deadline = scaled(kListingDeadline);
  ProcResult r = runProcess({{path, "-hide_banner", "-decoders"}, deadline, true, false});
  // A listing that ran out of time counts as not usable for this search only: remembered, it
  // would leave the box without video until a restart.
  if (r.timedOut) {
    logf("FFmpeg 沒有在 %d 秒內列出解碼器：%s", int(deadline.count() / 1000), path);
    return false;
  }
  bool ok = r.out.find(" h264 ") != std::string::npos;
  if (!ok) logf("FFmpeg 不能用（看不懂 H.264）：%s", path);
  verdicts[path] = ok;
  return ok;
}

std::string findFFmpeg() {
  std::lock_guard l(discoveryMu);
  if (!cachedPath.empty() && isFile(cachedPath)) return cachedPath;
  int64_t now = clock().nowNanos();
  if (searchNanos != 0 && now - searchNanos < kRetryNanos) return "";
  searchNanos = now;
  cachedPath.clear();
  std::vector<std::string> cands = {joinPath(joinPath(settings().dataDir, "tools"), "ffmpeg")};
  cands.insert(cands.end(), std::begin(kFixed), std::end(kFixed));
  for (auto& c : cands)
    if (isFile(c) && ffUsable(c)) return cachedPath = c;
  std::string onPath = lookPath("ffmpeg");
  if (!onPath.empty() && ffUsable(onPath)) cachedPath = onPath;
  return cachedPath;
}

void ffDiscoveryReset(bool clearPath) {
  std::lock_guard l(discoveryMu);
  searchNanos = 0;
  if (clearPath) cachedPath.clear();
}

void ffDiscoveryForget() {
  std::lock_guard l(discoveryMu);
  searchNanos = 0;
  cachedPath.clear();
  verdicts.clear();
}

namespace {
std::mutex toolHookMu;  // guards toolHook
ToolHook toolHook;
}  // namespace

void runToolSetHook(ToolHook hook) {
  std::lock_guard l(toolHookMu);
  toolHook = std::move(hook);
}

ToolRun runTool(std::chrono::milliseconds timeout, const std::string& program, const std::vector<std::string>& args) {
  ToolHook hook;
  {
    std::lock_guard l(toolHookMu);
    hook = toolHook;
  }
  if (hook) hook(program, args);
  ProcSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  toolLowPrio(spec.argv);
  spec.timeout = timeout;
  spec.captureErr = true;
  ProcResult r = runProcess(spec);
  return {std::move(r.err), std::move(r.error)};
}

std::vector<std::string> ffInput(const std::string& path) {
  return {"-protocol_whitelist", "file", "-format_whitelist", kDemuxers, "-i", "file:" + path};
}

std::vector<std::string> ffInputLoopback(const std::string& url) {
  return {"-protocol_whitelist", "http,tcp", "-format_whitelist", kDemuxers, "-max_redirects", "0", "-i", url};
}

const char* ffDemuxers() { return kDemuxers; }

void ffAutoInstall() {
  if (dockerMode() && nativeNAS().empty()) return;
  sleepFor(scaled(std::chrono::seconds(20)));
  if (!findFFmpeg().empty()) return;
  logf("沒有能用的 FFmpeg，自動下載（影片縮圖、轉檔要用）");
  if (auto& f = localHooks().startFFInstall) f();
}

void ffHooksInstall() {
  localHooks().findFFmpeg = findFFmpeg;
  ffSearchReset() = ffDiscoveryReset;
}

}  // namespace th
