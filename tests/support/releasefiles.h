#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// Update files made as the makers make them: copies of the real binary stamped with another
// version by scripts/stamp-version, signed by scripts/sign-release with the test key and zipped
// with `zip` (stored, as a release is).
namespace th::test {

// Runs a shell command; its merged output. A failing status fails the test.
inline std::string shellOut(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

class ReleaseFiles {
 public:
  // Files go into `work`; the scripts and the test key come from the checkout.
  explicit ReleaseFiles(std::string work) : work_(std::move(work)) { std::filesystem::create_directories(work_); }

  std::string src() const { return std::getenv("TH_SRC"); }
  std::string key() const { return src() + "/tests/fixtures/update-test-key.pem"; }
  const std::string& work() const { return work_; }

  // A stripped copy of the real binary stamped with `v`.
  std::string stamped(const std::string& v) const {
    std::string plain = work_ + "/plain";
    if (!std::filesystem::exists(plain)) shellOut("strip -o '" + plain + "' '" + binPath() + "'");
    std::string out = work_ + "/p-" + v;
    shellOut("'" + src() + "/scripts/stamp-version' '" + plain + "' '" + out + "' " + v);
    return out;
  }
  // A zip with the program as <top>/<platform>/tarnhold and, when a key is given, its signature.
  std::string zipOf(const std::string& name, const std::string& prog, const std::string& platform,
                    const std::string& signKey) const {
    namespace fs = std::filesystem;
    std::string dir = work_ + "/z-" + name, in = dir + "/top/" + platform;
    fs::create_directories(in);
    fs::copy_file(prog, in + "/tarnhold", fs::copy_options::overwrite_existing);
    if (!signKey.empty())
      shellOut("'" + src() + "/scripts/sign-release' --sig '" + signKey + "' '" + prog + "' '" + in + "/tarnhold.sig'");
    std::string out = work_ + "/" + name + ".zip";
    shellOut("cd '" + dir + "' && zip -q -0 -r '" + out + "' top");
    return out;
  }
  // The base64 signature of a file with the test key, as sign-release writes it (a line feed at
  // its end).
  void signFile(const std::string& file, const std::string& sig) const {
    shellOut("'" + src() + "/scripts/sign-release' --sig '" + key() + "' '" + file + "' '" + sig + "'");
  }

 private:
  std::string work_;
};

// The real binary under its supervisor (`tarnhold run`) over a data folder of one admin device.
class Supervised : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.file("data"), work = tmp.file("w");
  std::string src = std::getenv("TH_SRC");
  ReleaseFiles files{work};
  std::unique_ptr<ServerProc> sup;
  std::unique_ptr<Client> admin;

  void SetUp() override {
    std::filesystem::create_directories(data);
    Json st = {{"devices", Json::array({{{"id", "dOwner"}, {"name", "owner"}, {"role", "admin"},
                                          {"hash", hashSecret("s-owner")}}})},
               {"lang", "en"}};
    std::ofstream(data + "/state.json") << st.dump();
  }
  void startRun(const Env& env = {}) {
    ServerProc::Options o;
    o.args = {"run"};
    o.dataDir = data;
    o.env = env;
    sup = std::make_unique<ServerProc>(o);
    admin = std::make_unique<Client>(sup->base());
    admin->setCookie("th", "dOwner.s-owner");
    admin->defaultHeaders = {{"X-TH", "1"}};
    admin->timeoutMs = 120000;
    // An admin device sets its app PIN first, which also unlocks it.
    ASSERT_EQ(admin->postJSON("/rapi/pin/set", R"({"code":"135792"})").status, 200);
  }
  std::string healthVersion() { return httpGet(sup->base() + "/health", 2000).header("X-Tarnhold-Version"); }
};

}  // namespace th::test
