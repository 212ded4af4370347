/*
 * Checks the services that bring SMB folders to HTTP clients and to ffmpeg: file answers with
 * ranges, a disk cache of whole copies and its sweep, thumbnails, and loopback links. The fixture
 * runs an HTTP server inside the test, and its handler passes requests on to the service
 * functions. Tests put files straight into the folder behind the share, ask through the client or
 * call the function directly, and compare bytes, headers and the files left in the cache folder.
 * Where age matters, a test clock and hand-set file times stand in for waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "files/send.h"
#include "media/cachekey.h"
#include "media/image.h"
#include "media/probe.h"
#include "server/config.h"
#include "storage/smbfixture.h"
#include "storage/smbserve.h"
#include "support/clips.h"
#include "support/curl.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::SmbShareTest;

// Each run of 26 bytes holds every letter once, and the next run is shifted by one: byte 0 is 'a',
// byte 1 'h', byte 26 'b'. The whole repeats only after 676 bytes, which divides no power of two,
// so blocks of such a size that come back swapped or repeated are noticed.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

std::vector<std::string> cacheFiles() {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(thumbDir("smb"))) out.push_back(e.path().filename());
  // Directory order is unspecified, and tests compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& p, int64_t t) {
  // Access and modification time both get the whole second t, so that comparing seconds later is
  // exact.
  const struct timespec ts[2] = {{time_t(t), 0}, {time_t(t), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

int64_t mtimeOf(const std::string& p) {
  // Zeroed first, so a path that cannot be read gives 0 instead of a random time.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtime;
}

// The network-folder services behind the platform's HTTP server on loopback: /file?path=&dl=1,
// /thumb?path=&size= and /smbin/.
class SmbServe : public SmbShareTest {
 protected:
  void SetUp() override {
    SmbShareTest::SetUp();
    // A skip in the base class ends only its own SetUp; without this check the rest would run with
    // no share behind it.
    if (IsSkipped()) return;
    // Port 0 lets the system pick a free port. It must reach settings() before a link is made,
    // because smbInputURL puts that port into its URLs.
    listener = http::Listener::open("127.0.0.1:0");
    httpd = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); });
    httpd->serve(listener, nullptr);
    settings().port = listener->port();
    web.base = "http://127.0.0.1:" + std::to_string(listener->port());
    addMount("ph", "photos");
  }
  void TearDown() override {
    // The listener is null after a skip. It closes before the base class clears up, since the
    // handler uses the base's device and mounts.
    if (listener) listener->close();
    SmbShareTest::TearDown();
  }
  void handle(http::ResponseWriter& w, http::Request& r) {
    try {
      // These links carry a token and no path, so they must branch off before the path is parsed.
      if (r.path.rfind("/smbin/", 0) == 0) return serveSMBIn(w, r);
      smbRef ref = parseSMBPath(dev, r.query("path"));
      if (r.path == "/thumb") return smbSendThumb(w, r, ref, std::atoi(r.query("size").c_str()));
      smbSendFile(w, r, ref, r.query("dl") == "1");
    } catch (const apiErr& e) {
      // The code becomes the body, with a line end: tests look for "noFile\n". An error without a
      // status of its own goes out as 400.
      http::error(w, e.code, e.status ? e.status : 400);
    }
  }
  test::Response file(const std::string& path, bool dl = false, test::RequestOpts o = {}) {
    return web.get("/file?path=" + segmentEscape(path) + (dl ? "&dl=1" : ""), o);
  }

  std::shared_ptr<http::Listener> listener;
  std::unique_ptr<http::Server> httpd;
  test::Client web;
};

TEST_F(SmbServe, FileServingWithRangesConditionsAndDownloads) {
  const std::string body = pattern(1000);
  put("v/m.mp4", body);
  test::Response r = file("smb://ph/v/m.mp4", false, {.headers = {{"Range", "bytes=100-199"}}});
  EXPECT_EQ(r.status, 206);
  // Both ends of a range count, so 100-199 is 100 bytes.
  EXPECT_EQ(r.body, body.substr(100, 100));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(r.header("Content-Disposition"), "");

  r = file("smb://ph/v/m.mp4", false, {.headers = {{"Range", "bytes=0-9,20-29"}}});
  EXPECT_EQ(r.status, 206);
  // The boundary is the server's choice, so only the start of the header and the presence of both
  // pieces are checked.
  EXPECT_EQ(r.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u) << r.header("Content-Type");
  EXPECT_NE(r.body.find(body.substr(0, 10)), std::string::npos);
  EXPECT_NE(r.body.find(body.substr(20, 10)), std::string::npos);

  r = file("smb://ph/v/m.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  const std::string lastMod = r.header("Last-Modified");
  ASSERT_FALSE(lastMod.empty());
  EXPECT_EQ(file("smb://ph/v/m.mp4", false, {.headers = {{"If-Modified-Since", lastMod}}}).status, 304);
  test::Response h = web.head("/file?path=" + segmentEscape("smb://ph/v/m.mp4"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "1000");
  EXPECT_EQ(h.body, "");
  r = file("smb://ph/v/m.mp4", false, {.headers = {{"Range", "bytes=zz"}}});
  // A malformed range may be ignored or refused; both are accepted here.
  EXPECT_TRUE(r.status == 200 || r.status == 416) << r.status;

  // Answers are read from the share in growing steps, ahead of the client, and past the first
  // MiBs by a second reader on a handle of its own taking every other block: whole answers and
  // ranges across the blocks' ends come back byte for byte and in order.
  const std::string big = pattern((11 << 20) + 777);
  put("v/big.mp4", big);
  r = file("smb://ph/v/big.mp4");
  EXPECT_EQ(r.status, 200);
  // EXPECT_TRUE keeps a failure from printing megabytes; the length or offset is shown instead.
  EXPECT_TRUE(r.body == big) << r.body.size();
  // The starts are the last byte of the first 64 KiB, five bytes past 768 KiB, the last byte
  // before 2 MiB, and a point just 77 bytes before the end.
  for (size_t from : {size_t(65535), size_t(3 << 18) + 5, size_t(2 << 20) - 1, size_t(11 << 20) + 700}) {
    r = file("smb://ph/v/big.mp4", false, {.headers = {{"Range", "bytes=" + std::to_string(from) + "-"}}});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == big.substr(from)) << from;
  }

  put("照片 1.jpg", "jpeg");
  r = file("smb://ph/照片 1.jpg", true);
  EXPECT_EQ(r.status, 200);
  // The plain name has one underscore for each character outside ASCII; the second form carries
  // the full name as percent-encoded UTF-8, where 照 is E7 85 A7.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"__ 1.jpg\"; filename*=UTF-8''%E7%85%A7%E7%89%87%201.jpg");
  put("a.zip", "PK");
  r = file("smb://ph/a.zip", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "PK");
  EXPECT_EQ(file("smb://ph/v", true).body, "noFile\n");
  EXPECT_EQ(file("smb://ph/none.mp4").body, "noFile\n");

  // An inline type the page cannot show is refused before anything is asked of the share:
  // this folder's server does not even answer.
  Mount dead = addMount("dead", "photos");
  // addMount has already stored the folder with the working port, so the changed list is written
  // to the state again for the handler to find.
  mounts.back().Port = 1;
  dead.Port = 1;
  Json a = Json::array();
  for (auto& x : mounts) a.push_back(toJson(x));
  data.seedState(Json{{"mounts", a}}.dump());
  r = file("smb://dead/a.zip");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "noPreview\n");
  // A picture passes the type check and only then meets the dead server, which shows that the 415
  // above came earlier than any connection.
  EXPECT_EQ(file("smb://dead/a.jpg").body, "smbNoConn\n");
}

TEST_F(SmbServe, CacheFillsOnceRenewsAndFollowsChanges) {
  TestClock tc(1'800'000'000);
  setClock(&tc);
  const std::string body = pattern(5000);
  const std::string src = put("pics/p.JPG", body);
  smbRef ref = parseSMBPath(dev, "smb://ph/pics/p.JPG");
  // One byte under the size of the file; the next call asks with the exact size.
  EXPECT_EQ(errCode([&] { smbCache(ref, 4999); }), "tooBig");
  SmbCached c = smbCache(ref, 5000);  // exactly the limit
  EXPECT_EQ(c.info.size, 5000);
  EXPECT_EQ(fs::path(c.path).parent_path(), fs::path(thumbDir("smb")));
  // The copy's ending is in lower case though the source is named .JPG.
  EXPECT_EQ(fs::path(c.path).extension(), ".jpg");
  EXPECT_EQ(readFile(c.path).data, body);
  EXPECT_EQ(cacheFiles().size(), 1u);

  // Set far back so that a renewal shows: the hit below must bring the time to the test clock's
  // now, 1'800'003'600.
  setMtime(c.path, 1'700'000'000);
  tc.advance(std::chrono::hours(1));
  ::chmod(src.c_str(), 0);  // a second fill would fail now
  SmbCached again = smbCache(ref, 5000);
  EXPECT_EQ(again.path, c.path);
  EXPECT_EQ(mtimeOf(c.path), now());
  ::chmod(src.c_str(), 0666);

  std::ofstream(src, std::ios::binary) << body << "more";
  SmbCached changed = smbCache(ref, 1 << 20);
  // The file grew from 5000 to 5004 bytes, so it gets a new cache path. The old copy is not
  // removed here, hence two files.
  EXPECT_NE(changed.path, c.path);
  EXPECT_EQ(readFile(changed.path).data, body + "more");
  EXPECT_EQ(cacheFiles().size(), 2u);

  EXPECT_EQ(errCode([&] { smbCache(parseSMBPath(dev, "smb://ph/pics"), 1 << 20); }), "noFile");
  // A failed fill leaves no part file.
  const std::string locked = put("pics/locked.png", body);
  ::chmod(locked.c_str(), 0);
  // Only that it fails matters, not with which code.
  EXPECT_NE(errCode([&] { smbCache(parseSMBPath(dev, "smb://ph/pics/locked.png"), 1 << 20); }), "");
  EXPECT_EQ(cacheFiles().size(), 2u);
  for (auto& n : cacheFiles()) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

// Works on plain files in the cache folder, so it runs without a server or the fixture's set-up.
TEST(SmbCacheSweep, AgeThenSizeOldestFirst) {
  test::DataDirFixture data;
  TestClock tc(1'800'000'000);
  setClock(&tc);
  const std::string d = thumbDir("smb");
  auto make = [&](const std::string& n, int64_t size, int64_t age) {
    const std::string p = d + "/" + n;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);  // sparse: no disk used
    ::close(fd);
    // Age is counted from the test clock, not from real time, and shows to the sweep as the file's
    // modification time.
    setMtime(p, now() - age);
  };
  make("used47h.jpg", 10, 47 * 3600);
  make("unused49h.jpg", 10, 49 * 3600);
  make("old.part", 10, 49 * 3600);
  smbCacheSweep();
  // The age limit lies between 47 and 49 hours, and a part file that old goes too.
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"used47h.jpg"}));

  const int64_t half = 512LL << 20;
  for (int i = 0; i < 5; i++) make("f" + std::to_string(i) + ".mp4", half, 1000 - i * 10);  // f0 oldest
  make("filling.part", 1, 0);
  smbCacheSweep();
  // Five files of 512 MiB make 2.5 GiB. The three oldest go, used47h.jpg, f0 and f1; with f1 still
  // there the total would be 2 GiB and one byte. The fresh part file stays, as a fill may still be
  // writing it.
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"f2.mp4", "f3.mp4", "f4.mp4", "filling.part"}));
  // No fixture resets the clock here, and tc ends with this test.
  setClock(nullptr);
}

TEST_F(SmbServe, ThumbnailsAreMadeOnceAndRefusedForOtherKinds) {
  ASSERT_EQ(test::makeClip(local("p.jpg"), {"-f", "lavfi", "-i", "testsrc=size=1000x800", "-frames:v", "1"}), "");
  ::chmod(local("p.jpg").c_str(), 0666);
  auto thumb = [&](const std::string& path, int size) {
    return web.get("/thumb?size=" + std::to_string(size) + "&path=" + segmentEscape(path));
  };
  test::Response r = thumb("smb://ph/p.jpg", 1000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
  int w = 0, h = 0;
  ASSERT_TRUE(jpegSize(r.body, w, h));
  // A size of 1000 is answered with 320 on the longer side, while 640 further down is given as
  // asked.
  EXPECT_EQ(std::max(w, h), 320);

  // The second answer is the stored thumbnail: no copy is fetched again to decode.
  for (auto& n : cacheFiles()) fs::remove(thumbDir("smb") + "/" + n);
  test::Response again = thumb("smb://ph/p.jpg", 1000);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, r.body);
  // Had the second request fetched the picture again, a copy would be back in this folder.
  EXPECT_TRUE(cacheFiles().empty());
  ASSERT_TRUE(jpegSize(thumb("smb://ph/p.jpg", 640).body, w, h));
  EXPECT_EQ(std::max(w, h), 640);

  const std::string big = local("big.jpg");
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(::ftruncate(fd, 250LL << 20), 0);
    ::close(fd);
  }
  r = thumb("smb://ph/big.jpg", 320);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "noThumb\n");
  put("broken.png", "not a picture");
  EXPECT_EQ(thumb("smb://ph/broken.png", 320).body, "noThumb\n");
  put("m.mp4", "x");
  r = thumb("smb://ph/m.mp4", 320);
  EXPECT_EQ(r.status, 415);
  // The kind is refused as such, with another code than a picture that cannot be decoded.
  EXPECT_EQ(r.body, "unsupported\n");
}

TEST_F(SmbServe, LoopbackFeedForFFmpeg) {
  addMount("abc", "");
  smbRef mkv = parseSMBPath(dev, "smb://abc/Movies/a.MKV");
  // A link can be made without the file being there: this test puts no a.MKV on the share.
  const std::string url = smbInputURL(mkv);
  EXPECT_TRUE(RE2::FullMatch(url, "http://127\\.0\\.0\\.1:" + std::to_string(listener->port()) +
                                      "/smbin/[0-9a-f]{64}\\.mkv"))
      << url;
  // The same path gives the same link again, another path another one.
  EXPECT_EQ(smbInputURL(mkv), url);
  EXPECT_NE(smbInputURL(parseSMBPath(dev, "smb://abc/Movies/b.mkv")), url);

  ASSERT_EQ(test::makeH264(local("clip.mp4"), 160, 120, 2.0), "");
  ::chmod(local("clip.mp4").c_str(), 0666);
  smbRef clip = parseSMBPath(dev, "smb://ph/clip.mp4");
  // Makes the first probe read the file, so that the later one can only succeed from what this one
  // stored.
  probeCacheClear();
  VInfo v = smbProbe(clip);
  EXPECT_NEAR(v.Duration, 2.0, 0.2);
  EXPECT_EQ(v.VCodec, "h264");
  EXPECT_EQ(v.ACodec, "aac");
  EXPECT_TRUE(v.Direct);
  // Unreadable now, yet the same file: the second answer is the cached one.
  ::chmod(local("clip.mp4").c_str(), 0);
  EXPECT_EQ(smbProbe(clip).Duration, v.Duration);
  ::chmod(local("clip.mp4").c_str(), 0666);
  // A missing file gives an empty result, not an exception.
  EXPECT_EQ(smbProbe(parseSMBPath(dev, "smb://ph/none.mp4")).Duration, 0);

  // Two readers of one link, each with its own ranges.
  const std::string body = pattern(300000);
  put("two.bin", body);
  const std::string link = smbInputURL(parseSMBPath(dev, "smb://ph/two.bin"));
  std::string got[2];
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; i++)
    readers.emplace_back([&, i] {
      test::Client c;
      // Reader 0 takes bytes 0 to 149999 and reader 1 the rest, in three requests of 50000 each.
      // Each thread appends only to its own string, so no lock is needed.
      const int64_t from = i * 150000;
      for (int64_t off = from; off < from + 150000; off += 50000)
        got[i] += c.get(link, {.headers = {{"Range", "bytes=" + std::to_string(off) + "-" +
                                                       std::to_string(off + 49999)}}})
                      .body;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(got[0], body.substr(0, 150000));
  EXPECT_EQ(got[1], body.substr(150000));
  test::Response whole = web.get(link);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.body, body);

  const std::string token = link.substr(link.rfind('/') + 1, 64);
  // The bare token works, as the ending is optional. The others must fail: two endings, one digit
  // too few or too many, a capital letter, no token at all, and a further path segment.
  for (std::string odd : {token, token + ".a.b", token.substr(1), token + "0", "A" + token.substr(1) + ".bin",
                          std::string(".bin"), std::string(""), token + "/x"}) {
    test::Response r = web.get("/smbin/" + odd);
    EXPECT_EQ(r.status, odd == token ? 200 : 404) << odd;
    if (odd != token) {
      EXPECT_EQ(r.body, "gone\n") << odd;
    }
  }
  test::Response fwd = web.get(link, {.headers = {{"X-Forwarded-For", "192.0.2.1"}}});
  // The header marks a request passed on by a proxy, so it is refused although the connection
  // itself comes from loopback.
  EXPECT_EQ(fwd.status, 403);
  EXPECT_EQ(fwd.body, "local only\n");

  fs::remove(local("two.bin"));
  test::Response broken = web.get(link);
  // The link is still known, but its file is gone: that is 502 with the packed error, not the 404
  // of an unknown link.
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "E:noFile:\n");
}

TEST_F(SmbServe, LinksUnusedFor12HoursGoWhenANewOneIsMade) {
  TestClock tc(1'800'000'000);
  setClock(&tc);
  put("a.bin", "aaa");
  put("b.bin", "bbb");
  put("c.bin", "ccc");
  const std::string a = smbInputURL(parseSMBPath(dev, "smb://ph/a.bin"));
  const std::string b = smbInputURL(parseSMBPath(dev, "smb://ph/b.bin"));
  tc.advance(std::chrono::hours(6));
  EXPECT_EQ(web.get(b).body, "bbb");  // a use renews it
  // Now a has been unused for 12 hours and a second, past the limit, yet it still answers, and
  // this use renews it.
  tc.advance(std::chrono::hours(6) + std::chrono::seconds(1));
  EXPECT_EQ(web.get(a).body, "aaa");  // nothing purges before a new link
  tc.advance(std::chrono::hours(12) + std::chrono::seconds(1));
  // At this point a was last used 12 hours and a second ago, b 18 hours and two seconds ago.
  // Making the link for c clears both.
  smbInputURL(parseSMBPath(dev, "smb://ph/c.bin"));
  EXPECT_EQ(web.get(a).body, "gone\n");
  EXPECT_EQ(web.get(b).body, "gone\n");
  tc.set(1'800'000'000);
}

}  // namespace
}  // namespace th
