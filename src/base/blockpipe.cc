/*
 * Copies a stream through a few reused buffers: a second thread reads ahead while the calling
 * thread writes. Buffer indexes go from freeBufs to ready and back under one mutex, and both
 * callbacks run unlocked. Blocks are written in the order read.
 */
#include "base/blockpipe.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace th {

int64_t pipeBlocks(const std::function<int64_t(char*, int64_t)>& read,
                   const std::function<void(const char*, int64_t)>& write, int64_t blockSize, int ahead) {
  // ahead must be at least 1: without buffers, both threads would wait forever.
  std::vector<std::unique_ptr<char[]>> bufs(static_cast<size_t>(ahead));
  std::mutex mu;  // guards the state below
  std::condition_variable cv;
  std::vector<int> freeBufs;
  for (int i = ahead - 1; i >= 0; i--) freeBufs.push_back(i);
  std::deque<std::pair<int, int64_t>> ready;  // buffer, length
  bool done = false, stop = false;
  std::exception_ptr readErr;

  std::thread reader([&] {
    std::unique_lock lk(mu);
    try {
      for (;;) {
        cv.wait(lk, [&] { return !freeBufs.empty() || stop; });
        if (stop) break;
        const int i = freeBufs.back();
        freeBufs.pop_back();
        // Allocated on first use; the last buffer returned is taken first, so a quick writer needs
        // few.
        if (!bufs[size_t(i)]) bufs[size_t(i)].reset(new char[size_t(blockSize)]);
        char* b = bufs[size_t(i)].get();
        lk.unlock();
        const int64_t n = read(b, blockSize);
        lk.lock();
        if (n <= 0) break;
        ready.push_back({i, n});
        cv.notify_all();
      }
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      readErr = std::current_exception();
    }
    done = true;
    cv.notify_all();
  });

  int64_t total = 0;
  std::exception_ptr writeErr;
  try {
    for (;;) {
      std::pair<int, int64_t> blk;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !ready.empty() || done; });
        // Blocks queued before the end or a read error are still written.
        if (ready.empty()) break;
        blk = ready.front();
        ready.pop_front();
      }
      write(bufs[size_t(blk.first)].get(), blk.second);
      total += blk.second;
      std::lock_guard lk(mu);
      freeBufs.push_back(blk.first);
      cv.notify_all();
    }
  } catch (...) {
    writeErr = std::current_exception();
  }
  {
    std::lock_guard lk(mu);
    // After a failed write this wakes a reader waiting for a buffer; a running read must return
    // before join does.
    stop = true;
  }
  cv.notify_all();
  reader.join();
  if (writeErr) std::rethrow_exception(writeErr);
  if (readErr) std::rethrow_exception(readErr);
  return total;
}

}  // namespace th
