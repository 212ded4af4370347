/*
 * Checks which pictures the captioning gets for a video or a photo: frames spread over the video,
 * one cached thumbnail when frames cannot be had, or a scaled photo. CaptionInputs makes its clips
 * with ffmpeg and copies each to a new path, because the cached records and thumbnails are found
 * by a key made from the path and its stat. FrameRuns hooks the tool runner, so a test can read
 * the command lines and the modes of their output. CaptionInputsHidden does its work only in the
 * child process that WithoutFFmpeg starts with ffmpeg hidden.
 */
#include "ai/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "media/cachekey.h"
#include "media/colorfix.h"
#include "media/ffmpeg.h"
#include "media/image.h"
#include "media/media_support.h"
#include "media/thumb.h"
#include "media/toolhook.h"
#include "support/clips.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// Gives the name under which the cache files of path are looked up. Call it once the file has its
// final content, since the key also takes in the result of stat.
std::string cacheKeyOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fileKey(path, st);
}
// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// next reader sees all of it.
void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Gives -1 for bytes that are no readable JPEG, so that a broken frame fails the comparison with
// 512.
int widthOf(const std::string& jpeg) {
  int w = 0, h = 0;
  return jpegSize(jpeg, w, h) ? w : -1;
}

// No frame folder is left behind.
void expectNoFrameFolders() {
  // Searching backwards from position 0, rfind can match only at the start, so just the names that
  // begin with "hf" fail.
  for (auto& e : fs::directory_iterator(thumbDir("tmp")))
    EXPECT_NE(e.path().filename().string().rfind("hf", 0), 0u) << e.path();
}

// The frame runs of ffmpeg that the tool runner saw, with what their output looked like.
struct FrameRuns {
  struct Run {
    std::vector<std::string> args;
    // Both stay 0 when stat fails, which then fails the comparisons with 0700 and 0600.
    unsigned dirMode = 0, fileMode = 0;
  };
  std::vector<Run> runs;
  int others = 0;
  FrameRuns() {
    // The hook keeps a pointer to this object, so the destructor has to remove it. A run without
    // "-frames:v", such as the query for the duration, is only counted in others.
    runToolSetHook([this](const std::string&, const std::vector<std::string>& args) {
      if (std::find(args.begin(), args.end(), "-frames:v") == args.end()) {
        others++;
        return;
      }
      Run r{args};
      // The modes have to be read inside the hook, because the frame folder is gone once
      // houseVideoFrames has returned. The output path is the last argument.
      struct stat st {};
      if (::stat(fs::path(args.back()).parent_path().c_str(), &st) == 0) r.dirMode = st.st_mode & 07777;
      if (::stat(args.back().c_str(), &st) == 0) r.fileMode = st.st_mode & 07777;
      runs.push_back(std::move(r));
    });
  }
  ~FrameRuns() { runToolSetHook(nullptr); }
  // Takes the argument after "-ss" from each run, so every recorded run must have that option.
  std::vector<std::string> seeks() const {
    std::vector<std::string> out;
    for (auto& r : runs) out.push_back(r.args[std::find(r.args.begin(), r.args.end(), "-ss") - r.args.begin() + 1]);
    return out;
  }
};

