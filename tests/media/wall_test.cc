/*
 * Builds small photo households on disk and checks the album JSON made from them: grouping by day,
 * the source of a photo's time, sharing and expiry of walks, folder rights and the exact reply
 * bytes. The fixture sets the global state, clock and scan hook for one test, whose files are then
 * seen by getAlbum directly or by a route handler found through apiLookup. Walk counts, read
 * counts and a hand-moved clock tell a cached answer from a fresh one.
 */
#include "media/wall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "files/roots.h"
#include "files/index.h"
#include "media/builders.h"
#include "media/media_support.h"
#include "server/api.h"
#include "server/policy.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/localtime.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::localUnix;

// Gives a JPEG whose one Exif entry is tag 36867, the original capture time, in Exif's colon form,
// such as 2023:05:01 10:00:00.
std::string exifJPEG(const std::string& date) {
  test::TiffBuilder t;
  t.exif.push_back(t.ascii(36867, date));
  return test::jpegWith({test::exifApp1(t.build())});
}

void setMTime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Holds one household: the owner's root, Kid's folder inside it and Amy's beside it. The
// destructor's body detaches the clock while clk still exists, and drops hooks that may refer to
// the test.
class Wall : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  // Declaration order counts: base needs data, root needs base, kid needs root.
  std::string base = data.file("base"), root = base + "/owner", kid = root + "/kid";
  Device admin{.ID = "d1", .Name = "phone", .Role = "admin"};
  Device member{.ID = "d2", .Name = "tablet", .Role = "guest", .User = "u1", .Folder = base + "/amy"};

  // Walks, hook and index are global and outlive a test, so they are cleared before the new
  // household is stored.
  Wall() {
    setClock(&clk);
    wallResetForTest();
    wallSetScanHook(nullptr);
    idxResetForTest();
    for (auto& d : {root, kid, member.Folder}) fs::create_directories(d);
    mutate([&](State& s) {
      s.Base = base;
      s.Own = Owner{};
      s.Own->Root = root;
      s.Users = {User{.ID = "u1", .Name = "Amy", .Folder = member.Folder}, User{.ID = "u2", .Name = "Kid", .Folder = kid}};
      s.Devices = {admin, member};
    });
    registerWallRoutes();
    registerPolicyRoutes();
  }
  ~Wall() override {
    wallSetScanHook(nullptr);
    setClock(nullptr);
  }
  // Writes a file below the owner's root and gives its full path. A new name changes its folder's
  // modification time; rewriting an existing file does not, a difference the cache tests rely on.
  std::string put(const std::string& rel, const std::string& bytes) {
    std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    test::writeBytes(p, bytes);
    return p;
  }
  // Calls a route as the router would after its gates.
  static test::ApiReply call(const Device& d, const std::string& path, const std::string& query) {
    auto req = http::makeRequest("GET", path + "?" + query);
    http::Recorder w;
    try {
      (*apiLookup(path))(w, *req, d);
    } catch (const std::exception& e) {
      // A thrown error becomes the reply writeErr makes of it, so tests can check the status of a
      // refusal.
      writeErr(w, e);
    }
    return {w.code, w.body.empty() ? Json() : parseJson(w.body)};
  }
  // Flattens the groups in order, so one comparison checks the order of days and the order within
  // a day.
  static std::vector<std::string> names(const Json& album) {
    std::vector<std::string> out;
    for (auto& g : album["groups"])
      for (auto& it : g["items"]) out.push_back(it["name"]);
    return out;
  }
};

