/*
 * Cuts the written bytes into blocks that worker threads deflate in parallel, and joins the
 * results in stream order. The caller's thread fills a block, submit puts it on the work queue and
 * the pending list, a worker compresses it and marks it done, and emit passes finished blocks from
 * the front of the list to the sink. One mutex guards the queue, the stop flag and the done marks;
 * the rest of a queued block belongs to the worker until done is set, then to the caller's thread
 * again.
 */
#include "base/gzipblocks.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace th {

namespace {

constexpr size_t kWindow = 32768;  // what deflate may look back on
constexpr size_t kBlockMax = size_t(1) << 30;  // zlib counts in uInt

struct Block {
  std::string in, dict, out;
  bool last = false;
  uint32_t crc = 0;
  bool done = false;  // guarded by GzipBlocks::Impl::mu
  std::string err;
};

// A raw deflate stream, reset for each block.
class Deflater {
 public:
  // Negative window bits give raw deflate without header or trailer; emit and finish write those
  // once for the whole stream.
  explicit Deflater(int level) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate init");
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void run(Block& b) {
    if (deflateReset(&zs_) != Z_OK) throw std::runtime_error("deflate reset");
    // The dictionary has to be set after the reset and before any input. The first block has none.
    if (!b.dict.empty() &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(b.dict.data()), uInt(b.dict.size())) != Z_OK)
      throw std::runtime_error("deflate dictionary");
    zs_.next_in = reinterpret_cast<Bytef*>(b.in.data());
    zs_.avail_in = uInt(b.in.size());
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    b.out.resize(deflateBound(&zs_, b.in.size()) + 64);
    size_t have = 0;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(b.out.data() + have);
      zs_.avail_out = uInt(b.out.size() - have);
      const int rc = deflate(&zs_, flush);
      have = b.out.size() - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      // A sync flush is complete only when all input is taken and output room is left; a full
      // buffer may mean more bytes are waiting, so it grows and deflate runs again. The last block
      // goes on until the stream end.
      if (b.last ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) break;
      b.out.resize(b.out.size() + 65536);
    }
    b.out.erase(have);
    b.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.in.data()), uInt(b.in.size())));
  }

 private:
  z_stream zs_{};
};

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

struct GzipBlocks::Impl {
  Sink sink;
  int level;
  size_t blockBytes;
  size_t inFlightMax;
  std::string cur;   // the block being filled
  std::string tail;  // the last kWindow bytes before it
  std::deque<std::unique_ptr<Block>> pending;  // in stream order; the caller's thread only
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  bool headOut = false;

  std::mutex mu;
  std::condition_variable work, doneCv;
  std::deque<Block*> queue;  // guarded by mu
  bool stop = false;         // guarded by mu
  std::vector<std::thread> workers;

  ~Impl() {
    {
      std::lock_guard l(mu);
      // Set under the lock so that a worker between testing the condition and sleeping cannot miss
      // the wake-up.
      stop = true;
    }
    work.notify_all();
    for (auto& t : workers) t.join();
  }

  void worker() {
    std::unique_ptr<Deflater> d;
    std::string initErr;
    try {
      d = std::make_unique<Deflater>(level);
    } catch (const std::exception& e) {
      initErr = e.what();
    }
    std::unique_lock l(mu);
    for (;;) {
      work.wait(l, [&] { return stop || !queue.empty(); });
      if (stop) return;
      Block* b = queue.front();
      queue.pop_front();
      l.unlock();
      try {
        // A worker whose setup failed still takes blocks and marks them done with the error; if it
        // quit instead, emit could wait forever.
        if (!d) throw std::runtime_error(initErr);
        d->run(*b);
      } catch (const std::exception& e) {
        b->err = e.what();
      }
      l.lock();
      b->done = true;
      doneCv.notify_all();
    }
  }

  void submit(bool last) {
    auto b = std::make_unique<Block>();
    b->in = std::move(cur);
    b->dict = tail;
    b->last = last;
    // Relies on the constructor's clamp: with blocks shorter than kWindow the offset would wrap.
    if (!last) tail.assign(b->in, b->in.size() - kWindow, kWindow);  // every block but the last is full
    cur = std::string();
    if (!last) cur.reserve(blockBytes);
    {
      std::lock_guard l(mu);
      queue.push_back(b.get());
    }
    work.notify_one();
    pending.push_back(std::move(b));
  }

  // Hands the finished blocks at the front to the sink, waiting while more than `keep` are out.
  void emit(size_t keep) {
    while (!pending.empty()) {
      Block& b = *pending.front();
      {
        std::unique_lock l(mu);
        if (!b.done) {
          // With 4 workers `keep` is 8 during writes: a ninth pending block makes the caller wait
          // for the oldest, which bounds memory. finish passes 0 and so drains the list.
          if (pending.size() <= keep) return;
          doneCv.wait(l, [&] { return b.done; });
        }
      }
      if (!b.err.empty()) throw std::runtime_error("gzip: " + b.err);
      if (!headOut) {
        // No name, no time: equal input gives equal bytes. OS: Unix.
        sink(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
        headOut = true;
      }
      sink(b.out);
      crc = crc32_combine(crc, b.crc, z_off_t(b.in.size()));
      total += b.in.size();
      pending.pop_front();
    }
  }
};

GzipBlocks::GzipBlocks(Sink sink, int level, unsigned threads, size_t blockBytes) : impl_(std::make_unique<Impl>()) {
  threads = std::max(1u, threads);
  impl_->sink = std::move(sink);
  impl_->level = level;
  impl_->blockBytes = std::clamp(blockBytes, kWindow, kBlockMax);
  impl_->cur.reserve(impl_->blockBytes);
  // Fewer threads when no more can be made; none is an error.
  try {
    for (unsigned i = 0; i < threads; i++) impl_->workers.emplace_back([p = impl_.get()] { p->worker(); });
  } catch (const std::system_error&) {
    if (impl_->workers.empty()) throw;
  }
  impl_->inFlightMax = 2 * impl_->workers.size();
}

GzipBlocks::~GzipBlocks() = default;

void GzipBlocks::write(std::string_view bytes) {
  Impl& m = *impl_;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), m.blockBytes - m.cur.size());
    m.cur.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (m.cur.size() == m.blockBytes) {
      m.submit(false);
      m.emit(m.inFlightMax);
    }
  }
}

void GzipBlocks::finish() {
  Impl& m = *impl_;
  // Submitted even when empty: this block ends the deflate stream, and its way through emit writes
  // the header if no block came before.
  m.submit(true);
  m.emit(0);
  std::string trailer;
  putLE32(trailer, uint32_t(m.crc));
  // The gzip length field holds the size modulo 2^32, so 5 GiB is stored as 1 GiB.
  putLE32(trailer, uint32_t(m.total));
  m.sink(trailer);
}

unsigned GzipBlocks::usableCpus(unsigned cap) {
  unsigned n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = unsigned(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // The inner max covers a `cap` of 0, since clamp needs an upper bound no lower than the lower
  // one.
  return std::clamp(n, 1u, std::max(1u, cap));
}

}  // namespace th
