#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/http/server.h"
#include "base/libp2p/keys.h"
#include "host/feed.h"
#include "host/payload.h"
#include "host/feed.h"
#include "host/update.h"
#include "server/errors.h"
#include "server/state.h"
#include "server/version.h"
#include "support/filesite.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "ver/ver.h"

// The online feed in process against a loopback server of our own: signed lists, the choice of
// package, the download checks, the release lists, the worker's times and the companion list.
namespace th {
namespace {

namespace fs = std::filesystem;
using libp2p::PrivateKey;

// Serves a map of paths; logs every path asked for.
class FakeFeed {
 public:
  FakeFeed() {
    srv_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      int status = 200;
      {
        std::lock_guard l(mu_);
        log_.push_back(r.path);
        agents_.push_back(r.header.get("User-Agent"));
        auto it = files_.find(r.path);
        if (it == files_.end()) status = 404; else body = it->second;
      }
      w.header().set("Content-Length", std::to_string(body.size()));
      w.writeHeader(status);
      w.write(body);
    });
    l_ = http::Listener::open("127.0.0.1:0");
    srv_->serve(l_, nullptr);
    base_ = "http://127.0.0.1:" + std::to_string(l_->port());
  }
  ~FakeFeed() { l_->close(); }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard l(mu_);
    files_[path] = body;
  }
  int asked(const std::string& path) {
    std::lock_guard l(mu_);
    return int(std::count(log_.begin(), log_.end(), path));
  }
  int requests() {
    std::lock_guard l(mu_);
    return int(log_.size());
  }
  std::string agent() {
    std::lock_guard l(mu_);
    return agents_.empty() ? "" : agents_.back();
  }
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<http::Listener> l_;
  std::string base_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> log_, agents_;
};

std::string zipOf(const std::string& name, const std::string& data, const std::string& sigName,
                  const std::string& sig) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (auto [n, d] : {std::pair{name, data}, std::pair{sigName, sig}}) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, n.c_str());
    archive_entry_set_size(en, la_int64_t(d.size()));
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, 0755);
    archive_write_header(a, en);
    archive_write_data(a, d.data(), d.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class Feed : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  PrivateKey key = PrivateKey::generateEd25519();
  FakeFeed srv;

  void SetUp() override {
    updSetKeyForTest(key.publicKey().raw());
    ::setenv("TARNHOLD_UPDATE_BASE", (srv.base() + "/").c_str(), 1);
    ::unsetenv("TARNHOLD_LAUNCHER_VER");
    feedResetForTest();
  }
  void TearDown() override {
    updSetKeyForTest("");
    ::unsetenv("TARNHOLD_UPDATE_BASE");
    feedResetForTest();
    ver::resetReleases();
  }

  // A signed package whose program names version v; listed under /pkg/<name>.
  Json pkg(const std::string& v, const std::string& name) {
    std::string prog = "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Tarnhold NAS " + v + "'; fi\n";
    std::string z = zipOf(updPlatform() + "/tarnhold", prog, updPlatform() + "/tarnhold.sig", b64Encode(key.sign(prog)));
    srv.put("/pkg/" + name, z);
    return Json{{"name", "Tarnhold"}, {"version", v}, {"platform", updPlatform()},
                {"url", srv.base() + "/pkg/" + name}, {"sha256", sha256Hex(z)}, {"size", int64_t(z.size())}};
  }
  void publish(const Json& list, const std::string& sub = "", const std::string& sigTail = "\n") {
    std::string doc = list.dump();
    srv.put("/download/" + sub + "metadata.json", doc);
    srv.put("/download/" + sub + "metadata.json.sig", b64Encode(key.sign(doc)) + sigTail);
  }
  std::string runErr() {
    onlineRun();
    return jstr(updOnlineView(), "error");
  }
  std::string staged() {
    Json i = stagedInfo();
    return jbool(i, "staged") ? jstr(i, "version") : "";
  }
  bool tempLeft() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(appDir(), ec))
      if (e.path().filename().string().rfind(".dl-", 0) == 0) return true;
    return false;
  }
};