// Of the nine files put here six are photos for the default album: the clip needs the video type,
// notes.txt is no media and k.jpg lies in Kid's folder. Days and their items run newest first.
TEST_F(Wall, DayGroupsSourcesTagsTypesAndLimit) {
  std::string a = put("2023/a.jpg", exifJPEG("2023:05:01 10:00:00"));
  put("2023/b.jpg", exifJPEG("2023:05:01 08:30:00"));
  put("2024/c.jpg", exifJPEG("2024:05:01 09:00:00"));
  put("2024/more/d.JPG", exifJPEG("2024:05:01 07:00:00"));
  put("IMG_20220304_111213.png", "not a png at all");
  std::string plain = put("plain.jpg", "no exif here");
  setMTime(plain, localUnix(2021, 1, 1, 12, 0));
  std::string clip = put("clip.mp4", "not a video");
  setMTime(clip, localUnix(2020, 6, 1, 18, 45));
  put("notes.txt", "ignored");
  put("kid/k.jpg", exifJPEG("2025:01:01 00:00:00"));  // a person's folder: skipped

  Json al = getAlbum(root, "", std::nullopt);
  EXPECT_EQ(al["path"], root);
  EXPECT_EQ(al["name"], "owner");
  EXPECT_EQ(al["parent"], base);
  EXPECT_EQ(al["total"], 6);
  EXPECT_EQ(al["truncated"], false);
  EXPECT_EQ(al["heic"], 0);
  ASSERT_EQ(al["groups"].size(), 4u);
  EXPECT_EQ(al["groups"][0]["date"], "2024-05-01");
  EXPECT_EQ(al["groups"][1]["date"], "2023-05-01");
  EXPECT_EQ(al["groups"][2]["date"], "2022-03-04");
  EXPECT_EQ(al["groups"][3]["date"], "2021-01-01");
  EXPECT_EQ(names(al), (std::vector<std::string>{"c.jpg", "d.JPG", "a.jpg", "b.jpg", "IMG_20220304_111213.png", "plain.jpg"}));
  const Json& first = al["groups"][1]["items"][0];
  struct stat st = statOf(a);
  // Comparing the whole object also shows that a photo dated by Exif carries no src or v key. The
  // m tag is built from size and modification time.
  EXPECT_EQ(first, (Json{{"path", a}, {"name", "a.jpg"}, {"time", "10:00"},
                         {"m", verTag(uint64_t(st.st_size) ^ uint64_t(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec))}}));
  // The bytes are no image, so the file name gives the time: 20220304 becomes 2022-03-04.
  // plain.jpg has no date in its name and falls back to its modification time.
  EXPECT_EQ(al["groups"][2]["items"][0]["src"], "name");
  EXPECT_EQ(al["groups"][3]["items"][0]["src"], "file");
  EXPECT_EQ(al["groups"][3]["items"][0]["time"], "12:00");

  struct Case {
    std::string types;
    std::vector<std::string> want;
  } cases[] = {
      {"video", {"clip.mp4"}},
      {"photo,video", {"c.jpg", "d.JPG", "a.jpg", "b.jpg", "IMG_20220304_111213.png", "plain.jpg", "clip.mp4"}},
      {"doc", {"c.jpg", "d.JPG", "a.jpg", "b.jpg", "IMG_20220304_111213.png", "plain.jpg"}},
  };
  // A list naming neither photo nor video, such as doc, gives the photos, as an empty one does.
  for (auto& c : cases) EXPECT_EQ(names(getAlbum(root, c.types, std::nullopt)), c.want) << c.types;
  Json v = getAlbum(root, "video", std::nullopt)["groups"][0]["items"][0];
  EXPECT_EQ(v["v"], true);
  EXPECT_EQ(v["src"], "file");
  EXPECT_EQ(v["time"], "18:45");

  // The limit cuts the items, here in the middle of the 2023-05-01 group, while total still counts
  // the whole album. Zero or a negative limit means no limit.
  Json lim = getAlbum(root, "", 3);
  EXPECT_EQ(names(lim), (std::vector<std::string>{"c.jpg", "d.JPG", "a.jpg"}));
  EXPECT_EQ(lim["total"], 6);
  for (int64_t none : {0, -2}) EXPECT_EQ(names(getAlbum(root, "", none)).size(), 6u);
  EXPECT_EQ(test::errOf([&] { getAlbum(a, "", std::nullopt); }), "E:noFolder:");
}

