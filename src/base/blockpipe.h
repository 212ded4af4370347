#pragma once
#include <cstdint>
#include <functional>

namespace th {

// Copies a stream of blocks from `read` to `write` with `read` run on a helper thread, at most
// `ahead` blocks of `blockSize` bytes ahead of `write`, so that the source and the sink are
// busy at the same time (a copy between a disk and a network file, or from a request body to
// one). `read(buf, blockSize)` gives the length of the next block, 0 at the end; `write(p, n)`
// takes each block in order. Returns the bytes copied. A failure of either side stops both
// and is thrown here once the helper has ended (the sink's when it failed first).
int64_t pipeBlocks(const std::function<int64_t(char*, int64_t)>& read,
                   const std::function<void(const char*, int64_t)>& write, int64_t blockSize, int ahead = 3);

}  // namespace th
