#include "ai/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include "ai/claude.h"
#include "ai/cloud.h"
#include "ai/devreg.h"
#include "ai/fileinfo.h"
#include "ai/house.h"
#include "ai/nas.h"
#include "ai/nasadmin.h"
#include "base/clock.h"
#include "files/index.h"
#include "files/paths.h"
#include "media/image.h"
#include "media/media_support.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/seal.h"
#include "server/state.h"
#include "support/fakemsg.h"
#include "support/tempdir.h"

using namespace th;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr uint64_t GiB = 1ull << 30;

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = 0; (i = text.find(needle, i)) != std::string::npos; i += needle.size()) n++;
  return n;
}

// The error code a call throws; "" when it throws none.
template <class F>
std::string codeOf(F&& f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.code + (e.param.empty() ? "" : ":" + e.param);
  }
  return "";
}

// A household of an owner (who agreed) and two members, Amy (agreed) and Ben (not), with the
// on-box model supported on a machine of 16 GiB unless a test says otherwise.
struct HouseRoutes : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{kNow};
  std::string base = disk.path() + "/base", owner = base + "/owner", a = base + "/a", b = base + "/b";
  Device own{.ID = "dOwn", .Name = "Owner phone", .Role = "admin"};
  Device amy{.ID = "dAmy", .Name = "Amy phone", .Role = "guest", .User = "ua", .Folder = a};
  Device lone{.ID = "dLone", .Name = "Lone tablet", .Role = "guest"};
  nasHWInfo hw;
  nasSupport support{true, "", ""};

  HouseRoutes() {
    setClock(&clk);
    idxResetForTest();
    aiDevsResetForTest();
    nasResetForTest();
    for (auto& p : {owner + "/trip", a, b}) fs::create_directories(p);
    hw.RAM = 16 * GiB;
    nasTestHooks().hardware = [this] { return hw; };
    nasTestHooks().support = [this] { return support; };
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = owner;
      s.owner().AICap = true;
      s.owner().AICapMig = true;
      s.Users = {User{.ID = "ua", .Name = "amy", .Folder = a, .AICap = true}, User{.ID = "ub", .Name = "ben", .Folder = b}};
    });
    drainWakes();
  }
  ~HouseRoutes() override {
    nasResetForTest();
    idxResetForTest();
    aiDevsResetForTest();
    setClock(nullptr);
    drainWakes();
  }
  static void drainWakes() {
    while (chans().houseCapWake.size()) chans().houseCapWake.pop();
    while (chans().nasCapWake.size()) chans().nasCapWake.pop();
  }
  static bool bothWoken() { return chans().houseCapWake.size() > 0 && chans().nasCapWake.size() > 0; }
  static bool noneWoken() { return chans().houseCapWake.size() == 0 && chans().nasCapWake.size() == 0; }
  std::string log() const { return data.readFile("tarnhold.log"); }
  static void setKey(const std::string& plain) {
    houseMutate([&](HouseAI& h) {
      h.Key = vaultSeal(plain);
      h.KeyTail = plain.substr(plain.size() - 4);
    });
  }
  Json save(const Json& body) { return houseAdminAPI("/rapi/admin/houseai/save", own, body, "127.0.0.1:8867", "127.0.0.1"); }
  // An index entry for an existing file, with its size and time, changed by `f`.
  static void seed(const std::string& path, const std::function<void(IdxEntry&)>& f = {}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = baseName(path);
    e->Kind = kindOf(e->Name);
    e->Size = st.st_size;
    e->MTime = st.st_mtime;
    if (f) f(*e);
    std::unique_lock l(idx().mu);
    idx().loaded = true;
    idx().entries[path] = e;
  }
  static std::shared_ptr<IdxEntry> entry(const std::string& path) {
    std::shared_lock l(idx().mu);
    auto it = idx().entries.find(path);
    return it == idx().entries.end() ? nullptr : it->second;
  }
  static std::string put(const std::string& path, const std::string& bytes = "bytes") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(HouseRoutes, SaveRulesAndWakeUps) {
  Json st = save({{"on", true}});
  EXPECT_FALSE(st["on"]);  // no key: stays off
  EXPECT_TRUE(bothWoken());
  EXPECT_EQ(st["model"], kHouseDefaultModel);

  setKey("sk-ant-stored-key-abcd");
  nasAIMutate([](nasAICfg& c) { c.On = true; });
  houseMutate([](HouseAI& h) { h.Err = "rate"; });
  drainWakes();
  st = save({{"on", true}});
  EXPECT_TRUE(st["on"]);
  EXPECT_EQ(st["err"], "");
  EXPECT_FALSE(nasAIGet().On);  // the on-box model is switched off
  EXPECT_TRUE(bothWoken());

  houseMutate([](HouseAI& h) {
    h.Err = "badKey";
    h.Spent = 2.12345;
  });
  st = save({{"on", true}});
  EXPECT_EQ(st["err"], "badKey");  // only passing errors are cleared
  EXPECT_EQ(st["spent"], 2.123);

  struct Cap {
    Json value;
    double stored;
  } caps[] = {{1000.004, 1000}, {1001, 1000}, {-1, 1000}, {"5", 1000}, {0.125, 0.13}, {0, 0}, {7.5, 7.5}};
  for (const Cap& c : caps) EXPECT_EQ(save({{"capUsd", c.value}})["capUsd"], c.stored) << c.value;

  houseMutate([](HouseAI& h) { h.Err = "cap"; });
  EXPECT_EQ(save({{"capUsd", 2}})["err"], "cap");  // still below this month's spending
  EXPECT_EQ(save({{"capUsd", 3}})["err"], "");

  EXPECT_EQ(save({{"model", " claude-other-1 "}})["model"], "claude-other-1");
  EXPECT_EQ(save({{"model", "  "}})["model"], kHouseDefaultModel);
  EXPECT_EQ(houseGet().Model, "");

  // Members of the wrong type change nothing; a folder the device may not read ends the save
  // before anything changes, and wakes nobody.
  const HouseAI before = houseGet();
  save({{"on", "yes"}, {"capUsd", "5"}, {"folders", "x"}, {"docs", 1}, {"model", 7}});
  EXPECT_EQ(toJson(houseGet()), toJson(before));
  drainWakes();
  EXPECT_EQ(codeOf([&] { save({{"on", false}, {"folders", Json::array({owner, "/proc/1"})}}); }), "outside");
  EXPECT_TRUE(houseGet().On);
  EXPECT_TRUE(noneWoken());
  save({{"folders", Json::array({owner + "/trip", ""})}, {"docs", true}});
  EXPECT_EQ(houseGet().Folders, std::vector<std::string>{owner + "/trip"});
  EXPECT_TRUE(houseGet().Docs);
}

