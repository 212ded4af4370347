/*
 * Follows one generated clip through a running server: its thumbnail is refused at first, made in
 * the background, then served and reported by the video list and the album. The fixture's clip
 * path is shared by makeClip and vstate, so assigning it anew points both at another file. The
 * server is then stopped and started over the same data folder to check which files a second start
 * leaves alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "base/process.h"
#include "support/household.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

class Videos : public Household {
 protected:
  std::string clip = owner + "/clips/holiday.mp4";
  void makeClip() {
    fs::create_directories(owner + "/clips");
    ProcSpec s;
    // Three seconds at five frames a second give 15 small frames; the 3 is the duration the video
    // list must report below.
    s.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc=size=64x64:rate=5", "-t", "3", "-c:v", "mpeg4", "-y", clip};
    s.timeout = std::chrono::seconds(120);
    s.captureErr = true;
    ProcResult r = runProcess(s);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  // The states are keyed by path, so callers read them with value(clip, ""), which gives "" while
  // the path has no entry.
  Json vstate() { return post(own, "/rapi/vstate", {{"paths", {clip}}})["states"]; }
};

TEST_F(Videos, ThumbnailIsMadeInTheBackgroundAndServed) {
  makeClip();
  start();
  const std::string q = "path=" + http::queryEscape(clip);
  Response before = own.c->get("/rapi/vthumb?" + q);
  EXPECT_EQ(before.status, 404);
  EXPECT_NE(before.body.find("E:noThumb"), std::string::npos);

  std::string st;
  // Waits at most 600 × 100 ms, one minute. The condition assigns st, so a timeout reports the
  // last state seen.
  for (int i = 0; i < 600 && (st = vstate().value(clip, "")) != "ready"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(st, "ready") << srv->log();

  Response jpg = own.c->get("/rapi/vthumb?" + q);
  ASSERT_EQ(jpg.status, 200);
  EXPECT_EQ(jpg.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpg.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(jpg.body.substr(0, 3), "\xFF\xD8\xFF");

  Json list = get(own, "/rapi/videos?path=" + http::queryEscape(owner + "/clips"));
  ASSERT_EQ(list["videos"].size(), 1u) << list.dump();
  EXPECT_EQ(list["videos"][0]["thumb"], "ready");
  EXPECT_EQ(list["videos"][0]["dur"], 3);
  EXPECT_EQ(list["writable"], true);

  Json wall = get(own, "/rapi/album?types=photo,video&path=" + http::queryEscape(owner));
  ASSERT_EQ(wall["total"], 1) << wall.dump();
  EXPECT_EQ(wall["groups"][0]["items"][0]["v"], true);
  EXPECT_EQ(wall["ffmpeg"], true);

  const std::string v = data + "/thumbs/v";
  for (auto& e : fs::directory_iterator(v)) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

  // A second start finds the purge markers and removes nothing.
  srv->stop();
  // Written while the server is down, so a purge run by the next start would find and delete them.
  for (auto& f : {v + "/old.jpg", v + "/old.none", data + "/thumbs/p/old_320.jpg"}) std::ofstream(f) << "x";
  srv->start();
  ASSERT_TRUE(srv->waitHealthy(20000));
  ASSERT_EQ(post(own, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true);
  EXPECT_EQ(own.c->get("/rapi/vthumb?" + q).status, 200);
  // A new clip's thumbnail is made, so the worker is past its purges.
  const std::string again = owner + "/clips/again.mp4";
  fs::copy_file(clip, again);
  // From here vstate asks about the copy, while q still names the first clip.
  clip = again;
  for (int i = 0; i < 600 && (st = vstate().value(clip, "")) != "ready"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(st, "ready") << srv->log();
  for (auto& f : {v + "/old.jpg", v + "/old.none", data + "/thumbs/p/old_320.jpg"}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(srv->log().find("會在看到時重做"), std::string::npos);
}

}  // namespace
}  // namespace th::test