const std::string kNew = "2999.01.01-9000", kNewer = "2999.02.01-9001";

TEST_F(Feed, SignatureDecidesBeforeAnythingIsDownloaded) {
  Json list = Json::array({pkg(kNew, "a.zip")});
  publish(list);
  std::string doc = list.dump();
  struct Case {
    std::string what, doc, sig, err;
  } cases[] = {
      {"one byte changed", doc + " ", b64Encode(key.sign(doc)), "更新資訊的簽章不對，不安裝"},
      {"no base64", doc, "%%%", "更新資訊的簽章不對，不安裝"},
      {"signature cut at its limit", doc, std::string(4097, 'A'), "更新資訊的簽章不對，不安裝"},
      {"another key", doc, b64Encode(PrivateKey::generateEd25519().sign(doc)), "更新資訊的簽章不對，不安裝"},
      {"not a list", "{\"a\":1}", b64Encode(key.sign("{\"a\":1}")), "更新資訊格式不對"},
      {"negative beyond 64 bits", "[{\"size\": 99999999999999999999999}]",
       b64Encode(key.sign("[{\"size\": 99999999999999999999999}]")), "更新資訊格式不對"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    feedResetForTest();
    srv.put("/download/metadata.json", c.doc);
    srv.put("/download/metadata.json.sig", c.sig);
    EXPECT_EQ(runErr(), c.err);
    EXPECT_EQ(srv.asked("/pkg/a.zip"), 0);
    EXPECT_EQ(staged(), "");
  }
  feedResetForTest();
  // Missing files: their own texts with the status.
  FakeFeed empty;
  ::setenv("TARNHOLD_UPDATE_BASE", empty.base().c_str(), 1);
  EXPECT_EQ(runErr(), "讀不到更新資訊（HTTP 404）");
  empty.put("/download/metadata.json", doc);
  EXPECT_EQ(runErr(), "讀不到更新簽章（HTTP 404）");
  EXPECT_EQ(empty.agent(), "Tarnhold/" + Version());
}

TEST_F(Feed, ChoosesTheNewestStableAndStagesItOnce) {
  Json beta = Json::array({pkg(kNewer, "beta.zip"), Json{{"platform", "release:beta"}, {"releases", {{{"b", 9001}}}}}});
  publish(beta, "beta/");
  Json first = pkg(kNew, "first.zip"), second = pkg(kNew, "second.zip");
  publish(Json::array({Json{{"platform", "linux-x64"}, {"version", std::string(400, '1')}}, first, second,
                       Json{{"platform", "release:stable"}, {"releases", {{{"b", 9000}, {"v", "9.0"}}}}}}));
  EXPECT_EQ(runErr(), "");
  EXPECT_EQ(staged(), kNew);
  EXPECT_EQ(srv.asked("/pkg/first.zip"), 1);
  EXPECT_EQ(srv.asked("/pkg/second.zip"), 0);
  EXPECT_EQ(srv.asked("/pkg/beta.zip"), 0);
  Json v = updOnlineView();
  EXPECT_EQ(v["latest"], kNew);
  EXPECT_TRUE(v.contains("last"));
  EXPECT_FALSE(tempLeft());
  // Both documents taught their release lists, and the state keeps them.
  EXPECT_EQ(ver::Channel(9001), "beta");
  EXPECT_EQ(ver::Marketing(9000), "9.0");
  EXPECT_EQ(LoadState()->RelStable.at("9000"), "9.0");
  // The same package already staged: nothing downloaded again, and the same lists save nothing.
  auto before = fs::last_write_time(statePath());
  EXPECT_EQ(runErr(), "");
  EXPECT_EQ(srv.asked("/pkg/first.zip"), 1);
  EXPECT_EQ(fs::last_write_time(statePath()), before);
  // Following beta: the beta package wins, and switching clears the latest version seen.
  Json r = updOnlineAPI(Json{{"beta", true}});
  EXPECT_EQ(r["busy"], true);
  EXPECT_EQ(r["latest"], "");
  EXPECT_EQ(runErr(), "");
  EXPECT_EQ(staged(), kNewer);
}

TEST_F(Feed, PackagesThatDoNotMatchTheListAreRefused) {
  const std::string mismatch = "下載的檔案跟更新資訊對不起來（可能下載壞了或被動過），不安裝";
  Json good = pkg(kNew, "p.zip");
  auto with = [&](const char* k, Json v) {
    Json p = good;
    p[k] = v;
    return p;
  };
  int64_t size = good["size"].get<int64_t>();
  struct Case {
    std::string what;
    Json p;
    std::string err;
    bool asks;
  } cases[] = {
      {"other sha256", with("sha256", std::string(64, 'a')), mismatch, true},
      {"upper-case sha256 is fine", with("sha256", [&] {
         std::string s = good["sha256"];
         for (char& c : s) c = char(std::toupper(c));
         return s;
       }()), "", true},
      {"file one byte longer than listed", with("size", size - 1), mismatch, true},
      {"file one byte shorter than listed", with("size", size + 1), mismatch, true},
      {"size 0", with("size", 0), "更新資訊不完整", false},
      {"beyond 400 MiB", with("size", (400LL << 20) + 1), "更新資訊不完整", false},
      {"sha256 of 63", with("sha256", std::string(63, 'a')), "更新資訊不完整", false},
      {"another host", with("url", "http://127.0.0.2:1/pkg/p.zip"), "更新資訊不完整", false},
      {"out through ..", with("url", srv.base() + "/pkg/../pkg/p.zip"), "更新資訊不完整", false},
      {"missing file", with("url", srv.base() + "/pkg/none.zip"), "下載失敗（HTTP 404 <nil>）", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    discardStaged();
    feedResetForTest();
    std::string path = c.p["url"].get<std::string>();
    path = path.rfind(srv.base(), 0) == 0 ? path.substr(srv.base().size()) : path;
    int before = srv.asked(path);
    publish(Json::array({c.p}));
    EXPECT_EQ(runErr(), c.err);
    EXPECT_EQ(srv.asked(path) > before, c.asks);
    EXPECT_EQ(staged(), c.err.empty() ? kNew : "");
    EXPECT_FALSE(tempLeft());
  }
  // The program inside names another version than the list: staged, then discarded again.
  discardStaged();
  Json liar = pkg(kNewer, "liar.zip");
  liar["version"] = kNew;
  publish(Json::array({liar}));
  EXPECT_EQ(runErr(), "下載的版本跟更新資訊不一樣，不安裝");
  EXPECT_EQ(staged(), "");
}

TEST_F(Feed, ABodyThatNeverEndsIsGivenUpAtTheEndOfTheRun) {
  test::FileSite stalls;
  stalls.put("/download/metadata.json", test::FileSite::Reply{.body = std::string(4096, ' '), .cutAt = 10, .stall = true});
  ::setenv("TARNHOLD_UPDATE_BASE", stalls.url("").c_str(), 1);
  TestClock tc(2'000'000'000);
  setClock(&tc);
  std::thread run(onlineRun);
  ASSERT_TRUE(test::eventually([&] { return stalls.asked("/download/metadata.json") == 1; }));
  EXPECT_TRUE(jbool(updOnlineView(), "busy"));
  tc.advance(std::chrono::minutes(40) + std::chrono::seconds(1));
  run.join();
  Json v = updOnlineView();
  EXPECT_FALSE(jbool(v, "busy"));
  EXPECT_EQ(jstr(v, "error").rfind("讀不到更新資訊（", 0), 0u) << v.dump();
  EXPECT_EQ(staged(), "");
  setClock(nullptr);
}

TEST_F(Feed, WorkerRunsAtFiveMinutesThenDailyAndOnRequest) {
  publish(Json::array());
  TestClock tc(2'000'000'000);
  setClock(&tc);
  mutate([](State& s) { s.UpdAutoOff = false; });
  std::thread w(updWorker);
  auto runs = [&] { return srv.asked("/download/metadata.json"); };
  auto ran = [&](int n) { return runs() == n && !jbool(updOnlineView(), "busy"); };
  // The worker has seen the clock as it stands now (twice, so one look began after the move).
  auto settle = [] {
    uint64_t n = updWorkerLooksForTest();
    ASSERT_TRUE(test::eventually([&] { return updWorkerLooksForTest() >= n + 2; }));
  };
  settle();  // started, its first due time taken from the clock as it stands
  tc.advance(std::chrono::minutes(4));
  settle();
  EXPECT_EQ(runs(), 0);
  tc.advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_TRUE(test::eventually([&] { return ran(1); }));
  settle();
  // Off: the daily time passes without a run; a request runs anyway and moves the next day.
  mutate([](State& s) { s.UpdAutoOff = true; });
  tc.advance(std::chrono::hours(24));
  settle();
  EXPECT_EQ(runs(), 1);
  updOnlineAPI(Json{{"check", true}});
  EXPECT_TRUE(test::eventually([&] { return ran(2); }));
  settle();
  mutate([](State& s) { s.UpdAutoOff = false; });
  tc.advance(std::chrono::hours(23));
  settle();
  EXPECT_EQ(runs(), 2);
  tc.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_TRUE(test::eventually([&] { return ran(3); }));
  settle();
  updWorkerStopForTest();
  w.join();
  // Switched off: the worker ends at once, and a request only answers busy.
  ::setenv("TARNHOLD_NO_UPDATE_CHECK", "1", 1);
  feedResetForTest();
  updWorker();
  EXPECT_EQ(updOnlineAPI(Json{{"check", true}})["busy"], true);
  EXPECT_FALSE(updOnlineView().contains("last"));
  ::unsetenv("TARNHOLD_NO_UPDATE_CHECK");
  setClock(nullptr);
}

TEST_F(Feed, CompanionListIsKeptSixHoursAndRetriedAfterAMinute) {
  TestClock tc(2'000'000'000);
  setClock(&tc);
  auto app = [&](const std::string& plat, const std::string& url) {
    return Json{{"platform", plat}, {"url", url}, {"version", "1"}};
  };
  publish(Json::array({app("app:connect-mac", srv.base() + "/apps/m.zip"),
                       app("app:connect-mac", srv.base() + "/apps/sub/m.zip"),
                       app("app:connect-mac", "http://127.0.0.2/apps/m.zip"), app("linux-x64", srv.base() + "/apps/x")}));
  auto doc = [&] { return srv.asked("/download/metadata.json"); };
  EXPECT_EQ(appsList().size(), 1u);
  EXPECT_EQ(appsList().size(), 1u);
  EXPECT_EQ(doc(), 1);
  tc.advance(std::chrono::hours(6) + std::chrono::seconds(1));
  EXPECT_EQ(appsList().size(), 1u);
  EXPECT_EQ(doc(), 2);
  // Unreachable and never kept: one attempt a minute, every answer an error.
  feedResetForTest();
  FakeFeed none;
  ::setenv("TARNHOLD_UPDATE_BASE", none.base().c_str(), 1);
  EXPECT_THROW(appsList(), std::exception);
  EXPECT_THROW(appsList(), std::exception);
  EXPECT_EQ(none.asked("/download/metadata.json"), 1);
  tc.advance(std::chrono::seconds(61));
  EXPECT_THROW(appsList(), std::exception);
  EXPECT_EQ(none.asked("/download/metadata.json"), 2);
  setClock(nullptr);
}

}  // namespace
}  // namespace th
