#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"

// Symbolic links inside household folders, against the real binary: a link reaches only
// what the device could reach without it, on every files and media route.
namespace th::test {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& p, std::string_view data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

bool rightsError(const std::string& e) {
  return e.rfind("E:outside:", 0) == 0 || e.rfind("E:noShare:", 0) == 0;
}

class Links : public Household {
 protected:
  // "200" for a served reply, else the error the server gave.
  std::string fetch(Member& m, const std::string& route, const std::string& path, const std::string& extra = "") {
    Response r = m.c->get(route + "?path=" + http::queryEscape(path) + extra);
    if (r.status == 200) return "200";
    try {
      Json j = parseJson(r.body);
      if (j.is_object() && j.contains("error")) return j["error"].get<std::string>();
    } catch (const std::exception&) {
    }
    return "status " + std::to_string(r.status);
  }
  Response upload(Member& m, const std::string& dir, const std::string& name, const std::string& data,
                  const std::string& sub = "") {
    static std::atomic<int> n{0};
    std::string q = "/rapi/upload?dir=" + http::queryEscape(dir) + "&name=" + http::queryEscape(name) +
                    "&id=up" + std::to_string(100000 + n++) + "&offset=0&total=" + std::to_string(data.size());
    if (!sub.empty()) q += "&sub=" + http::queryEscape(sub);
    RequestOpts o;
    o.contentType = "application/octet-stream";
    return m.c->post(q, data, o);
  }
  static std::string err(const Response& r) {
    try {
      Json j = parseJson(r.body);
      if (j.contains("error")) return j["error"];
      if (j.value("ok", false)) return "ok";
    } catch (const std::exception&) {
    }
    return "status " + std::to_string(r.status);
  }
  std::string op(Member& m, const std::string& route, const Json& body) {
    Json r = post(m, route, body);
    return r.value("ok", false) ? "ok" : r.value("error", r.dump());
  }
};

// Every files and media route, for each link target and both roles: Ben's links in his
// folder, the owner's in the owner's root.
TEST_F(Links, ReadRoutesFollowALinkOnlyWhereTheRightsReach) {
  const std::string secretTxt = "owner's secret";
  for (auto& dir : {owner, a, a + "/trip", data, base + "/disk2"}) {
    writeFile(dir + "/secret.txt", secretTxt);
    writeFile(dir + "/pic.jpg", "not really a photo");
    writeFile(dir + "/clip.mp4", "not really a video");
  }
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "ro"}})["ok"], true);
  fs::create_directory_symlink(owner, b + "/l-owner");
  fs::create_directory_symlink(a, b + "/l-amy");
  fs::create_directory_symlink("/", b + "/l-root");
  fs::create_directory_symlink(data, b + "/l-data");
  fs::create_directory_symlink(a + "/trip", b + "/l-shared");
  fs::create_symlink(b + "/l-loop", b + "/l-loop");
  fs::create_directory_symlink(a, owner + "/m-amy");
  fs::create_directory_symlink("/", owner + "/m-root");
  fs::create_directory_symlink(data, owner + "/m-data");
  fs::create_directory_symlink(a + "/trip", owner + "/m-shared");
  fs::create_directory_symlink(base + "/disk2", owner + "/m-disk");

  // The folder each link stands for as the device sees it through the link; the links to
  // "/" reach the others by their absolute paths.
  struct Target {
    Member* m;
    std::string folder;
    bool may;
  };
  std::vector<Target> targets = {
      {&ben, b + "/l-owner", false},         {&ben, b + "/l-amy", false},
      {&ben, b + "/l-root" + owner, false},  {&ben, b + "/l-root" + a, false},
      {&ben, b + "/l-root" + data, false},   {&ben, b + "/l-data", false},
      {&ben, b + "/l-shared", true},         {&own, owner + "/m-amy", false},
      {&own, owner + "/m-root" + owner, true}, {&own, owner + "/m-root" + a, false},
      {&own, owner + "/m-root" + data, false}, {&own, owner + "/m-data", false},
      {&own, owner + "/m-shared", false},    {&own, owner + "/m-disk", true},
  };
  struct Route {
    std::string route, file, extra;  // file empty: the route takes the folder
  };
  std::vector<Route> routes = {
      {"/rapi/raw", "secret.txt", ""},        {"/rapi/download", "secret.txt", ""},
      {"/rapi/preview", "secret.txt", ""},    {"/rapi/thumb", "pic.jpg", "&size=320"},
      {"/rapi/photoinfo", "pic.jpg", ""},     {"/rapi/vthumb", "clip.mp4", ""},
      {"/rapi/vinfo", "clip.mp4", ""},        {"/rapi/hls/master.m3u8", "clip.mp4", ""},
      {"/rapi/vstream", "clip.mp4", ""},      {"/rapi/list", "", ""},
      {"/rapi/album", "", ""},                {"/rapi/videos", "", ""},
      {"/rapi/collect", "", "&kind=doc"},
  };
  for (auto& t : targets)
    for (auto& rt : routes) {
      const std::string path = rt.file.empty() ? t.folder : t.folder + "/" + rt.file;
      const std::string got = fetch(*t.m, rt.route, path, rt.extra);
      SCOPED_TRACE(rt.route + " " + path + " by " + t.m->id + ": " + got);
      EXPECT_EQ(rightsError(got), !t.may);
      const bool plain = rt.route == "/rapi/raw" || rt.route == "/rapi/list" || rt.route == "/rapi/collect";
      if (t.may && plain) {
        EXPECT_EQ(got, "200");
      }
    }

  // The files the server must never hand out, whoever asks.
  for (auto& p : {b + "/l-data/state.json", b + "/l-data/tls-key.pem", b + "/l-root/etc/passwd"})
    EXPECT_TRUE(rightsError(fetch(ben, "/rapi/download", p))) << p;
  for (auto& p : {owner + "/m-data/state.json", owner + "/m-data/tls-key.pem", owner + "/m-root" + data + "/state.json"})
    EXPECT_TRUE(rightsError(fetch(own, "/rapi/download", p))) << p;
  Response served = ben.c->get("/rapi/raw?path=" + http::queryEscape(b + "/l-shared/secret.txt"));
  EXPECT_EQ(served.body, secretTxt);

  // A link loop is an error, not a hang.
  EXPECT_NE(fetch(ben, "/rapi/list", b + "/l-loop"), "200");
  EXPECT_NE(fetch(ben, "/rapi/raw", b + "/l-loop/x"), "200");

  // The listing keeps the links: a folder where the device may follow, a plain entry
  // where it may not; the loop, like a dangling link, is left out.
  auto kinds = [&](Member& m, const std::string& dir) {
    std::map<std::string, std::string> out;
    Json l = get(m, "/rapi/list?path=" + http::queryEscape(dir));
    for (auto& it : l["items"]) out[it["name"].get<std::string>()] = it["kind"].get<std::string>();
    return out;
  };
  auto benSees = kinds(ben, b);
  EXPECT_EQ(benSees["l-shared"], "folder");
  for (auto n : {"l-owner", "l-amy", "l-root", "l-data"}) EXPECT_EQ(benSees[n], "file") << n;
  EXPECT_FALSE(benSees.count("l-loop"));
  auto ownSees = kinds(own, owner);
  EXPECT_EQ(ownSees["m-root"], "folder");
  EXPECT_EQ(ownSees["m-disk"], "folder");
  for (auto n : {"m-amy", "m-data", "m-shared"}) EXPECT_EQ(ownSees[n], "file") << n;
  // The video listing leaves out what it may not follow.
  Json vids = get(ben, "/rapi/videos?path=" + http::queryEscape(b));
  ASSERT_EQ(vids["folders"].size(), 1u) << vids.dump();
  EXPECT_EQ(vids["folders"][0]["name"], "l-shared");

  // A share cannot hand on what a link reaches beyond the sharer's rights.
  EXPECT_TRUE(rightsError(
      post(ben, "/rapi/share/add", {{"path", b + "/l-owner"}, {"to", "uc"}, {"perm", "ro"}}).value("error", "")));
}

