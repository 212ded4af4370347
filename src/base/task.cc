#include <pthread.h>

#include <exception>
#include <string>
#include <thread>

#include "base/chan.h"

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

}  // namespace th
