#pragma once
#include <cstdlib>
#include <optional>
#include <string>

#include "server/config.h"

namespace th::test {

// Sets (or, with nullptr, unsets) an environment variable for the life of the object and
// re-reads the start flags both ways.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
    reloadStartFlags();
  }
  ~EnvVar() {
    old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str());
    reloadStartFlags();
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace th::test
