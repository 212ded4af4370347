#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "media/image.h"

namespace th::test {

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Tests that need the machine's ffmpeg or heif-convert to be absent run in a child of this
// binary inside a mount namespace that hides them; the child runs only the named test.
inline bool inHiddenChild() { return std::getenv("TH_MEDIA_HIDDEN") != nullptr; }
inline ProcResult runHidden(const std::string& filter, const std::vector<std::string>& hide) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const char* src = std::getenv("TH_SRC");
  std::vector<std::string> argv = {std::string(src ? src : ".") + "/scripts/mntns-run"};
  for (auto& h : hide) argv.insert(argv.end(), {"--hide", h});
  argv.insert(argv.end(), {"--", "env", "TH_MEDIA_HIDDEN=1", std::string(self, size_t(n > 0 ? n : 0)),
                           "--gtest_filter=" + filter});
  ProcSpec s;
  s.argv = argv;
  s.timeout = std::chrono::seconds(240);
  s.captureOut = s.captureErr = true;
  return runProcess(s);
}
#define EXPECT_HIDDEN_PASSES(filter, ...)                                            \
  do {                                                                               \
    auto r_ = ::th::test::runHidden(filter, {__VA_ARGS__});                          \
    EXPECT_TRUE(r_.ok()) << r_.out << r_.err;                                        \
    EXPECT_NE(r_.out.find("[  PASSED  ] 1 test"), std::string::npos) << r_.out;      \
  } while (0)

// A smooth colour picture with a little structure, w×h.
inline Image gradient(int w, int h) {
  Image im;
  im.w = w;
  im.h = h;
  im.rgb.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = im.px(x, y);
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = uint8_t(((x / 16 + y / 16) % 2) ? 200 : 60);
    }
  return im;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace th::test
