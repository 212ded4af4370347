#pragma once
#include <string>

#include "base/chan.h"

// Named tasks and a dump of every thread of the process with its call stack, for finding
// where a stuck job hangs. goTask (base/chan.h) names and registers the threads it starts.
namespace th {

// Names the calling thread: the kernel's short name (15 bytes) and the full name the dump shows.
// The name is forgotten when the thread ends.
void setTaskName(const std::string& name);

// Every thread of /proc/self/task: its name, thread id and call stack (symbolised frames).
// Each thread records its own frames on a reserved real-time signal; those that do not answer
// within a second are listed as such. One dump runs at a time.
std::string dumpTasks();

}  // namespace th
