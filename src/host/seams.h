#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/automount.h"  // automountLoop, automountWait, mediaNotMounted

// Services of host integration that the core calls. Those not built yet do nothing.
namespace th {

// What the ffmpeg installers call when they finish: the next ffmpeg look-up searches at
// once (true also forgets the path found before, after a download). The media library
// installs it at start; until then it does nothing.
std::function<void(bool clearPath)>& ffSearchReset();

}  // namespace th

// ---- start, stop and service control ----
namespace th {

// Carries out a reset asked for before the last restart (nothing until reset is built).
void applyPendingReset();
// The release lists kept in the state join the built-in ones (host/feed.cc).
void relLoad();
// The daily online update check (host/feed.cc).
void updWorker();       // task

}  // namespace th
