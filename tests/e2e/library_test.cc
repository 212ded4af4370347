#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"
#include "support/indexseed.h"
#include "support/wait.h"
#include "support/mntns.h"

// The file library keeps each person's files private and whole: folders that hold a
// person's folder, the program's own folders below a root, and the search index across
// changes, against the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class Library : public Household {
 protected:
  Library() {
    // Amy's folder lies below a folder of the owner's ("kids").
    a = base + "/kids/a";
    amy.folder = a;
  }
  std::string err(Member& m, const std::string& route, const Json& body) {
    Json r = post(m, route, body);
    return r.contains("ok") ? "ok" : r.value("error", r.dump());
  }
  std::string upload(Member& m, const std::string& dir, const std::string& sub, const std::string& name) {
    static int n = 0;
    std::string q = "/rapi/upload?dir=" + http::queryEscape(dir) + "&name=" + http::queryEscape(name) +
                    "&id=libup" + std::to_string(100000 + n++) + "&offset=0&total=1";
    if (!sub.empty()) q += "&sub=" + http::queryEscape(sub);
    Response r = m.c->post(q, "u", RequestOpts{{}, "application/octet-stream"});
    Json j = parseJson(r.body);
    return j.contains("name") ? "ok" : j.value("error", r.body);
  }
  Json search(Member& m, const std::string& query) {
    Response r = m.c->get("/rapi/search?q=" + http::queryEscape(query));
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return r.status == 200 ? parseJson(r.body) : Json::object();
  }
  static std::vector<std::string> paths(const Json& r) {
    std::vector<std::string> out;
    for (auto& it : r["items"]) out.push_back(it["path"].get<std::string>());
    return out;
  }
  // Waits (bounded) until a search for `query` gives exactly `want`.
  bool found(Member& m, const std::string& query, const std::vector<std::string>& want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      Json r = search(m, query);
      if (paths(r) == want && r["indexing"] == false) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << query << ": " << search(m, query).dump();
    return false;
  }
  std::string status(Member& m, const std::string& route, const std::string& path) {
    Response r = m.c->get(route + "?path=" + http::queryEscape(path));
    if (r.status == 200) return "200";
    Json j = parseJson(r.body.empty() ? "{}" : r.body);
    return j.value("error", std::to_string(r.status));
  }
};

// A folder holding a person's folder is neither deleted, moved nor renamed: her files, her
// trash and her vault stay where they are and out of the owner's reach.
TEST_F(Library, AFolderHoldingAPersonsFolderStaysPut) {
  putFile(a + "/diary.txt", "dear diary");
  putFile(a + "/.tarnhold-vault/key", "k");
  putFile(base + "/kids/drawing.txt");
  putFile(base + "/shelf/x.txt");
  start();
  const std::string kids = base + "/kids";
  EXPECT_EQ(err(own, "/rapi/fs/delete", {{"path", kids}}), "E:protected:");
  EXPECT_EQ(err(own, "/rapi/fs/rename", {{"path", kids}, {"name", "gone"}}), "E:protected:");
  EXPECT_EQ(err(own, "/rapi/fs/move", {{"path", kids}, {"dest", base + "/shelf"}}), "E:protected:");
  EXPECT_EQ(err(own, "/rapi/fs/move", {{"path", kids}, {"dest", owner}}), "E:protected:");
  EXPECT_EQ(readFile(a + "/diary.txt"), "dear diary");
  EXPECT_TRUE(fs::exists(a + "/.tarnhold-vault/key"));
  EXPECT_FALSE(fs::exists(base + "/.tarnhold-trash") && !fs::is_empty(base + "/.tarnhold-trash"));
  EXPECT_EQ(status(own, "/rapi/raw", a + "/diary.txt"), "E:outside:");
  // What the owner keeps there is still the owner's to change.
  EXPECT_EQ(err(own, "/rapi/fs/delete", {{"path", kids + "/drawing.txt"}}), "ok");
  EXPECT_EQ(err(own, "/rapi/fs/delete", {{"path", base + "/shelf"}}), "ok");
}

