#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/codec.h"
#include "base/fs.h"
#include "household/pin.h"
#include "household/records.h"
#include "server/errors.h"
#include "support/tempdir.h"
#include "vault/keys.h"
#include "vault/stream.h"

// An owner and one member with real folders in a fresh data folder; vaults are made in
// process with a small iteration count so the tables stay fast.
namespace th::test {

inline constexpr int64_t kTestIter = 1000;

template <class F>
std::string outcome(F&& fn) {
  try {
    fn();
    return "ok";
  } catch (const apiErr& e) {
    return e.code;
  }
}

// Runs a shell command and returns its standard output.
inline std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class VaultTest : public ::testing::Test {
 protected:
  DataDirFixture data;
  TempDir base;
  std::string ownerRoot = base.file("owner"), amyRoot = base.file("amy");
  Device own, amy, ben;

  void SetUp() override {
    std::filesystem::create_directories(ownerRoot);
    std::filesystem::create_directories(amyRoot);
    data.seedState(Json{{"owner", {{"root", ownerRoot}}},
                        {"users", Json::array({{{"id", "ua"}, {"name", "Amy"}, {"folder", amyRoot}},
                                               {{"id", "ub"}, {"name", "Ben"}, {"folder", base.file("ben")}}})}}
                       .dump());
    own.ID = "dOwn";
    own.Name = "owner-phone";
    own.Role = "admin";
    amy.ID = "dAmy";
    amy.Name = "amy-phone";
    amy.Role = "guest";
    amy.User = "ua";
    amy.Folder = amyRoot;
    ben = amy;
    ben.ID = "dBen";
    ben.User = "ub";
    ben.Folder = base.file("ben");
    vKeysResetForTest();
    pinResetForTest();
  }
  void TearDown() override {
    vKeysResetForTest();
    // Ending the sessions starts a task per session that stops its streams: waited for, so
    // that none is still running when the suite's process exits.
    vaultStreamDropWait();
    pinResetForTest();
    setClock(nullptr);
  }

  // The household with a base folder holding everyone's folders, Amy allowed to upload.
  void seedWithBase() {
    data.seedState(Json{{"base", base.path()},
                        {"owner", {{"root", ownerRoot}}},
                        {"users", Json::array({{{"id", "ua"}, {"name", "Amy"}, {"folder", amyRoot}, {"canUpload", true}},
                                               {{"id", "ub"}, {"name", "Ben"}, {"folder", base.file("ben")}}})}}
                       .dump());
    std::filesystem::create_directories(base.file("ben"));
    amy.CanUpload = true;
  }

  std::string vdir(const std::string& root) const { return root + "/.tarnhold-vault"; }
  std::string slurp(const std::string& p) const { return readFile(p).data; }
  std::shared_ptr<vSess> sess(const Device& d, const std::string& token) {
    return vSessionFor(d.personKey(), token);
  }
};

}  // namespace th::test