TEST_F(HouseRoutes, KeyChecksBeforeAnyRequest) {
  const std::string tail(80, 'x');
  struct Case {
    std::string key, code;
  } cases[] = {
      {"", "houseKey_format:sk-ant-"},
      {"sk-ant", "houseKey_format:sk-ant-"},
      {"sk-proj-" + tail, "houseKey_format:sk-ant-"},
      {"sk-ant-…abcd", "houseKey_masked"},
      {"sk-ant-" + tail + "...abcd", "houseKey_masked"},
      {"sk-ant-" + tail + "****", "houseKey_masked"},
      {"sk-ant-" + std::string(72, 'k'), "houseKey_masked"},  // 79 characters
  };
  for (const Case& c : cases)
    EXPECT_EQ(codeOf([&] { houseAdminAPI("/rapi/admin/houseai/key", own, {{"key", c.key}}, "", "127.0.0.1"); }), c.code)
        << c.key;
  EXPECT_EQ(codeOf([&] { houseAdminAPI("/rapi/admin/houseai/key", own, {{"key", 7}}, "", ""); }),
            "houseKey_format:sk-ant-");
  // A public Host refuses the key before it is tested.
  EXPECT_EQ(codeOf([&] {
              houseAdminAPI("/rapi/admin/houseai/key", own, {{"key", "sk-ant-" + tail}}, "203.0.113.7:8867", "127.0.0.1");
            }),
            "houseExposed");
  EXPECT_FALSE(LoadState()->HouseAI);

  EXPECT_EQ(houseKeyClean(" sk-ant-\r\n ab\tc\u00a0d\u3000e "), "sk-ant-abcde");
}

