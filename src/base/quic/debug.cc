/*
 * Sends debug lines to a replaceable sink, or else to standard error if the environment asks for
 * it, and warnings to a separate hook. One mutex guards both callbacks.
 */
#include "base/quic/debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace th::quic {
namespace {

std::mutex mu;
std::function<void(const std::string&)> sink, warnHook;
bool envDebug() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QUIC_DEBUG");
    return v && *v && std::string(v) != "0" && std::string(v) != "false";
  }();
  return on;
}

}  // namespace

bool debugOn() {
  std::lock_guard l(mu);
  return sink || envDebug();
}

void debugLine(const std::string& line) {
  // Copied under the lock but called after its release, so a sink may call back into these
  // functions without deadlock.
  std::function<void(const std::string&)> s;
  {
    std::lock_guard l(mu);
    s = sink;
  }
  if (s)
    s(line);
  else if (envDebug())
    std::fprintf(stderr, "quic: %s\n", line.c_str());
}

void setDebugSink(std::function<void(const std::string&)> s) {
  std::lock_guard l(mu);
  sink = std::move(s);
}

void setWarningHook(std::function<void(const std::string&)> hook) {
  std::lock_guard l(mu);
  warnHook = std::move(hook);
}

void warn(const std::string& text) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard l(mu);
    h = warnHook;
  }
  if (h) h(text);
}

}  // namespace th::quic
