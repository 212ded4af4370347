/*
 * Runs the update feature end to end: a supervisor starts the real binary, and the tests talk to
 * it over HTTP. A test makes a payload that reports a chosen version, signs it and uploads it,
 * then checks the reply, the supervisor's output, the files under the data folder's `app` and the
 * version that answers. The admin route works in two steps, staging by chunked upload and then an
 * apply that names the staged version. The local route does both in one request. Each test calls
 * startRun() before its first request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/releasefiles.h"
#include "support/wait.h"

// Update files against the real binary under its supervisor: copies of the binary stamped with
// other versions, zipped with `zip` and signed by scripts/sign-release with the test key.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The version that answers before an update. The others are chosen around it: 2026.12.01-400
// counts as newer, 2026.01.01-1 as too old.
const char* const kLauncher = "2026.11.09-370";

class UpdateE2E : public Supervised {
 protected:
  std::string key = files.key();

  std::string stamped(const std::string& v) { return files.stamped(v); }
  std::string zipOf(const std::string& name, const std::string& prog, const std::string& platform,
                    const std::string& signKey) {
    return files.zipOf(name, prog, platform, signKey);
  }
  // Signs the program file itself, with no zip around it, and leaves the result beside it as
  // `<prog>.signed`. Paths stand in single quotes for the shell, so they must not contain one.
  std::string signedBare(const std::string& prog) {
    std::string out = prog + ".signed";
    shellOut("'" + src + "/scripts/sign-release' '" + key + "' '" + prog + "' '" + out + "'");
    return out;
  }
  // Uploads a file in chunks as the page does; returns the last reply and checks the others.
  Response upload(const std::string& path, int64_t chunk = 4 << 20) {
    std::string bytes = readFile(path);
    // All chunks of a file carry one id, and later uploads reuse it because it is a constant.
    const std::string id = "0123456789abcdef01234567";
    Response last;
    // With the default chunk of 4 MiB, a 10 MiB file goes out at offsets 0, 4194304 and 8388608,
    // the last with 2 MiB. An empty file sends no request.
    for (size_t off = 0; off < bytes.size(); off += size_t(chunk)) {
      std::string part = bytes.substr(off, size_t(chunk));
      last = admin->post("/rapi/admin/update?id=" + id + "&offset=" + std::to_string(off) + "&total=" +
                             std::to_string(bytes.size()),
                         part, {.contentType = "application/octet-stream"});
      // Only chunks before the last must answer with the plain ok. The last reply carries the
      // staging result or the refusal, so it is left to the caller.
      if (off + part.size() < bytes.size()) {
        EXPECT_EQ(last.body, R"({"ok":true})") << off;
        if (last.status != 200) return last;
      }
    }
    return last;
  }
  bool newLeftovers() {
    // The iterator throws when `app` does not exist, so call this only once that folder is there.
    // Searching back from position 0 makes the test below a prefix match.
    for (auto& e : fs::directory_iterator(data + "/app"))
      if (e.path().filename().string().rfind(".new", 0) == 0) return true;
    return false;
  }
};

TEST_F(UpdateE2E, ASignedZipIsStagedInChunksAndAppliedWhileBadFilesChangeNothing) {
  // Installed as `tarnhold install` leaves it: this version is the current payload.
  fs::create_directories(data + "/app/" + kLauncher);
  fs::create_symlink(binPath(), data + "/app/" + kLauncher + "/tarnhold");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // supervisor starts. No newline is written.
  std::ofstream(data + "/app/current") << kLauncher;
  startRun();
  std::string newer = stamped("2026.12.01-400");
  Response r = upload(zipOf("good", newer, "linux-x64", key));
  ASSERT_EQ(r.status, 200) << r.body;
  Json info = parseJson(r.body);
  EXPECT_EQ(info["done"], true);
  EXPECT_EQ(info["staged"], true);
  EXPECT_EQ(info["version"], "2026.12.01-400");
  EXPECT_EQ(info["cmp"], 1);
  EXPECT_TRUE(info["notes"].is_array());
  EXPECT_TRUE(sup->waitFor("已收到新版 2026.12.01-400，等待管理者確認", 5000));

  // Files that must not stage: each gives its code and leaves the staged version alone.
  std::string other = work + "/other.pem";
  shellOut("openssl genpkey -algorithm ed25519 -out '" + other + "'");
  std::string tampered = work + "/tampered";
  // Work on a copy, since `newer` is packed again for other cases below.
  fs::copy_file(newer, tampered);
  std::string tz = zipOf("tampered", tampered, "linux-x64", key);
  // One byte of the already packed program changes while the rest stays. Without conv=notrunc, dd
  // would cut the file right after the byte it writes.
  shellOut("printf 'X' | dd of='" + work + "/z-tampered/top/linux-x64/tarnhold' bs=1 seek=5000 conv=notrunc status=none");
  // The old archive goes first, as zip would otherwise update it in place; the new one is packed
  // from the altered tree.
  shellOut("rm '" + tz + "' && cd '" + work + "/z-tampered' && zip -q -0 -r '" + tz + "' top");
  std::ofstream(work + "/notes.txt") << "just a text file\n";
  struct Case {
    std::string what, file, code;
  } cases[] = {
      {"unsigned", zipOf("unsigned", newer, "linux-x64", ""), "E:updBadFile:"},
      {"another key", zipOf("otherkey", newer, "linux-x64", other), "E:updBadFile:"},
      {"changed after signing", tz, "E:updBadFile:"},
      {"older than the launcher", signedBare(stamped("2026.01.01-1")), std::string("E:updTooOld:") + kLauncher},
      {"arm64 only", zipOf("arm", newer, "linux-arm64", key), "E:updNoPlatform:linux-x64"},
      {"text file", work + "/notes.txt", "E:updBadFile:"},
  };
  for (auto& c : cases) {
    Response e = upload(c.file);
    EXPECT_EQ(e.status, 400) << c.what;
    EXPECT_EQ(parseJson(e.body)["error"], c.code) << c.what;
    EXPECT_FALSE(newLeftovers()) << c.what;
    // The good version was staged before the loop, so each refusal is also checked against what
    // was already waiting.
    Json st = parseJson(admin->get("/rapi/admin/update/staged").body);
    EXPECT_EQ(st["version"], "2026.12.01-400") << c.what;
  }
  EXPECT_TRUE(emptyFolder(data + "/update"));

  // The route errors of apply, then the real one: the supervisor starts the new version.
  Response bad = admin->postJSON("/rapi/admin/update/apply", R"({"version":"x"})");
  EXPECT_EQ(parseJson(bad.body)["error"], "E:badAction:");
  bad = admin->postJSON("/rapi/admin/update/apply", R"({"version":"2026.12.09-1"})");
  EXPECT_EQ(parseJson(bad.body)["error"], "E:updNoStaged:");
  Response ok = admin->postJSON("/rapi/admin/update/apply", R"({"version":"2026.12.01-400"})");
  EXPECT_EQ(ok.body, R"({"ok":true,"version":"2026.12.01-400"})");
  // The reply comes before the new version serves, so its version is polled for up to ten seconds.
  EXPECT_TRUE(eventually([&] { return healthVersion() == "2026.12.01-400"; }, seconds(10)));
  // Both files must match exactly: `current` moves to the new version and `previous` keeps the one
  // it replaced.
  EXPECT_EQ(readFile(data + "/app/current"), "2026.12.01-400");
  EXPECT_EQ(readFile(data + "/app/previous"), kLauncher);
  EXPECT_TRUE(sup->waitFor("管理者確認更新到 2026.12.01-400，重新啟動", 2000));
  // Nothing is staged now.
  Json st = parseJson(admin->get("/rapi/admin/update/staged").body);
  EXPECT_EQ(st.dump(), R"({"staged":false,"from":"2026.12.01-400"})");
}

TEST_F(UpdateE2E, APayloadThatCannotServeIsMarkedAndThePreviousVersionAnswers) {
  startRun();
  std::string payload = work + "/fails";
  // The script answers `version` like a real build, so the upload accepts it, but `serve` exits
  // with 1 at once. The fault therefore shows only when the supervisor starts it.
  std::ofstream(payload) << "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Tarnhold NAS 2026.12.02-401'; exit 0; fi\n"
                            "[ \"$1\" = serve ] && exit 1\nexit 0\n";
  ::chmod(payload.c_str(), 0755);
  Response r = upload(signedBare(payload));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body)["notes"].dump(), "[]");
  Response ok = admin->postJSON("/rapi/admin/update/apply", R"({"version":"2026.12.02-401"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The fallback follows several failed starts in a row, hence the long wait.
  EXPECT_TRUE(sup->waitFor("版本 2026.12.02-401 連續啟動失敗，改用上一個可用的版本", 30000)) << sup->output();
  EXPECT_TRUE(isRegularPath(data + "/app/2026.12.02-401.bad"));
  EXPECT_TRUE(eventually([&] { return healthVersion() == kLauncher; }, seconds(20)));
}

TEST_F(UpdateE2E, TheLocalUploadAppliesAtOnce) {
  startRun();
  std::string file = signedBare(stamped("2026.12.01-400"));
  Client local(sup->base());
  // The whole binary travels in a single request here, not in chunks, so the time limit is raised
  // to two minutes.
  local.timeoutMs = 120000;
  Response r = local.post("/local/update", readFile(file),
                          {.headers = {{"X-TH", "1"}}, .contentType = "application/octet-stream"});
  // `from` names the version that was running when the file came in.
  EXPECT_EQ(r.body, std::string(R"({"ok":true,"version":"2026.12.01-400","from":")") + kLauncher + "\"}");
  EXPECT_TRUE(eventually([&] { return healthVersion() == "2026.12.01-400"; }, seconds(10)));
  EXPECT_FALSE(pathExists(data + "/update/local.part"));
  // A text file is refused and the running version stays.
  r = local.post("/local/update", "plain words", {.headers = {{"X-TH", "1"}}, .contentType = "application/octet-stream"});
  EXPECT_EQ(parseJson(r.body)["error"], "E:updBadFile:");
  EXPECT_EQ(healthVersion(), "2026.12.01-400");
}

}  // namespace
}  // namespace th::test
