#pragma once
#include <mutex>

// The log file's own lock, for code that rewrites the file.
namespace th {

// The lock each line's append to the log file and the rotation check take (standard output
// stays outside it). Code that rewrites the file holds it throughout and logs nothing while
// it does.
std::unique_lock<std::mutex> logFileLock();

}  // namespace th