class CaptionInputs : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test::TempDir> clips;
  static void SetUpTestSuite() {
    // Without ffmpeg, or in the hidden child, clips stays null and SetUp skips the tests before
    // they can use it.
    if (!test::inHiddenChild() && !findFFmpeg().empty()) clips = std::make_unique<test::TempDir>();
  }
  static void TearDownTestSuite() { clips.reset(); }
  // A suite clip, made on first use (ctest runs each case in a process of its own).
  static std::string made(const std::string& name) {
    const std::string out = clips->file(name);
    if (fs::exists(out)) return out;
    std::string err;
    if (name == "hlg.mp4")
      err = test::makeClip(out, {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=1:duration=20", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-color_trc", "arib-std-b67",
                                 "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
    else
      err = test::makeH264(out, 160, 90, std::stod(name), 1, false);  // "<seconds>.mp4"
    EXPECT_EQ(err, "") << name;
    return out;
  }
  void SetUp() override {
    if (test::inHiddenChild()) GTEST_SKIP() << "runs in the parent";
    if (!clips) GTEST_SKIP() << "no ffmpeg";
  }
  // A copy of a suite clip in this test's own folder (its cache files start empty).
  std::string copy(const std::string& clip, const std::string& name) {
    std::string to = disk.file(name);
    fs::copy_file(made(clip), to);
    return to;
  }
  test::DataDirFixture data;
  test::TempDir disk;
};

TEST_F(CaptionInputs, FramesAreSpreadOverTheVideo) {
  const std::string v300 = copy("300.mp4", "a.mp4");
  FrameRuns seen;
  AiFrames f = houseVideoFrames(v300);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.duration, 300);
  // Each frame comes from the middle of one of five equal parts: 300 / 5 = 60, so the first is at
  // 30 and the others follow every 60 seconds.
  EXPECT_EQ(seen.seeks(), (std::vector<std::string>{"30.0", "90.0", "150.0", "210.0", "270.0"}));
  ASSERT_EQ(f.frames.size(), 5u);
  for (auto& j : f.frames) EXPECT_EQ(widthOf(j), 512);
  for (auto& r : seen.runs) {
    // Fast seek before the input, which opens only local files through the allowed demuxers.
    auto at = [&](const std::string& a) { return std::find(r.args.begin(), r.args.end(), a) - r.args.begin(); };
    EXPECT_LT(at("-ss"), at("-i"));
    EXPECT_EQ(r.args[at("-protocol_whitelist") + 1], "file");
    EXPECT_EQ(r.args[at("-format_whitelist") + 1], ffDemuxers());
    EXPECT_EQ(r.args[at("-i") + 1], "file:" + v300);
    // The frames may come from private videos, so only the user running the server may open the
    // folder and the files.
    EXPECT_EQ(r.dirMode, 0700u);
    EXPECT_EQ(r.fileMode, 0600u);
  }
  EXPECT_EQ(fs::path(seen.runs[0].args.back()).filename(), "00.jpg");
  EXPECT_EQ(fs::path(seen.runs[4].args.back()).filename(), "04.jpg");

  // One second more than 300 is enough to go from five frames to ten.
  const std::string v301 = copy("301.mp4", "b.mp4");
  seen.runs.clear();
  f = houseVideoFrames(v301);
  EXPECT_EQ(f.duration, 301);
  EXPECT_EQ(f.frames.size(), 10u);
  EXPECT_EQ(seen.runs.size(), 10u);

  // HDR sources go through the tone-mapping filter and still give 512 px frames.
  f = houseVideoFrames(copy("hlg.mp4", "c.mp4"));
  EXPECT_EQ(f.duration, 20);
  ASSERT_EQ(f.frames.size(), 5u);
  EXPECT_EQ(widthOf(f.frames[2]), 512);
  expectNoFrameFolders();
}

TEST_F(CaptionInputs, DurationFromTheWorkersRecordElseFromFFmpeg) {
  const std::string v = copy("300.mp4", "a.mp4");
  const std::string record = thumbDir("v") + "/" + cacheKeyOf(v) + ".json";
  struct stat st {};
  ASSERT_EQ(::stat(v.c_str(), &st), 0);
  const std::string ff = findFFmpeg();
  // A usable record wins even over the clip's true length: 120 is returned with no tool run. A
  // duration of 0 or broken JSON counts as no record, and ffmpeg is asked once.
  struct Case {
    const char* record;
    int want;
    int runs;
  } cases[] = {{nullptr, 300, 1}, {R"({"dur":120})", 120, 0}, {R"({"dur":0})", 300, 1}, {"{not json", 300, 1}};
  for (auto& c : cases) {
    fs::remove(record);
    if (c.record) writeBytes(record, c.record);
    FrameRuns seen;
    EXPECT_EQ(videoDuration(ff, v, st), c.want) << (c.record ? c.record : "none");
    EXPECT_EQ(seen.others, c.runs);
  }
  const std::string junk = disk.file("junk.mp4");
  writeBytes(junk, std::string(5000, 'j'));
  ASSERT_EQ(::stat(junk.c_str(), &st), 0);
  // 0 stands for a duration that could not be found.
  EXPECT_EQ(videoDuration(ff, junk, st), 0);
}

