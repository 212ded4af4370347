#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "server/errors.h"
#include "server/seal.h"
#include "storage/smbpath.h"
#include "storage/smbpool.h"
#include "support/netns.h"
#include "support/smbserver.h"
#include "support/tempdir.h"

// One smbd on loopback for a suite (shares photos, guest, Music and C$); each test gets a
// fresh data folder holding the owner's network folders.
namespace th::test {

// The owner's network folder "NAS <id>" for a share ("" for the whole server) of the suite's
// smbd on this port, logging in as alice with a remembered password.
inline Mount loopbackMount(const std::string& id, const std::string& share, int port) {
  Mount m;
  m.ID = id;
  m.Owner = "@owner";
  m.Name = "NAS " + id;
  m.Host = "127.0.0.1";
  m.Port = port;
  m.Share = share;
  m.User = "alice";
  m.Remember = true;
  m.Pass = vaultSeal("secret1");
  return m;
}

class SmbShareTest : public ::testing::Test {
 protected:
  static inline SmbServer* srv = nullptr;
  static constexpr int kPort = 4451;
  static void SetUpTestSuite() {
    srv = startSuiteSmbd(kPort, [](SmbServer& s) {
      s.addShare("Music");
      s.addShare("C$");
    });
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    if (!srv) GTEST_SKIP() << "needs an isolated network namespace with Samba";
    dev.ID = "dOwner";
    dev.Role = "admin";
    std::filesystem::remove_all(srv->shareDir("photos"));
    std::filesystem::create_directories(srv->shareDir("photos"));
    ::chmod(srv->shareDir("photos").c_str(), 0777);
  }
  void TearDown() override {
    for (auto& m : mounts) smbDrop(m.ID);
    smbRenameCheckedHook() = nullptr;
    setClock(nullptr);
  }
  // Registers a network folder of the owner for the share ("" for the whole server).
  Mount addMount(const std::string& id, const std::string& share) {
    Mount m = loopbackMount(id, share, kPort);
    mounts.push_back(m);
    Json a = Json::array();
    for (auto& x : mounts) a.push_back(toJson(x));
    data.seedState(Json{{"mounts", a}}.dump());
    return m;
  }
  // A file in the photos share's folder, written directly as another client would.
  std::string put(const std::string& rel, const std::string& bytes) {
    srv->put("photos", rel, bytes);
    return srv->shareDir("photos") + "/" + rel;
  }
  std::string local(const std::string& rel) const { return srv->shareDir("photos") + "/" + rel; }
  static std::string errCode(const std::function<void()>& f) {
    try {
      f();
    } catch (const apiErr& e) {
      return e.code;
    }
    return "";
  }
  static std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (auto& it : listing["items"]) out.push_back(it["name"].get<std::string>());
    return out;
  }

  DataDirFixture data;
  Device dev;
  std::vector<Mount> mounts;
};

}  // namespace th::test
