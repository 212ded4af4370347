#pragma once
#include <cstdint>

// Keeps the search index in step with the household's folders.
namespace th {

// One pass over every indexed root; returns at once when a pass is already running.
void idxUpdate();
// A pass is running.
bool idxIndexing();
// Unix seconds at which the last pass ended; 0 when none has ended since start.
int64_t idxLastPassEnd();

}  // namespace th
