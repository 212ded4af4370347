#include "server/version.h"

#include "base/text.h"

namespace th {

std::string Version() { return trimSpace(" 2026.11.09-370 "); }

}  // namespace th
