/*
 * Checks how a usable ffmpeg is found and remembered, how an outside tool is run under a deadline,
 * and which colour filter a video gets. The discovery tests run only in a child process that hides
 * the system's ffmpeg; there, shell scripts play ffmpeg and note their runs in count files, and a
 * test clock makes the one-minute waits instant. The tool and colour tests run in the normal
 * process with real programs and real time. Discovery keeps its result for the whole process, so
 * each of its tests starts by clearing it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "host/tools.h"
#include "media/colorfix.h"
#include "media/ffmpeg.h"
#include "media/media_support.h"
#include "server/config.h"
#include "server/local.h"
#include "server/timescale.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::writeScript;

int lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n++;
  return n;
}

// A stand-in ffmpeg that notes each run in `counter`; `h264` decides what -decoders lists.
void standIn(const std::string& path, const std::string& counter, bool h264, const std::string& extra = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeScript(path, "echo run >> '" + counter + "'\n" + extra + "echo ' V....D " + (h264 ? "h264 " : "mpeg4") +
                        "           decoder'\n");
}

// Discovery with the system's ffmpeg hidden: run in a child by FFDiscovery.WithoutSystemFFmpeg.
class FFDiscoveryHidden : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the normal process the body is skipped, but TearDown still runs, so it must cope with a
    // SetUp that ended here.
    if (!test::inHiddenChild()) GTEST_SKIP() << "runs inside FFDiscovery.WithoutSystemFFmpeg";
    setClock(&clk);
    // All these tests share one child process; without this a path or a failed search from the
    // previous test would still be remembered.
    ffDiscoveryForget();
    ffHooksInstall();
    std::filesystem::create_directories(bin);
    path = std::make_unique<test::EnvVar>("PATH", (bin + ":/usr/bin:/bin").c_str());
  }
  void TearDown() override {
    // The clock is a member of the fixture and is about to be destroyed, so nothing may point to
    // it any more.
    setClock(nullptr);
    reloadTimeScale();
  }
  std::string log() { return data.readFile("tarnhold.log"); }
  // `bin` and `tools` are built from `data`, and members are initialised in the order of
  // declaration, so `data` has to stay above them.
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  std::string bin = data.file("bin"), tools = data.file("tools/ffmpeg");
  std::unique_ptr<test::EnvVar> path;
};

// The data folder's copy is tried before PATH. It lacks H.264, so the search goes on to PATH, and
// a second search does not start the rejected copy again.
TEST_F(FFDiscoveryHidden, DataCopyWithoutH264IsSkippedOnceAndPathIsUsed) {
  standIn(tools, data.file("tools.count"), false);
  standIn(bin + "/ffmpeg", data.file("path.count"), true);
  EXPECT_EQ(findFFmpeg(), bin + "/ffmpeg");
  ffDiscoveryReset(true);
  EXPECT_EQ(findFFmpeg(), bin + "/ffmpeg");
  EXPECT_EQ(lines(data.file("tools.count")), 1);  // its verdict is kept for the process
  const std::string line = "FFmpeg 不能用（看不懂 H.264）：" + tools;
  size_t at = log().find(line);
  ASSERT_NE(at, std::string::npos) << log();
  // Searching on from just past the first hit shows that the line was logged once, although there
  // were two searches.
  EXPECT_EQ(log().find(line, at + 1), std::string::npos);
}

// The failed search is at second 0. At second 59 the answer is still empty though a good ffmpeg
// has appeared; at second 60 the search runs again. The last call is served from memory, so the
// count stays 1.
TEST_F(FFDiscoveryHidden, FailedSearchIsRepeatedOnlyAfterAMinute) {
  EXPECT_EQ(findFFmpeg(), "");
  standIn(bin + "/ffmpeg", data.file("path.count"), true);
  clk.advance(std::chrono::seconds(59));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(findFFmpeg(), "");
  EXPECT_EQ(lines(data.file("path.count")), 0);  // no process started meanwhile
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(findFFmpeg(), bin + "/ffmpeg");
  EXPECT_EQ(findFFmpeg(), bin + "/ffmpeg");
  EXPECT_EQ(lines(data.file("path.count")), 1);
}

// The found path is checked for existence on later calls: at 30 s the file is gone and the answer
// is empty, even with another ffmpeg on PATH. Only at 60 s, counted from the first search, does a
// new one find it.
TEST_F(FFDiscoveryHidden, DeletedCachedFFmpegAnswersEmptyUntilTheMinuteIsOver) {
  standIn(tools, data.file("tools.count"), true);
  EXPECT_EQ(findFFmpeg(), tools);
  std::filesystem::remove(tools);
  standIn(bin + "/ffmpeg", data.file("path.count"), true);
  clk.advance(std::chrono::seconds(30));
  EXPECT_EQ(findFFmpeg(), "");
  clk.advance(std::chrono::seconds(30));
  EXPECT_EQ(findFFmpeg(), bin + "/ffmpeg");
}

// The clock does not move here, so without the reset the remembered failure would go on answering
// empty, as the second call shows.
TEST_F(FFDiscoveryHidden, InstallersResetMakesTheNextCallSearch) {
  EXPECT_EQ(findFFmpeg(), "");
  standIn(tools, data.file("tools.count"), true);
  EXPECT_EQ(findFFmpeg(), "");
  ffSearchReset()(false);
  EXPECT_EQ(findFFmpeg(), tools);
}

// A listing that hangs past its deadline (60 s, 6 s at this scale) counts as not usable for
// that search only: the next search asks the program again, so a busy moment does not leave the
// box without ffmpeg until a restart.
TEST_F(FFDiscoveryHidden, HangingListingIsNotUsableAndHoldsNobodyLonger) {
  test::EnvVar dev("TARNHOLD_DEV", "1"), scale("TARNHOLD_TIME_SCALE", "0.1");
  reloadTimeScale();  // TearDown reads it again once these are gone
  // The script sleeps far longer than the 20 seconds allowed below, so passing that limit proves
  // that nobody waited for it to end.
  standIn(tools, data.file("tools.count"), true, "sleep 120\n");
  standIn(bin + "/ffmpeg", data.file("path.count"), true);
  auto t0 = std::chrono::steady_clock::now();
  std::string a, b;
  // Two callers at once: both must get the copy on PATH, and the count of 1 below shows that the
  // hanging script was started for only one of them. `b` is read only after the join.
  std::thread other([&] { b = findFFmpeg(); });
  a = findFFmpeg();
  other.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(a, bin + "/ffmpeg");
  EXPECT_EQ(b, bin + "/ffmpeg");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(log().find("FFmpeg 沒有在 6 秒內列出解碼器：" + tools), std::string::npos) << log();
  EXPECT_EQ(log().find("FFmpeg 不能用（看不懂 H.264）：" + tools), std::string::npos);
  EXPECT_EQ(lines(data.file("tools.count")), 1);

  // Once it answers in time, the copy in the data folder is found first again.
  standIn(tools, data.file("tools.count"), true);
  // Unlike a copy without H.264, one that timed out is asked again after the reset, so its count
  // goes from 1 to 2.
  ffDiscoveryReset(true);
  EXPECT_EQ(findFFmpeg(), tools);
  EXPECT_EQ(lines(data.file("tools.count")), 2);
}

TEST_F(FFDiscoveryHidden, AutoInstallStartsTwentySecondsAfterStartOnlyWhereAllowed) {
  std::atomic<int> started{0};
  std::atomic<int64_t> at{0};
  localHooks().startFFInstall = [&] {
    started++;
    at = clock().nowNanos();
  };
  const int64_t t0 = clk.nowNanos();
  {
    test::EnvVar docker("TARNHOLD_DOCKER", "1");
    ffAutoInstall();  // a plain container: returns at once
    EXPECT_EQ(started, 0);
  }
  // The first round is a container with the box's variable set, the second sets no variable at
  // all; an install must start in both.
  for (const char* nas : {"TARNHOLD_QNAP", ""}) {
    std::unique_ptr<test::EnvVar> docker, box;
    if (*nas) {
      docker = std::make_unique<test::EnvVar>("TARNHOLD_DOCKER", "1");
      box = std::make_unique<test::EnvVar>(nas, "1");
    }
    int before = started;
    std::atomic<bool> done{false};
    std::thread t([&] {
      ffAutoInstall();
      done = true;
    });
    // The call waits on the test clock, so the loop moves it 100 ms for every 5 ms of real time.
    // Twenty seconds of waiting take about 200 rounds, and 4000 is the upper limit.
    for (int i = 0; i < 4000 && !done; ++i) {
      clk.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    EXPECT_EQ(started, before + 1) << nas;
    EXPECT_GE(at - t0, 20LL * 1000000000) << nas;
  }
  EXPECT_NE(log().find("沒有能用的 FFmpeg，自動下載（影片縮圖、轉檔要用）"), std::string::npos);
}

// Starts this test program again with both ffmpeg paths hidden and only the FFDiscoveryHidden
// tests selected.
TEST(FFDiscovery, WithoutSystemFFmpeg) {
  if (test::inHiddenChild()) GTEST_SKIP();
  auto r = test::runHidden("FFDiscoveryHidden.*", {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
  EXPECT_TRUE(r.ok()) << r.error << r.out << r.err;
  // Skipped tests would leave the exit status good, so the number of passed ones is checked as
  // well. It must be changed whenever a FFDiscoveryHidden test is added or removed.
  EXPECT_NE(r.out.find("[  PASSED  ] 6 tests"), std::string::npos) << r.out << r.err;
}

TEST(RunTool, KillsTheGroupAtTheDeadlineRunsNicelyAndReturnsTheErrorText) {
  test::TempDir tmp;
  // The script leaves a background child and records its pid. Killing only the script would leave
  // that child running, which is what the test looks for.
  writeScript(tmp.file("hang.sh"), "sleep 60 &\necho $! > '" + tmp.file("child") + "'\necho started >&2\nsleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  // The deadline leaves a busy machine time to start the script and its child.
  ToolRun r = runTool(std::chrono::seconds(3), tmp.file("hang.sh"), {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(r.error, "signal: killed");
  EXPECT_NE(r.err.find("started"), std::string::npos);
  std::string child;
  std::ifstream(tmp.file("child")) >> child;
  ASSERT_FALSE(child.empty());
  // The third field of the stat file is the process state. A zombie counts as dead, since it has
  // been killed and merely waits to be collected; a missing file makes the read fail and counts as
  // dead too.
  auto alive = [&] {
    std::ifstream st("/proc/" + child + "/stat");
    std::string pid, comm, state;
    return st >> pid >> comm >> state && state != "Z";
  };
  for (int i = 0; i < 2000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());

  // Field 19 of the stat file is the nice value, so the script reports its own priority on stderr;
  // 10 is expected. The exit code 3 checks the text for an ordinary failure.
  writeScript(tmp.file("nice.sh"), "cut -d' ' -f19 /proc/$$/stat >&2\nexit 3\n");
  r = runTool(std::chrono::seconds(20), tmp.file("nice.sh"), {});
  EXPECT_EQ(r.err, "10\n");
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_FALSE(runTool(std::chrono::seconds(5), tmp.file("missing"), {}).ok());
}

// Clips made by the real ffmpeg.
class FFColour : public ::testing::Test {
 protected:
  // Encodes one second of a 64x48 test picture at two frames a second; `tags` come after the input
  // and before the output, so they apply to the encoder.
  static std::string clip(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& tags) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc=size=64x48:rate=2", "-t", "1", "-c:v", "libx264"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    argv.insert(argv.end(), {"-y", dir.file(name)});
    ProcResult r = runProcess({argv, std::chrono::seconds(60), false, true});
    EXPECT_TRUE(r.ok()) << r.err;
    return dir.file(name);
  }
  void SetUp() override { ff = lookPath("ffmpeg"); if (ff.empty()) GTEST_SKIP() << "no ffmpeg"; }
  test::TempDir dir;
  std::string ff;
};

// The input matrix follows the clip's own tag, bt709 here, and is "auto" for a clip without one.
// An HDR clip is tone-mapped where zscale exists.
TEST_F(FFColour, FilterFollowsTheVideoLine) {
  const std::string sdr = clip(dir, "709.mp4", {"-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc",
                                                "bt709", "-colorspace", "bt709"});
  const std::string hdr = clip(dir, "pq.mp4", {"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                                               "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  const std::string plain = clip(dir, "plain.mp4", {"-pix_fmt", "yuv420p"});
  EXPECT_EQ(ffJPEGFilter(ff, ffInput(sdr), "scale=640:-2"),
            "scale=640:-2:in_color_matrix=bt709:out_color_matrix=bt601:out_range=pc,format=yuvj420p");
  EXPECT_EQ(ffJPEGFilter(ff, ffInput(plain), "scale=640:-2"),
            "scale=640:-2:in_color_matrix=auto:out_color_matrix=bt601:out_range=pc,format=yuvj420p");
  // The clip is tagged bt2020nc but the matrix is reported as "bt2020", the form the scale
  // filter's option takes below.
  FFColor c = ffColorOf(ff, ffInput(hdr));
  EXPECT_EQ(c.matrix, "bt2020");
  EXPECT_TRUE(c.hdr);
  if (ffHasZscale(ff)) {
    EXPECT_EQ(ffJPEGFilter(ff, ffInput(hdr), "scale=320:-2"),
              "scale=320:-2,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=mobius:desat=0,"
              "zscale=t=bt709:m=170m:r=pc,format=yuvj420p");
  }
  // An ffmpeg without zscale falls back to the matrix options.
  writeScript(dir.file("ffmpeg"), "[ \"$2\" = -filters ] && exit 0\nexec " + ff + " \"$@\"\n");
  // The wrapper prints nothing when its second argument is -filters and hands every other call to
  // the real ffmpeg, so the colour of the clip can still be read through it.
  EXPECT_FALSE(ffHasZscale(dir.file("ffmpeg")));
  EXPECT_EQ(ffJPEGFilter(dir.file("ffmpeg"), ffInput(hdr), "scale=640:-2"),
            "scale=640:-2:in_color_matrix=bt2020:out_color_matrix=bt601:out_range=pc,format=yuvj420p");
}

// A text playlist named .mp4 points to a real clip on disk and to a local port. Reading it must
// fail without following either entry.
TEST_F(FFColour, PlaylistDisguisedAsVideoOpensNothingElse) {
  const std::string other = clip(dir, "other.mp4", {"-pix_fmt", "yuv420p", "-colorspace", "bt709"});
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below fills in the number that goes into
  // the playlist.
  ASSERT_EQ(::bind(ls, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, (sockaddr*)&a, &len);
  const std::string clipPath = dir.file("clip.mp4");
  test::writeBytes(clipPath, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + other +
                                 "\n#EXTINF:10,\nhttp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                 "/seg.ts\n#EXT-X-ENDLIST\n");
  FFColor c = ffColorOf(ff, ffInput(clipPath));
  EXPECT_EQ(c.matrix, "");
  EXPECT_FALSE(c.hdr);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  for (auto& x : ffInput(clipPath)) args.push_back(x);
  args.insert(args.end(), {"-frames:v", "1", "-y", dir.file("frame.jpg")});
  EXPECT_FALSE(runTool(std::chrono::seconds(30), ff, args).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("frame.jpg")));
  // The kernel completes connections to a listening socket without an accept, so any attempt would
  // make it readable. A poll that ends with 0 after 200 ms means there was none.
  pollfd p{ls, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // nobody connected
  ::close(ls);
  // The same helper still opens the real video.
  EXPECT_EQ(ffColorOf(ff, ffInput(other)).matrix, "bt709");
}

}  // namespace
}  // namespace th
