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
#include "base/http/client.h"
#include "server/config.h"
#include "server/log.h"

#include "server/seamnote.h"
#include "server/state.h"

namespace th {

void logRotateMaybe(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 20 * 1024 * 1024) std::rename(path.c_str(), (path + ".1").c_str());
}

namespace {
const char* kNotBuilt = "not available in this build";

http::ClientResponse health() {
  return http::fetch("GET", "http://127.0.0.1:" + std::to_string(settings().port) + "/health", "", {}, 800);
}
}  // namespace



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

std::string setupInstall() { return kNotBuilt; }

bool isRunning() {
  try {
    auto r = health();
    return r.status == 200 && r.header.get("X-Tarnhold") == "nas";
  } catch (const std::exception&) {
    return false;
  }
}

std::string runningVersion() {
  try {
    return health().header.get("X-Tarnhold-Version");
  } catch (const std::exception&) {
    return "";
  }
}

void ensureStarted() {
  for (int i = 0; i < 8 && !isRunning(); i++) sleepFor(std::chrono::milliseconds(250));
}

void stopRunning() {
  if (!isRunning()) return;
  http::Headers h;
  h.set("X-TH", "1");
  try {
    http::fetch("POST", "http://127.0.0.1:" + std::to_string(settings().port) + "/local/quit", "", h, 2000);
  } catch (const std::exception&) {
  }
  for (int i = 0; i < 20 && isRunning(); i++) sleepFor(std::chrono::milliseconds(200));
}

std::string installAutostart() { return kNotBuilt; }
std::string uninstallAutostart() { return ""; }
std::string serviceInstall() { return "只有 Windows 有這個指令"; }
std::string serviceUninstall() { return "只有 Windows 有這個指令"; }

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
