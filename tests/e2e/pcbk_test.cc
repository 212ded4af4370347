/*
 * Drives the PC backup routes and the drop folder of a started server over HTTP, then checks the
 * replies, the server log and the files on disk. PcClient plays the desktop: it first claims with
 * a nonce and no key, and after that sends the claimed key in a header with each call. The first
 * test is one long sequence in which each step needs the ones before it: pair, claim, upload,
 * caption, pair again, unpair. The second test lays out its folders before the server starts and
 * then waits for the log to report the file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.h"
#include "base/http/http.h"
#include "files/bkdirs.h"
#include "support/household.h"
#include "support/noise.h"
#include "support/timescale.h"
#include "support/wait.h"

// PC backup and the player's drop folder against the real binary: a PC pairs through the
// owner's browser, claims its key, checks and uploads files in chunks out of order, writes
// captions and unpairs; in container mode a file left in the drop folder reaches the
// owner's home and its owner.
namespace th::test {
namespace {

namespace fs = std::filesystem;


// The desktop client's side of the protocol.
class PcClient {
 public:
  explicit PcClient(const std::string& base) : c_(base) { c_.defaultHeaders = {{"X-TH", "1"}}; }
  std::string key;
  // The key header is left out while key is empty, so the same client can claim before it owns a
  // key.
  Response call(const std::string& path, const std::string& body = "{}") {
    RequestOpts o;
    if (!key.empty()) o.headers = {{"X-TH-PcBk", key}};
    o.contentType = "application/json";
    o.timeoutMs = 120000;
    return c_.post(path, body, o);
  }
  // A reply without a body becomes an object holding the HTTP status, so a failed comparison
  // prints the code instead of stopping at the parser.
  Json callJ(const std::string& path, const Json& body = Json::object()) {
    Response r = call(path, body.dump());
    return r.body.empty() ? Json{{"status", r.status}} : parseJson(r.body);
  }
  // Sends `file` as the PC's path p in chunks of cs, in the order given; the last reply.
  Json upload(const std::string& p, const std::string& file, int64_t cs, int64_t m, const std::string& id,
              std::vector<int64_t> order = {}) {
    // The chunk count is rounded up: 10485760 bytes in chunks of 4194304 give 3. The lower bound
    // of 1 makes an empty file still send one request.
    const int64_t total = int64_t(file.size()), n = std::max<int64_t>(1, (total + cs - 1) / cs);
    if (order.empty())
      for (int64_t i = 0; i < n; i++) order.push_back(i);
    Json last;
    for (int64_t i : order) {
      // n is the count for the whole file even when order names only some of the chunks, so every
      // request describes the complete upload.
      const std::string q = "/rapi/pcbk/up?p=" + http::queryEscape(p) + "&total=" + std::to_string(total) +
                            "&m=" + std::to_string(m) + "&idx=" + std::to_string(i) + "&n=" + std::to_string(n) +
                            "&cs=" + std::to_string(cs) + "&id=" + id;
      RequestOpts o{.headers = {{"X-TH-PcBk", key}}, .contentType = "application/octet-stream", .timeoutMs = 120000};
      // substr cuts the last chunk short by itself: index 2 of the 10 MiB file starts at 8388608
      // and yields the remaining 2097152 bytes.
      Response r = c_.post(q, file.substr(size_t(i * cs), size_t(cs)), o);
      last = r.body.empty() ? Json{{"status", r.status}} : parseJson(r.body);
    }
    return last;
  }

 private:
  Client c_;
};

class PcBackupE2E : public Household {};

TEST_F(PcBackupE2E, PairClaimUploadCaptionAndUnpair) {
  // Must be set before start; Ben's later request for a key expects E:noUpload: because of it.
  ben.upload = false;
  start(nullptr, ServerProc::Options{.env = timeScaled(0.1)});
  const std::string nonce = "pcNonce_0123456789abcdef";
  PcClient pc(srv->base());

  // Pairing parks the reply; the PC claims it once.
  Json pair = post(own, "/rapi/pcbk/key", {{"name", "Office"}, {"nonce", nonce}});
  const std::string dirName = fs::path(pcbkDir(owner)).filename();
  // Comparing the whole object also proves that the key is not in the browser's reply when a nonce
  // was sent.
  EXPECT_EQ(pair, (Json{{"ok", true}, {"name", "Office"}, {"dir", dirName + "/Office"}})) << pair;
  EXPECT_EQ(pc.callJ("/rapi/pcbk/claim", {{"nonce", "bad"}})["error"], "E:badAction:");
  Json got = pc.callJ("/rapi/pcbk/claim", {{"nonce", nonce}});
  ASSERT_TRUE(got.contains("key")) << got;
  EXPECT_EQ(got["dir"], dirName + "/Office");
  EXPECT_FALSE(got["server"].get<std::string>().empty());
  // The second claim with the same nonce gets neither the key nor an error, only the answer to
  // wait.
  EXPECT_EQ(pc.callJ("/rapi/pcbk/claim", {{"nonce", nonce}}), (Json{{"wait", true}}));
  pc.key = got["key"];
  EXPECT_EQ(pc.callJ("/rapi/pcbk/status"), (Json{{"name", "Office"}, {"dir", dirName + "/Office"}, {"account", "dOwner"}}));
  // The log is searched once without waiting, so the line has to be there by the time the replies
  // above have arrived.
  EXPECT_NE(srv->log().find("電腦備份：dOwner 的「dOwner」開始備份到 " + dirName + "/Office"), std::string::npos);

  // Who may call what.
  EXPECT_EQ(post(ben, "/rapi/pcbk/key", Json::object())["error"], "E:noUpload:");
  // The two sides are kept apart: a browser login cannot use the PC's route, and a PC key cannot
  // make another key.
  EXPECT_EQ(post(own, "/rapi/pcbk/status", Json::object())["error"], "E:badAction:");
  EXPECT_EQ(pc.callJ("/rapi/pcbk/key")["error"], "E:badAction:");
  // Four ways to be wrong: no dot, nothing after the dot, a wrong second part, and the real second
  // part with nothing before the dot.
  for (const std::string& bad : {std::string("nodot"), std::string("dOwner."), std::string("dOwner.guess"),
                                 std::string(".") + pc.key.substr(pc.key.find('.') + 1)}) {
    PcClient other(srv->base());
    other.key = bad;
    for (const char* route : {"/rapi/pcbk/up", "/rapi/pcbk/check", "/rapi/pcbk/status", "/rapi/pcbk/off",
                              "/rapi/pcbk/aicap", "/rapi/pcbk/aiq"}) {
      Response r = other.call(route);
      EXPECT_EQ(r.status, 401) << bad << " " << route;
      EXPECT_NE(r.body.find("E:pcbkKey:"), std::string::npos) << bad << " " << route;
    }
  }

  // A 10 MiB file in 4 MiB chunks sent as 2, 0, 1.
  const std::string file = noise(10 << 20, 7);
  const int64_t m = 1'750'000'000;
  // The need list names item 0 before the upload; the same question after it must bring an empty
  // list.
  EXPECT_EQ(pc.callJ("/rapi/pcbk/check", {{"items", {{{"p", "docs/holiday.bin"}, {"s", file.size()}, {"m", m}}}}}),
            (Json{{"need", {0}}, {"bad", Json::array()}, {"mediaNew", 0}}));
  // Chunk 2 comes before chunk 0, so data has to be placed by index and not by arrival. With chunk
  // 1 still absent the reply is a plain ok.
  EXPECT_EQ(pc.upload("docs/holiday.bin", file, 4 << 20, m, "holiday01", {2, 0}), (Json{{"ok", true}}));
  EXPECT_EQ(pc.upload("docs/holiday.bin", file, 4 << 20, m, "holiday01", {1}),
            (Json{{"done", true}, {"replaced", false}}));
  const std::string dest = pcbkDir(owner) + "/Office/docs/holiday.bin";
  EXPECT_TRUE(th::readFile(dest).data == file);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The stored file carries the time the PC sent, not the time of the upload; the later check
  // compares against it.
  EXPECT_EQ(st.st_mtim.tv_sec, m);
  // Same path, size and time under a new upload id: the first chunk alone is answered as skipped,
  // and the other two need not be sent.
  EXPECT_EQ(pc.upload("docs/holiday.bin", file, 4 << 20, m, "holiday02", {0}), (Json{{"done", true}, {"skipped", true}}));
  EXPECT_EQ(pc.callJ("/rapi/pcbk/check", {{"items", {{{"p", "docs/holiday.bin"}, {"s", file.size()}, {"m", m}}}}})["need"],
            Json::array());
  // The search index follows the upload with a delay, so the query is repeated for up to 90
  // seconds.
  EXPECT_TRUE(eventually(
      [&] {
        Json r = get(own, "/rapi/search?q=holiday");
        for (auto& it : r.value("items", Json::array()))
          if (it.value("path", std::string()) == dest) return true;
        return false;
      },
      std::chrono::seconds(90)));

  // Captions for the PC's own files.
  ASSERT_EQ(pc.upload("pics/cat.jpg", "not really a photo", 1024, m, "catphoto1")["done"], true);
  // Each item has its own outcome: saved, reported as missing, refused with an empty caption, and
  // a path that climbs out of the folder. The last two appear in none of the reply's figures.
  Json cap = pc.callJ("/rapi/pcbk/aicap",
                      {{"by", "windows:Qwen-VL"},
                       {"items",
                        {{{"p", "pics/cat.jpg"}, {"caption", "  A grey cat  "}, {"tags", "cat"}},
                         {{"p", "never/sent.jpg"}, {"caption", "a dog"}},
                         {{"p", "docs/holiday.bin"}, {"caption", ""}, {"tags", ""}, {"refused", true}},
                         {{"p", "../escape.jpg"}, {"caption", "x"}}}}});
  EXPECT_EQ(cap, (Json{{"saved", 1}, {"kept", 0}, {"missing", {"never/sent.jpg"}}})) << cap;
  EXPECT_TRUE(srv->waitFor("AI 描述：dOwner 的「Office」寫了 1 張說明（保留原本的 0 張、找不到 1 張）", 30000));
  Json many = Json::array();
  for (int i = 0; i < 201; i++) many.push_back({{"p", "pics/cat.jpg"}, {"caption", "c"}});
  EXPECT_EQ(pc.callJ("/rapi/pcbk/aicap", {{"items", many}})["error"], "E:badAction:");

  // Pairing again from the same browser ends the first key; unpairing ends the second.
  Json again = post(own, "/rapi/pcbk/key", {{"name", "Office"}});
  ASSERT_TRUE(again.contains("key")) << again;
  EXPECT_EQ(pc.call("/rapi/pcbk/status").status, 401);
  pc.key = again["key"];
  EXPECT_EQ(pc.callJ("/rapi/pcbk/status")["name"], "Office");
  EXPECT_EQ(pc.callJ("/rapi/pcbk/off"), (Json{{"ok", true}}));
  // The client still sends its second key here, so the 401 shows that the server itself has
  // dropped it.
  EXPECT_EQ(pc.call("/rapi/pcbk/status").status, 401);
  EXPECT_EQ(pc.call("/rapi/pcbk/check").status, 401);
  EXPECT_NE(srv->log().find("電腦備份：dOwner 的「dOwner」停止備份"), std::string::npos);
}

// In container mode an old file left in the drop folder reaches the owner's home within a
// few passes and belongs to the home's owner.
TEST_F(PcBackupE2E, DropFolderMovesIntoTheOwnersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  const std::string drop = tmp.path() + "/qvdrop";
  fs::create_directories(drop);
  fs::create_directories(owner);
  // The home gets an owner other than the root user running the test, so the uid found on the
  // moved file tells whose it became.
  ASSERT_EQ(::chown(owner.c_str(), 4321, 4321), 0);
  putFile(drop + "/song.mp3", "music");
  const struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (drop + "/song.mp3").c_str(), old, 0);
  start({{"ownerNas", "owner"}},
        ServerProc::Options{.env = {{"TARNHOLD_DOCKER", "1"}, {"TARNHOLD_QV_DROP", drop}}});
  // The file is looked up once afterwards without polling, so this wait has to come first.
  EXPECT_TRUE(srv->waitFor("Tarnlume 檔案快傳：收到 song.mp3", 60000)) << srv->log();
  struct stat st {};
  ASSERT_EQ(::stat((owner + "/song.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_FALSE(pathExists(drop + "/song.mp3"));
}

}  // namespace
}  // namespace th::test