TEST_F(Wall, CaptureTimesComeFromTheCacheThenTheIndexThenTheFile) {
  std::string known = put("known.jpg", "no exif, but the index knows it");
  std::string stale = put("stale.jpg", "index entry of another size");
  put("read.jpg", exifJPEG("2023:05:01 10:00:00"));
  const int64_t taken = localUnix(2019, 8, 8, 8, 8);
  idxLoad();
  {
    std::unique_lock l(idx().mu);
    // Both entries carry the right modification time; stale.jpg's is one byte too large, so the
    // size alone must be enough to reject it.
    for (auto& [p, size] : {std::pair{known, statOf(known).st_size}, std::pair{stale, statOf(stale).st_size + 1}}) {
      auto e = std::make_shared<IdxEntry>();
      e->Path = p;
      e->Kind = "image";
      e->Size = size;
      e->MTime = statOf(p).st_mtim.tv_sec;
      e->Taken = taken;
      idx().entries[p] = e;
    }
  }
  ScanOnce s = scanMediaOnce(root, kWallMax, true, false);
  EXPECT_EQ(s.exifReads, 2);  // read.jpg and stale.jpg
  ASSERT_EQ(s.list.size(), 3u);
  EXPECT_EQ(s.list[2].Name, "known.jpg");  // the oldest
  // Index times are in seconds, scan times in nanoseconds. A time from the index is reported as
  // exif although this file has none.
  EXPECT_EQ(s.list[2].T, taken * 1000000000);
  EXPECT_EQ(s.list[2].Src, "exif");
  EXPECT_EQ(s.list[0].Name, "stale.jpg");
  EXPECT_EQ(s.list[0].Src, "file");

  // The zero includes stale.jpg, so a file found to hold no capture time is remembered too.
  EXPECT_EQ(scanMediaOnce(root, kWallMax, true, false).exifReads, 0) << "every time is cached";
  // The extra text changes the size, so the change shows even if both writes get the same
  // modification time.
  test::writeBytes(root + "/read.jpg", exifJPEG("2023:05:02 10:00:00") + "longer");
  EXPECT_EQ(scanMediaOnce(root, kWallMax, true, false).exifReads, 1) << "a changed file is read again";

  // Entries no walk met for a day are forgotten at the next hourly prune.
  clk.advance(std::chrono::hours(25));
  // Another folder is walked to set off the prune, since walking root would meet its own files.
  // Afterwards read.jpg and stale.jpg are read anew, while the index still answers for known.jpg.
  fs::create_directories(base + "/other");
  scanMediaOnce(base + "/other", kWallMax, true, false);
  EXPECT_EQ(scanMediaOnce(root, kWallMax, true, false).exifReads, 2);

  ScanOnce cut = scanMediaOnce(root, 2, true, false);
  EXPECT_TRUE(cut.trunc);
  EXPECT_EQ(cut.list.size(), 2u);
}

