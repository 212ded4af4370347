/*
 * Keeps full names for threads, dumps the call stacks of the process's threads, and starts
 * detached threads. dumpTasks gives each listed thread a slot and signals it; the handler, running
 * on that thread, writes its frames into the slot. The slot's atomic state decides whether handler
 * or dumper may touch it, and slotCount publishes the slots. setTaskName must run on the thread it
 * names, which goTask does before calling the task's function.
 */
#include "base/task.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/smallthread.h"
#include "base/text.h"

namespace th {
namespace {

pid_t myTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::mutex namesMu;
std::map<pid_t, std::string>& names() {  // guarded by namesMu
  static auto* m = new std::map<pid_t, std::string>;
  return *m;
}

// setTaskName stores the thread id here; the destructor runs as the thread ends and drops the
// name, so a later thread given the same id does not inherit it.
struct NameGuard {
  pid_t tid = 0;
  ~NameGuard() {
    if (tid == 0) return;
    std::lock_guard l(namesMu);
    names().erase(tid);
  }
};
thread_local NameGuard nameGuard;

// ---- the dump ----

constexpr int kMaxFrames = 64;
constexpr int kMaxSlots = 1024;
// A handler may claim only a kWaiting slot. Its exchange to kWriting and the dumper's to
// kAbandoned exclude each other, so just one side wins.
enum SlotState : int { kIdle, kWaiting, kWriting, kDone, kAbandoned };

// One slot per thread asked; the signal handler of that thread fills it. The dumper owns a
// slot again once it is done or abandoned: a late handler sees kAbandoned and leaves it alone.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames];
  int n = 0;
};
Slot slots[kMaxSlots];
std::atomic<int> slotCount{0};

void onDumpSignal(int) {
  int saved = errno;
  pid_t me = myTid();
  // Pairs with the release store in dumpTasks, so the ids of the slots below n are visible here.
  int n = slotCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    if (slots[i].tid.load(std::memory_order_relaxed) != me) continue;
    int expect = kWaiting;
    if (slots[i].state.compare_exchange_strong(expect, kWriting)) {
      if (slots[i].tid.load(std::memory_order_relaxed) != me) {  // the slot was handed on meanwhile
        slots[i].state.store(kWaiting, std::memory_order_release);
        break;
      }
      slots[i].n = ::backtrace(slots[i].frames, kMaxFrames);
      slots[i].state.store(kDone, std::memory_order_release);
    }
    break;
  }
  // The interrupted code may be about to read errno.
  errno = saved;
}

int dumpSignal() { return SIGRTMIN + 4; }

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which must not happen inside a handler.
    void* warm[4];
    ::backtrace(warm, 4);
    struct sigaction sa{};
    sa.sa_handler = onDumpSignal;
    // System calls that the signal interrupts resume where the kernel allows it, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// "binary(_ZN2th3fooEv+0x1c) [0x4a2b]" with the name demangled.
std::string frameText(const char* sym) {
  std::string s = sym;
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "binary(+0x1c)", stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                             std::free);
  if (status != 0 || !dem) return s;
  return s.substr(0, open + 1) + dem.get() + s.substr(plus);
}

void appendFrames(std::string& out, void* const* frames, int n) {
  // One malloc block holds the array and its strings, so a single free releases both; on null the
  // bare addresses are printed.
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; i++) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "[%p]", frames[i]);
    out += sprintf("  #%d %s\n", i, syms ? frameText(syms[i]) : std::string(addr));
  }
  std::free(syms);
}

std::string threadName(pid_t tid) {
  std::string comm = trimSpace(readFile(sprintf("/proc/self/task/%d/comm", tid)).data);
  std::lock_guard l(namesMu);
  auto it = names().find(tid);
  // The kernel keeps 15 bytes, so a task named "converter-for-previews" shows as
  // "converter-for-previews (converter-for-p)", while a name that fits appears once.
  if (it != names().end() && it->second != comm) return it->second + " (" + comm + ")";
  return comm;
}

}  // namespace

