#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The peer stack's component log: short English lines with key-value fields, named by the
// component that writes them ("webrtcp2p", …), at debug or error level. It is not the
// program's log. The default sink writes error lines to standard error, and debug lines too
// when P2P_DEBUG is set; tests replace the sink to read what was written.
namespace th::libp2p {

enum class LogLevel { Debug, Error };

struct LogRecord {
  std::string component;
  LogLevel level = LogLevel::Debug;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogRecord&)>;
// Replaces the sink; nullptr restores the default.
void setLogSink(LogSink sink);

class ComponentLog {
 public:
  explicit ComponentLog(std::string component) : component_(std::move(component)) {}
  using Fields = std::vector<std::pair<std::string, std::string>>;
  void debug(std::string message, Fields fields = {}) const { write(LogLevel::Debug, std::move(message), std::move(fields)); }
  void error(std::string message, Fields fields = {}) const { write(LogLevel::Error, std::move(message), std::move(fields)); }
  // Whether a debug line would go anywhere (to skip building costly ones).
  bool debugOn() const;
  const std::string& component() const { return component_; }

 private:
  void write(LogLevel level, std::string message, Fields fields) const;
  std::string component_;
};

}  // namespace th::libp2p