TEST_F(HouseRoutes, RemoveRetryAndExposureReset) {
  setKey("sk-ant-stored-key-abcd");
  houseMutate([](HouseAI& h) {
    h.On = true;
    h.Err = "credit";
    h.PubAt = kNow - 60;
    h.PubIP = "203.0.113.7";
  });
  Json st = houseAdminAPI("/rapi/admin/houseai/pubclear", own, {}, "", "127.0.0.1");
  for (const Json& x : st["exposure"]) EXPECT_NE(x["code"], "seen");
  EXPECT_EQ(houseGet().PubIP, "");
  st = houseAdminAPI("/rapi/admin/houseai/key", own, {{"remove", true}}, "", "127.0.0.1");
  EXPECT_FALSE(st["hasKey"]);
  EXPECT_EQ(st["keyTail"], "");
  EXPECT_FALSE(st["on"]);
  EXPECT_EQ(st["err"], "");
  EXPECT_EQ(countOf(log(), "AI 照片說明：已刪除金鑰"), 1u);
  houseAdminAPI("/rapi/admin/houseai/retry", own, {}, "", "127.0.0.1");
  EXPECT_EQ(countOf(log(), "AI 照片說明：0 個失敗過的照片重新排隊"), 1u);
  EXPECT_EQ(codeOf([&] { houseAdminAPI("/rapi/admin/houseai/other", own, {}, "", ""); }), "badAction");
}

TEST_F(HouseRoutes, StatusKeysAndMemberRows) {
  mutate([](State& s) { s.OwnerNAS = "boss"; });
  const std::string photo = put(owner + "/trip/p.jpg");
  seed(photo);
  Json st = houseAdminAPI("/rapi/admin/houseai", own, {}, "", "127.0.0.1");
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hasKey", "keyTail", "on", "docs", "capUsd", "model", "month", "spent",
                                            "done", "pending", "counts", "index", "err", "exposure", "members",
                                            "live", "devices"}));
  EXPECT_EQ(st["pending"], 1);
  EXPECT_EQ(st["members"],
            Json::parse(R"([{"name":"","owner":true,"consent":true,"hasFolder":true,"dirs":0,"acct":"boss"},
                            {"name":"amy","consent":true,"hasFolder":true,"dirs":0},
                            {"name":"ben","consent":false,"hasFolder":true,"dirs":0}])"));
}

