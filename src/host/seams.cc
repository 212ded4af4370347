#include "host/seams.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "server/state.h"

namespace th {

void logRotateMaybe(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 20 * 1024 * 1024) std::rename(path.c_str(), (path + ".1").c_str());
}

std::string systemLang() {
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* s = std::getenv(v);
    if (!s || !*s) continue;
    std::string val = s;
    if (val == "C" || val == "POSIX") continue;
    return langFromLocale(val);
  }
  return "zh-TW";
}

}  // namespace th
