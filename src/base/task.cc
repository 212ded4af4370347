#include <pthread.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/smallthread.h"

namespace th {

void goTask(const char* name, std::function<void()> fn) {
  std::thread t([n = std::string(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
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