TEST_F(HouseRoutes, MemberFoldersAndConsent) {
  auto dirs = [&](const Device& d, const Json& body) { return houseMemberAPI("/rapi/houseai/dirs", d, body); };
  fs::create_directories(owner + "/trip/sub");
  put(owner + "/file.txt");
  EXPECT_EQ(codeOf([&] { dirs(own, {{"add", owner}}); }), "badPath");
  EXPECT_EQ(codeOf([&] { dirs(own, {{"add", owner + "/"}}); }), "badPath");
  EXPECT_EQ(codeOf([&] { dirs(own, {{"add", a}}); }), "badPath");  // another person's folder
  EXPECT_EQ(codeOf([&] { dirs(own, {{"add", owner + "/file.txt"}}); }), "badPath");
  EXPECT_EQ(codeOf([&] { dirs(own, {{"add", owner + "/none"}}); }), "badPath");
  fs::create_directories(owner + "/.tarnhold-vault");
  EXPECT_NE(codeOf([&] { dirs(own, {{"add", owner + "/.tarnhold-vault"}}); }), "");
  drainWakes();
  dirs(own, {{"add", owner + "/trip/sub"}});
  EXPECT_TRUE(bothWoken());
  dirs(own, {{"add", owner + "/trip/sub"}});
  Json v = dirs(own, {{"add", owner + "/trip"}});
  EXPECT_EQ(v["dirs"], Json::array({"trip", "trip/sub"}));
  EXPECT_EQ(dirs(own, {{"remove", "trip/sub"}})["dirs"], Json::array({"trip"}));
  EXPECT_EQ(dirs(own, {{"all", true}})["dirs"], Json::array());
  EXPECT_EQ(v["admin"], true);
  EXPECT_EQ(v["hasFolder"], true);

  // A member's sub-folders lie in the member's own folder.
  fs::create_directories(a + "/trip");
  EXPECT_EQ(dirs(amy, {{"add", a + "/trip"}})["dirs"], Json::array({"trip"}));
  EXPECT_NE(codeOf([&] { dirs(amy, {{"add", a + "/../b"}}); }), "");
  EXPECT_EQ(LoadState()->Users[0].AIDirs, std::vector<std::string>{"trip"});
  EXPECT_TRUE(LoadState()->Own->AIDirs.empty());
}

TEST_F(HouseRoutes, ConsentIsEachPersonsOwn) {
  mutate([](State& s) { s.owner().AICapMig = false; });
  EXPECT_EQ(codeOf([&] { houseMemberAPI("/rapi/houseai/consent", lone, {{"on", true}}); }), "badAction");
  Json v = houseMemberAPI("/rapi/houseai/me", lone, {});
  EXPECT_FALSE(v["consent"]);
  EXPECT_FALSE(v["hasFolder"]);
  EXPECT_EQ(codeOf([&] { houseMemberAPI("/rapi/houseai/dirs", lone, {{"add", a}}); }), "needFolder");

  v = houseMemberAPI("/rapi/houseai/consent", amy, {{"on", "yes"}});  // only a JSON true agrees
  EXPECT_FALSE(v["consent"]);
  EXPECT_TRUE(LoadState()->Own->AICap);  // nobody else's consent moved
  EXPECT_EQ(countOf(log(), "AI 照片說明：amy 取消同意"), 1u);
  v = houseMemberAPI("/rapi/houseai/consent", own, {{"on", false}});
  EXPECT_FALSE(v["consent"]);
  EXPECT_TRUE(LoadState()->Own->AICapMig);
  EXPECT_FALSE(LoadState()->Users[1].AICap);
  EXPECT_EQ(countOf(log(), "AI 照片說明：Owner phone 取消同意"), 1u);
  v = houseMemberAPI("/rapi/houseai/consent", own, {{"on", true}});
  EXPECT_TRUE(v["consent"]);
  EXPECT_EQ(countOf(log(), "AI 照片說明：Owner phone 同意描述自己的照片"), 1u);
  EXPECT_EQ(v, Json::parse(R"({"available":false,"hasKey":false,"local":false,"consent":true,"admin":true,
                                "dirs":[],"hasFolder":true})"));
}

