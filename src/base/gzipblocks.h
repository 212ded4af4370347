#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// One gzip member of the bytes written to it, its deflate stream made in blocks on several
// threads. Each block is primed with the 32 KiB of input before it and ends on a sync flush
// (the last one on the finish), so the blocks joined are one ordinary deflate stream that any
// gzip reader takes, compressed nearly as tightly as by one deflate at the same level.
namespace th {

class GzipBlocks {
 public:
  using Sink = std::function<void(std::string_view)>;
  // `sink` gets the gzip bytes in order, always on the thread calling write and finish.
  // `threads` deflate at once (at least one); `blockBytes` of input make one block.
  GzipBlocks(Sink sink, int level, unsigned threads, size_t blockBytes = 1 << 20);
  // Stops the threads; a stream not finished is dropped.
  ~GzipBlocks();
  GzipBlocks(const GzipBlocks&) = delete;
  GzipBlocks& operator=(const GzipBlocks&) = delete;
  // Throws std::runtime_error when deflate fails, or what the sink throws.
  void write(std::string_view bytes);
  // Writes the last block and the trailer; no write after it.
  void finish();

  // The processors this thread may run on, at most `cap` and at least one.
  static unsigned usableCpus(unsigned cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace th
