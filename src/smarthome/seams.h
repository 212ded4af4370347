#pragma once

// Start-up services of smart home that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: device discovery and polling.
void smartWorker();

}  // namespace th