// One table of files and the caption state the file view shows for each.
TEST_F(HouseRoutes, FileViewCaptionStates) {
  setKey("sk-ant-stored-key-abcd");
  houseMutate([](HouseAI& h) { h.On = true; });
  const std::string done = put(owner + "/done.jpg"), failed = put(owner + "/failed.jpg"),
                    stale = put(owner + "/stale.jpg"), outPhoto = put(b + "/out.jpg"), outDoc = put(b + "/out.txt"),
                    shortDoc = put(owner + "/short.docx"), oldDoc = put(owner + "/old.doc", std::string(64, '\0')),
                    pages = put(owner + "/x.pages"), zip = put(owner + "/x.zip"), fresh = put(owner + "/fresh.mp4");
  const std::string longText(40, 'w');
  seed(done, [](IdxEntry& e) {
    e.Caption = IdxText("A dog");
    e.Tags = IdxText("dog");
    e.CapBy = "iphone:apple-fm";
    e.CapDev = true;
    e.Taken = 1'700'000'000;
    e.Place = "Taipei";
  });
  seed(failed, [](IdxEntry& e) { e.CapTry = kNow - 6 * 24 * 3600; });
  seed(stale, [](IdxEntry& e) { e.CapTry = kNow - 8 * 24 * 3600; });
  seed(outPhoto);
  seed(outDoc, [&](IdxEntry& e) { e.Text = IdxText(longText); });
  seed(shortDoc, [](IdxEntry& e) { e.Text = IdxText(std::string(19, 'w')); });
  auto ai = [&](const std::string& p) { return fileInfo(own, p)["ai"].get<std::string>(); };

  Json v = fileInfo(own, done);
  std::vector<std::string> keys;
  for (auto& [k, x] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "size", "mtime", "canEdit", "canRedo", "manual", "capDev",
                                            "capBy", "capModel", "taken", "place", "caption", "tags", "ai"}));
  EXPECT_EQ(v["capBy"], "iphone");
  EXPECT_EQ(v["capModel"], "apple-fm");
  EXPECT_EQ(v["ai"], "done");
  v = fileInfo(own, failed);
  EXPECT_EQ(v["ai"], "failed");
  EXPECT_EQ(v["canRetry"], true);
  EXPECT_EQ(ai(stale), "queued");
  EXPECT_EQ(ai(outPhoto), "off");
  EXPECT_EQ(ai(outDoc), "off");
  EXPECT_EQ(ai(shortDoc), "noText");
  EXPECT_EQ(ai(oldDoc), "oldOffice");
  EXPECT_EQ(ai(pages), "notMedia");
  EXPECT_EQ(ai(zip), "notMedia");
  EXPECT_EQ(ai(fresh), "indexing");
  EXPECT_EQ(codeOf([&] { fileInfo(own, owner); }), "noFile");
  EXPECT_EQ(codeOf([&] { fileInfo(own, owner + "/none.jpg"); }), "noFile");
  EXPECT_EQ(codeOf([&] { fileInfo(own, put(owner + "/.tarnhold-vault/index.thv")); }), "noFile");
  EXPECT_NE(codeOf([&] { fileInfo(amy, done); }), "");  // not Amy's file

  // A phone writer makes photos outside the agreed folders reachable, not documents; a PC both.
  aiDevNote("dPhone", "Phone", "iphone:apple-fm", 1);
  EXPECT_EQ(ai(outPhoto), "queued");
  EXPECT_EQ(ai(outDoc), "off");
  aiDevNote("dPC", "Desk", "windows:gemma", 1);
  EXPECT_EQ(ai(outDoc), "queued");
  clk.advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(ai(outPhoto), "queued");  // 30 days still count
  EXPECT_EQ(ai(failed), "queued");    // the failed try is past its 7 days
  clk.advance(1s);
  EXPECT_EQ(ai(outPhoto), "off");
  aiDevNote("claude", "Claude", "claude", 5);
  EXPECT_EQ(ai(outPhoto), "off");
}

