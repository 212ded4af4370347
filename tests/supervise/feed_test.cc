#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/filesite.h"
#include "support/releasefiles.h"
#include "support/wait.h"
#include "vlm/nginx_site.h"

// The online update feed against the real binary under its supervisor: nginx on loopback over
// TLS with a test CA stands for the makers' update service, holding lists signed by
// scripts/sign-release with the test key and zips of stamped copies of the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kStable = "2026.12.01-400", kBeta = "2026.12.05-410";
const std::string kMismatch = "下載的檔案跟更新資訊對不起來（可能下載壞了或被動過），不安裝";

class FeedE2E : public Supervised {
 protected:
  NginxSite site;
  std::string base = site.url("/r");

  Env feedEnv() const { return {{"TARNHOLD_UPDATE_BASE", base}, {"SSL_CERT_FILE", site.ca()}}; }
  // A signed zip of a stamped copy that prints `v`, served at <base>/pkg/<name>; its list entry.
  Json pkg(const std::string& v, const std::string& name) {
    std::string zip = files.zipOf(name, files.stamped(v), "linux-x64", files.key());
    fs::create_directories(site.www() + "/pkg");
    fs::copy_file(zip, site.www() + "/pkg/" + name, fs::copy_options::overwrite_existing);
    return Json{{"name", "Tarnhold"}, {"version", v}, {"os", "linux"}, {"arch", "x64"}, {"platform", "linux-x64"},
                {"package", "zip"}, {"filename", name}, {"url", base + "/pkg/" + name},
                {"sha256", sha256Hex(readFile(zip))}, {"size", int64_t(fs::file_size(zip))}};
  }
  // Writes <sub>metadata.json and its signature as the makers' script signs it.
  void publish(const Json& list, const std::string& sub = "") {
    const std::string doc = site.www() + "/download/" + sub + "metadata.json";
    fs::create_directories(fs::path(doc).parent_path());
    std::ofstream(doc) << list.dump(2);
    files.signFile(doc, doc + ".sig");
  }
  // Requests for a path under the base that nginx answered.
  int asked(const std::string& path) {
    std::istringstream in(site.log());
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.rfind("/r" + path + " ", 0) == 0;
    return n;
  }
  Json view() { return parseJson(admin->get("/rapi/admin/update/online").body); }
  Json staged() { return parseJson(admin->get("/rapi/admin/update/staged").body); }
  // Waits for the run that reads the stable list for the n-th time to end; its status.
  Json ranTimes(int n) {
    EXPECT_TRUE(eventually([&] { return asked("/download/metadata.json") >= n; }, seconds(60)));
    Json v;
    EXPECT_TRUE(eventually([&] { return !(v = view())["busy"].get<bool>(); }, seconds(120))) << v.dump();
    return v;
  }
  Json check() { return parseJson(admin->postJSON("/rapi/admin/update/online", R"({"check":true})").body); }
  bool downloadLeft() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(data + "/app", ec))
      if (e.path().filename().string().rfind(".dl-", 0) == 0) return true;
    return false;
  }
};

