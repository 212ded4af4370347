#include "host/seams.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/state.h"

namespace th {

void logRotateMaybe(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 20 * 1024 * 1024) std::rename(path.c_str(), (path + ".1").c_str());
}

void applyPendingReset() { seamNote("applyPendingReset"); }
void memLimitInit() { seamNote("memLimitInit"); }
void memWatch() { seamNote("memWatch"); }
void automountLoop() {
  seamNote("automountLoop");
  chans().usbFirstScan.close();
}
void automountWait() { chans().usbFirstScan.waitFor(std::chrono::seconds(30)); }
bool mediaNotMounted(const std::string&) { return false; }

bool atHomeNet() { return true; }

void noteHome(bool atHome) {
  static std::mutex mu;
  static int last = -1;  // guarded by mu; -1 unknown
  std::lock_guard<std::mutex> l(mu);
  if (last >= 0 && last != int(atHome)) {
    logf(atHome ? "回到家裡的網路：恢復家中網路直連" : "不在家裡的網路：暫停家中網路直連，只能透過 Tarnlume 連入");
  }
  last = int(atHome);
}

void watchdog(const std::string& label, std::chrono::nanoseconds limit, const std::function<void()>& fn) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto f = std::make_shared<Flag>();
  std::thread([f, label, limit] {
    std::unique_lock<std::mutex> l(f->mu);
    if (!f->cv.wait_for(l, limit, [&] { return f->done; })) logf("%s 超過 %v 還沒做完", label, limit);
  }).detach();
  try {
    fn();
  } catch (...) {
    {
      std::lock_guard<std::mutex> l(f->mu);
      f->done = true;
    }
    f->cv.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> l(f->mu);
    f->done = true;
  }
  f->cv.notify_all();
}

}  // namespace th
