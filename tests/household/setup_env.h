#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "household/firstrun.h"
#include "household/webadmin.h"
#include "server/config.h"
#include "server/state.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace th::test {

// A fresh data folder, a test clock and empty web-admin and setup QR tables.
class SetupFixture : public ::testing::Test {
 protected:
  DataDirFixture data;
  TestClock clk{1'800'000'000};

  void SetUp() override {
    setClock(&clk);
    waResetForTest();
    setupQRClear();
  }
  void TearDown() override {
    waResetForTest();
    setupQRClear();
    setClock(nullptr);
  }

  // Calls an /admin/ route as the front door would hand it over.
  http::Recorder admin(const std::string& path, const Json& body, const std::string& cookie = "",
                       const std::string& method = "POST", const std::string& remote = "192.168.1.20:5000") {
    std::vector<std::pair<std::string, std::string>> h = {{"X-TH", "1"}};
    if (!cookie.empty()) h.emplace_back("Cookie", "thadm=" + cookie);
    auto r = http::makeRequest(method, path, body.dump(), h, remote);
    http::Recorder w;
    waAPI(w, *r, path);
    return w;
  }

  static int fileMode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
  }
};

inline Json bodyOf(const http::Recorder& w) { return parseJson(w.body); }

// The value of the named cookie in the first Set-Cookie header that sets it, or "".
inline std::string setCookieLine(const http::Recorder& w, const std::string& name) {
  for (auto& v : w.sent.values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}
inline std::string cookieValue(const http::Recorder& w, const std::string& name) {
  std::string line = setCookieLine(w, name);
  if (line.empty()) return "";
  line = line.substr(name.size() + 1);
  return line.substr(0, line.find(';'));
}

}  // namespace th::test