TEST_F(HouseRoutes, HandEditsAndRetry) {
  setKey("sk-ant-stored-key-abcd");
  houseMutate([](HouseAI& h) { h.On = true; });
  const std::string photo = put(owner + "/p.jpg");
  seed(photo, [](IdxEntry& e) {
    e.Caption = IdxText("Old");
    e.CapBy = "claude";
    e.CapTry = kNow - 3600;
  });
  Json v = fileCaptionEdit(own, photo, "  A cat on a mat ", "cat mat");
  EXPECT_EQ(v["caption"], "A cat on a mat");
  EXPECT_TRUE(v["manual"]);
  EXPECT_FALSE(v.contains("capBy"));
  EXPECT_EQ(countOf(log(), "說明已修改：" + photo + "（Owner phone）"), 1u);

  const std::string before = entry(photo)->Caption.str();
  EXPECT_EQ(codeOf([&] { fileCaptionEdit(own, photo, std::string(301, 'a'), ""); }), "badAction");
  EXPECT_EQ(codeOf([&] { fileCaptionEdit(own, photo, "", std::string(401, 't')); }), "badAction");
  EXPECT_EQ(entry(photo)->Caption.str(), before);
  // 300 code points of three bytes each are allowed.
  std::string cjk;
  for (int i = 0; i < 300; i++) cjk += "貓";
  EXPECT_EQ(fileCaptionEdit(own, photo, cjk, "")["caption"], cjk);

  drainWakes();
  v = fileCaptionEdit(own, photo, " ", "");
  EXPECT_FALSE(v["manual"]);
  EXPECT_FALSE(v.contains("caption"));
  EXPECT_EQ(v["ai"], "queued");
  EXPECT_TRUE(bothWoken());

  EXPECT_EQ(codeOf([&] { fileCaptionEdit(own, put(owner + "/unindexed.jpg"), "x", ""); }), "noFile");
  EXPECT_EQ(codeOf([&] { fileCaptionEdit(amy, photo, "x", ""); }).empty(), false);  // not Amy's file

  seed(photo, [](IdxEntry& e) {
    e.CapTry = kNow - 60;
    e.CapNo = true;
  });
  drainWakes();
  v = fileAIRetry(own, photo);
  EXPECT_EQ(entry(photo)->CapTry, 0);
  EXPECT_FALSE(entry(photo)->CapNo);
  EXPECT_TRUE(noneWoken());
}

// The on-box model's admin routes on a machine of 4 GiB where a test says so.
TEST_F(HouseRoutes, OnBoxSaveRules) {
  auto nsave = [](const Json& body) { return nasAIAdminAPI("/rapi/admin/nasai/save", body); };
  support = {false, "docker", ""};
  houseMutate([](HouseAI& h) { h.On = true; });
  EXPECT_EQ(codeOf([&] { nsave({{"on", true}, {"model", "2b"}}); }), "nasAINA_docker");
  EXPECT_FALSE(fs::exists(data.file("nasai.json")));
  EXPECT_TRUE(houseGet().On);
  EXPECT_TRUE(noneWoken());
  support = {true, "", ""};

  hw.RAM = 4 * GiB;
  hw.Level = "low";
  for (const char* m : {"4b", "8b", "9b"}) EXPECT_EQ(codeOf([&] { nsave({{"model", m}}); }), "badAction") << m;
  Json st = nasAIStatus();
  for (const Json& m : st["models"]) EXPECT_EQ(m["ok"], m["id"] == "2b") << m;
  st = nsave({{"model", "2b"}});
  EXPECT_EQ(st["model"], "2b");
  EXPECT_FALSE(st["auto"]);
  st = nsave({{"model", "auto"}});
  EXPECT_TRUE(st["auto"]);
  EXPECT_EQ(nasAIGet().Model, "");
  EXPECT_TRUE(bothWoken());
  hw.RAM = 16 * GiB;
  hw.Level = "";
  st = nsave({{"confirm", true}});
  EXPECT_EQ(nasAIGet().Confirmed, "4b");  // the automatic choice of this machine
  EXPECT_TRUE(st["confirmed"]);

  st = nsave({{"on", true}});
  EXPECT_FALSE(houseGet().On);
  EXPECT_TRUE(st["on"]);
  EXPECT_EQ(countOf(log(), "AI 描述（這台）：管理員打開了"), 1u);
  houseMutate([](HouseAI& h) { h.On = true; });
  drainWakes();
  nsave({{"on", true}});  // already on: no second switch-on, still woken
  EXPECT_TRUE(houseGet().On);
  EXPECT_EQ(countOf(log(), "AI 描述（這台）：管理員打開了"), 1u);
  EXPECT_TRUE(bothWoken());
  nsave({{"on", "no"}});
  EXPECT_TRUE(nasAIGet().On);
  nsave({{"on", false}});
  EXPECT_FALSE(nasAIGet().On);
  EXPECT_EQ(countOf(log(), "AI 描述（這台）：管理員關掉了"), 1u);
  EXPECT_EQ(codeOf([&] { nasAIAdminAPI("/rapi/admin/nasai/else", {}); }), "badAction");
}

