/*
 * Keeps the callback in a function-local static, so callers share one.
 */
#include "host/tools.h"

namespace th {

std::function<void(bool clearPath)>& ffSearchReset() {
  static std::function<void(bool)> fn = [](bool) {};
  return fn;
}

}  // namespace th
