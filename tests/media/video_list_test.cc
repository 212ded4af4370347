/*
 * Checks the video listing and the thumbnail jobs behind it. Asking for a video's state answers
 * "ready", "none" or "pending"; "pending" also puts the path on a shared queue. The tests take
 * paths off that queue by hand and pass them to vThumbOne, which leaves a duration file and either
 * a JPEG or a failure record, all named by the file's key. Clock, queue and ffmpeg discovery
 * belong to the whole process, so the fixture sets them up and resets them around each test. A
 * wrapper script logs ffmpeg calls and can make chosen frame grabs fail.
 */
#include "media/video_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/image.h"
#include "media/probe.h"
#include "media/media_support.h"
#include "server/api.h"
#include "server/config.h"
#include "server/reply.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// The struct starts zeroed, so a missing file shows mode 0 and fails the permission checks that
// expect 0644.
struct stat statOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// A file that doesn't exist gives an empty list, so the run log can be removed between steps
// without being recreated.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A clip of `seconds` made by the machine's ffmpeg from a 64×64 test picture.
void makeClip(const std::string& path, const std::string& seconds, int fps) {
  ProcSpec s;
  // The full path bypasses the wrapper, so making a clip adds nothing to the run log that the
  // tests count.
  s.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc=size=64x64:rate=" + std::to_string(fps), "-t", seconds, "-c:v", "mpeg4", "-y", path};
  s.timeout = std::chrono::seconds(120);
  s.captureErr = true;
  ProcResult r = runProcess(s);
  // A failure leaves only this helper; the test itself continues without a usable clip.
  ASSERT_TRUE(r.ok()) << r.err;
}

class VideoThumbs : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it while the members are being
  // initialised.
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  std::string dir = data.file("videos"), vdir, wrapper = data.file("tools/ffmpeg"), runs = data.file("ffmpeg.runs");

  // vdir is filled in here and not in its declaration. The clock is installed first, so the code
  // called below already runs on the test's time.
  VideoThumbs() {
    setClock(&clk);
    fs::create_directories(dir);
    ffDiscoveryForget();
    vThumbResetForTest();
    vdir = thumbDir("v");
    registerVideoListRoutes();
  }
  // The clock is a member, so the global pointer to it has to be cleared before the members are
  // destroyed.
  ~VideoThumbs() override {
    vThumbResetForTest();
    ffDiscoveryForget();
    setClock(nullptr);
  }
  // An ffmpeg in the data folder's tools/ that notes its arguments and runs the real one.
  // While the file "grabfail" holds a word, frame grabs whose filter contains it fail.
  void installWrapper() {
    fs::create_directories(fs::path(wrapper).parent_path());
    // The arguments are logged before the failure check, so refused grabs are counted too. The
    // word must be the start of the filter, as it is matched right after "-vf ": "scale" hits both
    // filters, "scale=640:-2:in" only the colour one.
    test::writeScript(wrapper, "echo \"$*\" >> '" + runs + "'\n" +
                                   "case \"$*\" in *-frames:v*) w=$(cat '" + data.file("grabfail") +
                                   "' 2>/dev/null); if [ -n \"$w\" ]; then case \"$*\" in *\"-vf $w\"*) "
                                   "echo \"grab refused\" >&2; exit 1;; esac; fi;; esac\n"
                                   "exec /usr/bin/ffmpeg \"$@\"\n");
    // Repeats the discovery, which would otherwise keep the ffmpeg found earlier. The assertion
    // makes sure that the wrapper is the one in use.
    ffDiscoveryReset(true);
    ASSERT_EQ(findFFmpeg(), wrapper);
  }
  // Only calls that extract a frame count; other ffmpeg runs, such as those reading the duration,
  // are left out.
  std::vector<std::string> grabs() {
    std::vector<std::string> out;
    for (auto& l : lines(runs))
      if (l.find("-frames:v") != std::string::npos) out.push_back(l);
    return out;
  }
  std::string key(const std::string& p) { return fileKey(p, statOf(p)); }
  std::string state(const std::string& p) { return vThumbState(p, statOf(p)); }
  std::string log() { return data.readFile("tarnhold.log"); }
  static size_t queued() { return chans().vthumbQueue.size(); }
  // The next queued path, or "" (never waits).
  static std::string take() { return queued() ? chans().vthumbQueue.pop() : ""; }
  // Random bytes under a video's name, which ffmpeg can't decode. The fixed seed gives the same
  // content in every run.
  std::string junk(const std::string& name) {
    std::mt19937 rng(7);
    std::string b(4096, '\0');
    for (auto& c : b) c = char(rng());
    test::writeBytes(dir + "/" + name, b);
    return dir + "/" + name;
  }
  // Calls the route's handler directly with the admin device. A thrown error is turned into a
  // reply by writeErr, so tests see status and error code. Pass `keep` to look at the headers or a
  // body that isn't JSON.
  test::ApiReply get(const std::string& route, const std::string& query, http::Recorder* keep = nullptr) {
    auto req = http::makeRequest("GET", route + "?" + query);
    http::Recorder own;
    http::Recorder& w = keep ? *keep : own;
    try {
      (*apiLookup(route))(w, *req, admin);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    Json body;
    // A JPEG reply isn't parsed, so its Json body stays null.
    if (w.header().get("Content-Type").find("json") != std::string::npos) body = parseJson(w.body);
    return {w.code, body};
  }
  Device admin{.ID = "d1", .Name = "phone", .Role = "admin"};
};

