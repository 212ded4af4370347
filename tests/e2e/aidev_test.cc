/*
 * Checks how files without captions go out to helper devices and how the results come back. A test
 * writes files with chosen mtimes, starts a server with prepared device keys and optional index
 * seeds, and waits for the first index pass. A batch call then leases files to one PC, and the
 * lease IDs open the pictures and carry the results back. Phones name photos by asset ID and file
 * name instead, and a photo they claim is withheld from the PCs. Answers, log, search and the
 * register read after the stop must agree with counts that follow from the files.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "ai/inputs.h"
#include "base/crypto.h"
#include "files/bkdirs.h"
#include "media/image.h"
#include "support/app_client.h"
#include "support/clips.h"
#include "support/household.h"
#include "support/indexseed.h"
#include "support/tempdir.h"
#include "support/timescale.h"
#include "support/wait.h"

// Device captioning against the real binary: PC clients with their key take batches, fetch
// photos, frames and excerpts and post results; the companion app claims and captions the
// photos it backed up.
namespace th::test {
namespace {

namespace fs = std::filesystem;

const int64_t kShot = 1781083800;  // 2026-06-10, the month folder of the phone's photos

std::string jpeg(int w, int h, int shade) {
  Image im;
  im.w = w;
  im.h = h;
  im.rgb.assign(size_t(w) * h * 3, uint8_t(shade));
  return encodeJPEG(im, 85);
}

// The mtime is set after the write, because writing stamps the file with the current time. The
// newest-first order of a batch rests on these times.
void writeAt(const std::string& path, const std::string& bytes, int64_t mtime) {
  putFile(path, bytes);
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(mtime)));
}

// Sets up one household for captioning and wraps the calls a PC makes. Tests write their files
// first and call startHousehold after that, because it waits for the first index pass; a file
// written later could be missing from the batches.
class DeviceCaptionsE2E : public Household {
 protected:
  // In-process helpers (frames made here to compare) use a data folder of their own.
  DataDirFixture local;
  std::string phoneDir;

  // Devices: the owner's browser paired a PC "Den PC", Amy's one "Amy Laptop", a device of
  // Ben without a folder one too; the owner's phone has a backup key.
  void startHousehold(const std::string& indexed, const std::vector<Seed>& seeds = {}) {
    // The server is given hashes, while clients send the device ID and the plain secret joined by
    // a dot. A member with an empty user is the household owner and becomes admin.
    Json devices = Json::array();
    for (Member* m : {&own, &amy, &ben, &cy}) {
      Json d = {{"id", m->id}, {"name", m->id}, {"role", m->user.empty() ? "admin" : "guest"},
                {"hash", hashSecret(m->secret)}, {"user", m->user}, {"folder", m->folder}, {"canUpload", true}};
      if (m == &own) d.update({{"pcKey", hashSecret("pc-own")}, {"pcName", "Den PC"}});
      if (m == &amy) d.update({{"pcKey", hashSecret("pc-amy")}, {"pcName", "Amy Laptop"}});
      devices.push_back(d);
    }
    // The key of this device is valid but its folder is empty, so its requests get past the key
    // check and end in E:noFolder.
    devices.push_back({{"id", "dBenPc"}, {"name", "Ben old"}, {"role", "guest"}, {"hash", hashSecret("s-benpc")},
                       {"user", "ub"}, {"folder", ""}, {"pcKey", hashSecret("pc-ben")}, {"pcName", "Ben PC"}});
    devices.push_back({{"id", "pOwn"}, {"name", "Owner iPhone"}, {"role", "admin"}, {"hash", hashSecret("s-pOwn")},
                       {"user", ""}, {"folder", ""}, {"canUpload", true}, {"app", true},
                       {"bkKey", hashSecret("k-own")}});
    if (!seeds.empty()) seedIndex(data, seeds);
    start({{"devices", devices}}, ServerProc::Options{.env = timeScaled(0.1)});
    Client benPc(srv->base());
    benPc.setCookie("th", "dBenPc.s-benpc");
    benPc.defaultHeaders = {{"X-TH", "1"}};
    Response pin = benPc.postJSON("/rapi/pin/unlock", R"({"code":"135792"})");  // Ben's PIN
    ASSERT_EQ(pin.status, 200) << pin.body;
    // The first search starts the first index pass; wait until it has seen the files.
    ASSERT_TRUE(eventually(
        [&] {
          // The word goes into the URL unescaped, so it must be plain text that matches a file. A
          // missing indexing flag counts as true, which turns an error answer into another round
          // of waiting.
          Json r = get(own, "/rapi/search?q=" + indexed);
          return r.value("indexing", true) == false && !r.value("items", Json::array()).empty();
        },
        std::chrono::seconds(90)));
  }
  // Authorises the request by the key header alone, without a cookie; key is the device ID, a dot
  // and the plain secret. Returning the raw response lets tests check refusals and picture bytes.
  Response pc(const std::string& key, const std::string& path, const Json& body = Json::object(),
              const std::string& method = "POST") {
    Client c(srv->base());
    RequestOpts o;
    o.headers = {{"X-TH", "1"}, {"X-TH-PcBk", key}};
    o.contentType = "application/json";
    // A video's first frame request runs ffmpeg ten times; a loaded machine takes minutes.
    o.timeoutMs = 300000;
    return c.request(method, path, body.dump(), o);
  }
  Json pcJSON(const std::string& key, const std::string& path, const Json& body = Json::object()) {
    Response r = pc(key, path, body);
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  static std::set<std::string> names(const Json& aiq) {
    std::set<std::string> out;
    for (auto& it : aiq["items"]) out.insert(it["name"].get<std::string>());
    return out;
  }
  static std::string leaseOf(const Json& aiq, const std::string& name) {
    for (auto& it : aiq["items"])
      if (it["name"] == name) return it["id"];
    return "";
  }
};

// Goes from refused keys to a PC that drains the whole queue. Leases taken in one step still hold
// in the next, so the steps depend on their order.
TEST_F(DeviceCaptionsE2E, KeyGateBatchSizesAndFolders) {
  for (int i = 0; i < 70; ++i) writeAt(owner + "/p/n" + std::to_string(i) + ".jpg", jpeg(40, 30, i), 1'700'000'000 + i);
  startHousehold("n69");
  const std::string key = "dOwner.pc-own";
  struct Gate {
    std::string key, method, path;
    long status;
    std::string error;
  } gates[] = {
      {"dOwner.wrong", "POST", "/rapi/pcbk/aiq", 401, "E:pcbkKey:"},
      {"nodot", "POST", "/rapi/pcbk/aiq", 401, "E:pcbkKey:"},
      {"dAmy.pc-own", "POST", "/rapi/pcbk/aiq", 401, "E:pcbkKey:"},  // another device's secret
      {key, "GET", "/rapi/pcbk/aiq", 405, "E:badMethod:"},
      {key, "POST", "/rapi/pcbk/aiother", 404, ""},
  };
  for (auto& g : gates) {
    Response r = pc(g.key, g.path, Json::object(), g.method);
    EXPECT_EQ(r.status, g.status) << g.key << " " << g.method << " " << g.path << ": " << r.body;
    if (!g.error.empty()) {
      EXPECT_NE(r.body.find(g.error), std::string::npos) << r.body;
    }
  }
  for (const char* route : {"aiq", "aiimg", "aiset", "aitext"}) {
    Response r = pc("dBenPc.pc-ben", std::string("/rapi/pcbk/") + route, {{"items", Json::array()}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_NE(r.body.find("E:noFolder:"), std::string::npos) << route << ": " << r.body;
  }

  // n outside 1..20 hands out 20; leased files still count in "left".
  std::set<std::string> seen;
  for (const Json& n : {Json(0), Json(-1), Json(21), Json(5), Json("x")}) {
    Json r = pcJSON(key, "/rapi/pcbk/aiq", {{"n", n}, {"by", "mac"}});
    const size_t want = n == 5 ? 5 : n == "x" ? 5 : 20;  // 70 files: 20, 20, 20, 5, then the last 5
    EXPECT_EQ(r["items"].size(), want) << n << " " << r;
    EXPECT_EQ(r["left"], 70) << n;
    EXPECT_EQ(r["redo"], 0);
    for (auto& it : r["items"]) {
      // The set lives across all five answers, so a file leased twice would show up here; 20 + 20
      // + 20 + 5 + 5 accounts for all 70 files.
      EXPECT_TRUE(seen.insert(it["name"]).second) << "handed out twice: " << it;
      EXPECT_EQ(it["key"].get<std::string>().size(), 16u);
      EXPECT_EQ(it["video"], false);
      EXPECT_EQ(it["doc"], false);
    }
  }
  EXPECT_TRUE(seen.count("n69.jpg") && seen.count("n0.jpg"));
  EXPECT_EQ(pcJSON(key, "/rapi/pcbk/aiq", {{"n", 3}})["items"].size(), 0u);
  // Amy's PC sees only Amy's folder.
  EXPECT_EQ(pcJSON("dAmy.pc-amy", "/rapi/pcbk/aiq", Json::object())["left"], 0);
  // An over-long body is read as no body.
  EXPECT_EQ(pc(key, "/rapi/pcbk/aiq", {{"by", std::string(2000, 'm')}}).status, 200);
}

// Follows one set of files through claim, lease, pictures, results and register. The phone has to
// claim before the first batch is taken, or its photo would be free for the PC, and the later
// values of left build on that claim.
TEST_F(DeviceCaptionsE2E, FramesPhotosResultsAndTheRegister) {
  writeAt(owner + "/p/big.jpg", jpeg(2000, 1500, 90), 1'700'000'900);
  writeAt(owner + "/p/tags.jpg", jpeg(64, 48, 10), 1'700'000'800);
  writeAt(owner + "/p/empty.jpg", jpeg(64, 48, 20), 1'700'000'700);
  writeAt(owner + "/p/cloud.jpg", jpeg(64, 48, 30), 1'700'000'600);
  writeAt(owner + "/p/redo-manual.jpg", jpeg(64, 48, 40), 1'700'000'500);
  const std::string video = owner + "/v/long.mp4";
  fs::create_directories(owner + "/v");
  ASSERT_EQ(makeH264(video, 64, 48, 310, 1, false), "");
  // Writing the file's own bytes back is a way to set its mtime, which makes the video older than
  // the five photos in the p folder.
  writeAt(video, readFile(video), 1'700'000'000);
  const std::string phoneFile = phoneBackupDir(owner, "iphone") + "/" + bkMonth(kShot) + "/IMG_1.JPG";
  // The mtime lies in September 2020 and the claim sends size 0, so claim and file agree in name
  // and month folder but not in mtime or size.
  writeAt(phoneFile, jpeg(64, 48, 50), 1'600'000'000);
  // Both seeded captions have a rewrite queued for mac:m. CapMan marks the second one as written
  // by hand, and no batch below offers it.
  startHousehold("long", {{owner + "/p/cloud.jpg", "a cloud caption", "", {{"CapRedo", "mac:m"}}},
                  {owner + "/p/redo-manual.jpg", "by hand", "", {{"CapRedo", "mac:m"}, {"CapMan", true}}}});

  // The phone claims its photo first: the PCs leave it alone but count it.
  AppClient phone(srv->base());
  phone.http.setCookie("th", "pOwn.s-pOwn");
  phone.http.defaultHeaders.emplace_back("X-TH-Backup", "k-own");
  Json claimItem = {{"id", "asset-1"}, {"name", "IMG_1.JPG"}, {"size", 0}, {"time", kShot}};
  AppReply claim = phone.post("/rapi/app/aiclaim", {{"items", {claimItem}}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.body, Json({{"ok", {"asset-1"}}, {"done", Json::array()}}));

  const std::string key = "dOwner.pc-own";
  // Here by names no model, so it does not match the rewrite queued for mac:m, and redo is 0.
  Json first = pcJSON(key, "/rapi/pcbk/aiq", {{"n", 20}, {"by", "mac"}});
  EXPECT_EQ(names(first), (std::set<std::string>{"big.jpg", "tags.jpg", "empty.jpg", "long.mp4"})) << first;
  EXPECT_EQ(first["left"], 5);
  EXPECT_EQ(first["redo"], 0);
  // The model matches whatever its case. The four files leased above stay held back even from the
  // same PC, which leaves the queued rewrite; left grows from 5 to 6 with it.
  Json redo = pcJSON(key, "/rapi/pcbk/aiq", {{"by", "Mac:M"}});
  EXPECT_EQ(names(redo), (std::set<std::string>{"cloud.jpg"})) << redo;
  EXPECT_EQ(redo["redo"], 1);
  EXPECT_EQ(redo["left"], 6);
  ASSERT_EQ(first["items"][0]["name"], "big.jpg");  // newest first

  // A photo comes as one JPEG that fits 1024 × 1024.
  const std::string big = leaseOf(first, "big.jpg"), vid = leaseOf(first, "long.mp4");
  Response img = pc(key, "/rapi/pcbk/aiimg?id=" + big);
  ASSERT_EQ(img.status, 200) << img.body;
  EXPECT_EQ(img.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.header("Cache-Control"), "no-store");
  int w = 0, h = 0;
  ASSERT_TRUE(jpegSize(img.body, w, h));
  // 2000 × 1500 is scaled by 1024 / 2000 = 0.512, which gives 1024 × 768.
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);

  // A video of ten frames answers three: the first, the sixth and the last.
  AiFrames made = houseVideoFrames(video);
  // These frames are made in this process and compared byte for byte with the server's, so both
  // sides must extract and encode alike.
  ASSERT_EQ(made.frames.size(), 10u) << made.error;
  const std::string want[] = {made.frames[0], made.frames[5], made.frames[9]};
  for (int i = 0; i < 3; ++i) {
    // Here i counts the three offered frames, not the ten made: i=1 stands for made.frames[5].
    // X-Frames carries the number on offer.
    Response f = pc(key, "/rapi/pcbk/aiimg?id=" + vid + "&i=" + std::to_string(i));
    ASSERT_EQ(f.status, 200) << f.body;
    EXPECT_EQ(f.header("X-Frames"), "3");
    EXPECT_TRUE(f.body == want[i]) << "frame " << i;
  }
  // An i that is not a number reads as the first frame, while a number outside 0 to 2 is refused.
  EXPECT_TRUE(pc(key, "/rapi/pcbk/aiimg?id=" + vid + "&i=x").body == want[0]);
  for (const std::string bad : {"3", "-1", "999"})
    EXPECT_NE(pc(key, "/rapi/pcbk/aiimg?id=" + vid + "&i=" + bad).body.find("E:noFile:"), std::string::npos) << bad;
  EXPECT_NE(pc(key, "/rapi/pcbk/aitext?id=" + vid).body.find("E:noFile:"), std::string::npos);
  EXPECT_NE(pc(key, "/rapi/pcbk/aiimg?id=nosuchlease").body.find("E:noFile:"), std::string::npos);

  // Another PC cannot use the lease, and its results for it are counted nowhere.
  const std::string amyKey = "dAmy.pc-amy";
  EXPECT_NE(pc(amyKey, "/rapi/pcbk/aiimg?id=" + big).body.find("E:noFile:"), std::string::npos);
  EXPECT_NE(pc(amyKey, "/rapi/pcbk/aitext?id=" + big).body.find("E:noFile:"), std::string::npos);
  EXPECT_EQ(pcJSON(amyKey, "/rapi/pcbk/aiset", {{"items", {{{"id", big}, {"caption", "not mine"}}}}, {"by", "windows"}}),
            Json({{"saved", 0}, {"kept", 0}}));

  Json bad = Json::array();
  for (int i = 0; i < 51; ++i) bad.push_back({{"id", "x"}});
  EXPECT_NE(pc(key, "/rapi/pcbk/aiset", {{"items", bad}}).body.find("E:badAction:"), std::string::npos);

  // This gives saved 3 and kept 1: big.jpg and long.mp4 get captions, tags.jpg was refused by the
  // model but still brings tags, and cloud.jpg keeps the caption it has. empty.jpg has nothing to
  // store and counts as failed, and the numeric ID is passed over without spoiling the other
  // items.
  Json results = {{"items",
                   {{{"id", big}, {"caption", "A grey square"}, {"tags", "grey square"}},
                    {{"id", vid}, {"caption", "A test picture"}, {"tags", ""}},
                    {{"id", leaseOf(first, "empty.jpg")}, {"caption", ""}, {"tags", ""}},
                    {{"id", leaseOf(first, "tags.jpg")}, {"tags", "dark"}, {"refused", true}},
                    {{"id", leaseOf(redo, "cloud.jpg")}, {"tags", "new"}, {"refused", true}},
                    {{"id", 12}, {"caption", "wrong id type"}}}},
                  {"by", "mac:M"}};
  EXPECT_EQ(pcJSON(key, "/rapi/pcbk/aiset", results), Json({{"saved", 3}, {"kept", 1}}));
  EXPECT_TRUE(srv->waitFor("AI 描述（補寫）：", 10000)) << srv->log();
  // The log counts both items sent with refused, tags.jpg and cloud.jpg, although the answer lists
  // cloud.jpg under kept. The one failure is empty.jpg.
  EXPECT_NE(srv->log().find("的「Den PC」寫了 3 個（其中 2 個被 Apple Intelligence 拒絕、只留關鍵字，0 個只有關鍵字沒有說明），寫不出來 1 個"),
            std::string::npos)
      << srv->log();

  // Refused and failed files are not offered again (the failed one for 7 days); the phone's
  // claim still holds its photo; the cloud caption kept its queued rewrite.
  Json after = pcJSON(key, "/rapi/pcbk/aiq", {{"by", "mac:m"}});
  EXPECT_EQ(names(after), (std::set<std::string>{"cloud.jpg"})) << after;
  // What is left is cloud.jpg with its rewrite and the photo the phone still holds.
  EXPECT_EQ(after["left"], 2);
  Json search = get(own, "/rapi/search?q=grey");
  ASSERT_EQ(search["items"].size(), 1u) << search;
  EXPECT_EQ(search["items"][0]["caption"], "A grey square");

  // An orderly stop writes the register at once; no temporary picture is left behind.
  srv->stop();
  Json reg = parseJson(readFile(data + "/aidevs.json"));
  // Entries are keyed by device ID. The by value mac:M was split at the colon into the kind and a
  // lower-cased model, and n counts saved results, not sent ones.
  EXPECT_EQ(reg["dOwner"]["name"], "Den PC");
  EXPECT_EQ(reg["dOwner"]["kind"], "mac");
  EXPECT_EQ(reg["dOwner"]["model"], "m");
  EXPECT_EQ(reg["dOwner"]["n"], 3);
  // The mask drops bits beyond the rwx ones, so this asks for exactly 0600.
  EXPECT_EQ(fs::status(data + "/aidevs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  if (fs::exists(data + "/thumbs/tmp")) {
    EXPECT_TRUE(fs::is_empty(data + "/thumbs/tmp"));
  }
}

// The three claims cover three outcomes: IMG_1 has no caption and is granted, IMG_2 has one from
// the seed and is done, and IMG_9 has no file and appears in neither list.
TEST_F(DeviceCaptionsE2E, PhoneClaimsAndUploads) {
  const std::string dir = phoneBackupDir(owner, "iphone") + "/" + bkMonth(kShot);
  writeAt(dir + "/IMG_1.JPG", jpeg(64, 48, 1), 1'600'000'000);
  writeAt(dir + "/IMG_2.JPG", jpeg(64, 48, 2), 1'600'000'000);
  startHousehold("IMG_1", {{dir + "/IMG_2.JPG", "a cloud caption"}});
  AppClient phone(srv->base());
  phone.http.setCookie("th", "pOwn.s-pOwn");
  phone.http.defaultHeaders.emplace_back("X-TH-Backup", "k-own");
  auto item = [](const std::string& id, const std::string& name, const std::string& caption = "") {
    return Json{{"id", id}, {"name", name}, {"size", 0}, {"time", kShot}, {"caption", caption}, {"tags", ""}};
  };
  const Json claims = {item("a1", "IMG_1.JPG"), item("a2", "IMG_2.JPG"), item("gone", "IMG_9.JPG")};
  EXPECT_EQ(phone.post("/rapi/app/aiclaim", {{"items", claims}}).body, Json({{"ok", {"a1"}}, {"done", {"a2"}}}));
  // The same phone claiming again gets the same answer, so a retry does not lose it the photo.
  EXPECT_EQ(phone.post("/rapi/app/aiclaim", {{"items", claims}}).body, Json({{"ok", {"a1"}}, {"done", {"a2"}}}));
  // The PC leaves the claimed photo alone.
  EXPECT_EQ(pcJSON("dOwner.pc-own", "/rapi/pcbk/aiq", Json::object())["items"].size(), 0u);

  // A caption and tags made of blanks count as no result: this item is neither saved, kept nor
  // missing.
  Json spaces = item("s", "IMG_1.JPG", "   ");
  spaces["tags"] = "  ";
  AppReply up = phone.post("/rapi/app/aicap", {{"items", {item("a1", "IMG_1.JPG", " A cat "), item("a2", "IMG_2.JPG", "mine"),
                                                          item("u", "nothing.jpg", "c"), spaces}},
                                               {"by", "iphone:Apple-FM"}});
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(up.body, Json({{"saved", 1}, {"kept", 1}, {"missing", {"u"}}}));
  EXPECT_TRUE(srv->waitFor("AI 備份：", 10000));
  EXPECT_NE(srv->log().find("的 iPhone 寫了 1 張說明（保留原本的 1 張、找不到 1 張）"), std::string::npos) << srv->log();
  Json search = get(own, "/rapi/search?q=cat");
  ASSERT_EQ(search["items"].size(), 1u) << search;
  EXPECT_EQ(search["items"][0]["caption"], "A cat");

  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back(item("m" + std::to_string(i), "IMG_1.JPG", "c"));
  struct Bad {
    const char* what;
    std::string body;
  } bads[] = {
      {"201 items", Json({{"items", many}}).dump()},
      {"not JSON", "{"},
      {"an id of the wrong type", R"({"items":[{"id":5,"name":"IMG_1.JPG"}]})"},
      {"too deep", std::string(70, '[') + std::string(70, ']')},
  };
  for (const char* route : {"/rapi/app/aicap", "/rapi/app/aiclaim"})
    for (auto& b : bads) {
      Response r = phone.http.postJSON(route, b.body);
      EXPECT_EQ(r.status, 400) << route << " " << b.what;
      EXPECT_NE(r.body.find("E:badAction:"), std::string::npos) << route << " " << b.what << ": " << r.body;
    }
  srv->stop();
  // Read after the stop, which writes the register. n is 1 because kept and missing items do not
  // count.
  Json reg = parseJson(readFile(data + "/aidevs.json"))["pOwn"];
  EXPECT_EQ(reg["name"], "Owner iPhone");
  EXPECT_EQ(reg["kind"], "iphone");
  EXPECT_EQ(reg["model"], "apple-fm");
  EXPECT_EQ(reg["n"], 1);
}

}  // namespace
}  // namespace th::test
