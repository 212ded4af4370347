#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace th {

// Runs `job` in the caller and waits for it however long it takes. When it passes `limit`, a
// side task logs "<name> 超過 <limit> 還沒做完"; at most once an hour (over all watchdogs) it
// first writes a dump of every thread with its call stack to hang-<YYYYMMDD-HHMMSS>.txt in the
// data folder and names that file in the line.
void watchdog(const std::string& name, std::chrono::nanoseconds limit, const std::function<void()>& job);

// Forgets the time of the last dump (tests only).
void watchdogResetForTest();

}  // namespace th