TEST_F(VideoThumbs, DurationsFrameTimesAndTheThumbnail) {
  installWrapper();
  // The durations are whole seconds, so 5.5 becomes 5. The seek times fit a tenth of the duration
  // held between 1 and 60: 30 gives 3.0, 1200 would give 120 and is held at 60.0, and 5 would give
  // 0.5 and is raised to 1.0. The one-second clip isn't seeked at all.
  struct Case {
    std::string seconds;
    int fps;
    int64_t dur;
    std::string seek;  // "" for none
  } cases[] = {{"5.5", 10, 5, "-ss 1.0 "}, {"30", 1, 30, "-ss 3.0 "}, {"1200", 1, 1200, "-ss 60.0 "}, {"1", 10, 1, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string p = dir + "/clip" + c.seconds + ".mp4";
    makeClip(p, c.seconds, c.fps);
    // Drops the calls logged for the previous clip, so that exactly one grab can be expected
    // below.
    fs::remove(runs);
    EXPECT_EQ(state(p), "pending");
    // Asking for the state queued the path; the test now acts as the worker.
    EXPECT_EQ(take(), p);
    vThumbOne(p);
    const std::string k = key(p);
    ReadResult dur = readFile(vdir + "/" + k + ".json");
    ASSERT_TRUE(dur.ok());
    EXPECT_EQ(parseJson(dur.data), (Json{{"dur", c.dur}}));
    EXPECT_EQ(statOf(vdir + "/" + k + ".json").st_mode & 0777, 0644u);
    auto g = grabs();
    ASSERT_EQ(g.size(), 1u);
    if (c.seek.empty()) EXPECT_EQ(g[0].find("-ss"), std::string::npos) << g[0];
    else EXPECT_NE(g[0].find(c.seek), std::string::npos) << g[0];
    Image im;
    ReadResult jpg = readFile(vdir + "/" + k + ".jpg");
    ASSERT_TRUE(jpg.ok());
    EXPECT_EQ(decodeJPEG(jpg.data, im), "");
    // The square 64×64 source is scaled to a width of 640, and the height follows its shape.
    EXPECT_EQ(im.w, 640);
    EXPECT_EQ(im.h, 640);
    EXPECT_EQ(state(p), "ready");
  }
  for (auto& e : fs::directory_iterator(vdir))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  // Asking again once the thumbnail is ready queues nothing.
  EXPECT_EQ(queued(), 0u);
}

// Walks one undecodable file through its retries: a wait of six hours between tries, three tries
// per ffmpeg, and a fresh count when another ffmpeg is found.
TEST_F(VideoThumbs, FailedGrabsAreRecordedAndRetriedSparingly) {
  const std::string p = junk("broken.mp4"), k = key(p), none = vdir + "/" + k + ".none";
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(queued(), 1u) << "a key is queued once";
  EXPECT_EQ(take(), p);
  vThumbOne(p);
  auto rec = vFailRead(vdir, k);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Tries, 1);
  // The test clock moves only by advance(), so the recorded time equals now() exactly.
  EXPECT_EQ(rec->At, now());
  EXPECT_EQ(rec->FF, findFFmpeg());
  EXPECT_FALSE(rec->Err.empty());
  EXPECT_LE(rec->Err.size(), 300u);
  EXPECT_EQ(statOf(none).st_mode & 0777, 0644u);
  EXPECT_NE(log().find("影片縮圖失敗（第 1 次）" + p + "："), std::string::npos) << log();
  // The duration is stored as 0 although the grab failed, so the listing has a value to show.
  EXPECT_EQ(parseJson(readFile(vdir + "/" + k + ".json").data), (Json{{"dur", 0}}));

  EXPECT_EQ(state(p), "none");
  // One second short of six hours the record still holds and nothing is queued. The next second
  // reaches the limit exactly.
  clk.advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(state(p), "none");
  EXPECT_EQ(queued(), 0u);
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(state(p), "pending") << "six hours later it is tried again";
  EXPECT_EQ(take(), p);
  vThumbOne(p);
  EXPECT_EQ(vFailRead(vdir, k)->Tries, 2);
  // The second failure is followed by the same wait; seven hours are more than enough.
  clk.advance(std::chrono::hours(7));
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(take(), p);
  vThumbOne(p);
  EXPECT_EQ(vFailRead(vdir, k)->Tries, 3);
  // After the third failure no amount of time brings another try.
  clk.advance(std::chrono::hours(100));
  EXPECT_EQ(state(p), "none") << "three tries with this ffmpeg";

  installWrapper();  // another ffmpeg: a fresh start
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(take(), p);
  vThumbOne(p);
  // The record now names the wrapper, and its count starts again at 1 instead of going on to 4.
  EXPECT_EQ(vFailRead(vdir, k)->Tries, 1);
  EXPECT_EQ(vFailRead(vdir, k)->FF, wrapper);
  // Seeking needs a known duration. Without one the two seeked attempts drop out, leaving two
  // grabs instead of four.
  EXPECT_EQ(grabs().size(), 2u) << "no duration: the colour filter and the plain one, both unseeked";
}

