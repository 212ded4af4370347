/*
 * Checks what the server answers about folders by building trees on disk, calling start() and
 * comparing the JSON that comes back for the owner and for members. The fixture turns a member and
 * a path into a request, and small helpers reduce an answer to names or paths so that order can be
 * compared as well as content. Tests change the disk or the stored settings between requests, so
 * the statements within a test depend on their order. Some checks bypass the JSON and look at the
 * HTTP status, the state file or the folders the server made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/text.h"
#include "support/household.h"

// Roots, favourites and folder listings of the real binary over real trees.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are written before the
// next line runs. An existing file is truncated. A missing parent folder makes the write fail
// silently, so create it first.
void touch(const std::string& p, std::string_view data = "x") { std::ofstream(p) << data; }

// "<dir>/<prefix><4-digit n><suffix>"
std::string numbered(const std::string& dir, const char* prefix, int n, const char* suffix = "") {
  // Zero padding makes byte order equal number order: 500 with prefix "D" gives "D0500". The
  // modulo means 10000 would wrap to "0000" and collide with 0.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n % 10000);
  return dir + "/" + prefix + buf + suffix;
}

// Keeps the order of the answer, so comparing the result also checks the sorting.
std::vector<std::string> names(const Json& items) {
  std::vector<std::string> out;
  for (auto& it : items) out.push_back(it["name"]);
  return out;
}

class Files : public Household {
 protected:
  // Escaping keeps characters such as '&' or '#' in a path from ending the parameter early.
  Json list(Member& m, const std::string& path) { return get(m, "/rapi/list?path=" + http::queryEscape(path)); }
  Json roots(Member& m) { return get(m, "/rapi/roots"); }
  // Asks the server afresh on every call and keeps its order, so two calls around an edit show
  // what the edit changed.
  std::vector<std::string> favPaths(Member& m) {
    std::vector<std::string> out;
    // The answer needs a name of its own: looping directly over roots(m)["items"] would refer into
    // a temporary that may be gone before the loop body runs.
    Json r = roots(m);
    for (auto& it : r["items"])
      if (it["kind"] == "fav") out.push_back(it["path"]);
    return out;
  }
};

TEST_F(Files, ListingTakesTheFirstEntriesInByteOrderAndSortsThemCaseBlind) {
  // Byte order puts "D…" before "c…" and "B…" before "a…": the caps keep the capitals.
  std::string big = owner + "/big";
  fs::create_directories(big);
  // Makes 500 folders c0000 to c0499 and 1500 folders D0500 to D1999.
  for (int i = 0; i < 2000; i++) fs::create_directory(numbered(big, i < 500 ? "c" : "D", i));
  // Makes 100 files a0000 to a0099 and 3000 files B0100 to B3099. A listing that sorted case-blind
  // before cutting would keep the "a" and "c" names instead.
  for (int i = 0; i < 3100; i++) touch(numbered(big, i < 100 ? "a" : "B", i, ".txt"));

  std::string mix = owner + "/mix";
  // "target" has to exist before the next loop writes in.jpg into it.
  for (auto d : {"z", "target", "@eaDir", "#recycle", ".git"}) fs::create_directories(mix + "/" + d);
  for (auto f : {"a.txt", "B.txt", "notes.txt", ".env", "target/in.jpg"}) touch(mix + "/" + f);
  touch(mix + "/empty.bin", "");
  fs::create_directory_symlink(mix + "/target", mix + "/Linked");
  fs::create_symlink(mix + "/a.txt", mix + "/filelink.txt");
  // The links and the pipe cover entries that are not plain files or folders. Of these, just the
  // link to a folder is expected in the listing.
  fs::create_symlink(mix + "/gone", mix + "/dangling");
  ASSERT_EQ(::mkfifo((mix + "/pipe").c_str(), 0644), 0);
  start();

  Json l = list(own, big);
  ASSERT_TRUE(l["items"].is_array()) << l.dump().substr(0, 300);
  // This refers into l, so it must not be used once l is assigned the second listing.
  auto& items = l["items"];
  ASSERT_EQ(items.size(), 4500u);
  // Counts the unbroken run of folders at the front, so a file sorted among them would make the
  // count too small.
  size_t folders = 0;
  while (folders < items.size() && items[folders]["kind"] == "folder") folders++;
  EXPECT_EQ(folders, 1500u);
  EXPECT_EQ(items[0]["name"], "D0500");
  EXPECT_EQ(items[1499]["name"], "D1999");
  // With 1500 folders at 0 to 1499, index 1500 is the first file, and 1500 + 3000 gives the 4500
  // entries.
  EXPECT_EQ(items[1500]["name"], "B0100.txt");
  EXPECT_EQ(items[4499]["name"], "B3099.txt");

  l = list(own, mix);
  // Folders come first, then files, each group sorted case-blind: plain byte order would put
  // "B.txt" before "a.txt". Dot names, "@eaDir", "#recycle", the file link, the dangling link and
  // the pipe are left out.
  EXPECT_EQ(names(l["items"]),
            (std::vector<std::string>{"Linked", "target", "z", "a.txt", "B.txt", "empty.bin", "notes.txt"}))
      << l.dump();
  Json byName;
  for (auto& it : l["items"]) byName[it["name"].get<std::string>()] = it;
  EXPECT_EQ(byName["Linked"]["kind"], "folder");
  // A linked folder keeps the path of the link, not that of its target.
  EXPECT_EQ(byName["Linked"]["path"], mix + "/Linked");
  EXPECT_FALSE(byName["Linked"].contains("size"));
  // A size of zero is left out rather than sent as 0, while the one byte in a.txt gives 1.
  EXPECT_FALSE(byName["empty.bin"].contains("size"));
  EXPECT_EQ(byName["a.txt"]["size"], 1);
  EXPECT_EQ(byName["notes.txt"]["kind"], "file");
  EXPECT_EQ(byName["notes.txt"]["doc"], true);
  EXPECT_FALSE(byName["empty.bin"].contains("doc"));
  // regex_match must cover the whole string, so added seconds or a time zone would fail.
  EXPECT_TRUE(std::regex_match(byName["a.txt"]["mtime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")));
  EXPECT_EQ(l["name"], "mix");
  EXPECT_EQ(l["writable"], true);
  EXPECT_EQ(l["noDl"], false);

  EXPECT_EQ(list(own, owner + "/nope")["error"], "E:noFolder:");
  // A path that names a file gets the same error as one that does not exist.
  EXPECT_EQ(list(own, mix + "/a.txt")["error"], "E:noFolder:");
}

TEST_F(Files, ParentsPrivacyPickerAndTheDataFolder) {
  start();
  // Ben's checks below rest on this share; it gives no "perm", and his listing comes out as not
  // writable.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}})["ok"], true);

  EXPECT_TRUE(list(own, "/")["parent"].is_null());
  EXPECT_TRUE(list(amy, a)["parent"].is_null()) << "a member may not climb above its folder";
  EXPECT_EQ(list(amy, a + "/trip")["parent"], a);
  EXPECT_TRUE(list(ben, a + "/trip")["parent"].is_null()) << "nor above a share root";
  EXPECT_EQ(list(ben, a + "/trip")["writable"], false);
  EXPECT_EQ(list(own, owner)["parent"], base);

  // Policy off and no share: the persons' folders are private from the owner's listing,
  // but the owner's folder picker shows every folder.
  EXPECT_EQ(names(list(own, base)["items"]), std::vector<std::string>{"owner"});
  EXPECT_EQ(list(own, a)["error"], "E:outside:");
  // A plain file beside the persons' folders, to show that the picker leaves files out.
  touch(base + "/loose.txt");
  Json picker = get(own, "/rapi/admin/folders?path=" + http::queryEscape(base));
  EXPECT_EQ(names(picker["items"]), (std::vector<std::string>{"a", "b", "c", "owner"})) << picker.dump();
  // The picker may climb above the base, to the folder that holds it.
  EXPECT_EQ(picker["parent"], tmp.path());
  Response refused = amy.c->get("/rapi/admin/folders?path=" + http::queryEscape(a));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"E:adminOnly:"})");

  // The server's own data folder is out of reach even for the owner.
  fs::create_directories(data + "/sub");
  // The last path reaches the same folder through "..", so a comparison of the raw text alone
  // would not do.
  for (auto p : {data, data + "/sub", data + "/sub/../sub"}) {
    Response r = own.c->get("/rapi/list?path=" + http::queryEscape(p));
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, R"({"error":"E:outside:"})") << p;
  }
  EXPECT_EQ(get(own, "/rapi/admin/folders?path=" + http::queryEscape(data))["error"], "E:outside:");
}

TEST_F(Files, RootsOfAMemberAndOfTheOwner) {
  fs::create_directories(a);
  // Five bytes, which return as "size" 5 in Ben's entry for the file.
  touch(a + "/plan.pdf", "12345");
  start();
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "rw"}})["ok"], true);
  Json sh = post(amy, "/rapi/share/add", {{"path", a + "/plan.pdf"}, {"to", "ub"}, {"noDl", true}});
  ASSERT_EQ(sh["ok"], true) << sh.dump();

  Json r = roots(ben);
  ASSERT_TRUE(r["mounts"].is_array()) << r.dump();
  auto& it = r["items"];
  // One own folder, three favourites and two shares. The assert also guards the fixed indexes
  // below.
  ASSERT_EQ(it.size(), 6u) << it.dump();
  // Whole objects are compared, so an unexpected extra field fails as well as a missing one.
  EXPECT_EQ(it[0], Json({{"name", "b"}, {"path", b}, {"kind", "share"}}));
  std::vector<std::string> keys;
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(it[i]["kind"], "fav");
    keys.push_back(it[i]["key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"photo", "video", "doc"}));
  EXPECT_EQ(it[1]["name"], "Photos") << "the household is en";
  EXPECT_EQ(it[4], Json({{"name", "trip"}, {"path", a + "/trip"}, {"kind", "shared"}, {"perm", "rw"},
                         {"from", "Amy"}, {"fkind", "folder"}}));
  // The share was added without "perm" and is reported as "ro". A shared file also carries its
  // size, and its "fkind" is "pdf".
  EXPECT_EQ(it[5], Json({{"name", "plan.pdf"}, {"path", a + "/plan.pdf"}, {"kind", "shared"}, {"perm", "ro"},
                         {"from", "Amy"}, {"fkind", "pdf"}, {"size", 5}, {"noDl", true}}));

  // Copies the items out, so they outlive the temporary answer.
  Json o = roots(own)["items"];
  EXPECT_EQ(o[0]["kind"], "home");
  for (auto& x : o) EXPECT_NE(x["kind"], "member") << "policy off";
  ASSERT_EQ(own.c->postJSON("/rapi/admin/policy", R"({"key":"adminSees","on":true})").status, 200);
  std::vector<std::string> members;
  // Held in a variable because the loop refers into it.
  Json after = roots(own);
  for (auto& x : after["items"])
    if (x["kind"] == "member") {
      members.push_back(x["from"]);
      EXPECT_EQ(x["perm"], "ro");
    }
  EXPECT_EQ(members, (std::vector<std::string>{"Amy", "Ben", "Cy"}));
}

TEST_F(Files, OwnerRootMakesTheWellKnownFoldersAndKeepsThePlan) {
  std::string fresh = base + "/fresh", pics = base + "/pics";
  fs::create_directories(fresh);
  // Made before the root is set, so that the server finds a photo folder already there.
  fs::create_directories(pics + "/Pictures");
  start();

  Response get405 = own.c->get("/rapi/admin/owner");
  EXPECT_EQ(get405.status, 405);
  EXPECT_EQ(get405.body, R"({"error":"E:badMethod:"})");

  Json r = post(own, "/rapi/admin/owner", {{"root", fresh}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["root"], fresh);
  for (auto n : {"Photos", "Videos", "Documents"}) EXPECT_TRUE(fs::is_directory(fresh + "/" + n)) << n;
  ASSERT_EQ(r["favs"].size(), 3u) << r.dump();
  EXPECT_EQ(r["favs"][0]["path"], fresh + "/Photos");

  r = post(own, "/rapi/admin/owner", {{"root", pics}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(fs::exists(pics + "/Photos")) << "an existing Pictures is the photo folder";
  EXPECT_EQ(r["favs"][0], Json({{"name", "Pictures"}, {"path", pics + "/Pictures"}, {"key", "photo"}}));

  std::string elsewhere = tmp.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  // The text after the last colon carries the detail: here the base, and for an overlap the name
  // of the person whose folder it is.
  EXPECT_EQ(post(own, "/rapi/admin/owner", {{"root", elsewhere}})["error"], "E:outsideBase:" + base);
  EXPECT_EQ(post(own, "/rapi/admin/owner", {{"root", base}})["error"], "E:isBase:");
  EXPECT_EQ(post(own, "/rapi/admin/owner", {{"root", a + "/trip"}})["error"], "E:overlapUser:Amy");
  EXPECT_EQ(post(own, "/rapi/admin/owner", {{"root", base + "/none"}})["error"], "E:noFolder:");
  EXPECT_EQ(get(own, "/rapi/me")["root"], pics) << "a refused root leaves the owner as it was";
  EXPECT_EQ(post(amy, "/rapi/admin/owner", {{"root", fresh}})["error"], "E:adminOnly:");
}

// The well-known folders are named in the household's language, and container mode makes none.
TEST_F(Files, OwnerRootFoldersByLanguageAndInContainerMode) {
  std::string fresh = base + "/fresh";
  fs::create_directories(fresh);
  start(Json{{"lang", "zh-TW"}});
  ASSERT_EQ(post(own, "/rapi/admin/owner", {{"root", fresh}})["ok"], true);
  for (auto n : {"相片", "影片", "文件"}) EXPECT_TRUE(fs::is_directory(fresh + "/" + n)) << n;
  // Lets go of the first server before another is started with a different environment.
  srv.reset();

  std::string bare = base + "/bare";
  fs::create_directories(bare);
  ServerProc::Options o;
  o.env = {{"TARNHOLD_DOCKER", "1"}};
  start(nullptr, o);
  Json r = post(own, "/rapi/admin/owner", {{"root", bare}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(fs::is_empty(bare));
  EXPECT_TRUE(r["favs"].empty());
}

TEST_F(Files, FavouritesFreezeOnEditAndHideMissingFolders) {
  std::string x = owner + "/x", y = owner + "/y";
  fs::create_directories(x);
  fs::create_directories(y);
  start();
  // The baseline for the comparisons below, taken before any edit.
  const std::vector<std::string> defaults = favPaths(own);
  ASSERT_EQ(defaults.size(), 3u) << roots(own).dump();

  // Removing a path that is no favourite freezes the defaults.
  EXPECT_EQ(post(own, "/rapi/fav/remove", {{"path", "/nowhere"}})["ok"], true);
  // Read straight from disk after the answer, so the edit must already be saved by then.
  Json st = parseJson(readFile(data + "/state.json"));
  EXPECT_EQ(st["owner"]["favSet"], true);
  EXPECT_EQ(st["owner"]["favs"].size(), 3u);

  std::string forty(40, 'n');
  Json r = post(own, "/rapi/fav/add", {{"path", x}, {"name", forty}});
  EXPECT_EQ(r["name"], std::string(30, 'n')) << r.dump();
  // The trailing slash names the same folder, so this must not add a second entry.
  EXPECT_EQ(post(own, "/rapi/fav/add", {{"path", x + "/"}})["ok"], true);
  EXPECT_EQ(post(own, "/rapi/fav/add", {{"path", y}})["name"], "y");
  auto favs = favPaths(own);
  // Three defaults plus x and y.
  ASSERT_EQ(favs.size(), 5u);
  EXPECT_EQ(std::count(favs.begin(), favs.end(), x), 1) << "stored once";
  EXPECT_EQ(post(own, "/rapi/fav/add", {{"path", owner + "/none"}})["error"], "E:noFolder:");

  // A favourite whose folder is away with its disk (the mount point is empty) is hidden,
  // stays stored through another edit, and comes back with its disk; one whose folder was
  // removed from a folder that is there goes at the next edit.
  std::string disk = owner + "/disk", z = disk + "/z";
  fs::create_directories(z);
  EXPECT_EQ(post(own, "/rapi/fav/add", {{"path", z}})["ok"], true);
  // Removing z leaves "disk" in place but empty, as a mount point looks without its disk. x goes
  // from a folder that still has other entries.
  fs::remove(z);
  fs::remove(x);
  favs = favPaths(own);
  EXPECT_EQ(std::count(favs.begin(), favs.end(), x), 0);
  EXPECT_EQ(std::count(favs.begin(), favs.end(), z), 0);
  // This edit removes y and also drops x for good, while z stays stored though hidden.
  EXPECT_EQ(post(own, "/rapi/fav/remove", {{"path", y}})["ok"], true);
  // Both folders return, but just z reappears as a favourite, which shows that x was dropped
  // rather than hidden.
  fs::create_directories(x);
  fs::create_directories(z);
  EXPECT_EQ(favPaths(own), (std::vector<std::string>{defaults[0], defaults[1], defaults[2], z}));

  EXPECT_EQ(post(own, "/rapi/fav/reset", Json::object())["ok"], true);
  // z is gone from the list although its folder exists, so the reset discards the stored edits.
  EXPECT_EQ(favPaths(own), defaults);

  // A member's favourites are its device's own.
  EXPECT_EQ(post(amy, "/rapi/fav/add", {{"path", a + "/trip"}})["ok"], true);
  favs = favPaths(amy);
  EXPECT_EQ(favs.back(), a + "/trip");
  EXPECT_EQ(post(amy, "/rapi/fav/add", {{"path", b}})["error"], "E:outside:");
  // Amy's addition leaves the owner's list as it was.
  EXPECT_EQ(favPaths(own), defaults);
}

}  // namespace
}  // namespace th::test
