#include "ai/assistant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "ai/capwrite.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/house_fixture.h"
#include "household/share.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/localtime.h"
#include "support/pdfmake.h"
#include "support/wait.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

std::mutex searchedMu;
std::vector<std::string> searched;
void recordSearch(const std::string& q) {
  std::lock_guard l(searchedMu);
  searched.push_back(q);
}

// The household of house_fixture.h with the assistant allowed for the home, the routes
// registered and an index that has had its pass over the (empty) folders.
struct Assistant : ::testing::Test {
  test::House house;
  Assistant() {
    registerRoutes();
    while (idxIndexing()) std::this_thread::yield();
    idxResetForTest();
    idxUpdate();  // searches start no pass of their own for a while after this one
    capStoreResetForTest();
    mutate([](State& s) { s.AIHouse = true; });
  }
  ~Assistant() override {
    aiSetSearchHook(nullptr);
    while (idxIndexing()) std::this_thread::yield();
    idxResetForTest();
  }

  static test::ApiReply call(const std::string& path, const Json& body, const Device& d) {
    return test::callApi(path, body, d);
  }
  // A route with a query, as a GET.
  static test::ApiReply get(const std::string& path, const std::string& query, const Device& d) {
    http::Recorder w;
    auto r = http::makeRequest("GET", path + "?" + query);
    try {
      (*apiLookup(path))(w, *r, d);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return {w.code, w.body.empty() ? Json() : parseJson(w.body)};
  }
  static void enable(const Device& d, const std::vector<std::string>& folders, bool images = false) {
    auto r = call("/rapi/ai/save", {{"enabled", true}, {"folders", folders}, {"sendImages", images}}, d);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An index entry at `path` (name and kind from the path) with what `set` adds; the file is
  // made too, so no later pass drops the entry.
  template <class F = void (*)(IdxEntry&)>
  static void put(const std::string& path, F set = [](IdxEntry&) {}) {
    fs::create_directories(fs::path(path).parent_path());
    if (!fs::exists(path)) std::ofstream(path) << "x";
    idxLoad();
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = path.substr(path.rfind('/') + 1);
    e->Kind = kindOf(e->Name);
    e->MTime = th::now() - 86400;
    set(*e);
    std::unique_lock l(idx().mu);
    idx().entries[path] = e;
  }
  static std::shared_ptr<const IdxEntry> entry(const std::string& path) {
    std::shared_lock l(idx().mu);
    auto it = idx().entries.find(path);
    return it == idx().entries.end() ? nullptr : it->second;
  }
  Json stateAI() { return parseJson(house.data.readFile("state.json")).value("ai", Json()); }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// ---- settings ----

TEST_F(Assistant, SettingsDefaultsAndTheSaveRules) {
  auto v = call("/rapi/ai/get", Json::object(), house.devA);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.body["house"], true);
  EXPECT_EQ(v.body["enabled"], false);
  EXPECT_EQ(v.body["folders"], Json::array());
  EXPECT_EQ(v.body["sendImages"], false);
  EXPECT_EQ(v.body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(v.body["capModel"], "claude-haiku-5-5");
  EXPECT_EQ(v.body["pending"], 0);
  EXPECT_EQ(v.body["pid"], "ua");
  EXPECT_EQ(v.body["url"], aiURL());
  EXPECT_NE(v.body["prompts"]["caption"].get<std::string>().find("15 到 40"), std::string::npos);
  EXPECT_NE(v.body["prompts"]["keywords"].get<std::string>().find("\"queries\""), std::string::npos);

  // Switching on while the home has the assistant off changes nothing; switching off always saves.
  mutate([](State& s) { s.AIHouse = false; });
  auto off = call("/rapi/ai/save", {{"enabled", true}, {"model", "x"}}, house.devA);
  EXPECT_EQ(off.error(), "E:aiOff:");
  EXPECT_TRUE(LoadState()->AI.empty());  // null: no record at all
  EXPECT_EQ(call("/rapi/ai/save", {{"enabled", false}, {"sendImages", true}}, house.devA).status, 200);
  EXPECT_TRUE(aiGet(house.devA).first.SendImages);
  mutate([](State& s) { s.AIHouse = true; });

  // One folder the device may not read: the error, and nothing saved.
  const std::string docs = house.mkdir(house.a + "/docs");
  auto bad = call("/rapi/ai/save", {{"enabled", true}, {"folders", {docs, house.b}}}, house.devA);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.error(), "E:outside:");
  EXPECT_FALSE(aiGet(house.devA).first.Enabled);

  // Elements that are not strings are ignored; a "folders" that is not a list clears them.
  auto ok = call("/rapi/ai/save",
                 {{"enabled", true}, {"folders", Json::array({docs, 5, Json::array({house.b}), ""})},
                  {"model", "   "}, {"capModel", " claude-x "}, {"key", "sk-ant-PERSONALSECRET"}},
                 house.devA);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["folders"], Json::array({docs}));
  EXPECT_EQ(ok.body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(ok.body["capModel"], "claude-x");
  EXPECT_EQ(ok.body.dump().find("PERSONALSECRET"), std::string::npos);
  EXPECT_EQ(house.data.readFile("state.json").find("PERSONALSECRET"), std::string::npos);
  EXPECT_EQ(call("/rapi/ai/save", {{"folders", "all"}}, house.devA).body["folders"], Json::array());
  EXPECT_EQ(stateAI()["ua"]["folders"], Json());
  EXPECT_EQ(test::errOf([&] { aiReady(house.devA); }), "E:aiNoFolders:");
  call("/rapi/ai/save", {{"enabled", false}, {"folders", {docs}}}, house.devA);
  EXPECT_EQ(test::errOf([&] { aiReady(house.devA); }), "E:aiDisabled:");
}

TEST_F(Assistant, AFolderMadePrivateLaterDropsOutOfTheScopes) {
  mutate([](State& s) { s.Policy.emplace().AdminSees = true; });
  enable(house.admin, {house.a});
  EXPECT_EQ(aiPublic(house.admin)["folders"], Json::array({house.a}));
  mutate([](State& s) { s.Policy.emplace().AdminSees = false; });
  EXPECT_EQ(aiPublic(house.admin)["folders"], Json::array());
  EXPECT_EQ(test::errOf([&] { aiReady(house.admin); }), "E:aiNoFolders:");
  EXPECT_EQ(aiGet(house.admin).first.Folders, std::vector<std::string>{house.a});  // the record keeps it
}

TEST_F(Assistant, FolderChoices) {
  house.mkdir(house.a + "/trip");
  house.mkdir(house.a + "/.hidden");
  std::ofstream(house.a + "/note.txt") << "x";
  addShare(house.devA, house.a + "/trip", "ub", "ro", false);
  EXPECT_EQ(aiFolderChoices(house.devA),
            Json::parse(R"([{"kind":"root","path":")" + house.a + R"(","name":"a"},)"
                        R"({"kind":"sub","path":")" + house.a + R"(/trip","name":"trip"}])"));
  const Json b = aiFolderChoices(house.devB);
  ASSERT_EQ(b.size(), 2u) << b;
  EXPECT_EQ(b[1], Json::parse(R"({"kind":"shared","path":")" + house.a + R"(/trip","name":"trip（Amy）"})"));

  // A root that cannot be listed leaves the root choice only.
  Device gone = house.devA;
  gone.Folder = house.a + "/missing";
  EXPECT_EQ(aiFolderChoices(gone).size(), 1u);
}

TEST_F(Assistant, StoredKeysAreWipedOnceWithTheirLogLine) {
  house.data.seedState(R"({"base":")" + house.base + R"(","aiHouse":true,"ai":{)"
                       R"("@owner":{"enabled":true,"key":"sk-ant-OLDSECRET1","folders":null,"later":7},)"
                       R"("ua":{"enabled":false,"key":"sk-ant-OLDSECRET2"}}})");
  std::ofstream(house.data.file("secret.key")) << "sk-ant-OLDSECRET3";
  aiWipeStoredKeys();
  aiWipeStoredKeys();
  EXPECT_FALSE(fs::exists(house.data.file("secret.key")));
  const std::string st = house.data.readFile("state.json");
  EXPECT_EQ(st.find("OLDSECRET"), std::string::npos);
  EXPECT_EQ(stateAI()["@owner"]["enabled"], true);
  EXPECT_EQ(stateAI()["@owner"]["later"], 7);  // keys of later versions stay
  const std::string log = house.data.readFile("tarnhold.log");
  const std::string line = "已刪除舊版存在這台電腦上的 AI 金鑰，請各自在瀏覽器重新貼上";
  ASSERT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  EXPECT_EQ(log.find("OLDSECRET"), std::string::npos);
}

// ---- browser captions ----

TEST_F(Assistant, PendingPhotosAndTheirCount) {
  const std::string pics = house.mkdir(house.a + "/pics");
  for (int i = 0; i < 7; i++) put(pics + "/p" + std::to_string(i) + ".jpg");
  put(pics + "/done.jpg", [](IdxEntry& e) { e.Caption = "已經有了"; });
  put(pics + "/doc.pdf");
  put(house.a + "/elsewhere.jpg");
  enable(house.devA, {pics}, true);
  EXPECT_EQ(aiPublic(house.devA)["pending"], 7);
  struct Case {
    std::string query;
    size_t items;
  } cases[] = {{"n=0", 7}, {"n=5", 5}, {"n=7", 7}, {"n=-3", 7}, {"n=abc", 7}, {"n=1e99", 7}, {"", 7}, {"n=1", 1}};
  for (const Case& c : cases) {
    auto r = get("/rapi/ai/pending", c.query, house.devA);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.body["items"].size(), c.items) << c.query;
    EXPECT_EQ(r.body["total"], 7) << c.query;
    for (const Json& p : r.body["items"]) EXPECT_TRUE(within(pics, p.get<std::string>())) << p;
  }
  call("/rapi/ai/save", {{"sendImages", false}}, house.devA);
  EXPECT_EQ(get("/rapi/ai/pending", "n=0", house.devA).error(), "E:aiNoImages:");
  EXPECT_EQ(aiPublic(house.devA)["pending"], 0);
}

TEST_F(Assistant, BrowserCaptionRules) {
  const std::string pics = house.mkdir(house.a + "/pics");
  const std::string photo = pics + "/p.jpg", doc = pics + "/notes.txt";
  put(photo, [](IdxEntry& e) {
    e.CapBy = "claude";
    e.CapTry = 5;
  });
  put(doc);
  put(house.a + "/out.jpg");
  enable(house.devA, {pics}, true);
  auto cap = [&](const std::string& path, const std::string& c, const std::string& t) {
    return call("/rapi/ai/caption", {{"path", path}, {"caption", c}, {"tags", t}}, house.devA);
  };
  const std::string c200 = repeat("海", 200);
  ASSERT_EQ(cap(photo, "  " + c200 + " ", " 海邊, beach ").status, 200);
  auto e = entry(photo);
  EXPECT_EQ(e->Caption, c200);
  EXPECT_EQ(e->Tags, "海邊, beach");
  EXPECT_EQ(e->CapBy, "claude");  // the other caption fields keep their values
  EXPECT_EQ(e->CapTry, 5);

  struct Bad {
    std::string path, caption, tags, code;
  } bad[] = {
      {photo, repeat("海", 201), "", "E:badAction:"},
      {photo, "   ", "", "E:badAction:"},
      {photo, "ok", repeat("a", 390) + repeat(" ", 11), "E:badAction:"},  // counted before trimming
      {house.a + "/out.jpg", "ok", "", "E:noAccess:"},
      {pics + "/../out.jpg", "ok", "", "E:noAccess:"},
      {pics + "/none.jpg", "ok", "", "E:noFile:"},
  };
  for (const Bad& b : bad) EXPECT_EQ(cap(b.path, b.caption, b.tags).error(), b.code) << b.path << " " << b.caption;
  EXPECT_EQ(entry(photo)->Caption, c200);

  // A document answers ok and stays as it was.
  EXPECT_EQ(cap(doc, "一份文件", "x").status, 200);
  EXPECT_TRUE(entry(doc)->Caption.empty());

  call("/rapi/ai/save", {{"sendImages", false}}, house.devA);
  EXPECT_EQ(cap(photo, "ok", "").error(), "E:noAccess:");
}

TEST_F(Assistant, AHandMadeCaptionInAReadOnlyShareStays) {
  const std::string shared = house.mkdir(house.a + "/shared");
  put(shared + "/hand.jpg", [](IdxEntry& e) {
    e.Caption = "阿嬤的生日";
    e.CapMan = true;
  });
  put(shared + "/plain.jpg");
  addShare(house.devA, shared, "ub", "ro", false);
  enable(house.devB, {shared}, true);
  for (const char* name : {"/hand.jpg", "/plain.jpg"})
    EXPECT_EQ(call("/rapi/ai/caption", {{"path", shared + name}, {"caption", "一張照片"}, {"tags", ""}}, house.devB).status,
              200);
  EXPECT_EQ(entry(shared + "/hand.jpg")->Caption, "阿嬤的生日");
  EXPECT_EQ(entry(shared + "/plain.jpg")->Caption, "一張照片");
  // Its owner may still replace it.
  Device owner = house.devA;
  owner.CanUpload = true;
  enable(owner, {shared}, true);
  call("/rapi/ai/caption", {{"path", shared + "/hand.jpg"}, {"caption", "生日蛋糕"}}, owner);
  EXPECT_EQ(entry(shared + "/hand.jpg")->Caption, "生日蛋糕");
}

TEST_F(Assistant, TheTwentyFifthCaptionStoreStartsAnIndexSave) {
  const std::string pics = house.mkdir(house.a + "/pics");
  put(pics + "/p.jpg");
  enable(house.devA, {pics}, true);
  for (int i = 0; i < 20; i++) capStoreCounted();  // the cloud captioner's stores
  const uint64_t written = idxFilesWritten();
  for (int i = 0; i < 4; i++) aiSaveCaption(house.devA, pics + "/p.jpg", "第 " + std::to_string(i) + " 次", "");
  EXPECT_EQ(capStoreSavesStarted(), 0u);
  aiSaveCaption(house.devA, pics + "/p.jpg", "第五次", "");
  EXPECT_EQ(capStoreSavesStarted(), 1u);
  EXPECT_TRUE(test::eventually([&] { return idxFilesWritten() > written; }, std::chrono::seconds(60)));
}

// ---- retrieval context ----

struct AssistantContext : Assistant {
  std::string docs = house.mkdir(house.owner + "/docs"), pics = house.mkdir(house.owner + "/pics");
  AssistantContext() {
    {
      std::lock_guard l(searchedMu);
      searched.clear();
    }
    aiSetSearchHook(recordSearch);
  }
  static size_t blocks(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<資料 編號="); at != std::string::npos; at = text.find("<資料 編號=", at + 1)) n++;
    return n;
  }
  // The body of block n: what follows its header line, up to its footer.
  static std::string body(const std::string& text, int n) {
    const size_t head = text.find("<資料 編號=\"" + std::to_string(n) + "\">\n");
    if (head == std::string::npos) return "<none>";
    const size_t start = text.find('\n', text.find('\n', head) + 1) + 1;
    return text.substr(start, text.find("</資料>\n", start) - start);
  }
};

TEST_F(AssistantContext, QueriesHitsAndScopes) {
  enable(house.admin, {docs, pics});
  put(docs + "/保險單.txt", [](IdxEntry& e) { e.Text = "汽車保險 續約"; });
  put(pics + "/beach.jpg", [](IdxEntry& e) {
    e.Caption = "保險 海邊";
    e.Taken = test::localUnix(2025, 7, 3, 9, 5);
    e.Place = "台東";
    e.Tags = "海邊, beach";
  });
  put(pics + "/保險箱.jpg");
  put(house.owner + "/other/保險.txt", [](IdxEntry& e) { e.Text = "保險"; });  // readable, not chosen

  auto r = call("/rapi/ai/context",
                {{"q", "  保險什麼時候到期？ "},
                 {"queries", Json::array({"保險", "續約", Json::object({{"x", 1}}), "  ", "海邊", "四", "五"})}},
                house.admin);
  ASSERT_EQ(r.status, 200) << r.body;
  {
    std::lock_guard l(searchedMu);
    EXPECT_EQ(searched, (std::vector<std::string>{"保險", "續約", "海邊", "保險什麼時候到期？"}));
  }
  const std::string text = r.body["text"];
  EXPECT_EQ(blocks(text), 3u) << text;
  EXPECT_EQ(text.find("other"), std::string::npos);
  std::vector<std::string> paths;
  for (size_t i = 0; i < r.body["sources"].size(); i++) {
    const Json& s = r.body["sources"][i];
    EXPECT_EQ(s["n"], i + 1);
    paths.push_back(s["path"]);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{docs + "/保險單.txt", pics + "/beach.jpg", pics + "/保險箱.jpg"}));
  for (int n = 1; n <= 3; n++) {
    const std::string path = r.body["sources"][n - 1]["path"];
    if (path == pics + "/beach.jpg")
      EXPECT_EQ(body(text, n), "照片。拍攝：2025/07/03 09:05。地點：台東。描述：保險 海邊。關鍵字：海邊, beach\n");
    else if (path == pics + "/保險箱.jpg")
      EXPECT_EQ(body(text, n), "照片。拍攝：。地點：。描述：（尚未描述）。關鍵字：\n");
    else
      EXPECT_EQ(body(text, n), "汽車保險 續約\n");
  }
  EXPECT_NE(text.find("<資料 編號=\"1\">\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 10), "資料：\n");
  EXPECT_EQ(text.substr(text.size() - std::string("\n問題：保險什麼時候到期？").size()), "\n問題：保險什麼時候到期？");
  EXPECT_EQ(r.body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(r.body["docs"], Json::array());
  const std::string sys = r.body["system"];
  for (const char* part : {"Tarnhold", "潭赫匯所", "[1]", "繁體中文"}) EXPECT_NE(sys.find(part), std::string::npos) << part;

  for (const Json& q : {Json("   "), Json(), Json(5)})
    EXPECT_EQ(call("/rapi/ai/context", {{"q", q}}, house.admin).error(), "E:badAction:") << q;
}

TEST_F(AssistantContext, TwelveBlocksAtMostAndNothingFound) {
  enable(house.admin, {docs});
  for (int i = 0; i < 13; i++) put(docs + "/收據" + std::to_string(i) + ".txt", [](IdxEntry& e) { e.Text = "收據"; });
  auto r = call("/rapi/ai/context", {{"q", "收據"}}, house.admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(blocks(r.body["text"]), 12u);
  EXPECT_EQ(r.body["sources"].size(), 12u);

  auto none = call("/rapi/ai/context", {{"q", "火星旅館"}}, house.admin);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body["text"], "資料：\n（在允許的資料夾裡找不到相關的檔案）\n\n問題：火星旅館");
  EXPECT_EQ(none.body["docs"], Json::array());
  EXPECT_EQ(none.body["sources"], Json::array());

  mutate([](State& s) { s.AIHouse = false; });
  EXPECT_EQ(call("/rapi/ai/context", {{"q", "收據"}}, house.admin).error(), "E:aiOff:");
}

TEST_F(AssistantContext, TheTextBudget) {
  enable(house.admin, {docs});
  for (int i = 0; i < 6; i++) put(docs + "/report" + std::to_string(i) + ".txt", [](IdxEntry& e) { e.Text = std::string(16384, 'x'); });
  const std::string text = call("/rapi/ai/context", {{"q", "report"}}, house.admin).body["text"];
  ASSERT_EQ(blocks(text), 6u);
  const std::string mark = "…（以下省略）";
  for (int n = 1; n <= 4; n++) EXPECT_EQ(body(text, n), std::string(12000, 'x') + mark + "\n") << n;
  EXPECT_EQ(body(text, 5), std::string(11916, 'x') + mark + "\n");
  EXPECT_EQ(body(text, 6), "（沒有可讀的文字內容）\n");
}

TEST_F(AssistantContext, ACutNeverSplitsACharacter) {
  enable(house.admin, {docs});
  // 3-byte characters after one ASCII byte: byte 12,000 falls inside a character.
  put(docs + "/長文.txt", [](IdxEntry& e) { e.Text = "a" + repeat("長", 5000); });
  const std::string text = call("/rapi/ai/context", {{"q", "長文"}}, house.admin).body["text"];
  EXPECT_EQ(body(text, 1), "a" + repeat("長", 3999) + "…（以下省略）\n");
}

TEST_F(AssistantContext, PdfsAsTextAttachedOrNot) {
  const std::string bills = house.mkdir(house.a + "/bills"), mine = house.mkdir(house.b + "/invoices");
  const std::string blank = test::textPdf({""});
  std::ofstream(mine + "/invoice-text.pdf") << test::textPdf({"BT /F1 12 Tf 72 712 Td (invoice total 300) Tj ET"});
  for (int i = 1; i <= 3; i++) std::ofstream(mine + "/invoice-scan" + std::to_string(i) + ".pdf") << blank;
  {
    test::PdfMaker big;
    big.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    std::string noise(6 * 1024 * 1024 + 100, '\0');
    for (size_t i = 0; i < noise.size(); i++) noise[i] = char((i * 2654435761u) >> 13);
    big.stream(3, "", noise);
    std::ofstream(mine + "/invoice-big.pdf") << big.str();
  }
  std::ofstream(bills + "/statement.pdf") << blank;
  addShare(house.devA, bills, "ub", "ro", true);  // no download
  idxUpdate();  // the real indexer reads the PDFs
  ASSERT_FALSE(entry(mine + "/invoice-text.pdf")->Text.empty());
  ASSERT_TRUE(trimSpace(entry(mine + "/invoice-scan1.pdf")->Text.str()).empty());  // page breaks at most
  enable(house.devB, {mine, bills});

  auto r = call("/rapi/ai/context", {{"q", "invoice"}}, house.devB);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = r.body["text"];
  ASSERT_EQ(r.body["sources"].size(), 5u) << text;
  ASSERT_EQ(r.body["docs"].size(), 2u);
  int attached = 0, scansLeft = 0;
  for (int n = 1; n <= 5; n++) {
    const std::string path = r.body["sources"][n - 1]["path"], name = r.body["sources"][n - 1]["name"];
    const std::string b = body(text, n);
    if (name == "invoice-text.pdf") {
      EXPECT_NE(b.find("invoice total 300"), std::string::npos) << b;
    } else if (name == "invoice-big.pdf") {
      EXPECT_EQ(b, "（沒有可讀的文字內容）\n");
    } else if (b == "（沒有可讀的文字內容）\n") {
      scansLeft++;
      EXPECT_EQ(attached, 2) << "the third scan is the one left out";
    } else {
      EXPECT_EQ(b, "（PDF 全文附在文件 [" + std::to_string(n) + "]）\n");
      const Json& d = r.body["docs"][attached++];
      EXPECT_EQ(d["n"], n);
      EXPECT_EQ(d["title"], "[" + std::to_string(n) + "] " + name);
      EXPECT_EQ(b64Decode(d["data"].get<std::string>()).value_or(""), blank);
    }
  }
  EXPECT_EQ(attached, 2);
  EXPECT_EQ(scansLeft, 1);

  // Shared without the right to download: never attached.
  auto s = call("/rapi/ai/context", {{"q", "statement"}}, house.devB);
  ASSERT_EQ(s.body["sources"].size(), 1u) << s.body;
  EXPECT_EQ(body(s.body["text"], 1), "（沒有可讀的文字內容）\n");
  EXPECT_EQ(s.body["docs"], Json::array());
}

TEST_F(AssistantContext, ALinkedPdfIsAttachedOnlyWithTheRightsOfItsTarget) {
  const std::string mine = house.mkdir(house.a + "/docs");
  const std::string blank = test::textPdf({""});
  std::ofstream(house.b + "/secret.pdf") << blank;
  std::ofstream(mine + "/own.pdf") << blank;
  fs::create_symlink(house.b + "/secret.pdf", mine + "/scan-link.pdf");
  fs::create_symlink(mine + "/own.pdf", mine + "/scan-own.pdf");
  put(mine + "/scan-link.pdf");
  put(mine + "/scan-own.pdf");
  enable(house.devA, {mine});
  auto r = call("/rapi/ai/context", {{"q", "scan"}}, house.devA);
  ASSERT_EQ(r.body["sources"].size(), 2u) << r.body;
  ASSERT_EQ(r.body["docs"].size(), 1u);
  const int own = r.body["sources"][0]["name"] == "scan-own.pdf" ? 1 : 2;
  EXPECT_EQ(r.body["docs"][0]["n"], own);
  EXPECT_EQ(body(r.body["text"], 3 - own), "");  // the link's target is another person's file
}

// ---- history ----

TEST_F(Assistant, HistoryEntriesAndTheirChecks) {
  TestClock clk{test::localUnix(2026, 3, 1, 10, 0)};
  setClock(&clk);
  struct Restore {
    ~Restore() { setClock(nullptr); }
  } restore;
  const std::string docs = house.mkdir(house.a + "/docs");
  std::ofstream(docs + "/ok.txt") << "x";
  enable(house.devA, {docs});
  auto add = call("/rapi/ai/history/add",
                  {{"q", "問題"},
                   {"a", "答案 [1]"},
                   {"at", 5},
                   {"sources", Json::array({{{"n", 1}, {"path", docs + "/ok.txt"}, {"name", "ok.txt"}, {"kind", "doc"}, {"dir", "a/docs"}},
                                            "string",
                                            {{"n", 2}, {"path", house.b + "/x.txt"}, {"name", "x.txt"}},
                                            {{"n", 3.7}, {"path", docs}, {"name", 5}},
                                            {{"n", 1e99}, {"path", docs}}})}},
                  house.devA);
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body, Json({{"ok", true}}));
  const Json items = call("/rapi/ai/history", Json::object(), house.devA).body["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["at"], test::localUnix(2026, 3, 1, 10, 0));
  ASSERT_EQ(items[0]["sources"].size(), 3u) << items;
  EXPECT_EQ(items[0]["sources"][0],
            Json({{"n", 1}, {"path", docs + "/ok.txt"}, {"name", "ok.txt"}, {"kind", "doc"}, {"dir", "a/docs"}}));
  EXPECT_EQ(items[0]["sources"][1], Json({{"n", 3}, {"path", docs}, {"name", ""}, {"kind", ""}, {"dir", ""}}));
  EXPECT_EQ(items[0]["sources"][2]["n"], 0);

  struct Bad {
    Json body;
  } bad[] = {
      {{{"q", std::string(4001, 'q')}, {"a", "a"}}},
      {{{"q", "q"}, {"a", std::string(40001, 'a')}}},
      {{{"q", ""}, {"a", "a"}}},
      {{{"q", "q"}}},
      {{{"q", 1}, {"a", "a"}}},
  };
  for (const Bad& b : bad) EXPECT_EQ(call("/rapi/ai/history/add", b.body, house.devA).error(), "E:badAction:");
  EXPECT_EQ(call("/rapi/ai/history/add", {{"q", std::string(4000, 'q')}, {"a", std::string(40000, 'a')}}, house.devA).status,
            200);

  struct stat st {};
  ASSERT_EQ(::stat(histFile("ua").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dirOf(histFile("ua")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Assistant, HistoryKeepsFiftyAndNeedsNoSettingsToReadOrClear) {
  const std::string docs = house.mkdir(house.owner + "/docs");
  enable(house.admin, {docs});
  for (int i = 0; i < 51; i++)
    ASSERT_EQ(call("/rapi/ai/history/add", {{"q", "q" + std::to_string(i)}, {"a", "a"}}, house.admin).status, 200);
  const Json items = call("/rapi/ai/history", Json::object(), house.admin).body["items"];
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["q"], "q1");
  EXPECT_EQ(items[49]["q"], "q50");
  EXPECT_EQ(items[0]["sources"], Json::array());

  // A person without settings reads an empty history and clears a missing one.
  EXPECT_EQ(call("/rapi/ai/history", Json::object(), house.devB).body, Json({{"items", Json::array()}}));
  EXPECT_EQ(call("/rapi/ai/clear", Json::object(), house.devB).body, Json({{"ok", true}}));
  EXPECT_EQ(call("/rapi/ai/history/add", {{"q", "q"}, {"a", "a"}}, house.devB).error(), "E:aiDisabled:");

  // The owner's history goes with a clear, even with the assistant off.
  call("/rapi/ai/save", {{"enabled", false}}, house.admin);
  EXPECT_EQ(call("/rapi/ai/clear", Json::object(), house.admin).status, 200);
  EXPECT_FALSE(fs::exists(histFile("@owner")));

  // A file that is not JSON reads as empty and is replaced by the next add.
  call("/rapi/ai/save", {{"enabled", true}}, house.admin);
  std::ofstream(histFile("@owner")) << "{not json";
  EXPECT_EQ(call("/rapi/ai/history", Json::object(), house.admin).body["items"], Json::array());
  ASSERT_EQ(call("/rapi/ai/history/add", {{"q", "again"}, {"a", "a"}}, house.admin).status, 200);
  EXPECT_EQ(loadHistory("@owner").size(), 1u);
}

TEST_F(Assistant, HistoryFilesStayInTheirFolder) {
  const std::string dir = house.data.file("ai");
  for (const char* key : {"@owner", "a/../../b", "..\\x", "/etc/passwd", "..", ""})
    EXPECT_EQ(dirOf(histFile(key)), dir) << key;
  EXPECT_EQ(histFile("@owner"), dir + "/_owner.json");
  EXPECT_EQ(histFile("a/b\\c"), dir + "/a_b_c.json");
  saveHistory("../escape", QA{.Q = "q", .A = "a"});
  EXPECT_TRUE(fs::exists(dir + "/.._escape.json"));
}

TEST_F(Assistant, ParallelAddsFromTwoDevicesAllStay) {
  const std::string docs = house.mkdir(house.owner + "/docs");
  enable(house.admin, {docs});
  Device second = house.admin;
  second.ID = "dAdmin2";
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; i++)
    ts.emplace_back([&, i] {
      auto r = call("/rapi/ai/history/add", {{"q", "q" + std::to_string(i)}, {"a", "a"}}, i % 2 ? second : house.admin);
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& t : ts) t.join();
  std::set<std::string> qs;
  for (const QA& e : loadHistory("@owner")) qs.insert(e.Q);
  EXPECT_EQ(qs.size(), 20u);
}

TEST_F(Assistant, AnEntryThatCannotBeWrittenIsAnErrorAndTheOldFileStays) {
  const std::string docs = house.mkdir(house.owner + "/docs");
  enable(house.admin, {docs});
  ASSERT_EQ(call("/rapi/ai/history/add", {{"q", "first"}, {"a", "a"}}, house.admin).status, 200);
  const std::string before = readFile(histFile("@owner")).data;
  fs::create_directory(histFile("@owner") + ".tmp");  // the write's temporary file cannot be made
  auto r = call("/rapi/ai/history/add", {{"q", "second"}, {"a", "a"}}, house.admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(readFile(histFile("@owner")).data, before);
}

}  // namespace