// The order is the colour filter at the frame time, the colour filter at the start, the plain
// filter at the frame time, and the plain filter at the start. The first success ends the row.
TEST_F(VideoThumbs, GrabAttemptsFallBackInOrder) {
  installWrapper();
  const std::string p = dir + "/clip.mp4";
  makeClip(p, "30", 1);
  const std::string k = key(p);

  // Every grab fails: four attempts, one record, one log line with attempt c's error.
  test::writeBytes(data.file("grabfail"), "scale");
  vThumbOne(p);
  auto g = grabs();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_NE(g[0].find("-ss 3.0"), std::string::npos);
  EXPECT_EQ(g[1].find("-ss"), std::string::npos);
  EXPECT_NE(g[2].find("-ss 3.0"), std::string::npos);
  // The blank at the end of the pattern shows that the filter stops there, without colour options.
  EXPECT_NE(g[2].find("-vf scale=640:-2,format=yuvj420p "), std::string::npos);
  EXPECT_EQ(g[3].find("-ss"), std::string::npos);
  EXPECT_NE(g[3].find("format=yuvj420p"), std::string::npos);
  auto rec = vFailRead(vdir, k);
  ASSERT_TRUE(rec);
  // Four attempts within one job count as a single try.
  EXPECT_EQ(rec->Tries, 1);
  const std::string refused = "grab refused\n exit status 1";  // the error text, a blank, the exit
  EXPECT_EQ(rec->Err, refused);
  const std::string line = "影片縮圖失敗（第 1 次）" + p + "：";
  size_t at = log().find(line);
  ASSERT_NE(at, std::string::npos) << log();
  // Searching on from just behind the first hit proves that there is no second line.
  EXPECT_EQ(log().find(line, at + 1), std::string::npos);

  // Only the colour filter fails: the plain one at the frame time makes it, and says so.
  clk.advance(std::chrono::hours(7));
  fs::remove(runs);
  // Only the colour filter continues with ":in" after the size, so the plain one gets through.
  test::writeBytes(data.file("grabfail"), "scale=640:-2:in");
  vThumbOne(p);
  g = grabs();
  // The fourth attempt never runs because the third one made the picture.
  ASSERT_EQ(g.size(), 3u) << "colour at 3.0, colour at 0, plain at 3.0";
  EXPECT_TRUE(isRegularPath(vdir + "/" + k + ".jpg"));
  EXPECT_FALSE(pathExists(vdir + "/" + k + ".none")) << "a success removes the record";
  // Log lines carry the error's newline escaped.
  EXPECT_NE(log().find("影片縮圖：" + p + " 顏色轉換失敗，改用一般方法（grab refused\\n exit status 1）"), std::string::npos)
      << log();
}

