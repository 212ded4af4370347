/*
 * Joins two stream ends through a pair of buffers, one for each direction, crossed so that one
 * end's outgoing lane is the other's incoming lane. Each lane has its own mutex and condition
 * variable, on which both its reader and its writer wait, so every change is followed by
 * notify_all.
 */
#include "base/libp2p/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace th::libp2p {
namespace {

// One direction of the pair.
struct Lane {
  std::mutex mu;
  std::condition_variable cv;
  // Bytes before `off` have been read already; the unread ones number buf.size() - off.
  std::string buf;  // guarded by mu
  size_t off = 0;
  bool eof = false, reset = false, stopped = false;
};

struct Shared {
  size_t capacity;
  Lane lanes[2];
};

class PipeEnd : public quic::Stream {
 public:
  // The lane references point into *s_, so s_ must stay declared before in_ and out_.
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), in_(s_->lanes[side]), out_(s_->lanes[1 - side]) {}
  // An end dropped without closeWrite shows its reader a reset instead of a clean end. After
  // closeWrite the other side can still drain what is buffered.
  ~PipeEnd() override {
    {
      std::lock_guard l(out_.mu);
      if (!out_.eof) out_.reset = true;
    }
    out_.cv.notify_all();
    stopSending(0);
  }
  int64_t id() const override { return 0; }

  size_t read(const Ctx& ctx, void* buf, size_t n) override {
    std::unique_lock l(in_.mu);
    if (!ctx->wait(in_.cv, l, [&] { return in_.off < in_.buf.size() || in_.eof || in_.reset; }))
      throw quic::Error(*ctx->err());
    // A reset hides bytes still buffered, while an end of stream shows only once they are all
    // read.
    if (in_.reset) throw quic::Error("stream reset");
    size_t k = std::min(n, in_.buf.size() - in_.off);
    if (k == 0) return 0;
    std::memcpy(buf, in_.buf.data() + in_.off, k);
    in_.off += k;
    if (in_.off == in_.buf.size()) in_.buf.clear(), in_.off = 0;
    l.unlock();
    in_.cv.notify_all();
    return k;
  }

  // Long data goes in pieces: with a capacity of 4, ten bytes go as 4, 4 and 2 if the reader
  // drains each. When this throws, earlier pieces may already have been delivered.
  void write(const Ctx& ctx, std::string_view data) override {
    while (!data.empty()) {
      std::unique_lock l(out_.mu);
      if (!ctx->wait(out_.cv, l, [&] {
            return out_.reset || out_.eof || out_.stopped || out_.buf.size() - out_.off < s_->capacity;
          }))
        throw quic::Error(*ctx->err());
      if (out_.reset || out_.stopped) throw quic::Error("stream reset");
      if (out_.eof) throw quic::Error("write after close");
      size_t k = std::min(data.size(), s_->capacity - (out_.buf.size() - out_.off));
      out_.buf.append(data.substr(0, k));
      data.remove_prefix(k);
      l.unlock();
      out_.cv.notify_all();
    }
  }

  void closeWrite() override {
    {
      std::lock_guard l(out_.mu);
      out_.eof = true;
    }
    out_.cv.notify_all();
  }

  void reset(uint64_t) override {
    // The locks are taken one after the other and never held together, so two ends resetting at
    // once cannot deadlock.
    for (Lane* lane : {&in_, &out_}) {
      {
        std::lock_guard l(lane->mu);
        lane->reset = true;
      }
      lane->cv.notify_all();
    }
  }

  void stopSending(uint64_t) override {
    {
      std::lock_guard l(in_.mu);
      in_.stopped = true;
      in_.buf.clear();
      in_.off = 0;
    }
    in_.cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
  Lane& in_;
  Lane& out_;
};

}  // namespace

// `capacity` must be above zero, or a write would never find room. The shared lanes live until
// both ends are gone.
std::pair<quic::StreamPtr, quic::StreamPtr> makePipe(size_t capacity) {
  auto s = std::make_shared<Shared>();
  s->capacity = capacity;
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace th::libp2p
