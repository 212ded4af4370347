#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "storage/mirror.h"  // mirrorLoop, the mirror scheduler

// Start-up services of network folders, pc backup and mirror that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// The network warnings of the second copy ("mirrorNone", "mirrorPaused", ...); none until the
// mirror is built.
std::vector<Json> mirrorWarnings();

}  // namespace th