// While a key counts as queued, asking again adds nothing. A job whose file has vanished must
// therefore release the key, or the same file could never be queued again after its return.
TEST_F(VideoThumbs, VanishedFileLeavesTheQueuedSet) {
  const std::string p = junk("gone.mp4");
  // Times and content are kept so that the file can be put back unchanged.
  struct stat st = statOf(p);
  const std::string bytes = readFile(p).data;
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(take(), p);
  fs::remove(p);
  vThumbOne(p);
  test::writeBytes(p, bytes);
  // Writing the file gave it a new modification time. Restoring the old one yields the same key,
  // which the assertion below confirms.
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  ASSERT_EQ(key(p), fileKey(p, st)) << "the same file again";
  EXPECT_EQ(state(p), "pending");
  EXPECT_EQ(queued(), 1u) << "queued anew";
}

// A FIFO named like a video is no video: nothing waits on it, and real ones go on.
TEST_F(VideoThumbs, FifoNamedLikeAVideoReachesNoFFmpeg) {
  installWrapper();
  // The routes need an owner whose root folder covers the videos, and a known device to act for.
  mutate([&](State& s) {
    s.Base = data.dir().path();
    s.Own = Owner{};
    s.Own->Root = dir;
    s.Devices = {admin};
  });
  const std::string fifo = dir + "/pipe.mp4", clip = dir + "/clip.mp4";
  // Opening a FIFO for reading waits until someone writes to it, so a worker that tried would
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  makeClip(clip, "1", 5);
  test::ApiReply st = test::callApi("/rapi/vstate", Json{{"paths", {fifo, clip}}}, admin);
  // The FIFO is left out of the answer altogether, not reported as "none".
  EXPECT_EQ(st.body, (Json{{"states", {{clip, "pending"}}}}));
  EXPECT_EQ(get("/rapi/vthumb", "path=" + http::queryEscape(fifo)).error(), "E:noFile:");
  EXPECT_FALSE(probeVideo(fifo).FFmpeg) << "answers as a missing file";
  vThumbOne(fifo);  // queued before it became a FIFO: returns at once
  for (auto& l : lines(runs)) EXPECT_EQ(l.find("pipe.mp4"), std::string::npos) << "ffmpeg was started: " << l;
  // The clip is the first path on the queue, so the FIFO was never queued ahead of it.
  EXPECT_EQ(take(), clip);
  vThumbOne(clip);
  EXPECT_EQ(test::callApi("/rapi/vstate", Json{{"paths", {clip}}}, admin).body["states"][clip], "ready");
}

