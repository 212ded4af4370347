/*
 * Each test plants files in the household's folders, acts as several members through the file,
 * share and trash routes, and checks both the answers and the disk. The helpers of the fixture
 * reduce an answer to one string, the new path or the error code, so that most steps fit on one
 * line. Steps within a test build on one another: a path returned by one move is often the source
 * of the next, and the counts of trash entries depend on the deletions before them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"
#include "support/mntns.h"

// Folder operations and the trash, against the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so tests name only files. An existing file is replaced, and the
// stream is closed on return, so the content is complete.
void writeFile(const std::string& p, std::string_view data = "x") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class Ops : public Household {
 protected:
  // Falls back to the whole answer, so an unexpected success shows its content in the failed
  // comparison.
  std::string err(Member& m, const std::string& route, const Json& body) {
    Json r = post(m, route, body);
    return r.value("error", r.dump());
  }
  // The path the server reports comes first, then the error code, then the raw answer. The path is
  // worth comparing because it can differ from the name asked for.
  std::string rename(Member& m, const std::string& p, const std::string& n) {
    Json r = post(m, "/rapi/fs/rename", {{"path", p}, {"name", n}});
    return r.value("path", r.value("error", r.dump()));
  }
  // `dest` is the target folder, not the new path; the file name in the result is the server's
  // choice when the name is taken.
  std::string move(Member& m, const std::string& p, const std::string& dest) {
    Json r = post(m, "/rapi/fs/move", {{"path", p}, {"dest", dest}});
    return r.value("path", r.value("error", r.dump()));
  }
  // Looks only for the key "ok", not at its value.
  std::string del(Member& m, const std::string& p) {
    Json r = post(m, "/rapi/fs/delete", {{"path", p}});
    return r.contains("ok") ? "ok" : r.value("error", r.dump());
  }
  Json trash(Member& m) { return get(m, "/rapi/trash/list")["items"]; }
  Json sharePaths(Member& m) {
    Json out = Json::array();
    // Kept in a variable on purpose: before C++23, looping directly over get(...)["items"] would
    // leave the loop reading an answer already destroyed.
    Json mine = get(m, "/rapi/share/mine");
    for (auto& s : mine["items"]) out.push_back(s["path"]);
    return out;
  }
};

TEST_F(Ops, RenameMoveAndTheirRefusals) {
  writeFile(a + "/trip/x.txt");
  writeFile(a + "/trip/sub/keep.txt");
  writeFile(a + "/a.txt");
  writeFile(a + "/b.txt");
  writeFile(a + "/.tarnhold-vault/secret");
  writeFile(a + "/.tarnhold-trash/1700000000_abcd_old.txt");
  writeFile(b + "/mine.txt");
  // Set before start(), so the household comes up with this right already withheld.
  cy.upload = false;
  start();
  // Gives Ben write access to trip. The cases below need it twice: the shared folder itself is
  // protected from him, while its contents are not.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "rw"}})["ok"], true);

  // Renaming to the present name succeeds and does not count as a taken name. The next line shows
  // that outer spaces are trimmed and that a change of case alone is a real rename.
  EXPECT_EQ(rename(amy, a + "/a.txt", "a.txt"), a + "/a.txt");
  EXPECT_EQ(rename(amy, a + "/a.txt", " A.txt "), a + "/A.txt");
  EXPECT_TRUE(fs::exists(a + "/A.txt"));
  EXPECT_EQ(rename(amy, a + "/A.txt", "b.txt"), "E:exists:");
  EXPECT_EQ(rename(amy, a + "/b.txt", ".b"), "E:badName:");
  EXPECT_EQ(rename(amy, a + "/b.txt", "x/y"), "E:badName:");
  EXPECT_EQ(rename(amy, a + "/gone.txt", "z.txt"), "E:noFile:");
  EXPECT_NE(srv->log().find("更名：" + a + "/a.txt → A.txt"), std::string::npos);

  // Protected: roots, the base, trash folders and what is in them, the program's own
  // folders, and for a member the root of a share given to it.
  struct Case {
    Member* m;
    std::string path;
  };
  // Each path is tried with both rename and delete. Both are refused, so no case disturbs the next
  // one.
  for (auto& c : std::vector<Case>{{&amy, a},
                                   {&own, owner},
                                   {&own, base},
                                   {&amy, a + "/.tarnhold-trash"},
                                   {&amy, a + "/.tarnhold-trash/1700000000_abcd_old.txt"},
                                   {&amy, a + "/.tarnhold-vault"},
                                   {&ben, a + "/trip"}}) {
    EXPECT_EQ(rename(*c.m, c.path, "new"), "E:protected:") << c.path;
    EXPECT_EQ(del(*c.m, c.path), "E:protected:") << c.path;
  }
  EXPECT_EQ(rename(ben, a + "/trip/x.txt", "y.txt"), a + "/trip/y.txt") << "inside an rw share";
  // Amy has no share of Ben's folder, so the source is out of her reach. Ben owns the source and
  // may write to the target, so the same file moves for him.
  EXPECT_EQ(move(amy, b + "/mine.txt", a), "E:outside:");
  EXPECT_EQ(move(ben, b + "/mine.txt", a + "/trip/sub"), a + "/trip/sub/mine.txt");

  // A folder cannot go below itself, nor into itself. A file moved to the folder it is already in
  // keeps its name and gets no " (1)".
  EXPECT_EQ(move(amy, a + "/trip", a + "/trip/sub"), "E:moveInto:");
  EXPECT_EQ(move(amy, a + "/trip", a + "/trip"), "E:moveInto:");
  EXPECT_EQ(move(amy, a + "/trip/y.txt", a + "/trip"), a + "/trip/y.txt");
  // The target folder has to exist; a move does not create it.
  EXPECT_EQ(move(amy, a + "/b.txt", a + "/none"), "E:noFolder:");
  EXPECT_EQ(move(amy, a + "/b.txt", a + "/.tarnhold-trash"), "E:protected:");

  // A member without the upload right changes nothing in its own folder.
  writeFile(cy.folder + "/c.txt");
  EXPECT_EQ(rename(cy, cy.folder + "/c.txt", "d.txt"), "E:noWritePerm:");
  EXPECT_EQ(del(cy, cy.folder + "/c.txt"), "E:noWritePerm:");
  EXPECT_EQ(err(cy, "/rapi/fs/mkdir", {{"path", cy.folder}, {"name", "n"}}), "E:noWritePerm:");
  // The route answers 405 to a GET, so a plain link cannot trigger a rename.
  EXPECT_EQ(own.c->get("/rapi/fs/rename").status, 405);
}

TEST_F(Ops, SharesFollowMovesAndTheNoDownloadRuleHolds) {
  writeFile(a + "/trip/a.jpg", "new");
  writeFile(a + "/trip/p.jpg");
  writeFile(a + "/album/a.jpg", "old");
  writeFile(a + "/wide/in/deep.txt");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip/a.jpg"}, {"to", "uc"}})["ok"], true);
  // The name is taken in album, so the number goes in before the extension and the file already
  // there keeps its content. The share must follow to the new name, not to the other a.jpg.
  EXPECT_EQ(move(amy, a + "/trip/a.jpg", a + "/album"), a + "/album/a (1).jpg");
  EXPECT_EQ(readFile(a + "/album/a.jpg"), "old");
  EXPECT_EQ(sharePaths(cy), Json::array({a + "/album/a (1).jpg"}));
  EXPECT_NE(srv->log().find("移動：" + a + "/trip/a.jpg → " + a + "/album/a (1).jpg"), std::string::npos);

  // A move cannot free a file from a no-download share; within the share it may move.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "rw"}, {"noDl", true}})["ok"],
            true);
  fs::create_directories(a + "/trip/sub");
  // Ben's own folder carries no such rule, so moving the file there would lift it. A subfolder of
  // the share is still under it.
  EXPECT_EQ(move(ben, a + "/trip/p.jpg", b), "E:noDownload:");
  EXPECT_EQ(move(ben, a + "/trip/p.jpg", a + "/trip/sub"), a + "/trip/sub/p.jpg");

  // Renaming a folder carries the shares below it; merged ones keep "rw".
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/wide/in"}, {"to", "uc"}})["ok"], true);
  EXPECT_EQ(rename(amy, a + "/wide", "broad"), a + "/broad");
  // Cy also has the earlier share of a single file, so the path is searched for in the list
  // instead of comparing the whole list.
  Json cyShares = sharePaths(cy);
  EXPECT_NE(std::find(cyShares.begin(), cyShares.end(), Json(a + "/broad/in")), cyShares.end()) << cyShares.dump();

  // Deleting a folder removes the shares inside it, and a restore does not bring them back.
  EXPECT_EQ(del(amy, a + "/broad"), "ok");
  cyShares = sharePaths(cy);
  EXPECT_EQ(std::find(cyShares.begin(), cyShares.end(), Json(a + "/broad/in")), cyShares.end());
  Json items = trash(amy);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  // The 7 is not a valid id. It is passed over without failing the request, and n counts just the
  // one item restored.
  EXPECT_EQ(post(amy, "/rapi/trash/restore", {{"ids", {items[0]["id"], 7}}})["n"], 1);
  EXPECT_TRUE(fs::exists(a + "/broad/in/deep.txt"));
  cyShares = sharePaths(cy);
  EXPECT_EQ(std::find(cyShares.begin(), cyShares.end(), Json(a + "/broad/in")), cyShares.end());
}

TEST_F(Ops, TrashBelongsToTheRootAndIsSeenByWhoDeleted) {
  writeFile(a + "/trip/x.txt", "xx");
  writeFile(a + "/trip/f/g.txt");
  writeFile(a + "/note.txt", "a");
  writeFile(owner + "/o.txt");
  start();
  // The owner is addressed as "@owner", Ben by his user id.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "@owner"}, {"perm", "rw"}})["ok"], true);
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "rw"}})["ok"], true);

  // The owner deletes in Amy's folder: the item goes to Amy's trash.
  EXPECT_EQ(del(own, a + "/trip/x.txt"), "ok");
  Json o = trash(own);
  ASSERT_EQ(o.size(), 1u) << o.dump();
  EXPECT_EQ(o[0]["name"], "x.txt");
  EXPECT_EQ(o[0]["owner"], "Amy");
  // Both fields are blank where they would name the caller: the owner sees owner "Amy" and by "",
  // while Amy sees by "dOwner" and owner "" for the same entry.
  EXPECT_EQ(o[0]["by"], "");
  EXPECT_EQ(o[0]["dir"], "trip");
  EXPECT_EQ(o[0]["kind"], "file");
  EXPECT_EQ(o[0]["size"], 2);
  // Just deleted, so all thirty days are left.
  EXPECT_EQ(o[0]["left"], 30);
  // The id is eight hex digits, a slash and the entry's file name, which is made of a time, four
  // characters and the former name. It is the same for both viewers, as checked below.
  EXPECT_TRUE(std::regex_match(o[0]["id"].get<std::string>(), std::regex(R"([0-9a-f]{8}/\d+_.{4}_x\.txt)")))
      << o[0]["id"];
  EXPECT_TRUE(fs::is_directory(a + "/.tarnhold-trash/.meta"));
  Json am = trash(amy);
  ASSERT_EQ(am.size(), 1u);
  EXPECT_EQ(am[0]["by"], "dOwner");
  EXPECT_EQ(am[0]["owner"], "");
  EXPECT_EQ(am[0]["id"], o[0]["id"]);

  // Ben deletes in Amy's share: Amy's trash, seen by Ben and Amy, not by Cy.
  EXPECT_EQ(del(ben, a + "/trip/f"), "ok");
  // Ben sees his own deletion but not the owner's; Amy sees both because the trash is in her
  // folder.
  EXPECT_EQ(trash(ben).size(), 1u);
  EXPECT_EQ(trash(ben)[0]["kind"], "folder");
  EXPECT_EQ(trash(amy).size(), 2u);
  EXPECT_TRUE(trash(cy).empty());

  // Restore: the gone former folder is made again; a taken name gets " (1)".
  EXPECT_EQ(del(amy, a + "/trip"), "ok");
  Json items = trash(amy);
  std::string xid;
  for (auto& it : items)
    if (it["name"] == "x.txt") xid = it["id"];
  ASSERT_FALSE(xid.empty()) << items.dump();
  EXPECT_EQ(post(amy, "/rapi/trash/restore", {{"ids", {xid}}})["n"], 1);
  EXPECT_EQ(readFile(a + "/trip/x.txt"), "xx");
  EXPECT_FALSE(fs::exists(a + "/trip/f")) << "only the restored item comes back";

  EXPECT_EQ(del(amy, a + "/note.txt"), "ok");
  // Takes the old name before the restore, so the restored file has to step aside and the new one
  // keeps its content.
  writeFile(a + "/note.txt", "b");
  std::string nid;
  for (auto& it : trash(amy))
    if (it["name"] == "note.txt") nid = it["id"];
  EXPECT_EQ(post(amy, "/rapi/trash/restore", {{"ids", {nid}}})["n"], 1);
  EXPECT_EQ(readFile(a + "/note (1).txt"), "a");
  EXPECT_EQ(readFile(a + "/note.txt"), "b");
  // An id already restored and one that never existed both count as nothing done, not as an error.
  EXPECT_EQ(post(amy, "/rapi/trash/restore", {{"ids", {nid, "nope/1_abcd_x"}}})["n"], 0);

  // Purge with "all" takes what the caller sees and nothing else: Ben's deletion in Amy's
  // trash goes, Amy's other entries stay; the owner's own trash is untouched.
  EXPECT_EQ(del(own, owner + "/o.txt"), "ok");
  // Two entries at this point, the folders f and trip, as x.txt and note.txt were restored. Ben's
  // purge takes f and leaves one.
  const size_t amyBefore = trash(amy).size();
  EXPECT_EQ(post(ben, "/rapi/trash/purge", {{"all", true}})["n"], 1);
  EXPECT_TRUE(trash(ben).empty());
  EXPECT_EQ(trash(amy).size(), amyBefore - 1);
  EXPECT_EQ(trash(own).size(), 1u);
  EXPECT_EQ(post(own, "/rapi/trash/purge", {{"ids", {trash(own)[0]["id"]}}})["n"], 1);
  EXPECT_TRUE(trash(own).empty());
  EXPECT_NE(srv->log().find("永久刪除資源回收桶裡的 1 個項目"), std::string::npos);
}

TEST_F(Ops, RestoreFallsBackToTheRootAndTheSweepAtStartKeepsThirtyDays) {
  const int64_t t = now();
  const std::string tr = a + "/.tarnhold-trash";
  // Builds a trash entry by hand, with its record only if `meta` is set. The four characters
  // "Ab_c" hold an underscore themselves, so splitting the name at underscores would give a wrong
  // former name. The content is the name, which lets the checks below tell the files apart.
  auto plant = [&](int64_t at, const std::string& name, bool meta, const std::string& orig) {
    std::string entry = std::to_string(at) + "_Ab_c_" + name;
    writeFile(tr + "/" + entry, name);
    if (meta)
      writeFile(tr + "/.meta/" + entry + ".json",
                Json{{"orig", orig}, {"by", "u:ua"}, {"byName", "Amy"}, {"at", at}}.dump());
    return entry;
  };
  // 29 days and 23 hours old, so one hour remains. It must survive the sweep and show 1 day left,
  // rounded up.
  std::string fresh = plant(t - (29 * 24 + 23) * 3600, "fresh.txt", true, a + "/gone/fresh.txt");
  std::string old = plant(t - 31 * 86400, "old.txt", true, a + "/old.txt");
  std::string blocked = plant(t - 60, "b.txt", true, a + "/file/sub/b.txt");
  plant(t - 60, "bare.txt", false, "");
  // A plain file stands where the former folder of b.txt would need a directory, so file/sub
  // cannot be made.
  writeFile(a + "/file", "a file where a folder was");
  start();
  // The sweep may still be running when start() returns, so this waits for up to 200 rounds of 100
  // ms.
  for (int i = 0; i < 200 && fs::exists(tr + "/" + old); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(tr + "/" + old));
  EXPECT_FALSE(fs::exists(tr + "/.meta/" + old + ".json"));

  Json items = trash(amy);
  ASSERT_EQ(items.size(), 3u) << items.dump();
  // Indexed by name, so the checks do not depend on the order of the list.
  Json byName;
  for (auto& it : items) byName[it["name"].get<std::string>()] = it;
  EXPECT_EQ(byName["fresh.txt"]["left"], 1);
  EXPECT_EQ(byName["fresh.txt"]["dir"], "gone");
  // Without a record the former folder is unknown and shown as "?".
  EXPECT_EQ(byName["bare.txt"]["dir"], "?");
  EXPECT_EQ(byName["b.txt"]["dir"], "file/sub");
  EXPECT_TRUE(trash(own).empty()) << "an entry without a record is only its root's";

  Json r = post(amy, "/rapi/trash/restore", {{"ids", {byName["fresh.txt"]["id"], byName["b.txt"]["id"]}}});
  EXPECT_EQ(r["n"], 2) << r.dump();
  EXPECT_EQ(readFile(a + "/gone/fresh.txt"), "fresh.txt");
  EXPECT_EQ(readFile(a + "/b.txt"), "b.txt") << "a former folder that cannot be made: the root";
  // A restore removes the record along with the entry.
  EXPECT_FALSE(fs::exists(tr + "/.meta/" + blocked + ".json"));
}

TEST_F(Ops, CaseOnlyRenameOnAVfatDisk) {
  if (!MountNsBin::vfatWorks()) GTEST_SKIP() << "this kernel cannot mount a vfat image here";
  const std::string usb = owner + "/usb";
  // The folder has to exist before an image can be mounted on it.
  fs::create_directories(usb);
  // Large enough for the upload reserve of 200 MiB; the image is sparse.
  MountNsBin ns({"--vfat", usb + "=320M"});
  ASSERT_TRUE(ns.ok());
  start();
  RequestOpts bin;
  bin.contentType = "application/octet-stream";
  // One byte at offset 0 of a total of 1, so this single request completes the upload.
  Response up =
      own.c->post("/rapi/upload?dir=" + http::queryEscape(usb) + "&name=a.txt&id=vfat0001&offset=0&total=1", "x", bin);
  ASSERT_EQ(parseJson(up.body)["done"], true) << up.body;
  // vfat ignores case when it looks up names, so A.txt already seems to exist: it is the same
  // file. A plain check for a taken name would answer E:exists here.
  EXPECT_EQ(rename(own, usb + "/a.txt", "A.txt"), usb + "/A.txt");
  Json l = get(own, "/rapi/list?path=" + http::queryEscape(usb));
  // One item under the new name: the rename left no second entry and did not keep the old
  // spelling.
  ASSERT_EQ(l["items"].size(), 1u) << l.dump();
  EXPECT_EQ(l["items"][0]["name"], "A.txt");
}

}  // namespace
}  // namespace th::test
