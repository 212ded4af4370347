#include "ai/seams.h"

#include "server/seamnote.h"
#include "media/fmp4.h"
#include "media/hls.h"

namespace th {

void aiWipeStoredKeys() { seamNote("aiWipeStoredKeys"); }

bool nasPlaying() { return streamCount().load() > 0 || hlsTouchedWithin(std::chrono::seconds(60)); }

}  // namespace th
