#pragma once
#include <string>

// Start-up services of photo and video library that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Sizes the shared image-work semaphore to the machine.
void thumbSemInit();
// Task: video frame thumbnails.
void startVThumbWorker();

}  // namespace th
