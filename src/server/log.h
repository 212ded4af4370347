#pragma once
#include <string>
#include <string_view>

#include "base/text.h"

// The one logger: "MM-DD hh:mm:ss <message>" to standard output and appended to
// <data>/tarnhold.log (mode 0600: lines can carry the one-time setup code). Never fails
// towards the caller.
namespace th {

void logSetFile(const std::string& path);  // empty: standard output only
std::string logFilePath();
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view format, const A&... args) {
  logLine(sprintf(format, args...));
}

}  // namespace th
