#pragma once
#include <string>
#include <vector>

// Stand-ins of subsystems that are not built yet note their calls here, so a test can see
// the start order.
namespace th {
void seamNote(const char* name);
std::vector<std::string> seamCalls();
void seamCallsReset();
}  // namespace th
