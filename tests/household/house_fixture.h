#pragma once
#include <filesystem>
#include <string>

#include "household/records.h"
#include "server/state.h"
#include "support/tempdir.h"

namespace th::test {

// A household on disk: base/, the owner root base/owner, persons A (base/a) and B
// (base/b), and one device each for the owner, A and B.
struct House {
  DataDirFixture data;
  TempDir disk;
  std::string base = disk.path() + "/base";
  std::string owner = base + "/owner", a = base + "/a", b = base + "/b";
  Device admin{.ID = "dAdmin", .Name = "phone", .Role = "admin"};
  Device devA{.ID = "dA", .Name = "a-phone", .Role = "guest", .User = "ua", .Folder = a};
  Device devB{.ID = "dB", .Name = "b-phone", .Role = "guest", .User = "ub", .Folder = b};

  House() {
    for (auto& p : {owner, a, b}) std::filesystem::create_directories(p);
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = owner;
      s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = a}, User{.ID = "ub", .Name = "Ben", .Folder = b}};
      s.Devices = {admin, devA, devB};
    });
  }
  // Makes a folder (and its parents) on disk and returns its path.
  std::string mkdir(const std::string& p) const {
    std::filesystem::create_directories(p);
    return p;
  }
};

}  // namespace th::test