TEST_F(Wall, SimultaneousRequestsShareOneWalk) {
  for (int i = 0; i < 20; i++) put("d" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".jpg", exifJPEG("2023:05:01 10:00:00"));
  // Holds the first walk open until a second request waits for it, so the overlap doesn't depend
  // on thread timing. After 4000 rounds of 5 ms, 20 seconds, it gives up.
  wallSetScanHook([] {
    for (int i = 0; i < 4000 && wallWaiters() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const int64_t before = wallScanCount();
  Json a, b;
  std::thread t1([&] { a = getAlbum(root, "", std::nullopt); });
  std::thread t2([&] { b = getAlbum(root, "", std::nullopt); });
  t1.join();
  t2.join();
  EXPECT_EQ(wallScanCount() - before, 1);
  EXPECT_EQ(a["total"], 20);
  EXPECT_EQ(a, b);
}

TEST_F(Wall, ResultsAreRevalidatedRefreshedAndEvicted) {
  std::string p = put("trip/a.jpg", exifJPEG("2023:05:01 10:00:00"));
  auto scanned = [&](const std::function<void()>& f) {
    int64_t n = wallScanCount();
    f();
    return wallScanCount() - n;
  };
  EXPECT_EQ(scanned([&] { getAlbum(root, "", std::nullopt); }), 1);
  EXPECT_EQ(scanned([&] { getAlbum(root, "", std::nullopt); }), 0);
  put("trip/day2/b.jpg", exifJPEG("2023:05:02 10:00:00"));
  Json al;
  EXPECT_EQ(scanned([&] { al = getAlbum(root, "", std::nullopt); }), 1) << "the new folder changed its parent's time";
  EXPECT_EQ(al["total"], 2);

  // A change inside a file leaves the folders' times alone: seen only by the refresh.
  test::writeBytes(p, exifJPEG("2022:01:01 10:00:00"));
  setMTime(p, localUnix(2022, 1, 1, 10, 0));
  // At exactly kWallRefreshAfter the old answer stands. One second later it is still given, but
  // the refresh now runs in the background.
  clk.advance(std::chrono::seconds(kWallRefreshAfter));
  EXPECT_EQ(getAlbum(root, "", std::nullopt)["groups"].back()["date"], "2023-05-01");
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(getAlbum(root, "", std::nullopt)["groups"].back()["date"], "2023-05-01") << "answered old, refreshed behind";
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; i++) {
    seen = getAlbum(root, "", std::nullopt)["groups"].back()["date"] == "2022-01-01";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);

  // Eight results are kept; a ninth key evicts the one scanned longest ago.
  std::vector<std::string> roots;
  for (int i = 0; i < 9; i++) {
    roots.push_back(base + "/r" + std::to_string(i));
    fs::create_directories(roots.back());
    // The step gives each result its own scan time, so the oldest is clear. With root already
    // kept, r7 evicts root and r8 evicts r0.
    clk.advance(std::chrono::seconds(1));
    getAlbum(roots.back(), "", std::nullopt);
  }
  // The eight kept keys are asked first, since walking r0 again would itself evict one of them.
  for (int i = 1; i < 9; i++) EXPECT_EQ(scanned([&] { getAlbum(roots[i], "", std::nullopt); }), 0) << i;
  EXPECT_EQ(scanned([&] { getAlbum(roots[0], "", std::nullopt); }), 1);
}

// The clock stands still and no file changes between the two albums, so the policy alone must make
// the earlier result unusable.
TEST_F(Wall, PersonsFoldersFollowTheAdminSeesRuleAtOnce) {
  put("mine.jpg", exifJPEG("2023:05:01 10:00:00"));
  put("kid/k.jpg", exifJPEG("2024:01:01 10:00:00"));
  EXPECT_EQ(names(getAlbum(root, "", std::nullopt)), (std::vector<std::string>{"mine.jpg"}));
  EXPECT_NE(skipSig(root), "");
  policySet(admin, "adminSees", true);
  EXPECT_EQ(names(getAlbum(root, "", std::nullopt)), (std::vector<std::string>{"k.jpg", "mine.jpg"}));
}

TEST_F(Wall, RoutesAddFolderRightsAndPhotoPositions) {
  test::TiffBuilder t;
  t.gps.push_back(t.ascii(1, "N"));
  // Degrees, minutes and seconds as fractions: 250330199/10000000 is 25.0330199 degrees, which the
  // reply rounds to 25.03302.
  t.gps.push_back(t.rationals(2, {{250330199, 10000000}, {0, 1}, {0, 1}}));
  t.gps.push_back(t.ascii(3, "E"));
  t.gps.push_back(t.rationals(4, {{1215654199, 10000000}, {0, 1}, {0, 1}}));
  std::string gps = put("taipei.jpg", test::jpegWith({test::exifApp1(t.build())}));
  std::string flat = put("flat.jpg", exifJPEG("2023:05:01 10:00:00"));

  test::ApiReply r = call(admin, "/rapi/photoinfo", "path=" + http::queryEscape(gps));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["gps"].dump(), "[25.03302,121.56542]");
  EXPECT_TRUE(r.body["place"].is_object());
  EXPECT_EQ(r.body["place"]["cc"], "TW");
  r = call(admin, "/rapi/photoinfo", "path=" + http::queryEscape(flat));
  EXPECT_EQ(r.body, (Json{{"gps", nullptr}, {"place", nullptr}}));

  test::writeBytes(member.Folder + "/m.jpg", exifJPEG("2023:05:01 10:00:00"));
  r = call(member, "/rapi/album", "path=" + http::queryEscape(member.Folder));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.body["parent"].is_null());
  EXPECT_EQ(r.body["writable"], false);  // the device has no upload right
  EXPECT_EQ(r.body["noDl"], false);
  EXPECT_EQ(r.body["total"], 1);
  r = call(admin, "/rapi/album", "path=" + http::queryEscape(root) + "&limit=1&types=photo");
  EXPECT_EQ(r.body["parent"], base);
  EXPECT_EQ(r.body["total"], 2);
  EXPECT_EQ(names(r.body).size(), 1u);
  r = call(member, "/rapi/album", "path=" + http::queryEscape(root));
  EXPECT_GE(r.status, 400) << "another person's folder";
}

