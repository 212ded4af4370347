/*
 * Checks what is learned from a video and what is chosen from it: whether it can play directly,
 * its display size, the arguments given to ffmpeg, and the quality level to encode or start with.
 * Clips are generated on demand into a folder the VideoProbe suite shares, then passed to
 * probeVideo and compared field by field. Network input runs against a small loopback server on
 * its own thread. The case without ffmpeg needs two halves: a parent test makes the clip and a
 * copy of ffmpeg, then reruns this binary with the installed one hidden.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "household/netrole.h"
#include "media/ffmpeg.h"
#include "media/media_support.h"
#include "media/probe.h"
#include "remote/seams.h"
#include "support/clips.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// The clip folder outlives the single test because encoding is slow, while the data folder is new
// for each test. Both discovery and probe results are process-wide, so SetUp drops them; otherwise
// a test could pass on an answer left by the one before.
class VideoProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clips = new test::TempDir(); }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  void SetUp() override {
    ffDiscoveryForget();
    probeCacheClear();
  }
  // A one-second clip of 128×96 with the given codec options, made once per suite.
  static std::string clip(const std::string& name, const std::vector<std::string>& codecs, bool audio = true) {
    const std::string out = clips->file(name);
    // The file name alone is the cache key. Two tests that use the same name must pass the same
    // options, or the second silently gets the first one's clip.
    if (fs::exists(out)) return out;
    std::vector<std::string> o = {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:duration=1"};
    if (audio) o.insert(o.end(), {"-f", "lavfi", "-i", "sine=duration=1:sample_rate=48000"});
    // ffmpeg applies options to the next file named, so the codec options must follow both inputs
    // to count for the output.
    o.insert(o.end(), codecs.begin(), codecs.end());
    EXPECT_EQ(test::makeClip(out, o), "") << name;
    return out;
  }
  static test::TempDir* clips;
  test::DataDirFixture data;
};
test::TempDir* VideoProbe::clips = nullptr;

// A one-route HTTP server on loopback: every request gets `reply(n)` for the n-th request
// (counted from 1), then the connection closes.
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(int)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back. Two
    // servers can then run side by side in one test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      // Connections are served one at a time, and the loop ends only when accept fails, which the
      // destructor brings about.
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on until the blank line that ends its
        // headers. A client that closes early is still counted and answered.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t k = ::read(c, buf, sizeof buf);
          if (k <= 0) break;
          req.append(buf, size_t(k));
        }
        // The count rises before the reply is sent, so a client that has its reply is already
        // included when the test reads it.
        std::string out = reply_(++count);
        writeAll(c, out);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread out of its blocking accept. The join must then finish before the
  // members go, since the thread uses reply_ and count, and destroying a joinable std::thread ends
  // the process.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> count{0};

 private:
  std::function<std::string(int)> reply_;
  int fd_ = -1, port_ = 0;
  std::thread t_;
};

TEST_F(VideoProbe, LoopbackFeedsAreReadWithoutRedirects) {
  const std::string ff = findFFmpeg();
  if (ff.empty()) GTEST_SKIP() << "no ffmpeg";
  // The server ignores what was asked for, ranges included, and sends the whole file from its
  // start. With faststart the index comes before the media data, so ffmpeg can decode without
  // seeking to the end.
  const std::string body = readFile(clip("feed.mp4", {"-c:v", "mpeg4", "-c:a", "aac", "-movflags", "+faststart"})).data;
  TinyServer feed([&](int) {
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  TinyServer hop([&](int) {
    return "HTTP/1.1 302 Found\r\nLocation: " + feed.url("/v.mp4") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  auto run = [&](const std::string& input) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    for (auto& a : ffInputAny(input)) args.push_back(a);
    for (const char* a : {"-frames:v", "1", "-f", "null", "-"}) args.push_back(a);
    return runTool(std::chrono::seconds(60), ff, args);
  };
  ToolRun direct = run(feed.url("/v.mp4"));
  EXPECT_EQ(direct.error, "") << direct.err;
  // ffmpeg may connect more than once for one input, so the later check compares with this number
  // and not with 1.
  const int served = feed.count.load();
  EXPECT_GE(served, 1);
  ToolRun moved = run(hop.url("/v.mp4"));
  EXPECT_NE(moved.error, "") << "a redirect is not followed";
  // Shows that the hop server was reached, so the error above is not just a failed connection.
  EXPECT_GE(hop.count.load(), 1);
  EXPECT_EQ(feed.count.load(), served) << "nothing was fetched from where it pointed";

  // Only loopback http is network input; anything else is taken as a local file.
  for (const std::string& other : {std::string("http://10.1.2.3/v.mp4"), std::string("https://127.0.0.1/v.mp4"),
                                   std::string("http://user@127.0.0.1/v.mp4"), std::string("http://127.0.0.1.example/v")}) {
    auto a = ffInputAny(other);
    EXPECT_EQ(a.back(), "file:" + other) << other;
  }
  EXPECT_EQ(ffInputAny("http://[::1]:8080/x").back(), "http://[::1]:8080/x");
  EXPECT_EQ(ffInputAny("http://localhost/x").back(), "http://localhost/x");
}

TEST_F(VideoProbe, DirectRuleByContainerAndCodecs) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  // The first and last rows share their codecs and differ only in container, and the first two
  // differ only in audio, so each pair isolates one part of the rule.
  struct Case {
    std::string name;
    std::vector<std::string> codecs;
    bool direct, hevc;
    std::string vcodec, acodec;
  } cases[] = {
      {"h264-aac.MOV", with(h264, {"-c:a", "aac"}), true, false, "h264", "aac"},
      {"h264-pcm.MOV", with(h264, {"-c:a", "pcm_s16le"}), false, false, "h264", "pcm_s16le"},
      {"hevc-aac.mp4", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"},
       true, true, "hevc", "aac"},
      {"vp9-vorbis.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libvorbis"}, true,
       false, "vp9", "vorbis"},
      {"h264-aac.mkv", with(h264, {"-c:a", "aac"}), false, false, "h264", "aac"},
  };
  for (auto& c : cases) {
    VInfo v = probeVideo(clip(c.name, c.codecs));
    EXPECT_EQ(v.Direct, c.direct) << c.name;
    EXPECT_EQ(v.HEVC, c.hevc) << c.name;
    EXPECT_EQ(v.VCodec, c.vcodec) << c.name;
    EXPECT_EQ(v.ACodec, c.acodec) << c.name;
    EXPECT_TRUE(v.FFmpeg) << c.name;
    // Audio is stored in whole frames, 48000 / 1024 = 46.875 for one second of AAC, so the length
    // need not be exactly 1.
    EXPECT_NEAR(v.Duration, 1.0, 0.1) << c.name;
    EXPECT_EQ(v.W, 128) << c.name;
    EXPECT_EQ(v.H, 96) << c.name;
  }
}

TEST_F(VideoProbe, RotationSwapsTheDisplaySize) {
  const std::string out = clips->file("portrait.mp4");
  ASSERT_EQ(test::makeClip(out, {"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=1:duration=1", "-c:v", "libx264",
                                 "-preset", "ultrafast"}),
            "");
  // A phone's portrait video: the track header's matrix turns the picture by 90 degrees.
  std::string bytes = readFile(out).data;
  // The clip has no audio, so its only track header is the video's.
  size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  const unsigned char turn[36] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
  // The find lands on the box type, 4 bytes after the box start. In a version 0 header the matrix
  // begins 48 bytes from that start and is 36 bytes long. Replacing it with the same length keeps
  // the file's other offsets valid.
  bytes.replace(tkhd - 4 + 48, 36, reinterpret_cast<const char*>(turn), 36);
  test::writeBytes(out, bytes);
  VInfo v = probeVideo(out);
  EXPECT_EQ(v.W, 1080);
  EXPECT_EQ(v.H, 1920);
  EXPECT_EQ(v.ACodec, "");
  EXPECT_TRUE(v.Direct);  // no audio fits a browser
}

TEST_F(VideoProbe, ReplyKeysAndWhatIsNotAVideo) {
  Json full = toJson(probeVideo(clip("h264-aac.MOV", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"})));
  std::vector<std::string> keys;
  for (auto& [k, v] : full.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"duration", "vcodec", "acodec", "direct", "hevc", "ffmpeg", "w", "h"}));

  // A folder is probed like a file: ffmpeg is there and finds nothing, no size keys.
  Json dir = toJson(probeVideo(clips->path()));
  EXPECT_EQ(dir, parseJson(R"({"duration":0,"vcodec":"","acodec":"","direct":false,"hevc":false,"ffmpeg":true})"));
  // A path that does not exist: every field empty.
  EXPECT_EQ(toJson(probeVideo(clips->file("missing.mp4")))["ffmpeg"], false);
  // Garbage under a video name is not direct.
  test::writeBytes(clips->file("garbage.mp4"), std::string(4096, 'x'));
  VInfo g = probeVideo(clips->file("garbage.mp4"));
  EXPECT_FALSE(g.Direct);
  EXPECT_TRUE(g.FFmpeg);
  EXPECT_EQ(g.VCodec, "");
}

// Run by VideoProbe.WithoutFFmpeg in a child where the machine's ffmpeg is hidden; the
// parent hands a copy of it in TH_FFMPEG_COPY.
class VideoProbeHidden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::inHiddenChild()) GTEST_SKIP() << "runs inside VideoProbe.WithoutFFmpeg";
    ffDiscoveryForget();
    probeCacheClear();
  }
  test::DataDirFixture data;
};

TEST_F(VideoProbeHidden, AnswersWithoutFFmpegAndNotesItGoing) {
  // TH_CLIP is set only by the parent test. The skip in SetUp keeps this body from running
  // elsewhere, where getenv would give a null pointer.
  const std::string video = std::getenv("TH_CLIP");
  ASSERT_EQ(findFFmpeg(), "");
  Json v = toJson(probeVideo(video));
  EXPECT_EQ(v, parseJson(R"({"duration":0,"vcodec":"","acodec":"","direct":true,"hevc":false,"ffmpeg":false})"));
  // The answer given without ffmpeg must not be cached, or the real probe below would never run.
  EXPECT_EQ(probeCacheSize(), 0u);

  // ffmpeg arrives: the next question runs the probe.
  const std::string tools = data.file("tools/ffmpeg");
  fs::create_directories(data.file("tools"));
  // copy_file carries the permissions over, so the copy stays executable.
  fs::copy_file(std::getenv("TH_FFMPEG_COPY"), tools);
  ffDiscoveryReset(false);
  VInfo probed = probeVideo(video);
  EXPECT_TRUE(probed.FFmpeg);
  EXPECT_EQ(probed.VCodec, "h264");

  // ffmpeg goes again: the cached answer stays, only "ffmpeg" changes.
  fs::remove(tools);
  ffDiscoveryReset(true);
  VInfo cached = probeVideo(video);
  EXPECT_FALSE(cached.FFmpeg);
  EXPECT_EQ(cached.VCodec, "h264");
  EXPECT_EQ(cached.ACodec, "aac");
  EXPECT_TRUE(cached.Direct);
  EXPECT_EQ(cached.W, 128);
}

TEST_F(VideoProbe, WithoutFFmpeg) {
  const std::string video = clip("h264-aac.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  const std::string copy = clips->file("ffmpeg.copy");
  fs::copy_file("/usr/bin/ffmpeg", copy, fs::copy_options::overwrite_existing);
  ::setenv("TH_FFMPEG_COPY", copy.c_str(), 1);
  ::setenv("TH_CLIP", video.c_str(), 1);
  // The macro looks for exactly one passed test, so a skip in the child fails here, and so would a
  // second test added to VideoProbeHidden.
  EXPECT_HIDDEN_PASSES("VideoProbeHidden.*", "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg");
}

TEST_F(VideoProbe, LowLevelScalesDownAndNeverUp) {
  struct Case {
    int w, h;
    std::string want;
  } cases[] = {{1920, 1080, "852,480"}, {640, 360, "640,360"}, {1080, 1920, "480,852"}};
  // The shorter side is brought to 480 and the other follows: 1920 × 480 / 1080 = 853.3, taken
  // down to the even 852. The 640×360 source is already below that and keeps its size. Files are
  // named by width alone, so a new row needs a width of its own.
  for (auto& c : cases) {
    const std::string src = clips->file("src" + std::to_string(c.w) + ".mp4");
    ASSERT_EQ(test::makeH264(src, c.w, c.h, 1, 2, false), "");
    std::vector<std::string> o = {"-i", src, "-t", "1"};
    for (auto& a : encodeArgsQ(levelFor("low"))) o.push_back(a);
    const std::string out = clips->file("low" + std::to_string(c.w) + ".mp4");
    ASSERT_EQ(test::makeClip(out, o), "");
    EXPECT_EQ(test::probeEntry(out, "stream=width,height"), c.want) << c.w << "x" << c.h;
  }
  std::vector<std::string> mid = encodeArgsQ(levelFor("mid"));
  auto after = [&](const std::string& opt) {
    auto it = std::find(mid.begin(), mid.end(), opt);
    return it == mid.end() || it + 1 == mid.end() ? "" : *(it + 1);
  };
  EXPECT_EQ(after("-maxrate"), "2500k");
  EXPECT_EQ(after("-bufsize"), "5000k");
  EXPECT_EQ(after("-c:v"), "libx264");
  // An unknown or empty key falls back to the high level.
  for (const char* key : {"auto", "", "ultra"}) EXPECT_STREQ(levelFor(key).Key, "high") << key;
}

class FakeNode : public P2PNode {
 public:
  std::vector<PeerStatus> peers;
  std::vector<PeerStatus> Status() override { return peers; }
};

TEST(VideoLevels, FirstLevelByTheWayIn) {
  auto node = std::make_shared<FakeNode>();
  node->peers = {{"peerDirect", true, "direct QUIC", ""}, {"peerOffline", false, "relay", ""},
                 {"peerRelay", true, "relay", ""}};
  const std::string tunnel(kTunnelIP);
  struct Case {
    std::string peer, address;
    bool nodeRuns;
    std::string want;
  } cases[] = {
      {"peerRelay", "192.168.1.20", true, "high"}, {"peerRelay", "127.0.0.1", true, "high"},
      {"peerRelay", tunnel, true, "low"},          {"peerDirect", tunnel, true, "mid"},
      {"", tunnel, true, "mid"},                   {"peerOffline", tunnel, true, "mid"},
      {"peerRelay", tunnel, false, "mid"},
  };
  for (auto& c : cases) {
    // The node is process-wide state, set anew for each row and cleared after the loop so that
    // later tests find none. Only the tunnel address makes the peer matter: an online relayed peer
    // starts low, while a direct, offline or unnamed peer, or a stopped node, gives mid.
    p2pSetReady(c.nodeRuns ? P2PReady{node, nullptr} : P2PReady{});
    Device d;
    d.ID = "d1";
    d.P2PPeer = c.peer;
    EXPECT_EQ(vqFirst(d, c.address), c.want) << c.peer << " " << c.address << " " << c.nodeRuns;
  }
  p2pSetReady({});
}

}  // namespace
}  // namespace th