// The owner writes into a person's folder through an upload's sub-folder no more than with
// mkdir, and a refused upload makes no folder.
TEST_F(Library, UploadThroughSubKeepsThePersonsRights) {
  start();
  const std::string refused = err(own, "/rapi/fs/mkdir", {{"path", a}, {"name", "n"}});
  ASSERT_NE(refused, "ok");
  EXPECT_EQ(upload(own, base, "kids/a", "a.jpg"), refused);
  EXPECT_EQ(upload(own, base + "/kids", "a/new", "a.jpg"), refused);
  EXPECT_EQ(upload(own, base, "kids/fresh", "ok.jpg"), "ok");
  EXPECT_FALSE(fs::exists(a + "/a.jpg"));
  EXPECT_FALSE(fs::exists(a + "/new"));
  EXPECT_TRUE(fs::exists(base + "/kids/fresh/ok.jpg"));
  // A person's folder not made yet is not made by a refused upload either.
  fs::remove_all(cy.folder);
  EXPECT_EQ(upload(own, base, "c", "a.jpg"), refused);
  EXPECT_FALSE(fs::exists(cy.folder));
  EXPECT_EQ(upload(amy, a, "trip/deep", "mine.jpg"), "ok") << "her own folder";
}

// A person's trash and vault are reached only through their own routes: a share of her
// root shows neither, and nothing is written into a ".tarnhold-" folder.
TEST_F(Library, TrashAndVaultBehindAShareAreNotThere) {
  putFile(a + "/diary.txt", "secret");
  fs::create_directories(a);
  ASSERT_EQ(std::system(("convert -size 16x16 xc:red " + a + "/pic.jpg").c_str()), 0);
  putFile(a + "/.tarnhold-vault/key", "k");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a}, {"to", "ub"}})["ok"], true);
  ASSERT_EQ(err(amy, "/rapi/fs/delete", {{"path", a + "/diary.txt"}}), "ok");
  ASSERT_EQ(err(amy, "/rapi/fs/delete", {{"path", a + "/pic.jpg"}}), "ok");
  std::string entry, picEntry;
  for (auto& e : fs::directory_iterator(a + "/.tarnhold-trash")) {
    std::string n = e.path().filename();
    if (n.find("diary") != std::string::npos) entry = e.path();
    if (n.find("pic") != std::string::npos) picEntry = e.path();
  }
  ASSERT_FALSE(entry.empty());

  struct Case {
    Member* m;
    std::string route, path;
  };
  for (auto& c : std::vector<Case>{{&ben, "/rapi/list", a + "/.tarnhold-trash"},
                                   {&ben, "/rapi/raw", entry},
                                   {&ben, "/rapi/download", entry},
                                   {&ben, "/rapi/preview", entry},
                                   {&ben, "/rapi/thumb", picEntry},
                                   {&ben, "/rapi/raw", a + "/.tarnhold-vault/key"},
                                   {&ben, "/rapi/list", a + "/.tarnhold-vault"},
                                   {&amy, "/rapi/raw", entry},
                                   {&own, "/rapi/list", base + "/.tarnhold-trash"}})
    EXPECT_EQ(status(*c.m, c.route, c.path), "E:noFile:") << c.m->id << " " << c.route << " " << c.path;
  // Amy still sees and restores it through her trash.
  EXPECT_EQ(get(amy, "/rapi/trash/list")["items"].size(), 2u);

  // Nothing is written into or below a ".tarnhold-" folder.
  EXPECT_EQ(upload(amy, a + "/.tarnhold-trash", "", "in.txt"), "E:protected:");
  EXPECT_EQ(upload(amy, a + "/.tarnhold-vault", "", "in.txt"), "E:protected:");
  EXPECT_EQ(err(amy, "/rapi/fs/mkdir", {{"path", a + "/.tarnhold-trash"}, {"name", "n"}}), "E:protected:");
  EXPECT_EQ(err(amy, "/rapi/fs/mkdir", {{"path", a + "/.tarnhold-vault/x"}, {"name", "n"}}), "E:protected:");
  EXPECT_FALSE(fs::exists(a + "/.tarnhold-trash/in.txt"));
  EXPECT_FALSE(fs::exists(a + "/.tarnhold-vault/in.txt"));
}