// A video's cover is the picture with its own name, then name plus "-poster", then the only
// picture beside an only video, then a general folder picture, where cover.jpg goes before
// Folder.png. Names are compared without regard to case.
TEST_F(VideoThumbs, ListingCoversAndLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::map<std::string, Json> covers;  // video -> cover name or null
  } cases[] = {
      {"stem first", {"Trip.MP4", "trip-poster.JPG", "cover.png"}, {{"Trip.MP4", "trip-poster.JPG"}}},
      {"stem before poster", {"a.mp4", "a-poster.jpg", "A.png"}, {{"a.mp4", "A.png"}}},
      {"one video one picture", {"clip.mov", "zebra.jpg"}, {{"clip.mov", "zebra.jpg"}}},
      {"two videos", {"x.mp4", "y.mkv", "zebra.jpg"}, {{"x.mp4", nullptr}, {"y.mkv", nullptr}}},
      {"folder pictures", {"x.mp4", "y.mkv", "zebra.jpg", "Folder.png", "cover.jpg"},
       {{"x.mp4", "cover.jpg"}, {"y.mkv", "cover.jpg"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the queue, since the count at the end of each case must hold only that case's
    // videos.
    vThumbResetForTest();
    const std::string d = dir + "/" + c.name;
    fs::create_directories(d);
    for (auto& f : c.files) test::writeBytes(d + "/" + f, "bytes of " + f);
    Json l = getVideoListing(d);
    ASSERT_EQ(l["videos"].size(), c.covers.size());
    size_t uncovered = 0;
    for (auto& v : l["videos"]) {
      // at() throws for a name that isn't in the table, so an unexpected video fails the test.
      const Json& want = c.covers.at(v["name"]);
      EXPECT_EQ(v["cover"], want.is_null() ? Json() : Json(d + "/" + want.get<std::string>())) << v["name"];
      if (want.is_null()) {
        uncovered++;
        EXPECT_EQ(v["thumb"], "pending");
      } else {
        // With a cover no frame is needed, so the state is "none" and no job is queued.
        EXPECT_EQ(v["thumb"], "none");
      }
      EXPECT_EQ(v["dur"], 0);
      EXPECT_EQ(v["kind"], "video");
    }
    EXPECT_EQ(queued(), uncovered) << "a covered video queues nothing";
  }

  // Shape: folders sorted case-blind, every key of a video.
  const std::string d = dir + "/mixed";
  for (auto& f : {"b", "A", "c"}) fs::create_directories(d + "/" + std::string(f));
  test::writeBytes(d + "/v.mp4", "12345");
  // A fixed time makes the formatted mtime predictable.
  struct timespec ts[2] = {{1714525620, 0}, {1714525620, 0}};
  ::utimensat(AT_FDCWD, (d + "/v.mp4").c_str(), ts, 0);
  Json l = getVideoListing(d);
  EXPECT_EQ(l["path"], d);
  EXPECT_EQ(l["name"], "mixed");
  EXPECT_EQ(l["parent"], dir);
  EXPECT_EQ(l["ffmpeg"], true);
  ASSERT_EQ(l["folders"].size(), 3u);
  // In byte order "A" would also come first; that "b" is next and not "c" completes the order.
  EXPECT_EQ(l["folders"][0], (Json{{"name", "A"}, {"path", d + "/A"}, {"kind", "folder"}}));
  EXPECT_EQ(l["folders"][1]["name"], "b");
  time_t t = 1714525620;
  struct tm tm;
  // The listing shows local time, so the expected text is built in the machine's own time zone.
  localtime_r(&t, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y/%m/%d %H:%M", &tm);
  EXPECT_EQ(l["videos"][0], (Json{{"name", "v.mp4"}, {"path", d + "/v.mp4"}, {"kind", "video"}, {"thumb", "pending"},
                                  {"dur", 0}, {"cover", nullptr}, {"size", 5}, {"mtime", want}}));
  // A path that is a file, not a folder, is refused with an error code.
  EXPECT_EQ(test::errOf([&] { getVideoListing(d + "/v.mp4"); }), "E:noFolder:");

  // 1,200 videos: the first 1,000 in byte order, then sorted case-blind.
  const std::string many = dir + "/many";
  fs::create_directories(many);
  char name[32];
  // Capital letters come first in byte order, so the cut at 1,000 keeps all 600 A names and b0000
  // to b0399. The last index, 999, is therefore b0399.
  for (int i = 0; i < 600; i++) {
    std::snprintf(name, sizeof name, "b%04d.mp4", i);
    test::writeBytes(many + "/" + name, "");
    std::snprintf(name, sizeof name, "A%04d.mp4", i);
    test::writeBytes(many + "/" + name, "");
  }
  vThumbResetForTest();
  l = getVideoListing(many);
  ASSERT_EQ(l["videos"].size(), kVideoListMax);
  EXPECT_EQ(l["videos"][0]["name"], "A0000.mp4");
  EXPECT_EQ(l["videos"][600]["name"], "b0000.mp4");
  EXPECT_EQ(l["videos"][999]["name"], "b0399.mp4");
}

// Follows one clip through the three routes: no picture yet, then the job, then the JPEG and a
// listing that shows the duration.
TEST_F(VideoThumbs, RoutesAnswerStatesAndThumbnails) {
  const std::string p = dir + "/clip.mp4";
  makeClip(p, "2", 5);
  mutate([&](State& s) {
    s.Base = data.dir().path();
    s.Own = Owner{};
    s.Own->Root = dir;
    s.Devices = {admin};
  });

  // /rapi/vthumb: 404 before the frame exists (and the job is queued), the JPEG after.
  http::Recorder w;
  test::ApiReply r = get("/rapi/vthumb", "path=" + http::queryEscape(p), &w);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "E:noThumb:");
  // The failed request still queued the job, so a later request can succeed.
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(get("/rapi/vthumb", "path=" + http::queryEscape(dir + "/nope.mp4")).error(), "E:noFile:");

  // /rapi/vstate: at most 500 paths; network paths, folders and refused paths left out.
  Json paths = Json::array({p, "smb://nas/share/x.mp4", dir, "relative.mp4", 42});
  for (int i = 0; i < 600; i++) paths.push_back(dir + "/missing" + std::to_string(i) + ".mp4");
  // A real file, but at position 606 and so beyond the first 500. Were the limit not kept, it
  // would appear as "pending".
  paths.push_back(junk("late.mp4"));
  test::ApiReply st = test::callApi("/rapi/vstate", Json{{"paths", paths}}, admin);
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body, (Json{{"states", {{p, "pending"}}}}));

  EXPECT_EQ(take(), p);
  vThumbOne(p);
  st = test::callApi("/rapi/vstate", Json{{"paths", {p}}}, admin);
  EXPECT_EQ(st.body["states"][p], "ready");
  http::Recorder ok;
  get("/rapi/vthumb", "path=" + http::queryEscape(p), &ok);
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.header().get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(ok.header().get("Content-Type"), "image/jpeg");
  // Every JPEG starts with these bytes, so the body is the picture itself and not JSON.
  EXPECT_EQ(ok.body.substr(0, 3), "\xFF\xD8\xFF");

  test::ApiReply list = get("/rapi/videos", "path=" + http::queryEscape(dir));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["writable"], true);
  EXPECT_EQ(list.body["noDl"], false);
  // The duration comes from the file vThumbOne wrote. late.mp4 lies in the same folder but sorts
  // after clip.mp4, so index 0 is the clip.
  EXPECT_EQ(list.body["videos"][0]["dur"], 2);
  EXPECT_EQ(list.body["videos"][0]["thumb"], "ready");
}

