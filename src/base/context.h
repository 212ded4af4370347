#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A context carries a deadline (on the replaceable clock) and a cancel signal through
// blocking calls of the network layers. Children end with their parent; a parent never
// ends with a child.
namespace th {

class Context;
using Ctx = std::shared_ptr<Context>;

// Whether the system clock is the one installed (no test replaced it).
bool systemClockInstalled();
// How long a loop may sleep on a real wait (a condition, a channel) before it reads the clock
// again to see whether `untilNanos` came: all the time left on the system clock, at most
// `poll` on a replaced clock, which a test may move at any moment. 0 once the time came.
std::chrono::milliseconds waitSlice(int64_t untilNanos,
                                    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends by itself.
  static Ctx background();
  // A child that ends with its parent or when cancelled.
  static Ctx withCancel(const Ctx& parent);
  // A child that also ends at `deadlineNanos` (Unix nanoseconds on the replaceable clock);
  // the earlier of its own and its parent's deadline holds.
  static Ctx withDeadline(const Ctx& parent, int64_t deadlineNanos);
  static Ctx withTimeout(const Ctx& parent, std::chrono::nanoseconds d);
  // A child that carries `value` under `key` (the address of a constant of the caller's);
  // it ends with its parent.
  static Ctx withValue(const Ctx& parent, const void* key, std::shared_ptr<const void> value);
  // The value of the nearest context up the chain that carries `key`; null when none does.
  std::shared_ptr<const void> value(const void* key) const;

  ~Context();

  void cancel();
  bool done();
  // "context canceled" or "context deadline exceeded" once done, else nullopt.
  std::optional<std::string> err();
  // Unix nanoseconds of the deadline, 0 for none.
  int64_t deadline() const { return deadline_; }

  // Waits until the context is done or `max` of real time passed; true when done.
  bool waitDone(std::optional<std::chrono::nanoseconds> max = std::nullopt);

  // Waits on `cv` (with `l` held) until `pred` holds; false when the context ended first.
  // Wake-ups of `cv` come from whoever changes the state; the context's end (a cancel, a
  // parent's end) notifies `cv` too, and the deadline is read when its time comes.
  template <class Pred>
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Pred pred) {
    if (pred()) return true;
    if (done()) return false;
    DoneWake w(*this, cv, *l.mutex());
    while (!pred()) {
      if (done()) return false;
      cv.wait_for(l, slice());
    }
    return true;
  }

  // While it lives, the context's end notifies `cv`, whose waiters hold `m`.
  class DoneWake {
   public:
    DoneWake(Context& c, std::condition_variable& cv, std::mutex& m);
    ~DoneWake();
    DoneWake(const DoneWake&) = delete;
    DoneWake& operator=(const DoneWake&) = delete;

   private:
    struct Target;
    Context& ctx_;
    std::shared_ptr<Target> t_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends (at once when it already has). The id removes it.
  uint64_t onDone(std::function<void()> fn);
  void removeOnDone(uint64_t id);

 private:
  Context() = default;
  std::chrono::nanoseconds slice();
  void finish(const char* why);
  void checkDeadline();

  Ctx parent_;
  bool endless_ = false;  // the background context, which never ends
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  int64_t deadline_ = 0;
  uint64_t parentHook_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* err_ = nullptr;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;
};

}  // namespace th