TEST_F(FeedE2E, ACheckStagesTheNewestStablePackageWhichApplyRuns) {
  Json first = pkg(kStable, "first.zip"), second = pkg(kStable, "second.zip");
  auto app = [&](const std::string& plat, const std::string& url) {
    return Json{{"name", "Connect"}, {"version", "1.2"}, {"platform", plat}, {"url", url}, {"size", 123}};
  };
  publish(Json::array({first, second, app("app:connect-mac", base + "/apps/m.zip"),
                       app("app:connect-mac", base + "/apps/old/m.zip"), app("linux-x64", base + "/apps/x"),
                       Json{{"platform", "release:stable"}, {"releases", {{{"b", 400}, {"v", "12.1"}}}}}}));
  publish(Json::array({pkg(kBeta, "beta.zip"), Json{{"platform", "release:beta"}, {"releases", {{{"b", 410}}}}}}),
          "beta/");
  // The signature files end in a line feed, as the makers' script writes them.
  EXPECT_EQ(readFile(site.www() + "/download/metadata.json.sig").back(), '\n');
  startRun(feedEnv());

  EXPECT_EQ(check()["busy"], true);
  Json v = ranTimes(1);
  EXPECT_EQ(v["error"], "") << v.dump();
  EXPECT_EQ(v["latest"], kStable);
  EXPECT_TRUE(v.contains("last"));
  EXPECT_EQ(v["current"], "2026.11.09-370");
  Json st = staged();
  EXPECT_EQ(st["staged"], true) << st.dump();
  EXPECT_EQ(st["version"], kStable);
  // The first of the two equal entries; the newer beta is not chosen with beta off, yet both
  // documents' release lists are learnt.
  EXPECT_EQ(asked("/pkg/first.zip"), 1);
  EXPECT_EQ(asked("/pkg/second.zip"), 0);
  EXPECT_EQ(asked("/pkg/beta.zip"), 0);
  EXPECT_EQ(asked("/download/beta/metadata.json"), 1);
  EXPECT_TRUE(sup->waitFor("線上更新：已下載 " + kStable + "，等待管理者確認", 5000));
  Json rel = parseJson(admin->get("/rapi/me").body)["rel"];
  EXPECT_NE(rel["s"].dump().find("[400,\"12.1\"]"), std::string::npos) << rel.dump();
  EXPECT_TRUE(std::find(rel["b"].begin(), rel["b"].end(), Json(410)) != rel["b"].end()) << rel.dump();
  EXPECT_FALSE(downloadLeft());

  // The same feed again: the staged package is not downloaded again and nothing is saved.
  auto saved = fs::last_write_time(data + "/state.json");
  check();
  v = ranTimes(2);
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(asked("/pkg/first.zip"), 1);
  EXPECT_EQ(fs::last_write_time(data + "/state.json"), saved);

  // The companion list is the "app:" entries straight under <base>/apps/.
  Json apps = parseJson(admin->get("/rapi/apps").body)["apps"];
  ASSERT_EQ(apps.size(), 1u) << apps.dump();
  EXPECT_EQ(apps[0]["url"], base + "/apps/m.zip");

  Response ok = admin->postJSON("/rapi/admin/update/apply", Json{{"version", kStable}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(eventually([&] { return healthVersion() == kStable; }, seconds(20)));

  // The new version follows beta when asked: busy at once, the latest seen forgotten, and the
  // beta package staged.
  Json r = parseJson(admin->postJSON("/rapi/admin/update/online", R"({"beta":true})").body);
  EXPECT_EQ(r["busy"], true) << r.dump();
  EXPECT_EQ(r["latest"], "");
  v = ranTimes(3);
  EXPECT_EQ(v["error"], "") << v.dump();
  EXPECT_EQ(v["latest"], kBeta);
  EXPECT_EQ(staged()["version"], kBeta);
  EXPECT_EQ(asked("/pkg/beta.zip"), 1);
}

TEST_F(FeedE2E, ListsAndPackagesThatDoNotAgreeStageNothing) {
  const Json good = pkg(kStable, "p.zip");
  const int64_t size = good["size"].get<int64_t>();
  auto with = [&](const char* k, Json v) {
    Json p = good;
    p[k] = std::move(v);
    return p;
  };
  startRun(feedEnv());
  struct Case {
    std::string what;
    Json entry;
    std::string err;
    bool downloads;
  } cases[] = {
      {"the list changed by one byte after signing", good, "更新資訊的簽章不對，不安裝", false},
      {"bytes other than the listed sha256", with("sha256", std::string(64, 'b')), kMismatch, true},
      {"the file one byte longer than listed", with("size", size - 1), kMismatch, true},
      {"a url on another host", with("url", "https://127.0.0.2:1/r/pkg/p.zip"), "更新資訊不完整", false},
      {"size 0", with("size", 0), "更新資訊不完整", false},
      {"a version the program does not print", with("version", "2026.12.02-401"),
       "下載的版本跟更新資訊不一樣，不安裝", true},
  };
  int runs = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(Json::array({c.entry}));
    if (c.what.find("one byte after") != std::string::npos) {
      const std::string doc = site.www() + "/download/metadata.json";
      std::string text = readFile(doc);
      text[text.find(kStable) + kStable.size() - 1] = '1';  // 400 -> 401, signature unchanged
      std::ofstream(doc) << text;
    }
    const int before = asked("/pkg/p.zip");
    check();
    Json v = ranTimes(++runs);
    EXPECT_EQ(v["error"], c.err) << v.dump();
    EXPECT_EQ(asked("/pkg/p.zip") - before, c.downloads ? 1 : 0);
    EXPECT_EQ(staged()["staged"], false);
    EXPECT_FALSE(downloadLeft());
  }
  EXPECT_TRUE(sup->waitFor("線上更新：更新資訊的簽章不對，不安裝", 2000));
}

TEST_F(FeedE2E, SwitchedOffNeverChecksAndAnUnreachableFeedListsNoApps) {
  FileSite down;
  down.put("/download/metadata.json", FileSite::Reply{.body = "[]", .length = 100, .cutAt = 0});
  startRun({{"TARNHOLD_UPDATE_BASE", down.url("")}, {"TARNHOLD_NO_UPDATE_CHECK", "1"}});
  EXPECT_EQ(check()["busy"], true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(view().contains("last")) << view().dump();
  EXPECT_EQ(down.asked("/download/metadata.json"), 0);
  // Two asks within the minute: one attempt, and both answer that there is no list.
  for (int i = 0; i < 2; i++) {
    Response r = admin->get("/rapi/apps");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parseJson(r.body)["error"], "E:appsNone:");
  }
  EXPECT_EQ(down.asked("/download/metadata.json"), 1);
}

}  // namespace
}  // namespace th::test
