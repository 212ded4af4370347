#pragma once
#include "base/json.h"

// The warnings at the top of the admin home page, behind /rapi/admin/netwarn.
namespace th {

// The list of warnings, each {code, name}: "loginOnly" (name "linux") when the server does
// not run in container mode and starts only after someone logs in.
Json netWarnings();

}  // namespace th
