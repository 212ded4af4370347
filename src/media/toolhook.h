#pragma once
#include <functional>
#include <string>
#include <vector>

// Tests only: a hook that sees each runTool call's program and arguments before it runs
// (an empty function removes it).
namespace th {

using ToolHook = std::function<void(const std::string& program, const std::vector<std::string>& args)>;
void runToolSetHook(ToolHook hook);

}  // namespace th
