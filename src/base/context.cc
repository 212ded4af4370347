#include "base/context.h"

#include "base/clock.h"

#include <thread>

namespace th {

Ctx Context::background() {
  static Ctx bg = [] {
    Ctx c(new Context());
    c->endless_ = true;
    return c;
  }();
  return bg;
}

Ctx Context::withCancel(const Ctx& parent) { return withDeadline(parent, 0); }

Ctx Context::withDeadline(const Ctx& parent, int64_t deadlineNanos) {
  Ctx c(new Context());
  c->parent_ = parent;
  c->deadline_ = deadlineNanos;
  if (parent && parent->deadline_ && (!c->deadline_ || parent->deadline_ < c->deadline_))
    c->deadline_ = parent->deadline_;
  if (parent) {
    std::weak_ptr<Context> w = c;
    c->parentHook_ = parent->onDone([w] {
      if (auto s = w.lock()) s->finish("context canceled");
    });
  }
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, std::chrono::nanoseconds d) {
  return withDeadline(parent, clock().nowNanos() + d.count());
}

Ctx Context::withValue(const Ctx& parent, const void* key, std::shared_ptr<const void> value) {
  Ctx c = withDeadline(parent, 0);
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

std::shared_ptr<const void> Context::value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key) return c->value_;
  return nullptr;
}

Context::~Context() {
  if (parent_ && parentHook_) parent_->removeOnDone(parentHook_);
}

void Context::cancel() { finish("context canceled"); }

void Context::finish(const char* why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  // A parent that ended by its deadline makes the child's error the deadline too. Its error
  // is read under its own lock, taken apart from ours: the parent may be ending right now.
  const char* parentErr = nullptr;
  if (parent_) {
    std::lock_guard pl(parent_->mu_);
    parentErr = parent_->err_;
  }
  {
    std::lock_guard l(mu_);
    if (err_) return;
    if (parentErr) why = parentErr;
    err_ = why;
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  for (auto& h : hooks) h.second();
}

void Context::checkDeadline() {
  if (deadline_ && clock().nowNanos() >= deadline_) finish("context deadline exceeded");
}

bool Context::done() {
  {
    std::lock_guard l(mu_);
    if (err_) return true;
  }
  checkDeadline();
  if (parent_ && parent_->done()) finish("context canceled");
  std::lock_guard l(mu_);
  return err_ != nullptr;
}

std::optional<std::string> Context::err() {
  if (!done()) return std::nullopt;
  std::lock_guard l(mu_);
  return std::string(err_);
}

// The longest a waiter sleeps on the system clock between two looks at its context, which
// only a lost wake-up would need.
constexpr std::chrono::seconds kLongSlice{10};

std::chrono::nanoseconds Context::slice() {
  using namespace std::chrono;
  // A replaced clock may be moved at any moment: its deadlines are read often.
  nanoseconds s = systemClockInstalled() ? nanoseconds(kLongSlice) : nanoseconds(milliseconds(20));
  if (deadline_) {
    nanoseconds left(deadline_ - clock().nowNanos());
    if (left < s) s = std::max(left, nanoseconds(microseconds(100)));
  }
  return s;
}

bool Context::waitDone(std::optional<std::chrono::nanoseconds> max) {
  auto until = max ? std::chrono::steady_clock::now() + *max : std::chrono::steady_clock::time_point::max();
  std::unique_lock l(mu_);
  while (!err_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    l.unlock();
    if (done()) return true;
    l.lock();
    if (err_) break;  // ended between the two looks; finish notified before this wait
    auto s = slice();
    if (max) s = std::min<std::chrono::nanoseconds>(s, until - std::chrono::steady_clock::now());
    if (s.count() > 0) cv_.wait_for(l, s);
  }
  return true;
}

struct Context::DoneWake::Target {
  std::mutex mu;
  std::condition_variable* cv;  // guarded by mu: null once the waiter left
  std::mutex* m;
  std::thread::id waiter = std::this_thread::get_id();
};

Context::DoneWake::DoneWake(Context& c, std::condition_variable& cv, std::mutex& m) : ctx_(c) {
  if (c.endless_) return;
  t_ = std::make_shared<Target>();
  t_->cv = &cv;
  t_->m = &m;
  id_ = c.onDone([t = t_] {
    // Ended by the waiter's own look at its deadline: it is not waiting.
    if (std::this_thread::get_id() == t->waiter) return;
    std::lock_guard g(t->mu);
    if (!t->cv) return;
    // Taking the waiter's mutex once orders this notify after its last look at the context;
    // when the mutex stays taken (by the canceller itself, say) the waiter is not between
    // its look and its wait, and a plain notify reaches it.
    for (int i = 0; i < 100; i++) {
      if (t->m->try_lock()) {
        t->m->unlock();
        break;
      }
      std::this_thread::yield();
    }
    t->cv->notify_all();
  });
}

Context::DoneWake::~DoneWake() {
  if (!t_) return;
  {
    std::lock_guard g(t_->mu);
    t_->cv = nullptr;
  }
  if (id_) ctx_.removeOnDone(id_);
}

uint64_t Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      hooks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(hooks_, [&](auto& h) { return h.first == id; });
}

}  // namespace th
