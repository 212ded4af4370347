#include "base/process.h"
#include "host/seams.h"

namespace th {

void toolLowPrio(std::vector<std::string>& argv) {
  static const std::string nice = lookPath("nice");
  if (nice.empty() || argv.empty()) return;
  argv.insert(argv.begin(), {nice, "-n", "10"});
}

std::function<void(bool clearPath)>& ffSearchReset() {
  static std::function<void(bool)> fn = [](bool) {};
  return fn;
}

}  // namespace th
