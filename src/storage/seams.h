#pragma once
#include "base/http/http.h"

// Start-up services of network folders, pc backup and mirror that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: the mirror scheduler.
void mirrorLoop();
// The player's drop folder (container mode only).
void startHPDrop();
// Answers the signed /smbin/ links for this machine's own media tools; local requests only.
void serveSMBIn(http::ResponseWriter& w, http::Request& r);

}  // namespace th
