#pragma once
#include <string>

// Services of host integration that the core calls. Those not built yet do nothing.
namespace th {

// Moves the log file to "<path>.1" when it is larger than 20 MiB.
void logRotateMaybe(const std::string& path);
// The system language from LC_ALL, LC_MESSAGES, LANG ("zh-TW" when none is set).
std::string systemLang();

}  // namespace th