void setTaskName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  pid_t tid = myTid();
  std::lock_guard l(namesMu);
  names()[tid] = name;
  nameGuard.tid = tid;
}

std::string dumpTasks() {
  static std::mutex dumpMu;
  std::lock_guard one(dumpMu);
  installHandler();
  pid_t me = myTid();
  std::vector<pid_t> tids = threadIDs();
  // The ids are sorted, so beyond 1024 threads those with the highest ids are left out.
  if (tids.size() > static_cast<size_t>(kMaxSlots)) tids.resize(kMaxSlots);

  // Every slot is idle, done or abandoned here: reset them for this round before publishing.
  int n = static_cast<int>(tids.size());
  // With a count of 0, a late handler that starts now finds no slot while they are refilled.
  slotCount.store(0, std::memory_order_release);
  for (int i = 0; i < n; i++) {
    slots[i].n = 0;
    slots[i].tid.store(tids[i], std::memory_order_relaxed);
    slots[i].state.store(tids[i] == me ? kIdle : kWaiting, std::memory_order_relaxed);
  }
  slotCount.store(n, std::memory_order_release);
  std::vector<bool> gone(n, false);
  for (int i = 0; i < n; i++) {
    if (tids[i] == me) continue;
    if (::syscall(SYS_tgkill, ::getpid(), tids[i], dumpSignal()) != 0) {
      // A failed send, as for a thread that has ended since the listing, gives up the slot at
      // once, so the loop below does not wait for it.
      int expect = kWaiting;
      slots[i].state.compare_exchange_strong(expect, kAbandoned);
      gone[i] = true;
    }
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < n; i++) waiting = waiting || slots[i].state.load(std::memory_order_acquire) == kWaiting;
    if (!waiting || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<bool> answered(n, false);
  for (int i = 0; i < n; i++) {
    if (tids[i] == me) continue;
    int expect = kWaiting;
    // Winning this exchange means the thread had not begun to answer, so its frames are not read.
    if (slots[i].state.compare_exchange_strong(expect, kAbandoned)) continue;
    // A handler that is writing finishes in microseconds.
    while (slots[i].state.load(std::memory_order_acquire) == kWriting) std::this_thread::yield();
    answered[i] = slots[i].state.load(std::memory_order_acquire) == kDone;
  }

  std::string out = sprintf("pid %d, %d threads\n", static_cast<int>(::getpid()), n);
  for (int i = 0; i < n; i++) {
    out += sprintf("\nthread %d \"%s\"", static_cast<int>(tids[i]), threadName(tids[i]));
    if (tids[i] == me) {
      void* frames[kMaxFrames];
      int k = ::backtrace(frames, kMaxFrames);
      out += " (writing this dump)\n";
      appendFrames(out, frames, k);
    } else if (answered[i]) {
      out += "\n";
      appendFrames(out, slots[i].frames, slots[i].n);
    } else {
      out += gone[i] ? ": ended\n" : ": no answer within 1 s\n";
    }
  }
  slotCount.store(0, std::memory_order_release);
  return out;
}

void goTask(const char* name, std::function<void()> fn) {
  // Unlike spawnSmall, this throws when no thread can be made. The name is copied, as the task may
  // outlive the caller's string.
  std::thread t([n = std::string(name), fn = std::move(fn)] {
    setTaskName(n);
    try {
      fn();
    } catch (...) {
      // Background tasks own their error reporting; an escaped exception must not end the process.
    }
  });
  t.detach();
}

bool spawnSmall(std::function<void()> fn, size_t stackBytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // pthread_create passes one pointer, so the function moves to the heap. The new thread frees it
  // after the run; the caller does so only if no thread was made.
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t t;
  int r = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        try {
          (*f)();
        } catch (...) {
        }
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete heap;
    return false;
  }
  return true;
}

}  // namespace th