TEST_F(CaptionInputs, FallsBackToTheThumbnail) {
  const std::string junk = disk.file("junk.mp4"), short40 = copy("40.mp4", "short.mp4");
  writeBytes(junk, std::string(5000, 'j'));
  // The 40 s clip claims 300 s: only the frame at 30 s can be taken, which is not enough.
  writeBytes(thumbDir("v") + "/" + cacheKeyOf(short40) + ".json", R"({"dur":300})");
  for (const std::string& v : {junk, short40}) {
    SCOPED_TRACE(v);
    AiFrames f = houseVideoFrames(v);
    EXPECT_NE(f.error, "");
    EXPECT_TRUE(f.frames.empty());
    // The cached bytes are passed on unread, so plain text will do as a thumbnail here.
    writeBytes(thumbDir("v") + "/" + cacheKeyOf(v) + ".jpg", "thumb of " + v);
    f = houseVideoFrames(v);
    EXPECT_EQ(f.error, "");
    // A thumbnail is returned with duration 0, even for the clip whose record says 300.
    EXPECT_EQ(f.duration, 0);
    EXPECT_EQ(f.frames, std::vector<std::string>{"thumb of " + v});
  }
  EXPECT_NE(houseVideoFrames(disk.file("missing.mp4")).error, "");
  expectNoFrameFolders();
}

TEST_F(CaptionInputs, PhotoThumbnailIsMadeOnceAndShared) {
  const std::string photo = disk.file("p.jpg");
  writeBytes(photo, encodeJPEG(test::gradient(1200, 900), 90));
  AiPicture a = houseThumb(photo);
  ASSERT_EQ(a.error, "");
  int w = 0, h = 0;
  ASSERT_TRUE(jpegSize(a.jpeg, w, h));
  EXPECT_EQ(std::max(w, h), 640);
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_TRUE(fs::exists(pThumbPath(photo, st, 640)));

  // Every image slot taken: the cached file is read without one.
  int held = 0;
  while (imageSlots().tryAcquire()) held++;
  AiPicture b = houseThumb(photo);
  // The slots go back before the next calls, because making a new thumbnail needs one.
  for (int i = 0; i < held; ++i) imageSlots().release();
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.jpeg, a.jpeg);

  const std::string cut = disk.file("cut.jpg");
  std::string bytes = encodeJPEG(test::gradient(400, 300), 90);
  // The first 200 bytes make a file that exists but cannot be decoded.
  writeBytes(cut, bytes.substr(0, 200));
  EXPECT_NE(houseThumb(cut).error, "");
  EXPECT_NE(houseThumb(disk.file("missing.jpg")).error, "");
}

// Run by CaptionInputs.WithoutFFmpeg in a child where the machine's ffmpeg is hidden.
class CaptionInputsHidden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::inHiddenChild()) GTEST_SKIP() << "runs inside CaptionInputs.WithoutFFmpeg";
    // Drops any ffmpeg path found earlier in this process, so that findFFmpeg searches again with
    // the programs hidden.
    ffDiscoveryForget();
  }
  test::DataDirFixture data;
};

TEST_F(CaptionInputsHidden, OnePictureOrTheThumbnailsError) {
  ASSERT_EQ(findFFmpeg(), "");
  // The parent sets TH_CLIP before it starts the child. Without it getenv returns null, which must
  // not be turned into a string.
  const std::string video = std::getenv("TH_CLIP");
  AiFrames f = houseVideoFrames(video);
  EXPECT_NE(f.error, "");
  writeBytes(thumbDir("v") + "/" + cacheKeyOf(video) + ".jpg", "thumb");
  f = houseVideoFrames(video);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.duration, 0);
  EXPECT_EQ(f.frames, std::vector<std::string>{"thumb"});
  expectNoFrameFolders();
}

// The child inherits TH_CLIP, and the copied clip stays in place while it runs because this
// fixture's folder lives until the test ends.
TEST_F(CaptionInputs, WithoutFFmpeg) {
  ::setenv("TH_CLIP", copy("300.mp4", "a.mp4").c_str(), 1);
  EXPECT_HIDDEN_PASSES("CaptionInputsHidden.*", "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg");
}

}  // namespace