// The route writes its reply from text kept with the cached walk: it must be the very bytes
// dumpJson gives for getAlbum's answer with the folder rights, plain and gzip, first and
// cached, whole and cut by a limit, and follow the walk when the folder changes.
TEST_F(Wall, AlbumReplyBytesAreTheJsonOfTheAlbum) {
  const char* odd[] = {"a<b>&c.jpg",         "q\"uote\\s.jpg",       "line\nbreak\t.jpg", "bad\xff\xfe.jpg",
                       "sep\xe2\x80\xa8.jpg", "par\xe2\x80\xa9.jpg",  "照片 2024.heic",    "del\x7f.jpg",
                       "over\xc0\xaf.jpg",     "sur\xed\xa0\x80.jpg",  "cut\xe4\xb8.jpg",   "emoji\xf0\x9f\x98\x80.HEIF",
                       "big\xf4\x90\x80\x80.jpg", "clip.mp4"};
  int64_t t = localUnix(2024, 3, 10, 12, 0);
  // Each file is an hour older than the one before, so the album lists them in array order and
  // crosses midnight once.
  for (const char* n : odd) setMTime(put(std::string("odd/") + n, "x"), t -= 3600);
  for (int i = 0; i < 400; i++) {  // several days, runs of one second, past the gzip threshold
    char n[32];
    std::snprintf(n, sizeof n, "bulk/p%03d.jpg", i);
    // Integer division gives files 0 to 2 one time and 3 to 5 a time 4000 seconds later; file 399
    // ends 532000 seconds, just over six days, after the first.
    setMTime(put(n, "y"), localUnix(2023, 1, 1, 0, 0) + (i / 3) * 4000);
  }
  put("2024/e.jpg", exifJPEG("2024:05:01 09:00:00"));
  test::writeBytes(member.Folder + "/m.jpg", exifJPEG("2023:05:01 10:00:00"));

  struct Case {
    const Device* dev;
    std::string folder, types;
    std::optional<int64_t> limit;
  } cases[] = {
      {&admin, root, "", std::nullopt}, {&admin, root, "photo,video", std::nullopt}, {&admin, root, "video", std::nullopt},
      {&admin, root, "", 5},            {&admin, root, "", 300},                     {&member, member.Folder, "", std::nullopt},
  };
  // Compares the route with getAlbum plus rights four times, plain and gzip in turn, so freshly
  // made and kept bytes are both met. A failed ASSERT leaves just this lambda, and the remaining
  // cases still run.
  auto check = [&](const Case& c, const std::string& why) {
    Json ref = getAlbum(c.folder, c.types, c.limit);
    addFolderRights(ref, *c.dev, c.folder);
    const std::string want = dumpJson(ref);
    std::string q = "path=" + http::queryEscape(c.folder) + "&types=" + http::queryEscape(c.types);
    if (c.limit) q += "&limit=" + std::to_string(*c.limit);
    for (bool gz : {false, true, false, true}) {
      std::vector<std::pair<std::string, std::string>> hdr;
      if (gz) hdr.push_back({"Accept-Encoding", "gzip, deflate"});
      auto req = http::makeRequest("GET", "/rapi/album?" + q, "", hdr);
      http::Recorder w;
      (*apiLookup("/rapi/album"))(w, *req, *c.dev);
      const std::string ctx = why + " " + q + (gz ? " gzip" : " plain");
      ASSERT_EQ(w.code, 200) << ctx;
      EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(w.body.size())) << ctx;
      EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8") << ctx;
      // Packing needs a client that accepts gzip and a plain text of at least 32768 bytes; a
      // shorter album goes out plain even then.
      const bool packed = gz && want.size() >= 32768;
      ASSERT_EQ(w.sent.get("Content-Encoding"), packed ? "gzip" : "") << ctx;
      if (!packed) {
        EXPECT_EQ(w.body, want) << ctx;
        continue;
      }
      std::optional<std::string> text = gzipDecode(w.body);
      ASSERT_TRUE(text) << ctx << ": not one valid gzip member";
      EXPECT_EQ(*text, want) << ctx;
    }
  };
  for (auto& c : cases) check(c, "first");
  const std::string all = dumpJson(getAlbum(root, "", std::nullopt));
  for (const char* escaped : {"a\\u003cb\\u003e\\u0026c", "q\\\"uote\\\\s", "line\\nbreak\\t", "sep\\u2028", "bad\\u0001FF\\u0001FE"})
    EXPECT_NE(all.find(escaped), std::string::npos) << escaped;
  EXPECT_GE(dumpJson(getAlbum(root, "", std::nullopt)).size(), 32768u) << "the fixture reaches gzip";

  // A new folder below 2024 changes that folder's time, so the walk and the text kept with it must
  // both be renewed.
  put("2024/later/f.jpg", exifJPEG("2024:06:01 09:00:00"));
  for (auto& c : cases) check(c, "after a new photo");
  EXPECT_EQ(names(getAlbum(root, "", std::nullopt)).front(), "f.jpg");
}

// The hook moves the clock 64460 ms during the walk, logged as 1m4.5s after rounding to a tenth.
// The two folders are root and sub; Kid's is not counted.
TEST_F(Wall, SlowWalkIsLoggedWithGoDuration) {
  put("a.jpg", exifJPEG("2023:05:01 10:00:00"));
  put("sub/b.jpg", "no exif");
  wallSetScanHook([this] { clk.advance(std::chrono::milliseconds(64460)); });
  getAlbum(root, "", std::nullopt);
  EXPECT_NE(data.readFile("tarnhold.log").find("照片牆：掃 " + root + " 花了 1m4.5s（2 個資料夾、2 個檔案，讀了 2 張的拍攝時間）"),
            std::string::npos)
      << data.readFile("tarnhold.log");
}

}  // namespace
}  // namespace th
