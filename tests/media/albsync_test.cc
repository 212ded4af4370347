/*
 * Follows a phone's albums from the sync body to the stored mapping. The first tests hold the JSON
 * readers to their limits and compare the writer with an ordinary tree encoding. The AlbumSync
 * tests then find backed-up files by month, name and size, map asset IDs to them, and check the
 * reasons given for those not found. Album data and reasons are shared by the whole process and
 * read under albumMu, so the fixture resets them around each test. Mapping keeps results only for
 * a phone that already has a source, made by a sync or by a recorded backup.
 */
#include "media/albsync.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "files/bkdirs.h"
#include "media/albjson.h"
#include "server/errors.h"
#include "support/localtime.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;


// Makes the parent folders as needed. Only the size matters to these tests, since files are
// matched by name and size.
void writeBytes(const std::string& path, size_t n) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// Gives the code of a thrown apiErr, or "" when nothing was thrown. Any other exception passes
// through and fails the test.
std::string code(const std::function<void()>& f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.code;
  }
  return "";
}

TEST(AlbumJson, StreamingDecodersKeepTheirLimits) {
  struct Case {
    std::string body;
    bool ok;
  };
  std::string many = R"({"albums":[)";
  // The <= makes one album more than the limit.
  for (size_t i = 0; i <= kAlbMaxAlbums; i++) many += std::string(i ? "," : "") + R"({"id":"a"})";
  many += "]}";
  // Seventy nested arrays under a key the reader doesn't know: skipping an unknown value has a
  // depth limit too.
  std::string deep = R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}";
  // The first case also shows that an unknown key with modest nesting, "extra", is skipped without
  // an error.
  const Case cases[] = {
      {R"({"name":"P","albums":[{"id":"a","title":"T","items":["1","2"],"extra":{"k":[1,{}]}}]})", true},
      {R"({"albums":[null]})", false},               // a null album
      {R"({"albums":[{"id":"a","items":"x"}]})", false},  // a list of the wrong kind
      {R"({"albums":[{"id":"a","items":[1]}]})", false},
      {R"({"albums":[{"id":"a"}]} trailing)", true},  // the first value counts
      {R"({"albums":[{"id":"a")", false},             // cut short
      {"[1]", false},
      {many, false},
      {deep, false},
  };
  for (auto& c : cases) {
    http::StringBody b(c.body);
    albIn in;
    EXPECT_EQ(decodeAlbIn(b, 1 << 20, in), c.ok) << c.body.substr(0, 80);
  }
  // Cut at the byte limit: the rest is never read and the body does not decode.
  http::StringBody cut(R"({"albums":[{"id":"abcdef"}]})");
  albIn in;
  // Twelve bytes reach just past the brace that opens the first album: {"albums":[{
  EXPECT_FALSE(decodeAlbIn(cut, 12, in));

  http::StringBody folders(R"({"albums":[{"id":"a","folder":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20","21","22"]}]})");
  ASSERT_TRUE(decodeAlbIn(folders, 1 << 20, in));
  // A folder path that is too long is shortened, not refused: 22 names go in, the first 20 stay.
  // Too many albums, by contrast, fail the whole body.
  EXPECT_EQ(in.Albums[0].Folder.size(), kAlbMaxFolder);
  EXPECT_EQ(in.Albums[0].Folder.back(), "20");

  std::string map = R"({"items":[)";
  for (size_t i = 0; i <= kAlbMaxMap; i++) map += std::string(i ? "," : "") + R"({"id":"x","size":1})";
  map += "]}";
  http::StringBody mb(map);
  albMapBody mi;
  EXPECT_FALSE(decodeAlbMap(mb, 1 << 20, mi));
  http::StringBody one(R"({"items":[{"id":"x","name":"a.jpg","time":5,"size":7.0,"edit":true}]})");
  ASSERT_TRUE(decodeAlbMap(one, 1 << 20, mi));
  // A whole number written as 7.0 is accepted as a size. The target is reused after the failed
  // read above, so 7 and not 1 also shows that no item of that body is left in front.
  EXPECT_EQ(mi.Items[0].Size, 7);
  EXPECT_TRUE(mi.Items[0].Edit);
}

