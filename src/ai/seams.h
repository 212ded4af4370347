#pragma once
#include <string>
#include <vector>

// Start-up services of AI captions and assistant that the server start calls. Those not built yet
// only note that they were called.
namespace th {

// Task: household caption worker (ai/cloud.cc).
void houseWorker();
// Task: on-box caption worker (ai/nasround.cc).
void nasAIWorker();
// Task: wipes stored keys that are no longer wanted.
void aiWipeStoredKeys();
// Notes a request that came from a public address (the exposure watch, ai/cloud.cc): a log
// line and the address in the household AI settings, at most once an hour; never refuses.
void notePublicAccess(const std::string& host, const std::string& address);

// Someone is watching: a fragmented-MP4 stream runs, or an HLS session was touched within
// the last 60 s. Background work waits while it holds.
bool nasPlaying();

}  // namespace th
