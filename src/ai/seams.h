#pragma once

// Start-up services of AI captions and assistant that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: household caption worker.
void houseWorker();
// Task: on-box caption worker.
void nasAIWorker();
// Task: wipes stored keys that are no longer wanted.
void aiWipeStoredKeys();

}  // namespace th