TEST_F(Links, WritesThroughLinksAreRefusedAndDeletesMoveTheLinkItself) {
  writeFile(owner + "/secret.txt", "owner's");
  writeFile(a + "/diary.txt", "amy's");
  writeFile(a + "/trip/note.txt", "shared");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "ro"}})["ok"], true);
  fs::create_directory_symlink(owner, b + "/l-owner");
  fs::create_directory_symlink(a, b + "/l-amy");
  fs::create_directory_symlink(data, b + "/l-data");
  fs::create_directory_symlink(a + "/trip", b + "/l-shared");
  fs::create_directory_symlink("/", b + "/l-root");
  writeFile(b + "/mine.txt", "ben's");

  for (auto& dir : {b + "/l-owner", b + "/l-amy", b + "/l-data", b + "/l-root" + owner}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(rightsError(err(upload(ben, dir, "x.txt", "ben was here"))));
    // Through "sub" a link is never entered at all.
    EXPECT_NE(err(upload(ben, b, "y.txt", "ben was here", dir.substr(b.size() + 1))), "ok");
    EXPECT_TRUE(rightsError(op(ben, "/rapi/fs/mkdir", {{"path", dir}, {"name", "new"}})));
    EXPECT_TRUE(rightsError(op(ben, "/rapi/fs/move", {{"path", b + "/mine.txt"}, {"dest", dir}})));
  }
  EXPECT_EQ(err(upload(ben, b + "/l-shared", "x.txt", "no")), "E:readOnlyShare:");
  EXPECT_EQ(op(ben, "/rapi/fs/mkdir", {{"path", b + "/l-shared"}, {"name", "new"}}), "E:readOnlyShare:");
  // The owner writes through no link into the data folder either.
  fs::create_directory_symlink(data, owner + "/m-data");
  EXPECT_TRUE(rightsError(err(upload(own, owner + "/m-data", "x.txt", "no"))));
  for (auto& dir : {owner, a, data})
    for (auto n : {"/x.txt", "/y.txt", "/new"}) EXPECT_FALSE(fs::exists(dir + n)) << dir + n;
  for (auto& p : {b + "/l-owner/secret.txt", b + "/l-amy/diary.txt", b + "/l-root" + owner + "/secret.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(rightsError(op(ben, "/rapi/fs/delete", {{"path", p}})));
    EXPECT_TRUE(rightsError(op(ben, "/rapi/fs/rename", {{"path", p}, {"name", "taken.txt"}})));
    EXPECT_TRUE(rightsError(op(ben, "/rapi/fs/move", {{"path", p}, {"dest", b}})));
  }
  EXPECT_EQ(op(ben, "/rapi/fs/delete", {{"path", b + "/l-shared/note.txt"}}), "E:readOnlyShare:");

  // Deleting, renaming and moving a link act on the link; purging it leaves the target.
  fs::create_directories(b + "/sub");
  EXPECT_EQ(op(ben, "/rapi/fs/rename", {{"path", b + "/l-amy"}, {"name", "l-amy2"}}), "ok");
  EXPECT_EQ(op(ben, "/rapi/fs/move", {{"path", b + "/l-amy2"}, {"dest", b + "/sub"}}), "ok");
  EXPECT_TRUE(fs::is_symlink(b + "/sub/l-amy2"));
  EXPECT_EQ(op(ben, "/rapi/fs/delete", {{"path", b + "/l-owner"}}), "ok");
  EXPECT_EQ(op(ben, "/rapi/fs/delete", {{"path", b + "/sub/l-amy2"}}), "ok");
  Json items = get(ben, "/rapi/trash/list")["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(post(ben, "/rapi/trash/purge", {{"all", true}})["n"], 2);
  EXPECT_TRUE(fs::exists(owner + "/secret.txt"));
  EXPECT_TRUE(fs::exists(a + "/diary.txt"));
  EXPECT_TRUE(get(own, "/rapi/trash/list")["items"].empty());
  EXPECT_TRUE(get(amy, "/rapi/trash/list")["items"].empty());

  // A trash folder replaced by a link shows nothing and purges nothing.
  writeFile(base + "/.tarnhold-trash/1700000000_abcd_old.txt", "owner's deleted");
  fs::remove_all(b + "/.tarnhold-trash");
  fs::create_directory_symlink(base + "/.tarnhold-trash", b + "/.tarnhold-trash");
  EXPECT_TRUE(get(ben, "/rapi/trash/list")["items"].empty());
  EXPECT_EQ(post(ben, "/rapi/trash/purge", {{"all", true}})["n"], 0);
  EXPECT_TRUE(fs::exists(base + "/.tarnhold-trash/1700000000_abcd_old.txt"));
}

// The owner's link to a second disk kept inside the base works like the disk itself.
TEST_F(Links, AnOwnersLinkToADiskInsideTheBaseListsServesUploadsAndTrashes) {
  const std::string disk = base + "/disk2";
  writeFile(disk + "/film/notes.txt", "on the second disk");
  start();
  fs::create_directory_symlink(disk, owner + "/disk");
  const std::string via = owner + "/disk";
  Json l = get(own, "/rapi/list?path=" + http::queryEscape(via));
  ASSERT_EQ(l["items"].size(), 1u) << l.dump();
  EXPECT_EQ(l["writable"], true);
  EXPECT_EQ(own.c->get("/rapi/raw?path=" + http::queryEscape(via + "/film/notes.txt")).body, "on the second disk");
  EXPECT_EQ(err(upload(own, via + "/film", "new.txt", "fresh")), "ok");
  EXPECT_TRUE(fs::exists(disk + "/film/new.txt"));
  EXPECT_EQ(op(own, "/rapi/fs/delete", {{"path", via + "/film/notes.txt"}}), "ok");
  EXPECT_FALSE(fs::exists(disk + "/film/notes.txt"));
  Json items = get(own, "/rapi/trash/list")["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(post(own, "/rapi/trash/restore", {{"ids", {items[0]["id"]}}})["n"], 1);
  EXPECT_TRUE(fs::exists(disk + "/film/notes.txt"));
  // Ben's devices reach none of it through a link of their own.
  fs::create_directory_symlink(disk, b + "/l-disk");
  EXPECT_TRUE(rightsError(fetch(ben, "/rapi/raw", b + "/l-disk/film/notes.txt")));
}

// A folder swapped for a link while uploads run never takes an upload elsewhere.
TEST_F(Links, AFolderSwappedForALinkDuringUploadsRedirectsNothing) {
  start();
  const std::string up = b + "/up", real = b + "/up.real";
  fs::create_directories(up);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::rename(up, real, ec);
      if (ec) continue;
      fs::create_directory_symlink(owner, up, ec);
      std::this_thread::yield();
      fs::remove(up, ec);
      fs::rename(real, up, ec);
    }
  });
  const std::string chunk(256 << 10, 'u');
  int done = 0;
  for (int i = 0; i < 50; i++)
    if (err(upload(ben, up, "f" + std::to_string(i) + ".bin", chunk, i % 2 ? "deep/er" : "")) == "ok") done++;
  stop = true;
  swapper.join();
  std::error_code ec;
  if (fs::is_symlink(up)) {
    fs::remove(up);
    fs::rename(real, up, ec);
  }
  int landed = 0;
  for (auto& e : fs::recursive_directory_iterator(up))
    if (e.is_regular_file() && e.path().extension() == ".bin") landed++;
  EXPECT_EQ(landed, done);
  for (auto& e : fs::recursive_directory_iterator(owner)) EXPECT_NE(e.path().extension(), ".bin") << e.path();
  EXPECT_FALSE(fs::exists(owner + "/deep"));
}

}  // namespace
}  // namespace th::test
