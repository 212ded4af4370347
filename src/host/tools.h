#pragma once
#include <functional>

namespace th {

// What the ffmpeg installers call when they finish: the next ffmpeg look-up searches at
// once (true also forgets the path found before, after a download). The media library
// installs it at start; until then it does nothing.
std::function<void(bool clearPath)>& ffSearchReset();

}  // namespace th