// A name holding a kind word is found by that name; kind words standing alone still
// restrict the kinds as before.
TEST_F(Library, NamesHoldingKindWordsAreFoundByTheirNames) {
  for (auto n : {"報名表格.pdf", "歌詞.txt", "passwords.txt"}) putFile(owner + "/docs/" + n, "x");
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"報名表格", "報名表格.pdf"}, {"報名表格.pdf", "報名表格.pdf"}, {"歌詞", "歌詞.txt"}, {"passwords", "passwords.txt"}};
  for (auto& [query, name] : cases) EXPECT_TRUE(found(own, query, {owner + "/docs/" + name})) << query;
  Json p = search(own, "去年的照片")["parsed"];
  EXPECT_EQ(p["kinds"], Json::array({"image"}));
  EXPECT_EQ(p["terms"], Json::array());
  EXPECT_EQ(search(own, "passwords")["parsed"]["kinds"], Json::array());
  EXPECT_EQ(search(own, "word 檔")["parsed"]["kinds"], Json::array({"doc"}));
}

// Rename, move, delete, restore and uploads show in search at once, captions kept.
TEST_F(Library, SearchFollowsRenamesMovesDeletesAndRestores) {
  const std::string o = owner + "/p";
  for (auto n : {"cat.jpg", "dog.jpg", "gone.txt"}) putFile(o + "/" + n, n);
  fs::create_directories(owner + "/q");
  seedIndex(data, {{o + "/cat.jpg", "zebracat"}, {o + "/dog.jpg", "zebradog"}});
  start();
  ASSERT_TRUE(found(own, "zebracat", {o + "/cat.jpg"}));
  ASSERT_TRUE(found(own, "gone", {o + "/gone.txt"}));

  ASSERT_EQ(err(own, "/rapi/fs/rename", {{"path", o + "/cat.jpg"}, {"name", "kitty.jpg"}}), "ok");
  ASSERT_EQ(err(own, "/rapi/fs/move", {{"path", o + "/dog.jpg"}, {"dest", owner + "/q"}}), "ok");
  ASSERT_EQ(err(own, "/rapi/fs/delete", {{"path", o + "/gone.txt"}}), "ok");
  EXPECT_EQ(paths(search(own, "zebracat")), std::vector<std::string>{o + "/kitty.jpg"});
  EXPECT_EQ(paths(search(own, "kitty")), std::vector<std::string>{o + "/kitty.jpg"});
  EXPECT_EQ(paths(search(own, "zebradog")), std::vector<std::string>{owner + "/q/dog.jpg"});
  EXPECT_EQ(paths(search(own, "gone")), std::vector<std::string>{});

  Json items = get(own, "/rapi/trash/list")["items"];
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(post(own, "/rapi/trash/restore", {{"ids", {items[0]["id"]}}})["n"], 1);
  EXPECT_TRUE(found(own, "gone", {o + "/gone.txt"}));
  Response up = own.c->post("/rapi/upload?dir=" + http::queryEscape(o) + "&name=fresh.txt&id=libfresh1&offset=0&total=1",
                            "f", RequestOpts{{}, "application/octet-stream"});
  ASSERT_EQ(parseJson(up.body)["done"], true) << up.body;
  EXPECT_TRUE(found(own, "fresh", {o + "/fresh.txt"}));
}

