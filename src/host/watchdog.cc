/*
 * Times a job from beside it: the job stays on the calling thread while a side task waits on a
 * condition variable. Both hold one shared flag, which the caller raises when the job ends. If the
 * deadline comes first, the side task logs the overrun, with a thread dump unless one was made
 * within the hour.
 */
#include "host/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/task.h"
#include "server/config.h"
#include "server/log.h"

namespace th {
namespace {

std::mutex lastDumpMu;
bool dumped = false;   // guarded by lastDumpMu
int64_t lastDump = 0;  // nanoseconds on the replaceable clock; guarded by lastDumpMu

std::string dumpName(int64_t nanos) {
  time_t t = static_cast<time_t>(nanos / 1000000000);
  tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "hang-%Y%m%d-%H%M%S.txt", &lt);
  return buf;
}

void overrun(const std::string& name, std::chrono::nanoseconds limit) {
  int64_t t = clock().nowNanos();
  {
    std::lock_guard l(lastDumpMu);
    if (dumped && t - lastDump < int64_t(3600) * 1000000000) {
      logf("%s 超過 %v 還沒做完", name, limit);
      return;
    }
    // Claims the hour before the dump is written, so a second overrun arriving meanwhile only
    // logs.
    dumped = true;
    lastDump = t;
  }
  std::string path = joinPath(settings().dataDir, dumpName(t));
  std::string text = dumpTasks();
  // A file that cannot be written only loses the dump; the line still names it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    writeAll(fd, text);
    ::close(fd);
  }
  logf("%s 超過 %v 還沒做完，已把狀態寫到 %s", name, limit, path);
}

}  // namespace

void watchdog(const std::string& name, std::chrono::nanoseconds limit, const std::function<void()>& job) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership, because the side task may still be writing its dump after the caller has
  // returned.
  auto d = std::make_shared<Done>();
  int64_t until = clock().nowNanos() + limit.count();
  goTask("watchdog", [d, name, limit, until] {
    std::unique_lock l(d->mu);
    while (!d->done) {
      auto slice = waitSlice(until);
      if (slice.count() == 0) {
        // Unlocks first, or a job finishing now would wait in ~Raise for the whole dump.
        l.unlock();
        overrun(name, limit);
        return;
      }
      d->cv.wait_for(l, slice);
    }
  });
  // A destructor raises the flag, so a job that throws also ends the side task.
  struct Raise {
    std::shared_ptr<Done> d;
    ~Raise() {
      {
        std::lock_guard l(d->mu);
        d->done = true;
      }
      d->cv.notify_all();
    }
  } raise{d};
  job();
}

void watchdogResetForTest() {
  std::lock_guard l(lastDumpMu);
  dumped = false;
  lastDump = 0;
}

}  // namespace th
