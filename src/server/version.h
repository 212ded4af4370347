#pragma once
#include <string>

namespace th {

// The program's own version text ("2026.11.09-370"), white space removed.
std::string Version();

}  // namespace th
