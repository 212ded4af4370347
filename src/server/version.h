#pragma once
#include <string>

#include "base/json.h"

namespace th {

// The built-in version text ("2026.11.09-370").
std::string Version();

}  // namespace th

// The page's version labels: the marketing table and the release lists it computes them from.
namespace th::ver {

// The marketing table as [first build, marketing version] pairs, in table order.
Json Map();
// The release lists: {"s": [[build, version], ...], "b": [beta builds, ascending]}. Empty until
// the update service learns them.
Json relView();

}  // namespace th::ver
