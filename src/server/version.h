#pragma once
#include <string>

namespace th {

// The built-in version text ("2026.11.09-370").
std::string Version();

}  // namespace th
