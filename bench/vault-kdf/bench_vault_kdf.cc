/*
 * Times the vault's key derivation in this process against the openssl command, then whole
 * unlocks, then unlocks with the real, a decoy and a wrong passcode, and last a decoy listing
 * against a plain directory read. Each figure is the median of five rounds. The parts build on
 * each other: the vault made for the first unlocks is later given its decoy, and the token from
 * the decoy unlocks opens the listing. Only the decoy/real and wrong/real ratios are passed to the
 * goal check; the others are printed.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>

#include "goal.h"
#include "base/crypto.h"
#include "base/http/http.h"
#include "files/paths.h"
#include "household/pin.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/api.h"
#include "vault/decoy.h"
#include "vault/keys.h"

using namespace th;

namespace {

// Takes a copy to sort, which must not be empty. Five values give index 2, the true middle; an
// even count would give the upper of the two middle ones.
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
    // A run with one iteration costs almost nothing but the process start, so subtracting it
    // leaves the derivation: 0.31 s less 0.01 s counts as 0.30 s. It is measured anew in each
    // round, right after the full run.
    t = std::chrono::steady_clock::now();
    if (std::system(startOnly.c_str()) != 0) return 1;
    ref.push_back(full - test::secondsSince(t));  // the process start taken out
  }

  // One unlock of a real vault at the full count.
  test::DataDirFixture data;
  test::TempDir base;
  std::string root = base.file("amy");
  std::filesystem::create_directories(root);
  // The id and folder here must match d.User and d.Folder below.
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
    // Called after the time is taken, so the reset is not part of the unlock's figure.
    pinResetForTest();
  }
  double o = median(ours), r = median(ref), u = median(unlock);
  std::printf("derivation at %d iterations: ours %.3f s, openssl kdf %.3f s (its process start taken out)\n", kVaultIter, o,
              r);
  std::printf("ours/openssl: %.3f (goal 0.95-1.05)\n", o / r);
  std::printf("unlock: %.3f s = %.3f x one derivation (goal <= 1.1)\n", u, u / o);

  // The same vault with a decoy over a folder of 1,000 files: unlocks with the real, the
  // decoy and a wrong passcode in turn, so that whoever times them learns nothing.
  const std::string decoyPass = "97531864", folder = root + "/shown";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 1000; i++) std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << "x";
  {
    const std::string dir = root + "/" + kVaultFolder;
    // Only the decoy's salt and wrap are changed and the rest is written back as read, so the real
    // passcode still opens the vault. The decoy's key is derived with the same m.Iter, without
    // which the two unlocks could not cost the same.
    vaultMeta m = vReadMeta(dir);
    m.DSalt = randomBytes(16);
    m.DWrap = decoySeal(vDerive(decoyPass, m.DSalt, m.Iter), folder);
    vWriteAtomic(dir + "/vault.json", vMetaEncode(m), root);
  }
  std::vector<double> real, decoy, wrong;
  std::string decoyTok;
  for (int i = 0; i < rounds; i++) {
    // The wrong passcode is spelled as a std::string because the three pairs must have one type
    // for the list to be deduced; a bare literal would not compile.
    for (auto [p, out] : {std::pair{pass, &real}, std::pair{decoyPass, &decoy}, std::pair{std::string("86420975"), &wrong}}) {
      auto t = std::chrono::steady_clock::now();
      // An exception is swallowed so that a refused passcode is timed to its end like an accepted
      // one.
      try {
        std::string tok = vaultUnlock(d, p);
        if (p == decoyPass) decoyTok = tok;
      } catch (const std::exception&) {
      }
      out->push_back(test::secondsSince(t));
      pinResetForTest();
    }
  }
  // rr is in seconds, while dr and wr are ratios to it: 0.204 s against 0.200 s gives 1.02. The
  // goals bound them on both sides, since a faster answer would tell the passcodes apart as well
  // as a slower one.
  const double rr = median(real), dr = median(decoy) / rr, wr = median(wrong) / rr;
  std::printf("unlock with the real passcode %.3f s, decoy %.3f s, wrong %.3f s\n", rr, median(decoy), median(wrong));
  std::printf("decoy/real: %.3f (goal 0.95-1.05)\n", dr);
  bench::goal(dr >= 0.95 && dr <= 1.05, "decoy unlock as costly as a real one");
  std::printf("wrong/real: %.3f (goal 0.95-1.05)\n", wr);
  bench::goal(wr >= 0.95 && wr <= 1.05, "wrong unlock as costly as a real one");

  std::vector<double> listed, plain;
  for (int i = 0; i < rounds; i++) {
    // The handler is called directly with a recorded response, so no network time is counted, and
    // the request is built before the clock starts.
    http::Recorder w;
    auto req = http::makeRequest("GET", "/rapi/vault/list", "", {{"X-Vault", decoyTok}});
    auto t = std::chrono::steady_clock::now();
    vaultAPI(w, *req, "/rapi/vault/list", d);
    listed.push_back(test::secondsSince(t));
    t = std::chrono::steady_clock::now();
    if (readDirVisible(folder).size() != 1000) return 1;
    plain.push_back(test::secondsSince(t));
  }
  std::printf("decoy listing of 1,000 files %.2f ms, readDirVisible of the folder %.2f ms: %.2f x\n",
              median(listed) * 1000, median(plain) * 1000, median(listed) / median(plain));
  return bench::goalStatus();
}