// Old thumbnails and failure records are deleted once, and marker files keep later runs from doing
// it again. Durations aren't affected and stay.
TEST_F(VideoThumbs, OneTimePurgesRunOnce) {
  const std::string p = thumbDir("p");
  // Two photo thumbnails, one video thumbnail, one failure record and one duration, which gives
  // the counts 2, 1 and 1 in the log lines.
  auto seed = [&] {
    for (auto& f : {p + "/k_320.jpg", p + "/k_640.jpg", vdir + "/k.jpg", vdir + "/k.none", vdir + "/k.json"})
      test::writeBytes(f, "x");
  };
  seed();
  vThumbPurges();
  EXPECT_FALSE(pathExists(p + "/k_320.jpg"));
  EXPECT_FALSE(pathExists(vdir + "/k.jpg"));
  EXPECT_FALSE(pathExists(vdir + "/k.none"));
  EXPECT_TRUE(pathExists(vdir + "/k.json"));
  // The markers exist from the first run on; each purge has its own.
  for (auto& m : {p + "/.mix-359", vdir + "/.color-289", vdir + "/.fail-297"})
    EXPECT_EQ(statOf(m).st_mode & 0777, 0644u) << m;
  EXPECT_NE(log().find("照片縮圖：修正同時做縮圖可能互換的問題，舊的 2 張會在看到時重做"), std::string::npos) << log();
  EXPECT_NE(log().find("影片縮圖：顏色修正，舊的 1 張會在看到時重做"), std::string::npos);
  EXPECT_NE(log().find("影片縮圖：清掉 1 筆失敗紀錄，看到時再做一次"), std::string::npos);

  // The same files again, now with the markers in place: nothing may be deleted and no line may be
  // added to the log.
  seed();
  const std::string before = log();
  vThumbPurges();
  for (auto& f : {p + "/k_320.jpg", vdir + "/k.jpg", vdir + "/k.none"}) EXPECT_TRUE(pathExists(f)) << f;
  EXPECT_EQ(log(), before);
}

}  // namespace
}  // namespace th
