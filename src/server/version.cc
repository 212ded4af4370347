#include "server/version.h"

#include "base/text.h"

namespace th {

std::string Version() { return trimSpace(" 2026.11.09-370 "); }

}  // namespace th

namespace th::ver {

Json Map() { return Json::array({Json::array({202, "1.0"})}); }

Json relView() { return Json{{"s", Json::array()}, {"b", Json::array()}}; }

}  // namespace th::ver