// Walks of a tree 5,000 folders deep neither crash the server nor take long.
TEST_F(Library, AVeryDeepTreeIsWalkedSafely) {
  const std::string deep = owner + "/deep";
  fs::create_directories(deep);
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000; ++i) {
    if (i == 5) ::close(::openat(fd, "near.txt", O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(fd = next, 0);
  }
  ::close(::openat(fd, "far.jpg", O_CREAT | O_WRONLY, 0644));
  ::close(fd);
  start();
  const auto t0 = std::chrono::steady_clock::now();
  Response c = own.c->get("/rapi/collect?kind=doc&path=" + http::queryEscape(owner));
  ASSERT_EQ(c.status, 200) << c.body;
  Json items = parseJson(c.body)["items"];
  ASSERT_EQ(items.size(), 1u) << c.body;
  EXPECT_EQ(items[0]["name"], "near.txt");
  EXPECT_EQ(own.c->get("/rapi/album?path=" + http::queryEscape(owner)).status, 200);
  EXPECT_TRUE(found(own, "near", {items[0]["path"].get<std::string>()}));
  EXPECT_EQ(own.c->get("/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(std::system(("rm -rf " + deep).c_str()), 0);
}

// Search rows found through a no-download share say so, as listings do.
TEST_F(Library, SearchRowsCarryTheNoDownloadFlag) {
  putFile(a + "/trip/beach.jpg", "b");
  putFile(a + "/open/sea.jpg", "s");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"noDl", true}})["ok"], true);
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/open"}, {"to", "ub"}})["ok"], true);
  ASSERT_TRUE(found(ben, "beach", {a + "/trip/beach.jpg"}));
  EXPECT_EQ(search(ben, "beach")["items"][0].value("noDl", false), true);
  EXPECT_EQ(status(ben, "/rapi/download", a + "/trip/beach.jpg"), "E:noDownload:");
  ASSERT_TRUE(found(ben, "sea", {a + "/open/sea.jpg"}));
  EXPECT_FALSE(search(ben, "sea")["items"][0].contains("noDl"));
  EXPECT_FALSE(search(amy, "beach")["items"][0].contains("noDl")) << "her own file";
}

// A rename or move whose shares cannot be saved is undone and reported, never left with
// the shares naming the old place.
TEST_F(Library, AMoveWhoseSharesCannotBeSavedIsUndone) {
  putFile(a + "/trip/x.jpg");
  fs::create_directories(a + "/album");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}})["ok"], true);
  auto shared = [&] { return get(ben, "/rapi/share/mine")["items"][0]["path"]; };
  fs::create_directories(data + "/state.json.tmp/in-the-way");  // the state file cannot be written
  EXPECT_EQ(err(amy, "/rapi/fs/rename", {{"path", a + "/trip"}, {"name", "trip2"}}), "E:saveFail:");
  EXPECT_EQ(err(amy, "/rapi/fs/move", {{"path", a + "/trip"}, {"dest", a + "/album"}}), "E:saveFail:");
  EXPECT_TRUE(fs::exists(a + "/trip/x.jpg"));
  EXPECT_FALSE(fs::exists(a + "/trip2"));
  EXPECT_FALSE(fs::exists(a + "/album/trip"));
  EXPECT_EQ(shared(), a + "/trip");
  EXPECT_EQ(err(amy, "/rapi/fs/rename", {{"path", a + "/album"}, {"name", "album2"}}), "ok") << "no share inside";

  fs::remove_all(data + "/state.json.tmp");
  EXPECT_EQ(err(amy, "/rapi/fs/rename", {{"path", a + "/trip"}, {"name", "trip2"}}), "ok");
  EXPECT_EQ(shared(), a + "/trip2");
}

// An index file that cannot be read (a folder in its place) and the leftover of a killed
// save: the file is set aside once, saving resumes, and the leftover goes.
TEST_F(Library, AnUnreadableIndexFileIsSetAsideAndSavingResumes) {
  putFile(owner + "/kept.txt");
  fs::create_directories(data + "/index/index.gob/by-sudo");
  putFile(data + "/index/index.gob.tmp", "half a save");
  start();
  EXPECT_TRUE(found(own, "kept", {owner + "/kept.txt"}));
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(data + "/index/index.gob"); }));
  EXPECT_TRUE(fs::exists(data + "/index/index.gob.unreadable/by-sudo"));
  EXPECT_FALSE(fs::exists(data + "/index/index.gob.tmp"));
  const std::string log = srv->log();
  const std::string line = "已移到 index.gob.unreadable";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
}