TEST(AlbumJson, ItemBudgetCountsEveryAlbum) {
  // The 2,000,001st asset ID of a sync fails the read while it is being read.
  std::string body = R"({"albums":[{"id":"a","items":[)";
  // Empty IDs cost three bytes each, so two million of them take about 6 MB. That is far below the
  // 64 MiB given to the reader, which leaves the item count as the only reason to fail. The first
  // album uses up the budget and the second goes over it by one.
  for (size_t i = 0; i < kAlbMaxItems; i++) body += i ? ",\"\"" : "\"\"";
  body += R"(]},{"id":"b","items":["x"]}]})";
  http::StringBody b(body);
  albIn in;
  EXPECT_FALSE(decodeAlbIn(b, 64 << 20, in));
}

TEST(AlbumJson, EncoderMatchesTreeEncoding) {
  AlbumDB db;
  auto& s = db.Sources["d<1>"];
  // Holds a quote, a newline, a control character, the line separator U+2028 and an ampersand,
  // where two encoders could easily escape differently.
  s.Name = "Ph\"one\n\x01\xe2\x80\xa8&";
  s.Synced = -5;
  // The byte 0xff is not valid UTF-8. It is written as the character 0x01 followed by its two hex
  // digits, which is what the tree below expects for the title.
  s.Albums.push_back({"a", "T\xff", {"x", "y"}, "user", {"i1", "i2"}});
  s.Assets["i1"] = "DCIM/a.jpg";
  s.Shares["a"] = {"u1"};
  db.Own.push_back({"o", "Mine", 1, {{"/p", "u1", 2}}, {}});
  // "T\x01" "FF" is split because a hex escape takes every hex digit that follows it. The own
  // album has no shares, and the tree has no "shares" key for it: an empty list is left out.
  Json tree = {{"sources",
                {{"d<1>",
                  {{"name", s.Name},
                   {"synced", -5},
                   {"albums", Json::array({{{"id", "a"}, {"title", "T\x01" "FF"}, {"folder", {"x", "y"}},
                                           {"kind", "user"}, {"items", {"i1", "i2"}}}})},
                   {"assets", {{"i1", "DCIM/a.jpg"}}},
                   {"shares", {{"a", {"u1"}}}}}}}},
               {"own", Json::array({{{"id", "o"}, {"title", "Mine"}, {"created", 1},
                                     {"items", Json::array({{{"p", "/p"}, {"by", "u1"}, {"t", 2}}})}}})}};
  const std::string text = encodeAlbumDB(db);
  // The texts are compared, not the parsed values, so the order of the keys counts as well.
  EXPECT_EQ(text, dumpJson(tree));
  http::StringBody back(text);
  AlbumDB again;
  ASSERT_TRUE(decodeAlbumDB(back, again));
  EXPECT_EQ(encodeAlbumDB(again), text);
}

struct AlbumSync : ::testing::Test {
  test::DataDirFixture data;
  // Built from data, so it has to stay declared after it.
  std::string root = data.file("owner");
  std::string bdir;
  Device phone;
  void SetUp() override {
    albumsResetForTest();
    fs::create_directories(root);
    data.seedState(R"({"owner":{"root":")" + root + R"("}})");
    bdir = phoneBackupDir(root, "iphone");
    phone.ID = "p1";
    phone.Name = "Phone";
    phone.Role = "admin";
  }
  void TearDown() override { albumsResetForTest(); }
  // An empty sync is enough to give the phone a source, which albumsMap needs before it keeps
  // anything.
  void synced() {
    std::vector<Album> none;
    albumsSync(phone, "Phone", none);
  }
  // Indexing Sources adds an empty source when the phone has none. Don't call this ahead of a step
  // that relies on the phone never having synced.
  std::string mapped(const std::string& id) {
    std::lock_guard l(albumMu());
    auto& a = albLoadLocked("@owner").Sources[phone.ID].Assets;
    auto it = a.find(id);
    return it == a.end() ? "" : it->second;
  }
  // The reason kept for an asset that was not found, or "" when there is none.
  std::string why(const std::string& id) {
    std::lock_guard l(albumMu());
    auto& m = albumMem().miss["@owner"];
    return m.count(id) ? m[id] : "";
  }
};

