#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/paths.h"
#include "household/house_fixture.h"
#include "household/privacy.h"
#include "household/share.h"
#include "server/errors.h"
#include "server/seal.h"
#include "server/state.h"
#include "storage/smbpath.h"
#include "storage/smbpool.h"
#include "storage/smbfixture.h"
#include "support/errors.h"
#include "support/mntns.h"
#include "support/smbserver.h"

// A household of the owner and two persons whose owner has the network folders "ph" (photos),
// "gu" (guest), "mu" (Music), "sm" (small) and "all" (the whole server, listing its shares), and
// for VTreeTest one smbd on loopback for the suite serving them ("small" is a 1 MiB tmpfs seen
// only by smbd, where this machine can make a mount namespace).
namespace th::test {

// Every entry below dir: relative path -> content, or "/" for a folder.
inline std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir);
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream f(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

// The household with the owner's network folders, without a server behind them.
class NetFolders : public ::testing::Test {
 protected:
  static constexpr int kPort = 4452;
  void SetUp() override {
    registerShareRoutes();
    registerPrivacyRoutes();
    Json ms = Json::array();
    for (auto [id, share] : std::vector<std::pair<std::string, std::string>>{
             {"ph", "photos"}, {"gu", "guest"}, {"mu", "Music"}, {"sm", "small"}, {"all", ""}}) {
      ms.push_back(toJson(loopbackMount(id, share, kPort)));
      ids.push_back(id);
    }
    mutate([&](State& s) { s.Mounts = ms; });
  }
  void TearDown() override {
    for (auto& id : ids) smbDrop(id);
    pathRights() = PathRights{};
  }

  House h;
  std::vector<std::string> ids;
};

class VTreeTest : public NetFolders {
 protected:
  static inline SmbServer* srv = nullptr;
  static inline bool smallShare = false;

  static void SetUpTestSuite() {
    const std::string mntns = mntnsRun();
    srv = startSuiteSmbd(kPort, [&](SmbServer& s) {
      s.addShare("Music");
      s.addShare("small");
      if (mntns.empty()) return;
      const std::string dir = s.shareDir("small");
      s.runUnder({mntns, "--tmpfs", dir + "=8M", "--", "sh", "-c", "chmod 0777 \"$0\" && exec \"$@\"", dir});
      smallShare = true;
    });
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    if (!srv) GTEST_SKIP() << "needs an isolated network namespace with Samba";
    for (auto sh : {"photos", "guest", "Music"}) {
      std::filesystem::remove_all(srv->shareDir(sh));
      std::filesystem::create_directories(srv->shareDir(sh));
      ::chmod(srv->shareDir(sh).c_str(), 0777);
    }
    NetFolders::SetUp();
  }

  // A file in a share's backing folder, as another client would write it.
  std::string put(const std::string& share, const std::string& rel, const std::string& bytes) {
    srv->put(share, rel, bytes);
    return backing(share, rel);
  }
  std::string backing(const std::string& share, const std::string& rel = "") const {
    return srv->shareDir(share) + (rel.empty() ? "" : "/" + rel);
  }
  static int64_t mtimeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtime;
  }
  static void setMtime(const std::string& p, int64_t t) {
    const struct timespec ts[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
};

}  // namespace th::test