TEST_F(HouseRoutes, OnBoxStatusRemoveAndAFailedWrite) {
  const std::string photo = put(owner + "/p.jpg");
  seed(photo);
  nasSet([](nasLive& l) {
    l.State = "working";
    l.Pending = 40;
    l.Sec = 0;
  });
  nasAIMutate([](nasAICfg& c) {
    c.TestSec = -30.04;
    c.TestModel = "4b";
    c.Confirmed = "4b";
    c.Done = 12;
  });
  Json st = nasAIStatus();
  EXPECT_EQ(st["state"], "off");  // switched off, whatever the live status says
  EXPECT_EQ(st["left"], 1);       // counted from the index
  EXPECT_EQ(st["sec"], 30.0);
  EXPECT_EQ(st["testSec"], 30.0);
  EXPECT_EQ(st["days"], 0.0);
  nasAIMutate([](nasAICfg& c) { c.On = true; });
  st = nasAIStatus();
  EXPECT_EQ(st["state"], "working");
  EXPECT_EQ(st["left"], 40);
  EXPECT_EQ(st["days"], 0.0);  // 30 s × 40 files is well under a tenth of a day
  nasSet([](nasLive& l) { l.Pending = 2880 * 10; });
  EXPECT_EQ(nasAIStatus()["days"], 10.0);
  nasSet([](nasLive& l) { l.Pending = 0; });
  EXPECT_FALSE(nasAIStatus().contains("days"));

  const std::string vlm = data.file("tools/vlm");
  put(vlm + "/w.gguf", std::string(1000, 'w'));
  EXPECT_EQ(codeOf([] { nasAIAdminAPI("/rapi/admin/nasai/remove", {}); }), "badAction");
  EXPECT_TRUE(fs::exists(vlm));
  nasAIMutate([](nasAICfg& c) { c.On = false; });
  st = nasAIAdminAPI("/rapi/admin/nasai/remove", {});
  EXPECT_FALSE(fs::exists(vlm));
  EXPECT_EQ(st["used"], 0);
  EXPECT_FALSE(st["confirmed"]);
  EXPECT_EQ(st["done"], 12);
  EXPECT_EQ(st["testModel"], "");
  EXPECT_EQ(countOf(log(), "AI 描述（這台）：已刪除下載的模型"), 1u);

  // The settings cannot be written: a plain error, the cloud switch untouched, nobody woken.
  houseMutate([](HouseAI& h) { h.On = true; });
  fs::remove(data.file("nasai.json"));
  fs::create_directories(data.file("nasai.json"));
  drainWakes();
  bool plain = false;
  try {
    nasAIAdminAPI("/rapi/admin/nasai/save", {{"on", true}});
  } catch (const apiErr&) {
  } catch (const std::exception&) {
    plain = true;
  }
  EXPECT_TRUE(plain);
  EXPECT_TRUE(houseGet().On);
  EXPECT_TRUE(noneWoken());
}

