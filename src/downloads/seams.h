#pragma once

// Start-up services of downloads and social feeds that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: restores installed office packages.
void apkRestore();
// Starts the social-tool updater in container mode.
void socialUpdater();

}  // namespace th
