#pragma once
#include <cstddef>
#include <functional>

namespace th {

// Starts `fn` on a detached thread with a small stack (for work whose number outside input
// decides: connections, streams, dials); false when no thread could be made, and `fn` is
// then dropped unrun. An exception escaping `fn` is swallowed.
bool spawnSmall(std::function<void()> fn, size_t stackBytes = 512 * 1024);

}  // namespace th
