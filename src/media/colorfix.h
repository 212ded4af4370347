#pragma once
#include <string>
#include <vector>

// The colour-correct filter for grabbing one JPEG frame of a video with ffmpeg.
namespace th {

struct FFColor {
  std::string matrix;  // "bt2020", "bt709", "bt601" or "" when the stream does not say
  bool hdr = false;    // HLG or PQ transfer
};
// The colour description of the first video stream of an input (inputArgs as from
// ffInput, or a loopback feed's own options); any failure gives {"", false}.
FFColor ffColorOf(const std::string& ffmpeg, const std::vector<std::string>& inputArgs);
// The ffmpeg has the zscale filter; asked once per path (a listing that does not finish
// within 10 s counts as no).
bool ffHasZscale(const std::string& ffmpeg);
// The "-vf" value: scaleFilter ("scale=640:-2") followed by the tone-map chain for HDR
// sources when zscale exists, else by the colour-matrix options to full-range BT.601.
std::string ffJPEGFilter(const std::string& ffmpeg, const std::vector<std::string>& inputArgs,
                         const std::string& scaleFilter);

}  // namespace th
