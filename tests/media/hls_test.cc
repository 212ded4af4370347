/*
 * Covers adaptive streaming: the text of the playlists, then whole sessions with a real
 * transcoder. A session belongs to one device; asking it for a segment starts, resumes or restarts
 * ffmpeg as needed and waits until the file is there. A janitor thread works alongside, pausing
 * transcoders that run too far ahead, deleting passed segments and ending idle sessions. A
 * session's fields are shared with that thread, so tests read them under its mutex. The ffmpeg in
 * use is a wrapper that limits the reading speed, which gives the tests time to see these states.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "media/ffmpeg.h"
#include "media/hls.h"
#include "media/media_support.h"
#include "server/errors.h"
#include "support/clips.h"
#include "support/count.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- playlists ----

std::string masterOf(int w, int h, const std::string& q, const std::string& first) {
  // Only width and height are filled in, so the levels in the result depend on these and on the
  // two arguments `q` and `first`.
  http::Recorder rec;
  VInfo v;
  v.W = w;
  v.H = h;
  writeMaster(rec, "path=%2Fv.mp4", v, q, first);
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.sent.get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(rec.sent.get("Cache-Control"), "no-store");
  return rec.body;
}

// "<level> <resolution>" per listed level.
std::vector<std::string> levelsIn(const std::string& master) {
  std::vector<std::string> out;
  // The resolution is optional in the pattern because a source of unknown size is listed without
  // one; such a level comes out as its bare name.
  std::regex inf(R"(#EXT-X-STREAM-INF:[^\n]*?(?:RESOLUTION=(\d+x\d+))?,CODECS=[^\n]*\nindex\.m3u8\?path=%2Fv\.mp4&q=(\w+)\n)");
  for (auto it = std::sregex_iterator(master.begin(), master.end(), inf); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2].str() + ((*it)[1].matched ? " " + (*it)[1].str() : ""));
  return out;
}

TEST(HLSPlaylists, MasterOffersLevelsForTheSourceAndTheWayIn) {
  // A 720p source gets no "high" level, so asking for it first changes nothing and the order stays
  // low, mid. The width for 480 lines would be 853.3 and is written as the even number 852.
  EXPECT_EQ(masterOf(1280, 720, "auto", "high"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1628000,AVERAGE-BANDWIDTH=1128000,RESOLUTION=852x480,"
            "CODECS=\"avc1.640028,mp4a.40.2\"\nindex.m3u8?path=%2Fv.mp4&q=low\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3878000,AVERAGE-BANDWIDTH=2628000,RESOLUTION=1280x720,"
            "CODECS=\"avc1.640028,mp4a.40.2\"\nindex.m3u8?path=%2Fv.mp4&q=mid\n");
  EXPECT_NE(masterOf(1920, 1080, "auto", "high").find("BANDWIDTH=7628000,AVERAGE-BANDWIDTH=5128000,RESOLUTION=1920x1080"),
            std::string::npos);
  using L = std::vector<std::string>;
  // With "auto" the level named by `first` moves to the front and the others keep their order. A
  // named level is offered alone, and an unknown name gives "high". Portrait video has its short
  // side limited, so 1080x1920 becomes 720x1280 for mid, and a small source is never enlarged.
  struct Case {
    int w, h;
    std::string q, first;
    L want;
  } cases[] = {
      {1280, 720, "auto", "low", {"low 852x480", "mid 1280x720"}},   // tunnel over a relay
      {1280, 720, "auto", "mid", {"mid 1280x720", "low 852x480"}},   // tunnel, direct
      {1920, 1080, "auto", "high", {"high 1920x1080", "low 852x480", "mid 1280x720"}},
      {1080, 1920, "auto", "mid", {"mid 720x1280", "low 480x852", "high 1080x1920"}},
      {640, 360, "auto", "high", {"low 640x360"}},
      {640, 360, "mid", "high", {"mid 640x360"}},
      {1920, 1080, "weird", "low", {"high 1920x1080"}},
      {0, 0, "auto", "high", {"high", "low", "mid"}},  // size unknown: every level, no resolution
  };
  for (auto& c : cases)
    EXPECT_EQ(levelsIn(masterOf(c.w, c.h, c.q, c.first)), c.want) << c.w << "x" << c.h << " " << c.q << " " << c.first;
}

TEST(HLSPlaylists, MediaPlaylistAnnouncesTheWholeVideo) {
  auto playlist = [](double d, const std::string& q) {
    http::Recorder rec;
    writePlaylist(rec, "path=" + urlQuery("/a b/ç&.mp4"), q, d);
    EXPECT_EQ(rec.sent.get("Content-Type"), "application/vnd.apple.mpegurl");
    return rec.body;
  };
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n";
  std::string p = playlist(125.3, "mid");
  EXPECT_EQ(p.substr(0, head.size()), head);
  // 125.3 seconds are 20 segments of 6 seconds and one of 5.3, so there are 21 entries and the
  // last has index 20.
  EXPECT_EQ(test::countOf(p, "#EXTINF:"), 21u);
  EXPECT_EQ(test::countOf(p, "#EXTINF:6.000,\n"), 20u);
  EXPECT_NE(p.find("#EXTINF:5.300,\nseg.ts?path=%2Fa+b%2F%C3%A7%26.mp4&q=mid&i=20\n#EXT-X-ENDLIST\n"), std::string::npos);
  EXPECT_EQ(p.substr(p.size() - 15), "#EXT-X-ENDLIST\n");

  // An unknown length still gives one full segment, so the player has something to ask for; "auto"
  // is turned into the level high in the segment's address.
  EXPECT_EQ(playlist(0, "auto"), head + "#EXTINF:6.000,\nseg.ts?path=%2Fa+b%2F%C3%A7%26.mp4&q=high&i=0\n#EXT-X-ENDLIST\n");
  // An exact multiple of 6 must not add an empty segment at the end: 12 seconds give two entries.
  std::string twelve = playlist(12, "low");
  EXPECT_EQ(test::countOf(twelve, "#EXTINF:6.000,"), 2u);
  EXPECT_EQ(test::countOf(twelve, "#EXTINF:"), 2u);
}

TEST(HLSPlaylists, LastLine) {
  // Blank lines at the end are passed over and the line found is trimmed, so trailing newlines in
  // a log do not hide its message; text of white space alone gives an empty string.
  EXPECT_EQ(lastLine("  first\nsecond problem \r\n\n"), "second problem");
  EXPECT_EQ(lastLine("only"), "only");
  EXPECT_EQ(lastLine(" \n "), "");
}

// ---- sessions, with real ffmpeg ----

class HLSEngine : public ::testing::Test {
 protected:
  // Encoding is the slow part, so the clips are made once for the whole suite; tests only read
  // them.
  static void SetUpTestSuite() {
    clips = new test::TempDir();
    // 55 segments of a tiny picture: cheap to make, long enough to seek in.
    ASSERT_EQ(test::makeH264(clips->file("long.mp4"), 64, 36, 330, 5, false), "");
    ASSERT_EQ(test::makeH264(clips->file("slow.mp4"), 64, 36, 30, 5, false), "");
    test::writeBytes(clips->file("garbage.mp4"), std::string(8192, 'z'));
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  void SetUp() override {
    // The real ffmpeg, reading its input at 12 times the playing speed (a "slow" input at a
    // fiftieth of it), so that a test can watch a transcoder work.
    fs::create_directories(data.file("tools"));
    // The pattern looks at the complete argument list, so the name slow.mp4 in the input path is
    // enough to choose the slow rate.
    test::writeScript(data.file("tools/ffmpeg"),
                      "case \"$*\" in *slow*) exec /usr/bin/ffmpeg -readrate 0.02 \"$@\" ;; esac\n"
                      "exec /usr/bin/ffmpeg -readrate 12 \"$@\"\n");
    ffDiscoveryForget();
  }
  void TearDown() override {
    // Sessions go first: they and the janitor may still use the test clock until they are gone.
    hlsKillAll();
    setClock(nullptr);
  }
  // A test clock installed until TearDown: the janitor reads the clock on its own thread,
  // so the clock must outlive the sessions it dates.
  TestClock& testClock() {
    setClock(&clk_);
    return clk_;
  }
  static std::string clip(const std::string& name) { return clips->file(name); }
  // Takes the session's mutex itself, so it must not be called by code that already holds it.
  static int produced(hlsSess& s) {
    std::lock_guard l(s.mu);
    return s.produced();
  }
  template <class F>
  static bool waitFor(F f, std::chrono::milliseconds limit = 30s) {
    // Uses real time on purpose: the test clock stands still unless a test moves it, and the limit
    // would never be reached.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static char procState(pid_t pid) {
    // The program name stands in parentheses and may itself contain one, so the last ") " is
    // looked for; the state letter follows it. A vanished process gives '?'.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").data;
    size_t close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
  }
  // Returns the error code, or an empty string if nothing was thrown. Exceptions of other types
  // pass through and fail the test.
  static std::string failCode(const std::function<void()>& f) {
    try {
      f();
    } catch (const apiErr& e) {
      return e.code;
    }
    return "";
  }
  static test::TempDir* clips;
  test::DataDirFixture data;
  TestClock clk_{1'900'000'000};
};
test::TempDir* HLSEngine::clips = nullptr;

TEST_F(HLSEngine, FarSeekRestartsNearOneWaits) {
  auto s = getHLS("seek", clip("long.mp4"), "low", 330);
  EXPECT_EQ(s->segment(nullptr, 0), s->dir + "/seg0.ts");
  struct stat st {};
  ASSERT_EQ(::stat((s->dir + "/ffmpeg.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With at least ten segments made, segment 12 is near enough to wait for, while 50 is not.
  ASSERT_TRUE(waitFor([&] { return produced(*s) >= 10; }));

  s->segment(nullptr, 12);  // close ahead: the running transcoder makes it
  {
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->start, 0);
  }
  s->segment(nullptr, 50);  // far ahead: a new start there, the old segments gone
  {
    std::lock_guard l(s->mu);
    // `start` is the index the running transcoder began with, so a changed value means a restart.
    EXPECT_EQ(s->start, 50);
  }
  EXPECT_FALSE(fs::exists(s->segPath(0)));
  EXPECT_FALSE(fs::exists(s->segPath(12)));
  // Segment 50 carries the time stamps of its place in the whole video.
  double t = std::stod("0" + test::probeEntry(s->segPath(50), "format=start_time", "v"));
  EXPECT_GE(t, 299.9);
  EXPECT_LT(t, 302.0);
}

TEST_F(HLSEngine, PlayingOnKeepsOneTranscoderAndDropsPassedSegments) {
  auto s = getHLS("play", clip("long.mp4"), "low", 330);
  for (int n = 0; n <= 8; ++n) {
    s->segment(nullptr, n);
    // Runs the janitor's work at a known moment, after each request, instead of waiting for its
    // thread.
    hlsJanitorPass();
  }
  // Held to the end of the test so that the checks see a single state. After segment 8 the three
  // before it are kept and 0 to 4 are gone.
  std::lock_guard l(s->mu);
  EXPECT_EQ(s->start, 0);  // never restarted while the player went on
  EXPECT_TRUE(s->running());
  for (int n = 0; n <= 4; ++n) EXPECT_FALSE(fs::exists(s->segPath(n))) << n;
  for (int n = 5; n <= 8; ++n) EXPECT_TRUE(fs::exists(s->segPath(n))) << n;
}

TEST_F(HLSEngine, JanitorPausesATranscoderFarAheadAndARequestResumesIt) {
  auto s = getHLS("pause", clip("long.mp4"), "low", 330);
  s->segment(nullptr, 0);
  // The time is measured from the moment the transcoder is more than ten segments ahead, since the
  // pause is due only then.
  ASSERT_TRUE(waitFor([&] { return produced(*s) > 10; }));
  auto ahead = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(s->mu);
    return s->stopped;
  }));
  // One janitor pass every 2 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - ahead, 5s);
  pid_t pid;
  {
    std::lock_guard l(s->mu);
    // The pid is copied under the lock; the process state is then polled without holding up the
    // janitor.
    pid = s->cmd->pid();
  }
  // The stop signal takes effect on its own time on a loaded machine.
  EXPECT_TRUE(waitFor([&] { return procState(pid) == 'T'; })) << procState(pid);
  int made = produced(*s);
  EXPECT_GT(made, 10);

  // One past the last segment made, so the request can succeed only if the paused process is
  // continued.
  s->segment(nullptr, made + 1);  // not made yet and near: the transcoder goes on at once
  {
    std::lock_guard l(s->mu);
    EXPECT_FALSE(s->stopped);
    EXPECT_TRUE(s->running());
  }
  EXPECT_NE(procState(pid), 'T');
}

TEST_F(HLSEngine, ThirdDeviceEvictsTheLeastRecentlyTouched) {
  TestClock& clk = testClock();
  auto a = getHLS("a-waiting", clip("slow.mp4"), "low", 30);
  std::string waited;
  // The slow clip keeps this request waiting for its first segment, which shows that a session
  // with a waiting request can still be evicted.
  std::thread t([&] { waited = failCode([&] { a->segment(nullptr, 0); }); });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(a->mu);
    return a->running();
  }));
  auto b = getHLS("b-seen", clip("long.mp4"), "low", 330);
  b->segment(nullptr, 0);
  // Ten seconds on the test clock make b's last touch clearly later than a's, so a is the one to
  // go when c arrives.
  clk.advance(10s);
  b->segment(nullptr, 0);  // touched later than anything the waiting request did

  auto c = getHLS("c-new", clip("long.mp4"), "low", 330);
  // Returns only because the eviction wakes the waiting request and makes it fail.
  t.join();
  EXPECT_EQ(waited, "transcodeFail");
  EXPECT_EQ(hlsSessionOf("a-waiting"), nullptr);
  EXPECT_EQ(hlsSessionOf("b-seen"), b);
  EXPECT_EQ(hlsSessionOf("c-new"), c);
  EXPECT_FALSE(fs::exists(a->dir));
  std::lock_guard l(a->mu);
  EXPECT_TRUE(a->dead);
  EXPECT_FALSE(a->cmd);
}

TEST_F(HLSEngine, LevelChangeReplacesTheSessionAndItsFolder) {
  auto low = getHLS("lvl", clip("long.mp4"), "low", 330);
  low->segment(nullptr, 0);
  // The same device, file and level give the same session object; a different level replaces it.
  EXPECT_EQ(getHLS("lvl", clip("long.mp4"), "low", 330), low);
  auto mid = getHLS("lvl", clip("long.mp4"), "mid", 330);
  ASSERT_NE(mid, low);
  EXPECT_FALSE(fs::exists(low->dir));
  {
    std::lock_guard l(low->mu);
    EXPECT_TRUE(low->dead);
  }
  // A request that still holds the old session must fail rather than start a transcoder in the
  // deleted folder.
  EXPECT_EQ(failCode([&] { low->segment(nullptr, 1); }), "transcodeFail");
  // The new session begins at the segment first asked for, not at 0, so the player can change
  // level in the middle.
  mid->segment(nullptr, 7);
  EXPECT_EQ(hlsSessionCount(), 1u);  // the sessions mutex comes before a session's own
  std::lock_guard l(mid->mu);
  EXPECT_EQ(mid->start, 7);
  EXPECT_NE(mid->dir, low->dir);
}

TEST_F(HLSEngine, UntouchedSessionExpiresAfter90Seconds) {
  TestClock& clk = testClock();
  auto s = getHLS("idle", clip("long.mp4"), "low", 330);
  s->segment(nullptr, 0);
  EXPECT_TRUE(hlsTouchedWithin(60s));
  // At 61 seconds the session no longer counts as recently touched, yet a janitor pass leaves it
  // alone. The further 30 make 91, past the limit of 90.
  clk.advance(61s);
  EXPECT_FALSE(hlsTouchedWithin(60s));
  hlsJanitorPass();
  EXPECT_EQ(hlsSessionOf("idle"), s);
  clk.advance(30s);
  // No pass is called here: the janitor's own thread has to notice the expired session.
  ASSERT_TRUE(waitFor([&] { return hlsSessionOf("idle") == nullptr; }));
  EXPECT_FALSE(fs::exists(s->dir));
  {
    std::lock_guard l(s->mu);
    EXPECT_TRUE(s->dead);
    EXPECT_FALSE(s->cmd);
  }
  // `s` still holds the old object, so a new session cannot happen to get the same address.
  EXPECT_NE(getHLS("idle", clip("long.mp4"), "low", 330), s);
}

TEST_F(HLSEngine, InputFfmpegCannotReadFailsAfterTwoStarts) {
  // The clip's length is given as 0 because nothing can be read from it.
  auto s = getHLS("bad", clip("garbage.mp4"), "low", 0);
  EXPECT_EQ(failCode([&] { s->segment(nullptr, 0); }), "transcodeFail");
  // The caller sees only the code; ffmpeg's own message must be found in the log.
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("轉檔失敗："), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid data found"), std::string::npos) << log;
}

TEST_F(HLSEngine, KeyedSessionEncryptsWithTheServedKey) {
  const std::string key = "0123456789abcdef";
  auto listener = http::Listener::open("127.0.0.1:0");
  // Answers every request with the key, so ffmpeg can fetch it while it starts.
  http::Server srv([&](http::ResponseWriter& w, http::Request&) { w.write(key); });
  srv.serve(listener, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/key";

  auto s = getHLS("keyed", clip("long.mp4"), "low", 330);
  {
    // The key has to be in place before the first segment is asked for, as that request starts the
    // transcoder.
    std::lock_guard l(s->mu);
    s->encKey = key;
    s->keyURL = url;
  }
  const std::string seg = s->segment(nullptr, 2);
  struct stat st {};
  ASSERT_EQ(::stat((s->dir + "/key.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In ffmpeg's key info file the first line is the address for the playlist and the second is
  // where ffmpeg reads the key. There is no third line with an IV, so the segment's number serves
  // as one.
  EXPECT_EQ(readFile(s->dir + "/key.info").data, "k\n" + url + "\n");

  // AES-128-CBC with the segment's sequence number as the IV.
  std::string iv(16, '\0');
  iv[15] = 2;
  std::string cipher = readFile(seg).data;
  ASSERT_GT(cipher.size(), 188u);
  // CBC output consists of whole 16-byte blocks.
  ASSERT_EQ(cipher.size() % 16, 0u);
  auto plain = aesCbcDecrypt(key, iv, cipher);
  ASSERT_TRUE(plain);
  size_t packets = plain->size() / 188;
  ASSERT_GT(packets, 0u);
  // Transport stream packets are 188 bytes long and each begins with 0x47, so a wrong key or IV
  // would show here.
  for (size_t i = 0; i < packets; ++i) ASSERT_EQ((*plain)[i * 188], 0x47) << "packet " << i;
  // The same marks must not be found in the file as stored; two positions are checked because one
  // byte could match by chance.
  EXPECT_NE(cipher[0] == 0x47 && cipher[188] == 0x47, true);
  listener->close();
}

}  // namespace
}  // namespace th
