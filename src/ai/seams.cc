/*
 * Combines activity of both streaming paths into one yes-or-no answer.
 */
#include "ai/seams.h"

#include "media/fmp4.h"
#include "media/hls.h"

namespace th {

bool nasPlaying() { return streamCount().load() > 0 || hlsTouchedWithin(std::chrono::seconds(60)); }

}  // namespace th