TEST_F(AlbumSync, FindAndMissReasons) {
  const std::string m = bdir + "/2024-03";
  writeBytes(m + "/IMG_0001.HEIC", 2);
  writeBytes(m + "/IMG_0001-2.HEIC", 3);
  writeBytes(m + "/img_0009.jpg", 1);
  EXPECT_EQ(bkFind(m, "IMG_0001.HEIC", 3), m + "/IMG_0001-2.HEIC");
  // Size 0 means the size is unknown, so the plain name is taken as it is; size 3 above went on to
  // the numbered copy.
  EXPECT_EQ(bkFind(m, "IMG_0001.HEIC", 0), m + "/IMG_0001.HEIC");
  EXPECT_EQ(bkFind(m, "IMG_0001.HEIC", 9), "");
  fs::remove(m + "/IMG_0001.HEIC");
  EXPECT_EQ(bkFind(m, "IMG_0001.HEIC", 3), "");  // the plain name ends the search

  const int64_t t = test::localUnix(2024, 3, 10, 12, 0);
  // Only the numbered copy is left. It has 3 bytes, which is why the message shows 3 on both sides
  // although bkFind found nothing.
  EXPECT_EQ(albMissWhy(bdir, t, "IMG_0001.HEIC", 3), "同名但大小不同：IMG_0001.HEIC 2024-03（手機 3、這裡 3）");
  // Same name apart from letter case and extension, so the message names the file that is there.
  EXPECT_EQ(albMissWhy(bdir, t, "IMG_0009.HEIC", 3), "檔名不同：IMG_0009.HEIC 2024-03（這裡有 img_0009.jpg）");
  EXPECT_EQ(albMissWhy(bdir, t, "IMG_7.HEIC", 3), "沒有這個檔案：IMG_7.HEIC 2024-03");
  EXPECT_EQ(albMissWhy(bdir, test::localUnix(2024, 5, 1, 0, 0), "a.jpg", 1), "沒有月份資料夾：a.jpg 2024-05");
}

