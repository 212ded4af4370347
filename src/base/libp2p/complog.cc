/*
 * Passes log records to one process-wide sink, or to stderr when none is set.
 */
#include "base/libp2p/complog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace th::libp2p {
namespace {

std::mutex mu;
LogSink sink;

bool envDebug() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool on = [] {
    const char* v = std::getenv("P2P_DEBUG");
    return v && *v && std::string(v) != "0" && std::string(v) != "false";
  }();
  return on;
}

void defaultSink(const LogRecord& r) {
  if (r.level == LogLevel::Debug && !envDebug()) return;
  std::string line = r.component + (r.level == LogLevel::Error ? " error: " : " debug: ") + r.message;
  for (auto& [k, v] : r.fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void setLogSink(LogSink s) {
  std::lock_guard l(mu);
  sink = std::move(s);
}

bool ComponentLog::debugOn() const {
  std::lock_guard l(mu);
  // A sink receives debug records whatever the environment says.
  return sink || envDebug();
}

void ComponentLog::write(LogLevel level, std::string message, Fields fields) const {
  LogSink s;
  {
    std::lock_guard l(mu);
    // Copied so that the sink runs without mu held and may itself log or call setLogSink without
    // deadlock.
    s = sink;
  }
  LogRecord r{component_, level, std::move(message), std::move(fields)};
  if (s)
    s(r);
  else
    defaultSink(r);
}

}  // namespace th::libp2p
