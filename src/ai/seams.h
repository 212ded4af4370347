#pragma once
#include <string>

// Start-up services of AI captions and assistant that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: household caption worker.
void houseWorker();
// Task: on-box caption worker.
void nasAIWorker();
// Task: wipes stored keys that are no longer wanted.
void aiWipeStoredKeys();
// Notes a request that came from a public address (the exposure watch); never refuses.
void notePublicAccess(const std::string& host, const std::string& address);

}  // namespace th
