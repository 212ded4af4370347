#pragma once
#include <functional>
#include <string>

#include "base/text.h"

// The QUIC layer writes no log. Its debug lines go to a sink that is off unless QUIC_DEBUG
// is set (then they go to standard error); its one warning goes through a hook the program
// connects to its log.
namespace th::quic {

bool debugOn();
void debugLine(const std::string& line);
template <class... A>
void debugf(std::string_view format, const A&... args) {
  if (debugOn()) debugLine(th::sprintf(format, args...));
}

// Replaces the debug sink (tests capture lines); nullptr restores the default.
void setDebugSink(std::function<void(const std::string&)> sink);

// The warning hook; without one, warnings go nowhere.
void setWarningHook(std::function<void(const std::string&)> hook);
void warn(const std::string& text);

}  // namespace th::quic
