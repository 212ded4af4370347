/*
 * Chooses the filter that gives a grabbed video frame correct JPEG colours. ffJPEGFilter has
 * ffColorOf read the stream description, and asks ffHasZscale only for HDR input, so other videos
 * never cause a filter listing.
 */
#include "media/colorfix.h"

#include <map>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "media/ffmpeg.h"
#include "server/config.h"

namespace th {

FFColor ffColorOf(const std::string& ffmpeg, const std::vector<std::string>& inputArgs) {
  std::vector<std::string> args = {"-hide_banner"};
  args.insert(args.end(), inputArgs.begin(), inputArgs.end());
  // The exit status is not looked at: ffmpeg fails when no output is named, but has printed the
  // stream line by then.
  ToolRun r = runTool(std::chrono::seconds(15), ffmpeg, args);
  re2::StringPiece input(r.err), m;
  if (!pat().ffVideoLine.Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) return {};
  std::string l = toLowerAscii(std::string(m.data(), m.size()));
  FFColor c;
  // A line with "bt2020nc/bt2020/arib-std-b67" gives hdr true and matrix "bt2020".
  c.hdr = l.find("arib-std-b67") != std::string::npos || l.find("smpte2084") != std::string::npos;
  if (l.find("bt2020") != std::string::npos) c.matrix = "bt2020";
  else if (l.find("bt709") != std::string::npos) c.matrix = "bt709";
  else if (l.find("bt470bg") != std::string::npos || l.find("smpte170m") != std::string::npos) c.matrix = "bt601";
  return c;
}

bool ffHasZscale(const std::string& ffmpeg) {
  static std::mutex mu;  // guards `known` only; never held while the listing runs
  static std::map<std::string, bool> known;
  {
    std::lock_guard l(mu);
    if (auto it = known.find(ffmpeg); it != known.end()) return it->second;
  }
  ProcResult r = runProcess({{ffmpeg, "-hide_banner", "-filters"}, std::chrono::seconds(10), true, false});
  bool has = !r.timedOut && r.out.find(" zscale ") != std::string::npos;
  // First callers may run the listing at the same time; each stores its own result.
  std::lock_guard l(mu);
  known[ffmpeg] = has;
  return has;
}

std::string ffJPEGFilter(const std::string& ffmpeg, const std::vector<std::string>& inputArgs,
                         const std::string& scaleFilter) {
  FFColor c = ffColorOf(ffmpeg, inputArgs);
  if (c.hdr && ffHasZscale(ffmpeg))
    return scaleFilter +
           ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=mobius:desat=0,"
           "zscale=t=bt709:m=170m:r=pc,format=yuvj420p";
  // The options extend the last filter of scaleFilter, so that must be a scale with arguments,
  // such as "scale=640:-2".
  return scaleFilter + ":in_color_matrix=" + (c.matrix.empty() ? "auto" : c.matrix) +
         ":out_color_matrix=bt601:out_range=pc,format=yuvj420p";
}

}  // namespace th