// A name that is not UTF-8 (Big5 from an old disk) is listed in a form every route takes
// back: it opens, downloads, gets a valid new name and goes to the trash.
TEST_F(Library, ANameThatIsNotUtf8CanBeUsed) {
  const std::string big5 = "\xA4\xA4\xA4\xE5", shown = "\x01" "A4\x01" "A4\x01" "A4\x01" "E5";
  putFile(owner + "/old/" + big5 + ".txt", "big5 text");
  putFile(owner + "/old/" + big5 + "2.txt", "second");
  start();
  Json l = get(own, "/rapi/list?path=" + http::queryEscape(owner + "/old"));
  ASSERT_EQ(l["items"].size(), 2u) << l.dump();
  EXPECT_EQ(l["items"][0]["name"], shown + ".txt");
  const std::string p = l["items"][0]["path"], p2 = l["items"][1]["path"];
  EXPECT_EQ(p, owner + "/old/" + shown + ".txt");
  Response r = own.c->get("/rapi/raw?path=" + http::queryEscape(p));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "big5 text");
  EXPECT_EQ(own.c->get("/rapi/download?path=" + http::queryEscape(p)).status, 200);
  EXPECT_EQ(err(own, "/rapi/fs/rename", {{"path", p}, {"name", shown + "x.txt"}}), "E:badName:");
  EXPECT_EQ(err(own, "/rapi/fs/rename", {{"path", p}, {"name", "中文.txt"}}), "ok");
  EXPECT_EQ(readFile(owner + "/old/中文.txt"), "big5 text");
  EXPECT_EQ(err(own, "/rapi/fs/delete", {{"path", p2}}), "ok");
  EXPECT_FALSE(fs::exists(owner + "/old/" + big5 + "2.txt"));
  EXPECT_EQ(get(own, "/rapi/trash/list")["items"].size(), 1u);
}

// A file name holding a newline cannot forge a log line.
TEST_F(Library, ANewlineInANameIsEscapedInTheLog) {
  const std::string name = "x\n05-01 10:00:00 上傳完成：forged.jpg";
  putFile(owner + "/" + name, "not a picture");
  start();
  own.c->get("/rapi/thumb?size=320&path=" + http::queryEscape(owner + "/" + name));
  ASSERT_TRUE(srv->waitFor("縮圖失敗", 20000)) << srv->log();
  const std::string log = srv->log();
  EXPECT_EQ(log.find("\n05-01 10:00:00 上傳完成：forged"), std::string::npos) << log;
  EXPECT_NE(log.find("x\\n05-01 10:00:00 上傳完成：forged.jpg"), std::string::npos) << log;
}

// A file on a second disk mounted inside a root goes to that disk's own trash (nothing is
// copied across disks), is listed there and is restored to its place.
TEST_F(Library, ADeleteOnASecondDiskUsesThatDisksTrash) {
  const std::string usb = owner + "/usb";
  fs::create_directories(usb);
  MountNsBin ns({"--tmpfs", usb + "=320M"});  // above the upload reserve; tmpfs takes what it uses
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  start();
  auto inNs = [&](const std::string& cmd) {
    return std::system(("nsenter -t " + std::to_string(srv->pid()) + " -m -- sh -c '" + cmd + "'").c_str());
  };
  ASSERT_EQ(upload(own, usb, "sub", "a.txt"), "ok");
  EXPECT_EQ(err(own, "/rapi/fs/delete", {{"path", usb + "/sub/a.txt"}}), "ok");
  EXPECT_EQ(inNs("ls " + usb + "/.tarnhold-trash | grep -q _a.txt"), 0) << "in the disk's own trash";
  EXPECT_EQ(inNs("test -e " + usb + "/sub/a.txt"), 256);
  if (fs::exists(base + "/.tarnhold-trash"))
    for (auto& e : fs::directory_iterator(base + "/.tarnhold-trash"))
      EXPECT_EQ(e.path().filename(), ".meta") << "nothing in the root's own trash";
  Json items = get(own, "/rapi/trash/list")["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["name"], "a.txt");
  EXPECT_EQ(items[0]["dir"], "sub");
  EXPECT_EQ(get(amy, "/rapi/trash/list")["items"].size(), 0u);
  ASSERT_EQ(post(own, "/rapi/trash/restore", {{"ids", {items[0]["id"]}}})["n"], 1);
  EXPECT_EQ(inNs("test -e " + usb + "/sub/a.txt"), 0);
}

}  // namespace
}  // namespace th::test