// Describing one file again through the fake provider on loopback.
struct Redescribe : HouseRoutes {
  const std::string key = "sk-ant-" + std::string(80, 'r');
  test::TempDir tmp;
  test::FakeMessages fake{tmp.path(), key};
  std::string photo = owner + "/p.jpg";
  Redescribe() {
    ::setenv("TARNHOLD_DEV", "1", 1);
    ::setenv("TARNHOLD_AI_BASE", fake.base().c_str(), 1);
    reloadStartFlags();
    claudeSetTestHooks(fake.ca(), 0ms);
    fake.set({{"schema", captionSchema()}});
    put(photo, encodeJPEG(test::gradient(96, 64), 80));
    seed(photo, [](IdxEntry& e) {
      e.Caption = IdxText("Made by hand");
      e.CapMan = true;
      e.CapTry = kNow - 60;
    });
    houseMutate([](HouseAI& h) { h.Err = "rate"; });
  }
  ~Redescribe() override {
    claudeSetTestHooks("", 0ms);
    ::unsetenv("TARNHOLD_DEV");
    ::unsetenv("TARNHOLD_AI_BASE");
    reloadStartFlags();
  }
  std::string redo(const Device& d, const std::string& p) { return codeOf([&] { fileRedescribe(d, p); }); }
};

TEST_F(Redescribe, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(redo(own, photo), "redoNoKey");
  setKey(key);
  const std::string ben = put(b + "/x.jpg"), doc = put(owner + "/d.txt");
  seed(ben);
  EXPECT_EQ(redo(own, ben), "redoNotAllowed");  // Ben has not agreed
  EXPECT_EQ(redo(own, doc), "redoNotAllowed");  // documents are off
  houseMutate([](HouseAI& h) {
    h.CapUSD = 1;
    h.Spent = 1;
  });
  EXPECT_EQ(redo(own, photo), "redoCap");
  houseMutate([](HouseAI& h) {
    h.CapUSD = 0;
    h.Key = "not sealed";
  });
  EXPECT_EQ(redo(own, photo), "houseKey_badKey");
  EXPECT_EQ(redo(amy, photo).empty(), false);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Redescribe, ReplacesAHandMadeCaptionAndCountsEveryCost) {
  setKey(key);
  fake.next({Json{{"mode", "caption"}, {"caption", "A bright test picture."}, {"tags", {"bright", "test"}}}});
  Json v = fileRedescribe(own, photo);
  EXPECT_EQ(v["caption"], "A bright test picture.");
  EXPECT_EQ(v["tags"], "bright test");
  EXPECT_FALSE(v["manual"]);
  EXPECT_EQ(houseGet().Done, 1);
  EXPECT_DOUBLE_EQ(houseGet().Spent, 0.0002);
  EXPECT_EQ(countOf(log(), "已重新描述：" + photo + "（Owner phone）"), 1u);

  // A refusal is answered and paid for: the cost counts, the failure leaves the entry and
  // the household error alone.
  const int64_t tried = entry(photo)->CapTry;
  fake.next({Json{{"mode", "refusal"}}});
  EXPECT_EQ(redo(own, photo), "redoFail");
  EXPECT_DOUBLE_EQ(houseGet().Spent, 0.0004);
  EXPECT_EQ(houseGet().Done, 1);
  EXPECT_EQ(houseGet().Err, "rate");
  EXPECT_EQ(entry(photo)->CapTry, tried);
  EXPECT_EQ(entry(photo)->Caption.str(), "A bright test picture.");

  fake.next({test::fakeError(400, "invalid_request_error", "image too large")});
  EXPECT_EQ(redo(own, photo), "houseKey_fail:400 invalid_request_error: image too large");
  EXPECT_EQ(houseGet().Err, "rate");
}

TEST_F(Redescribe, TheWaitEndsAtTheRequestDeadline) {
  setKey(key);
  claudeSetTestHooks(fake.ca(), 1500ms);  // stands in for the 120 s of a caption request
  fake.next({Json{{"mode", "hang"}, {"ms", 20000}}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(redo(own, photo).substr(0, 14), "houseKey_net:m");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(entry(photo)->Caption.str(), "Made by hand");
}

}  // namespace
