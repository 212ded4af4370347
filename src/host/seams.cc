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
void relLoad() { seamNote("relLoad"); }
void updWorker() { seamNote("updWorker"); }
void automountLoop() {
  seamNote("automountLoop");
  chans().usbFirstScan.close();
}
void automountWait() { chans().usbFirstScan.waitFor(std::chrono::seconds(30)); }
bool mediaNotMounted(const std::string&) { return false; }

}  // namespace th
