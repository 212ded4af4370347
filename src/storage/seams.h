#pragma once

// Start-up services of network folders, pc backup and mirror that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: the mirror scheduler.
void mirrorLoop();
// The player's drop folder (container mode only).
void startHPDrop();

}  // namespace th