TEST_F(AlbumSync, MapMonthsEditsAndReasons) {
  writeBytes(bdir + "/2024-02/IMG_1.JPG", 5);         // taken 00:30 on March 1st
  writeBytes(bdir + "/2024-01/IMG_2.JPG", 5);         // two months away from March 15th
  writeBytes(bdir + "/2024-03/IMG_3.JPG", 5);
  writeBytes(bdir + "/2024-03/IMG_3-edited.JPG", 6);
  writeBytes(bdir + "/2024-03/IMG_4.HEIC", 2);
  const int64_t march1 = test::localUnix(2024, 3, 1, 0, 30), march15 = test::localUnix(2024, 3, 15, 12, 0);

  // The first name has a folder in front; only its last part is looked for in the month folders.
  std::vector<albMapItem> items = {{"a1", "DCIM/IMG_1.JPG", march1, 5, false},
                                   {"a2", "IMG_2.JPG", march15, 5, false}};
  EXPECT_EQ(albumsMap(phone, items), Json({{"found", 0}}));  // never synced: nothing kept
  EXPECT_EQ(why("a2"), "");

  synced();
  // One month off is still found, two months off is not. The folder 2024-03 exists, so the reason
  // for a2 is a missing file and not a missing month.
  EXPECT_EQ(albumsMap(phone, items), Json({{"found", 1}}));
  EXPECT_NE(mapped("a1").find("2024-02/IMG_1.JPG"), std::string::npos);
  EXPECT_EQ(mapped("a2"), "");
  EXPECT_EQ(why("a2").rfind("沒有這個檔案", 0), 0u) << why("a2");

  // The edited version wins in either order; a match clears the reason.
  for (bool editFirst : {false, true}) {
    albMapItem o{"a3", "IMG_3.JPG", march15, 5, false}, e{"a3", "IMG_3-edited.JPG", march15, 6, true};
    // Both items carry the ID a3, so two items sent count as one found.
    std::vector<albMapItem> pair = editFirst ? std::vector{e, o} : std::vector{o, e};
    EXPECT_EQ(albumsMap(phone, pair)["found"], 1);
    EXPECT_NE(mapped("a3").find("IMG_3-edited.JPG"), std::string::npos) << editFirst;
  }
  // Size 0 takes the plain name; a wrong size keeps the size case.
  EXPECT_EQ(albumsMap(phone, {{"a4", "IMG_4.HEIC", march15, 9, false}})["found"], 0);
  // The name exists with 2 bytes and the phone says 9. Sending size 0 next finds the file and
  // removes this reason.
  EXPECT_EQ(why("a4").rfind("同名但大小不同", 0), 0u);
  EXPECT_EQ(albumsMap(phone, {{"a4", "IMG_4.HEIC", march15, 0, false}})["found"], 1);
  EXPECT_EQ(why("a4"), "");

  // One item over the limit refuses the whole call.
  std::vector<albMapItem> tooMany(kAlbMaxMap + 1, albMapItem{"x", "a.jpg", march15, 1, false});
  EXPECT_EQ(code([&] { albumsMap(phone, tooMany); }), "badAction");
}

TEST_F(AlbumSync, MapLogListsCasesInOrder) {
  synced();
  writeBytes(bdir + "/2024-03/B.JPG", 2);
  const int64_t t = test::localUnix(2024, 3, 15, 12, 0);
  // One item per reason: A.JPG is not there, B.JPG has 2 bytes instead of 1, and 2023-01 has no
  // folder. The log lists the reasons sorted by their text, not in the order they were sent.
  albumsMap(phone, {{"1", "A.JPG", t, 1, false}, {"2", "B.JPG", t, 1, false}, {"3", "C.JPG", test::localUnix(2023, 1, 5, 1, 0), 1, false}});
  const std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("相簿對照：送來 3 個檔案、對照到 0 張，3 張找不到 map[同名但大小不同:1 沒有月份資料夾:1 沒有這個檔案:1]"),
            std::string::npos)
      << log;
}

// The answer names its IDs by place in the album lists it shares with the stored albums: it
// must still say what this sync asked for after a later sync replaced them.
TEST_F(AlbumSync, ReplyOutlivesALaterSync) {
  writeBytes(root + "/m/b.jpg", 1);
  // With its file recorded and on disk, "b" must not be asked for below.
  albumNoteBackup(phone, "b", "", root + "/m/b.jpg");
  Album many{.ID = "many", .Kind = "user"};
  std::string wantMany;
  for (int i = 0; i < 70; i++) {  // more places than one word of the bit set
    many.Items.push_back("i" + std::to_string(i));
    wantMany += ",\"i" + std::to_string(i) + "\"";
  }
  // "a" stands twice in one album and again in the shared one, yet is asked for once, under
  // missing. That leaves only "s1" for needShared, and the empty album adds nothing.
  std::vector<Album> first{{.ID = "e", .Kind = "user"},
                           {.ID = "u", .Kind = "user", .Items = {"a", "b", "a"}},
                           {.ID = "s", .Kind = "shared", .Items = {"s1", "a"}},
                           many};
  const AlbSyncReply reply = albumsSyncReply(phone, "Phone", first);
  std::vector<Album> second{{.ID = "u", .Kind = "user", .Items = {"x", "y"}}};
  // With no shared album in the sync, needShared is null and not an empty list.
  EXPECT_EQ(albumsSync(phone, "Phone", second), R"({"missing":["x","y"],"needShared":null,"ok":true})");

  const std::string want = R"({"missing":["a")" + wantMany + R"(],"needShared":["s1"],"ok":true})";
  EXPECT_EQ(reply.text(), want);
  std::string pieces;
  // The pieces handed to the callback must join up to exactly what text() gives.
  reply.write([&](std::string_view s) { pieces += s; });
  EXPECT_EQ(pieces, want);
  std::lock_guard l(albumMu());
  // "i69" was asked for by the first sync and still counts after the second one replaced the
  // albums.
  EXPECT_TRUE(albAskedLocked("@owner", "i69"));
  EXPECT_FALSE(albAskedLocked("@owner", "b"));  // its file exists
}

