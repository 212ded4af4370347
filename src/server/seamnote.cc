/*
 * Keeps one process-wide list of noted names in call order behind a mutex; readers get a copy, so
 * later notes or a reset leave it unchanged.
 */
#include "server/seamnote.h"

#include <mutex>

namespace th {

namespace {
std::mutex seamMu;
std::vector<std::string>& seamList() {
  static std::vector<std::string> v;  // guarded by seamMu
  return v;
}
}  // namespace

void seamNote(const char* name) {
  std::lock_guard<std::mutex> l(seamMu);
  seamList().emplace_back(name);
}
std::vector<std::string> seamCalls() {
  std::lock_guard<std::mutex> l(seamMu);
  return seamList();
}
void seamCallsReset() {
  std::lock_guard<std::mutex> l(seamMu);
  seamList().clear();
}

}  // namespace th
