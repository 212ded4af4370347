#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "household/pin.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/keys.h"

using namespace th;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string pass = "24681357", salt = "0123456789abcdef";
  const int rounds = 5;
  std::vector<double> ours, ref, unlock;
  auto cmdFor = [&](int iter) {
    return "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + pass + " -kdfopt salt:" + salt +
           " -kdfopt iter:" + std::to_string(iter) + " PBKDF2 >/dev/null";
  };
  std::string cmd = cmdFor(kVaultIter), startOnly = cmdFor(1);
  for (int i = 0; i < rounds; i++) {
    auto t = std::chrono::steady_clock::now();
    vDerive(pass, salt, kVaultIter);
    ours.push_back(test::secondsSince(t));
    t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::printf("vault-kdf: openssl kdf failed\n");
      return 1;
    }
    double full = test::secondsSince(t);
    t = std::chrono::steady_clock::now();
    if (std::system(startOnly.c_str()) != 0) return 1;
    ref.push_back(full - test::secondsSince(t));  // the process start taken out
  }

  // One unlock of a real vault at the full count.
  test::DataDirFixture data;
  test::TempDir base;
  std::string root = base.file("amy");
  std::filesystem::create_directories(root);
  data.seedState("{\"users\":[{\"id\":\"ua\",\"name\":\"Amy\",\"folder\":\"" + root + "\"}]}");
  Device d;
  d.Name = "bench";
  d.Role = "guest";
  d.User = "ua";
  d.Folder = root;
  vaultCreate(d, pass);
  for (int i = 0; i < rounds; i++) {
    auto t = std::chrono::steady_clock::now();
    vaultUnlock(d, pass);
    unlock.push_back(test::secondsSince(t));
    pinResetForTest();
  }
  double o = median(ours), r = median(ref), u = median(unlock);
  std::printf("derivation at %d iterations: ours %.3f s, openssl kdf %.3f s (its process start taken out)\n", kVaultIter, o,
              r);
  std::printf("ours/openssl: %.3f (goal 0.95-1.05)\n", o / r);
  std::printf("unlock: %.3f s = %.3f x one derivation (goal <= 1.1)\n", u, u / o);
  return 0;
}