TEST_F(AlbumSync, NoteBackupKeepsEditedMappings) {
  const std::string orig = bdir + "/2024-03/IMG_0001.JPG", edited = bdir + "/2024-03/IMG_0001-edited.JPG";
  albumNoteBackup(phone, "as", "e", edited);
  EXPECT_NE(mapped("as").find("IMG_0001-edited.JPG"), std::string::npos);
  // Neither "o" nor an empty kind may replace a mapping made with "e".
  albumNoteBackup(phone, "as", "o", orig);
  albumNoteBackup(phone, "as", "", orig);
  EXPECT_NE(mapped("as").find("-edited"), std::string::npos);
  // An unknown kind is ignored, and so is a path that doesn't lie under the person's root.
  albumNoteBackup(phone, "as", "x", orig);
  albumNoteBackup(phone, "as", "e", "/elsewhere/IMG.JPG");  // outside the root
  albumNoteBackup(phone, std::string(201, 'i'), "e", orig);
  EXPECT_NE(mapped("as").find("-edited"), std::string::npos);
  // A further "e" does replace the mapping, even with a plain file name: the kind decides, not the
  // name.
  albumNoteBackup(phone, "as", "e", orig);
  EXPECT_EQ(mapped("as").find("-edited"), std::string::npos);
  std::lock_guard l(albumMu());
  EXPECT_EQ(albLoadLocked("@owner").Sources[phone.ID].Name, "Phone");  // the source was made by the backup
  EXPECT_EQ(albLoadLocked("@owner").Sources.size(), 1u);
}

TEST_F(AlbumSync, DiagListsAlbumsOnlyForTheOwner) {
  fs::create_directories(data.file("ann"));
  data.seedState(R"({"owner":{"root":")" + root + R"("},"users":[{"id":"u1","name":"Ann","folder":")" +
                 data.file("ann") + R"("}]})");
  writeBytes(root + "/a.jpg", 1);
  writeBytes(root + "/a.aae", 1);
  {
    // The braces release the lock before albumsDiag is called.
    std::lock_guard l(albumMu());
    auto& s = albLoadLocked("@owner").Sources["p1"];
    s.Name = "Phone";
    s.Albums.push_back({"x", "Trip", {}, "user", {"1", "2", "3"}});
    // Three items, of which 1 and 2 are mapped and exist. Only the .jpg can be shown, so the line
    // below reads 3, 2, 2, 1 and counts the .aae as the one that can't.
    s.Assets = {{"1", "a.jpg"}, {"2", "a.aae"}};
    auto& u = albLoadLocked("u1").Sources["p2"];
    u.Name = "Ann's";
    u.Albums.push_back({"y", "Hers", {}, "user", {"1"}});
  }
  const std::string text = albumsDiag();
  EXPECT_NE(text.find("== 本人（1 支手機、0 本自己建的相簿）\n  手機 Phone（p1）"), std::string::npos) << text;
  EXPECT_NE(text.find("    「Trip」user：3 張、對照到 2、檔案還在 2、能顯示 1、不能顯示 map[.aae:1]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("== 家人（1 支手機、0 本自己建的相簿）\n  手機 Ann's（p2）"), std::string::npos) << text;
  // For a family member the report gives the phone but no album titles.
  EXPECT_EQ(text.find("Hers"), std::string::npos) << text;
}

}  // namespace
}  // namespace th
