/*
 * Tests the live MP4 stream: how its start time is read from the query, and how one device's
 * streams replace each other. A background thread runs the first stream while the test thread
 * sends a second request for the same device, and the shared stream counter shows what is running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "media/ffmpeg.h"
#include "media/fmp4.h"
#include "media/hls.h"
#include "media/media_support.h"
#include "server/errors.h"
#include "support/clips.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole text must be one finite number, or the start is 0: "7.5x" is not read as 7.5. Negative
// values become 0.
TEST(FMP4, StartTimeOfTheQuery) {
  struct Case {
    const char* t;
    double want;
  } cases[] = {{"-5", 0}, {"abc", 0}, {"", 0}, {"83.4", 83.4}, {"12", 12}, {"7.5x", 0}, {"nan", 0}, {"inf", 0}};
  for (auto& c : cases) EXPECT_DOUBLE_EQ(streamStart(c.t), c.want) << c.t;
}

// Tells another thread when the status was sent.
struct WatchedRecorder : http::Recorder {
  // Set by the streaming thread and polled by the test thread, hence atomic.
  std::atomic<bool> started{false};
  void writeHeader(int status) override {
    http::Recorder::writeHeader(status);
    started = true;
  }
};

// The stream counter that the "media is playing" test reads, and a device's second stream
// ending its first, in-process.
TEST(FMP4, CounterFollowsRunningStreamsAndANewRequestEndsTheOld) {
  test::DataDirFixture data;
  test::TempDir tmp;
  const std::string clip = tmp.file("long.mp4");
  ASSERT_EQ(test::makeH264(clip, 64, 36, 120, 5, true), "");
  test::writeBytes(tmp.file("garbage.mp4"), std::string(8192, 'z'));
  fs::create_directories(data.file("tools"));
  // Reading at playing speed keeps the 120-second clip busy, so the first stream is still running
  // when the second request arrives.
  test::writeScript(data.file("tools/ffmpeg"), "exec /usr/bin/ffmpeg -readrate 1 \"$@\"\n");
  ffDiscoveryForget();

  WatchedRecorder first;
  auto req = http::makeRequest("GET", "/rapi/vstream");
  std::string firstErr;
  std::thread t([&] {
    try {
      streamFMP4(first, *req, "dev", clip, false, 0, "low");
    } catch (const std::exception& e) {
      firstErr = e.what();
    }
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!first.started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(streamCount().load(), 1);

  http::Recorder second;
  std::string code;
  try {
    // The same device name as the first stream ends that one, even though this file cannot be
    // transcoded.
    streamFMP4(second, *req, "dev", tmp.file("garbage.mp4"), false, 0, "low");
  } catch (const apiErr& e) {
    code = e.code;
  }
  EXPECT_EQ(code, "transcodeFail");
  t.join();  // ended by the second request
  EXPECT_EQ(firstErr, "") << data.readFile("tarnhold.log");
  EXPECT_EQ(streamCount().load(), 0);
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.sent.get("Content-Type"), "video/mp4");
  EXPECT_EQ(first.sent.get("Cache-Control"), "no-store");
  // An MP4 box starts with a four-byte size, then its type.
  EXPECT_EQ(first.body.substr(4, 4), "ftyp");
  EXPECT_EQ(second.code, 0);  // nothing written before the error
}

}  // namespace
}  // namespace th
