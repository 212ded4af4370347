/*
 * Checks the album store from two ends: phones that sync album lists and tie asset IDs to
 * backed-up files, and people who make, fill and share albums over the web routes. AlbumsE2E
 * writes album files, starts the server and signs in the phones; MadeAlbums adds photos, an older
 * album and a folder share on top. A phone's first sync creates the source that its asset mappings
 * are stored in, so it comes before the mapping calls. Several tests read the stored JSON as well
 * as the HTTP answers, which shows what was really kept.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "files/bkdirs.h"
#include "media/image.h"
#include "support/app_client.h"
#include "support/household.h"

// Phone albums against the real binary: scripted phones sync their libraries, match
// assets, and back up files that name the asset.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// June 10, 2024. Being well inside a month, it gives the same month folder in whichever time zone
// it is worked out.
constexpr int64_t kShot = 1718000000;

std::string month(int64_t t) { return bkMonth(t); }

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A scripted phone. The constructor leaves folder empty, and SetUp fills it in for amyPhone alone.
// The client c needs the server's address, so it stays null until the server runs.
struct Phone {
  Phone(std::string i, std::string u, std::string k) : id(std::move(i)), user(std::move(u)), key(std::move(k)) {}
  std::string id, user, folder, key;
  std::unique_ptr<AppClient> c;
};

class AlbumsE2E : public Household {
 protected:
  // The ID pOwn is a prefix of pOwn0, which the check of the list order uses. The phone bare
  // belongs to Amy's user but has no folder, so its sync is refused with E:noFolder.
  Phone ownPhone{"pOwn", "", "k-own"}, ownPhone2{"pOwn0", "", "k-own0"}, amyPhone{"pAmy", "ua", "k-amy"},
      bare{"pBare", "ua", "k-bare"};

  std::map<std::string, Json> seeds;  // album files written before the server starts

  // The order matters: album files and the device list must be complete before start, and the
  // clients need the running server's address. A derived fixture therefore has to set seeds and
  // folders before it calls this.
  void SetUp() override {
    amyPhone.folder = a;
    fs::create_directories(data + "/albums");
    for (auto& [file, db] : seeds) std::ofstream(data + "/albums/" + file) << db.dump();
    Json devices = Json::array();
    for (Member* m : {&own, &amy, &ben, &cy})
      devices.push_back({{"id", m->id}, {"name", m->id}, {"role", m->user.empty() ? "admin" : "guest"},
                         {"hash", hashSecret(m->secret)}, {"user", m->user}, {"folder", m->folder},
                         {"canUpload", true}});
    // The secret is s- plus the ID and reaches the server hashed; the loop after start builds the
    // matching cookie from the plain form. The name n- plus the ID is what the sync log line
    // shows.
    for (Phone* p : {&ownPhone, &ownPhone2, &amyPhone, &bare})
      devices.push_back({{"id", p->id}, {"name", "n-" + p->id}, {"role", p->user.empty() ? "admin" : "guest"},
                         {"hash", hashSecret("s-" + p->id)}, {"user", p->user}, {"folder", p->folder},
                         {"canUpload", true}, {"app", true}, {"bkKey", hashSecret(p->key)}});
    start({{"devices", devices}});
    for (Phone* p : {&ownPhone, &ownPhone2, &amyPhone, &bare}) {
      p->c = std::make_unique<AppClient>(srv->base());
      p->c->http.setCookie("th", p->id + ".s-" + p->id);
      p->c->http.defaultHeaders.emplace_back("X-TH-Backup", p->key);
      p->c->backupKey = p->key;
    }
  }
  static Json album(const std::string& id, Json items, const std::string& kind = "user") {
    return {{"id", id}, {"title", "T " + id}, {"kind", kind}, {"items", std::move(items)}};
  }
  static AppReply sync(Phone& p, Json albums, const std::string& name = "") {
    return p.c->post("/rapi/app/albums", {{"name", name}, {"albums", std::move(albums)}});
  }
  // Reads an album file as the server left it: _owner.json for the household owner, the user ID
  // for another person. A missing or empty file gives null instead of a parse error.
  Json stored(const std::string& file) {
    std::ifstream in(srv->dataFile("albums/" + file), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.empty() ? Json() : parseJson(text);
  }
};

TEST_F(AlbumsE2E, SyncLimitsAndNormalising) {
  // The phone's PIN lock is passed by the backup key alone.
  ASSERT_EQ(sync(ownPhone, Json::array({album("keep", {"x"})})).status, 200);
  // Kept to show after the loop that none of the refused bodies changed the stored albums.
  const Json before = stored("_owner.json");

  Json many = Json::array();
  for (int i = 0; i < 5001; i++) many.push_back(album("a" + std::to_string(i), Json::array()));
  Json longID = Json::array({album(std::string(201, 'i'), {"x"})});
  struct Case {
    const char* what;
    std::string body;
  };
  // Built directly as text: 2,000,001 empty strings with their commas come to about 6 MB, without
  // a Json value for each.
  std::string bigItems = R"({"albums":[{"id":"a","items":[)";
  for (int i = 0; i < 2000001; i++) bigItems += i ? ",\"\"" : "\"\"";
  bigItems += "]}]}";
  const Case cases[] = {{"5001 albums", Json({{"albums", many}}).dump()},
                        {"an ID of 201 bytes", Json({{"albums", longID}}).dump()},
                        {"2,000,001 items", bigItems},
                        {"a null album", R"({"albums":[null]})"},
                        {"not JSON", "{"}};
  for (auto& c : cases) {
    Response r = ownPhone.c->http.postJSON("/rapi/app/albums", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_NE(r.body.find("E:badAction:"), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(stored("_owner.json"), before);

  Json folder = Json::array();
  for (int i = 0; i < 25; i++) folder.push_back("f" + std::to_string(i));
  // Several fields need correcting: the title loses its outer blanks and is cut from 400 to 300,
  // the folder path goes from 25 to 20 parts, and the kind smart is stored as user.
  Json a = {{"id", "t"}, {"title", "  " + std::string(400, 't') + " "}, {"folder", folder}, {"kind", "smart"}, {"items", {"x"}}};
  ASSERT_EQ(sync(ownPhone, Json::array({a}), "  My phone ").status, 200);
  Json src = stored("_owner.json")["sources"]["pOwn"];
  EXPECT_EQ(src["name"], "My phone");
  EXPECT_EQ(src["albums"][0]["title"].get<std::string>().size(), 300u);
  EXPECT_EQ(src["albums"][0]["folder"].size(), 20u);
  EXPECT_EQ(src["albums"][0]["kind"], "user");

  EXPECT_EQ(sync(bare, Json::array()).error(), "E:noFolder:");
}

TEST_F(AlbumsE2E, SyncAnswersMissingAndNeedShared) {
  const std::string dir = owner + "/Photos/iPhone Backup/" + month(kShot);
  // The content is 4 bytes long to agree with total=4 below. That check reports the file as
  // existing and also ties it to the asset named have.
  writeFile(dir + "/HAVE.JPG", "have");
  ASSERT_EQ(ownPhone.c->backup("check=1&aid=have&name=HAVE.JPG&total=4&time=" + std::to_string(kShot), "").body["exists"],
            true);
  // Shared album "off" has its download switched off through the stored file, as the web
  // switch would; the first sync makes the source.
  ASSERT_EQ(sync(ownPhone, Json::array({album("off", {"s1"}, "shared")})).status, 200);
  ASSERT_EQ(post(own, "/rapi/albums/shareddl", {{"src", "pOwn"}, {"id", "off"}, {"on", false}})["ok"], true);

  // The assets both and miss have no file yet and sit in a user album, so they are missing; both
  // is listed once despite three mentions. The assets only and s1 occur just in off, whose
  // download is switched off, which leaves dl1 for needShared.
  Json albums = Json::array({album("u", {"have", "both", "miss", "both"}), album("off", {"both", "only", "s1"}, "shared"),
                             album("dl", {"dl1", "have"}, "shared")});
  AppReply r = sync(ownPhone, albums);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["missing"], Json({"both", "miss"}));
  EXPECT_EQ(r.body["needShared"], Json({"dl1"}));
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_TRUE(srv->waitFor("相簿同步：owner 的 n-pOwn，3 本相簿、4 張照片（2 張待對照、1 張共享相簿待下載）", 20000))
      << srv->log();

  // Nothing missing: both lists are null.
  r = sync(ownPhone, Json::array({album("u", {"have"})}));
  EXPECT_EQ(r.body, Json({{"missing", nullptr}, {"needShared", nullptr}, {"ok", true}}));
  EXPECT_FALSE(stored("_owner.json")["sources"]["pOwn"].contains("noDl"));  // pruned with its album
}

TEST_F(AlbumsE2E, MapAndBackupsRecordAssets) {
  const std::string dir = a + "/Photos/iPhone Backup/" + month(kShot);
  writeFile(dir + "/IMG_0001.HEIC", std::string(2, 'a'));
  writeFile(dir + "/IMG_0001-2.HEIC", std::string(3, 'b'));
  // Size 3 decides the match: the file with the exact name has 2 bytes, so the numbered copy is
  // recorded, with a path relative to the person's folder.
  Json items = {{"items", Json::array({{{"id", "x"}, {"name", "IMG_0001.HEIC"}, {"time", kShot}, {"size", 3}}})}};
  EXPECT_EQ(amyPhone.c->post("/rapi/app/albums/map", items).body, Json({{"found", 0}}));  // never synced
  ASSERT_EQ(sync(amyPhone, Json::array({album("u", {"x", "k"})})).status, 200);
  EXPECT_EQ(amyPhone.c->post("/rapi/app/albums/map", items).body, Json({{"found", 1}}));
  EXPECT_EQ(stored("ua.json")["sources"]["pAmy"]["assets"]["x"], "Photos/iPhone Backup/" + month(kShot) + "/IMG_0001-2.HEIC");

  // Backups that carry the asset: "e" replaces an edited mapping, "o" does not, "x" is ignored.
  const std::string t = std::to_string(kShot);
  ASSERT_EQ(amyPhone.c->sendChunks("upload-k1", "IMG_0002-edited.JPG", "edited", 4, kShot, {}, "&aid=k&ak=e").status, 200);
  // The original arrives later but does not displace the edited version already recorded for k.
  ASSERT_EQ(amyPhone.c->sendChunks("upload-k2", "IMG_0002.JPG", "orig", 4, kShot, {}, "&aid=k&ak=o").status, 200);
  EXPECT_EQ(stored("ua.json")["sources"]["pAmy"]["assets"]["k"],
            "Photos/iPhone Backup/" + month(kShot) + "/IMG_0002-edited.JPG");
  // The uploaded IMG_0002.JPG holds the 4 bytes of orig, so total=4 fits it. With ak=x the check
  // succeeds and the mapping stays; the same request with ak=e then moves it to this file.
  ASSERT_EQ(amyPhone.c->backup("check=1&aid=k&ak=x&name=IMG_0002.JPG&total=4&time=" + t, "").status, 200);
  EXPECT_NE(stored("ua.json")["sources"]["pAmy"]["assets"]["k"].get<std::string>().find("-edited"), std::string::npos);
  ASSERT_EQ(amyPhone.c->backup("check=1&aid=k&ak=e&name=IMG_0002.JPG&total=4&time=" + t, "").status, 200);
  EXPECT_EQ(stored("ua.json")["sources"]["pAmy"]["assets"]["k"], "Photos/iPhone Backup/" + month(kShot) + "/IMG_0002.JPG");
}

// ---- person-made albums, lists, items and sharing ----

std::string jpeg() {
  Image im;
  im.w = 8;
  im.h = 6;
  im.rgb.assign(8 * 6 * 3, 120);
  return encodeJPEG(im, 85);
}

// Adds people's photos to the phone household. They are written after the server has started, and
// the tests reach them by path through the album and file routes, without waiting for an index
// pass.
class MadeAlbums : public AlbumsE2E {
 protected:
  std::string p1, p2, trash, benPhoto, shared, cyPhoto, ownPhoto;
  void SetUp() override {
    cy.folder = owner + "/cy";  // a person's folder below the owner's root
    p1 = a + "/trip/p1.jpg", p2 = a + "/trip/p2.jpg", trash = a + "/.tarnhold-trash/t.jpg";
    benPhoto = b + "/b1.jpg", shared = b + "/shared/s1.jpg", cyPhoto = cy.folder + "/c1.jpg";
    ownPhoto = owner + "/o1.jpg";
    // Ben's album holds his own photo and Amy's p2, so a test can see whether another person's
    // album follows a change in her folder. A derived fixture that seeds ub.json itself takes
    // precedence.
    if (!seeds.count("ub.json"))
      seeds["ub.json"] = {{"sources", nullptr},
                          {"own", Json::array({{{"id", "bx"}, {"title", "Ben's"}, {"created", 1},
                                                {"items", Json::array({{{"p", benPhoto}, {"t", 1}}, {{"p", p2}, {"t", 1}}})}}})}};
    AlbumsE2E::SetUp();
    for (auto& f : {p1, p2, trash, benPhoto, shared, cyPhoto, ownPhoto}) writeFile(f, jpeg());
    // These files hold plain text, so what the tests expect of them as videos can rest on the
    // extension alone.
    writeFile(a + "/v1.mp4", "video");
    writeFile(a + "/v2.mov", "video");
    writeFile(a + "/notes.txt", "text");
    ASSERT_EQ(post(ben, "/rapi/share/add", {{"path", b + "/shared"}, {"to", "ua"}, {"perm", "ro"}})["ok"], true);
  }
  static std::string err(const Json& r) { return r.is_object() ? r.value("error", "") : ""; }
  Json create(Member& m, const std::string& title, Json paths = nullptr) {
    Json body = {{"title", title}};
    if (!paths.is_null()) body["paths"] = paths;
    return post(m, "/rapi/albums/create", body);
  }
  // Here owner is a user ID and hides the fixture's folder of the same name; empty means the
  // caller. src is ~ for albums made by people and the device ID for synced ones.
  Json items(Member& m, const std::string& owner, const std::string& src, const std::string& id) {
    return get(m, "/rapi/albums/items?owner=" + http::queryEscape(owner) + "&src=" + http::queryEscape(src) +
                      "&id=" + http::queryEscape(id));
  }
};

TEST_F(MadeAlbums, CreateTitlesAndAdding) {
  EXPECT_EQ(err(create(amy, "\n  \r\n ")), "E:albumNoTitle:");
  std::string zh;
  // This character takes 3 bytes in UTF-8, so the expected 240 bytes show a limit of 80
  // characters, not of 80 bytes.
  for (int i = 0; i < 100; i++) zh += "相";
  EXPECT_EQ(create(amy, zh)["title"], zh.substr(0, 80 * 3));

  // Five paths give 1 added and 3 skipped, because the repeated p1 is counted in neither.
  Json r = create(amy, "Trip", {p1, benPhoto, p1, a + "/notes.txt", a + "/trip"});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["owner"], "ua");
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["skipped"], 3);  // another person's photo, not a photo, a folder
  const std::string id = r["id"];
  // Amy has a read-only share on the folder of shared, but that is not enough to put the photo
  // into her album.
  r = post(amy, "/rapi/albums/add", {{"id", id}, {"paths", {p1, trash, shared, p2}}});
  EXPECT_EQ(r, Json({{"ok", true}, {"added", 1}, {"skipped", 2}}));  // p1 is an item already

  // cyPhoto lies below the owner's root, but inside a folder that belongs to another person, so it
  // is skipped just like Amy's p1.
  Json mineAlb = create(own, "Mine");
  r = post(own, "/rapi/albums/add", {{"id", mineAlb["id"]}, {"paths", {cyPhoto, ownPhoto, p1}}});
  EXPECT_EQ(r["added"], 1) << r;
  EXPECT_EQ(r["skipped"], 2);

  Response g = amy.c->get("/rapi/albums/create");
  EXPECT_EQ(g.status, 405);
  EXPECT_NE(g.body.find("E:badMethod:"), std::string::npos);
  Response bad = amy.c->postJSON("/rapi/albums/add", "{\"paths\": \"x\"}");
  EXPECT_NE(bad.body.find("E:badAction:"), std::string::npos) << bad.body;
}

// Gives Amy 2000 albums before the server starts. The seed has to be set ahead of the base SetUp,
// which writes the seeds to disk.
class FullAlbums : public MadeAlbums {
  void SetUp() override {
    Json list = Json::array();
    for (int i = 0; i < 2000; i++)
      list.push_back({{"id", "x" + std::to_string(i)}, {"title", "A"}, {"created", 1}, {"items", nullptr}});
    seeds["ua.json"] = {{"sources", nullptr}, {"own", list}};
    MadeAlbums::SetUp();
  }
};

TEST_F(FullAlbums, TooManyCountsPerPerson) {
  EXPECT_EQ(err(create(amy, "one more")), "E:albumTooMany:");
  EXPECT_EQ(create(ben, "fine")["ok"], true);
}

TEST_F(MadeAlbums, RightsSharingAndNotices) {
  const std::string id = create(amy, "Trip", {p1, p2})["id"];
  // The lists are cleaned up: Amy herself and the unknown nobody are dropped, the second ub is
  // merged, and zz in add has no effect. Of the two recipients left, uc may add, and ub gets no
  // add field.
  Json r = post(amy, "/rapi/albums/share", {{"src", "~"}, {"id", id}, {"to", {"ua", "nobody", "ub", "ub", "uc"}}, {"add", {"uc", "zz"}}});
  EXPECT_EQ(r["shares"], Json::parse(R"([{"to":"ub"},{"to":"uc","add":true}])")) << r;
  ASSERT_EQ(notices(ben).size(), 1u);
  EXPECT_EQ(notices(ben)[0]["kind"], "album");
  EXPECT_EQ(notices(ben)[0]["perm"], "ro");
  EXPECT_EQ(notices(ben)[0]["path"], "::album/ua/~/" + id);
  EXPECT_EQ(notices(cy)[0]["perm"], "rw");
  post(amy, "/rapi/albums/share", {{"src", "~"}, {"id", id}, {"to", {"ub", "uc"}}, {"add", {"uc"}}});
  EXPECT_EQ(notices(ben).size(), 1u);  // the same list again: no notice

  EXPECT_EQ(err(post(ben, "/rapi/albums/add", {{"owner", "ua"}, {"id", id}, {"paths", {benPhoto}}})), "E:albumNoAdd:");
  // The household owner has no right on a person's album without a share.
  EXPECT_EQ(err(post(own, "/rapi/albums/add", {{"owner", "ua"}, {"id", id}, {"paths", {ownPhoto}}})), "E:albumNoAdd:");
  // Without a share, removing and viewing answer E:albumGone, as if there were no such album,
  // while adding answers E:albumNoAdd.
  EXPECT_EQ(err(post(own, "/rapi/albums/remove", {{"owner", "ua"}, {"id", id}, {"paths", {p1}}})), "E:albumGone:");
  EXPECT_EQ(err(items(own, "ua", "~", id)), "E:albumGone:");
  EXPECT_EQ(err(post(ben, "/rapi/albums/rename", {{"id", id}, {"title", "x"}})), "E:albumGone:");

  r = post(cy, "/rapi/albums/add", {{"owner", "ua"}, {"id", id}, {"paths", {cyPhoto}}});
  EXPECT_EQ(r["added"], 1);
  ASSERT_FALSE(notices(amy).empty());
  EXPECT_EQ(notices(amy)[0]["kind"], "albumAdd");
  // The right to add includes taking back one's own items: cyPhoto goes, Amy's p1 is denied, and
  // the denial does not undo the rest of the request.
  r = post(cy, "/rapi/albums/remove", {{"owner", "ua"}, {"id", id}, {"paths", {cyPhoto, p1}}});
  EXPECT_EQ(r, Json({{"ok", true}, {"removed", 1}, {"denied", 1}}));

  Json view = items(ben, "ua", "~", id);
  EXPECT_EQ(view["ownerName"], "Amy");
  EXPECT_FALSE(view.contains("shares"));
  EXPECT_EQ(view["canAdd"], false);
  EXPECT_EQ(view["items"].size(), 2u);

  // The share opens exactly the album's files, and closes them with it.
  const std::string raw = "/rapi/raw?path=" + http::queryEscape(p1), thumb = "/rapi/thumb?size=320&path=" + http::queryEscape(p1);
  EXPECT_EQ(ben.c->get(raw).status, 200);
  EXPECT_EQ(ben.c->get(thumb).status, 200);
  // This file lies in Amy's folder too but is not in the album, so the share does not reach it.
  EXPECT_EQ(ben.c->get("/rapi/raw?path=" + http::queryEscape(a + "/v1.mp4")).status, 403);
  post(amy, "/rapi/albums/share", {{"src", "~"}, {"id", id}, {"to", Json::array()}});
  EXPECT_EQ(ben.c->get(raw).status, 403);
  EXPECT_EQ(ben.c->get(thumb).status, 403);

  // A deleted file stays an item: gone in the view, counted in the list.
  std::filesystem::remove(p2);
  view = items(amy, "", "~", id);
  EXPECT_EQ(view["gone"], 1);
  EXPECT_EQ(view["shares"], nullptr);
  Json list = get(amy, "/rapi/albums");
  ASSERT_EQ(list["own"].size(), 1u);
  EXPECT_EQ(list["own"][0]["count"], 2);
}

// A share opens the files that were added, not what is written at their paths later: a
// photo deleted through the file routes leaves the album, and one replaced on the disk opens
// nothing any more.
TEST_F(MadeAlbums, ReplacedPhotosAreNotOpenedByTheShare) {
  // p3 is in no other album (p2 is also in Ben's own album of older data, which names no file).
  const std::string p3 = a + "/trip/p3.jpg";
  writeFile(p3, jpeg());
  const std::string id = create(amy, "Trip", {p1, p3})["id"];
  post(amy, "/rapi/albums/share", {{"src", "~"}, {"id", id}, {"to", {"ub"}}});
  auto raw = [&](const std::string& p) { return ben.c->get("/rapi/raw?path=" + http::queryEscape(p)).status; };
  ASSERT_EQ(raw(p1), 200);
  ASSERT_EQ(raw(p3), 200);
  ASSERT_EQ(post(amy, "/rapi/fs/delete", {{"path", p1}})["ok"], true);
  writeFile(p1, "amy's private file");
  // Saved the usual way: a new file renamed over the old one (so it cannot reuse its inode).
  writeFile(p3 + ".new", "another private file");
  std::filesystem::rename(p3 + ".new", p3);
  EXPECT_EQ(raw(p1), 403);
  EXPECT_EQ(raw(p3), 403);
  Json view = items(amy, "", "~", id);
  ASSERT_TRUE(view.contains("items")) << view;
  // The item that remains is p3: Amy still sees it listed, while Ben's request for the file is
  // refused.
  EXPECT_EQ(view["items"].size(), 1u) << "the deleted photo left the album: " << view;
}

TEST_F(MadeAlbums, VideoCoverAndMovedFolders) {
  Json r = create(amy, "Clips", {p1, a + "/v1.mp4", a + "/v2.mov"});
  Json list = get(amy, "/rapi/albums");
  // The photo becomes the cover although two videos were added after it. Once its file is gone,
  // v2.mov, the later of the two videos, takes over, and coverV marks the cover as a video.
  EXPECT_EQ(list["own"][0]["cover"], p1);
  EXPECT_FALSE(list["own"][0].contains("coverV"));
  std::filesystem::remove(p1);
  list = get(amy, "/rapi/albums");
  EXPECT_EQ(list["own"][0]["cover"], a + "/v2.mov");
  EXPECT_EQ(list["own"][0]["coverV"], true);

  // Items under a renamed folder follow it for every person; a neighbour with the same
  // prefix stays.
  writeFile(a + "/trip2/q.jpg", jpeg());
  writeFile(p1, jpeg());
  const std::string mine = create(amy, "Moves", {p2, a + "/trip2/q.jpg"})["id"];
  const std::string bens = "bx";  // ben's album holds one of amy's photos (see SetUp)
  ASSERT_EQ(post(amy, "/rapi/fs/rename", {{"path", a + "/trip"}, {"name", "trip-new"}})["ok"], true);
  // Sorted so that the order of the view does not matter; trip-new comes before trip2 because a
  // hyphen sorts before a digit.
  auto paths = [&](Member& m, const std::string& owner, const std::string& id) {
    std::vector<std::string> out;
    Json view = items(m, owner, "~", id);
    EXPECT_TRUE(view.contains("items")) << view;
    for (auto& it : view["items"]) out.push_back(it["path"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(paths(amy, "", mine), (std::vector<std::string>{a + "/trip-new/p2.jpg", a + "/trip2/q.jpg"}));
  EXPECT_EQ(paths(ben, "", bens), (std::vector<std::string>{a + "/trip-new/p2.jpg", benPhoto}));
}

TEST_F(MadeAlbums, PhoneAlbumListsItemsAndSharing) {
  Json empty = get(cy, "/rapi/albums");
  EXPECT_EQ(empty["mine"], Json::array());
  EXPECT_EQ(empty["own"], Json::array());
  EXPECT_EQ(empty["toMe"], Json::array());
  EXPECT_EQ(empty["synced"], 0);
  EXPECT_EQ(empty["people"].size(), 3u);

  const std::string dir = owner + "/Photos/iPhone Backup/" + month(kShot);
  writeFile(dir + "/IMG_1.JPG", jpeg());
  writeFile(dir + "/IMG_1.AAE", "aae");
  writeFile(dir + "/IMG_GONE.JPG", jpeg());
  const std::string t = std::to_string(kShot);
  for (auto [aid, name] : {std::pair{"have", "IMG_1.JPG"}, {"aae", "IMG_1.AAE"}, {"gone", "IMG_GONE.JPG"}}) {
    std::string n = name;
    ASSERT_EQ(ownPhone.c->backup("check=1&aid=" + std::string(aid) + "&name=" + n + "&total=" +
                                     std::to_string(std::filesystem::file_size(dir + "/" + n)) + "&time=" + t, "").status,
              200);
  }
  // Removed after it was mapped, so gone has a recorded path with no file behind it, unlike never,
  // which has not been mapped at all.
  std::filesystem::remove(dir + "/IMG_GONE.JPG");
  ASSERT_EQ(sync(ownPhone2, Json::array({album("z", {"have"})})).status, 200);
  ASSERT_EQ(sync(ownPhone, Json::array({album("u", {"have", "aae", "gone", "never"}), album("s", {"cloud"}, "shared")})).status, 200);

  Json list = get(own, "/rapi/albums");
  ASSERT_EQ(list["mine"].size(), 3u);
  EXPECT_EQ(list["mine"][0]["src"], "pOwn");  // the smaller device ID first
  EXPECT_EQ(list["mine"][2]["src"], "pOwn0");
  EXPECT_EQ(list["mine"][0]["cover"], dir + "/IMG_1.JPG");
  EXPECT_EQ(list["mine"][0]["missing"], 1);
  const Json db = stored("_owner.json");
  EXPECT_EQ(list["synced"], std::max(db["sources"]["pOwn"]["synced"].get<int64_t>(), db["sources"]["pOwn0"]["synced"].get<int64_t>()));

  // The owner's own entry is dropped from the recipients. Phone albums answer with a plain list of
  // users in shared, where made albums answer with shares that carry rights.
  Json r = post(own, "/rapi/albums/share", {{"src", "pOwn"}, {"id", "u"}, {"to", {"ua", "ub", "@owner"}}});
  EXPECT_EQ(r["shared"], Json({"ua", "ub"}));
  EXPECT_EQ(notices(amy)[0]["path"], "::album/%40owner/pOwn/u");
  for (Member* m : {&amy, &ben}) {
    Json l = get(*m, "/rapi/albums");
    ASSERT_EQ(l["toMe"].size(), 1u) << m->id;
    EXPECT_EQ(l["toMe"][0]["ownerName"], "owner");
    EXPECT_FALSE(l["toMe"][0].contains("shared"));
  }
  EXPECT_EQ(get(own, "/rapi/albums")["mine"][0]["shared"], Json({"ua", "ub"}));
  // The shared phone album opens its files to the recipients.
  EXPECT_EQ(amy.c->get("/rapi/raw?path=" + http::queryEscape(dir + "/IMG_1.JPG")).status, 200);

  Json view = items(own, "", "pOwn", "u");
  // The four assets of u split up: have is shown, aae is counted by extension in other, gone is
  // moved and never is notSent. missing is 2 here, for gone and never, while the album list above
  // gave 1.
  EXPECT_EQ(view["moved"], 1);
  EXPECT_EQ(view["missing"], 2);
  EXPECT_EQ(view["other"], Json({{".aae", 1}}));
  EXPECT_EQ(view["items"].size(), 1u);
  EXPECT_EQ(view["why"], Json({{"notSent", 1}}));
  EXPECT_EQ(view["shared"], Json({"ua", "ub"}));
  EXPECT_EQ(items(own, "", "pOwn", "s")["why"], Json({{"notAsked", 1}}));
  // The call finds no file but leaves a trace: the reason for never changes from notSent to
  // noFile, and whyEx names the file and its month.
  ASSERT_EQ(ownPhone.c->post("/rapi/app/albums/map", {{"items", Json::array({{{"id", "never"}, {"name", "IMG_9.JPG"}, {"time", kShot}, {"size", 5}}})}}).body["found"], 0);
  view = items(own, "", "pOwn", "u");
  EXPECT_EQ(view["why"], Json({{"noFile", 1}}));
  EXPECT_EQ(view["whyEx"], Json({"IMG_9.JPG " + month(kShot)}));

  Json other = items(amy, "@owner", "pOwn", "u");
  EXPECT_EQ(other["ownerName"], "owner");
  EXPECT_FALSE(other.contains("why"));
  EXPECT_FALSE(other.contains("shared"));
  EXPECT_EQ(err(items(cy, "@owner", "pOwn", "u")), "E:albumGone:");

  // u is of kind user, so it has no download switch. For s, switching off twice must store a
  // single entry.
  EXPECT_EQ(err(post(own, "/rapi/albums/shareddl", {{"src", "pOwn"}, {"id", "u"}, {"on", false}})), "E:albumGone:");
  for (int i = 0; i < 2; i++) post(own, "/rapi/albums/shareddl", {{"src", "pOwn"}, {"id", "s"}, {"on", false}});
  EXPECT_EQ(stored("_owner.json")["sources"]["pOwn"]["noDl"], Json({"s"}));
  EXPECT_EQ(get(own, "/rapi/albums")["mine"][1]["noDl"], true);

  // The three are u, s and z. Albums shared with a person do not count: Amy has one in toMe, yet
  // her answer has no albums field.
  EXPECT_EQ(get(own, "/rapi/me")["albums"], 3);
  EXPECT_FALSE(get(amy, "/rapi/me").contains("albums"));
}

// Two threads as Amy change shares, items and files while two as Ben read, 180 requests in all.
// The test asks that each one is answered without a server error, not what the answer says.
TEST_F(MadeAlbums, ConcurrentRequestsFinish) {
  const std::string id = create(amy, "Busy", {p1})["id"];
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++)
    ts.emplace_back([&, k] {
      Client c(srv->base());
      c.setCookie("th", k % 2 ? "dBen.s-ben" : "dAmy.s-amy");
      c.defaultHeaders = {{"X-TH", "1"}};
      for (int i = 0; i < 15; i++) {
        std::vector<Response> rs;
        if (k % 2 == 0) {
          // Odd rounds share with Ben and even ones withdraw the share, so his raw request may
          // meet either state; a 403 is as good as a 200.
          rs.push_back(c.postJSON("/rapi/albums/share", Json({{"src", "~"}, {"id", id}, {"to", i % 2 ? Json::array({"ub"}) : Json::array()}}).dump()));
          rs.push_back(c.postJSON("/rapi/albums/add", Json({{"id", id}, {"paths", {p2}}}).dump()));
          // The new name equals the old one, so the route runs while the file stays in place for
          // the next round.
          rs.push_back(c.postJSON("/rapi/fs/rename", Json({{"path", a + "/v1.mp4"}, {"name", "v1.mp4"}}).dump()));
        } else {
          rs.push_back(c.get("/rapi/raw?path=" + http::queryEscape(p1)));
          rs.push_back(c.get("/rapi/albums"));
          rs.push_back(c.get("/rapi/me"));
        }
        // Status 0 means that no answer came, so a request stuck in a deadlock counts as failed
        // once the client gives up.
        for (auto& r : rs)
          if (r.status == 0 || r.status >= 500) failed++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace th::test
