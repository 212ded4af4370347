#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "support/clips.h"
#include "support/household.h"
#include "support/localtime.h"
#include "support/mntns.h"
#include "support/netns.h"
#include "support/smbserver.h"

// The general file and media routes on smb:// paths, against the real binary and one smbd
// for the suite.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string q(const std::string& s) { return http::queryEscape(s); }

// A local time as file time.
void setLocalMtime(const std::string& p, int y, int mo, int d, int h, int mi) {
  // The album test expects wall-clock strings such as 11:00, so the time is built from local
  // fields and not from a fixed Unix second.
  const time_t t = time_t(localUnix(y, mo, d, h, mi));
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Makes a large file cheaply: four real bytes, then a resize that leaves the rest reading as
// zeros. A request for bytes 0 to 3 of such a file therefore returns "head".
void sparse(const std::string& p, int64_t size) {
  fs::create_directories(fs::path(p).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the resize sets the final length.
  std::ofstream(p, std::ios::binary) << "head";
  fs::resize_file(p, uintmax_t(size));
  ::chmod(p.c_str(), 0666);
}

class NetFolderRoutes : public Household {
 protected:
  // One server serves every test of the suite. It stays null when the setup gave up, and skip then
  // holds the reason.
  static inline SmbServer* smb = nullptr;
  static inline std::string skip;
  static constexpr int kPort = 4454;
  static void SetUpTestSuite() {
    // An early return leaves smb null, which SetUp turns into a skip of each test.
    if (!isolatedNetns(&skip, {"smbd", "smbpasswd", "ffmpeg", "ffprobe"})) return;
    smb = new SmbServer(kPort);
    smb->addUser("alice", "secret1");
    smb->start();
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds for a suite that was skipped.
    delete smb;
    smb = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the bodies can rely on smb.
    if (!smb) GTEST_SKIP() << skip;
    share = smb->shareDir("photos");
    // Tests compare exact counts and lists, so files left by an earlier test have to go first.
    fs::remove_all(share);
    fs::create_directories(share);
    ::chmod(share.c_str(), 0777);
  }
  // Starts the binary and registers the owner's network folder for the photos share.
  void startWithShare() {
    start();
    Json m = post(own, "/rapi/smb/save",
                  {{"addr", "127.0.0.1:" + std::to_string(kPort) + "/photos"}, {"user", "alice"}, {"pass", "secret1"}});
    // A failed save marks the test as failed and returns from this helper with id and root unset.
    ASSERT_TRUE(m.contains("id")) << m;
    id = m["id"];
    root = "smb://" + id + "/";
  }
  void put(const std::string& rel, const std::string& data) {
    smb->put("photos", rel, data);
    // Opens only the top directory of the share to everyone; the call does not reach the folders
    // inside it.
    fs::permissions(share, fs::perms::all);
  }
  // The path is escaped here but more is appended as it stands, so it has to begin with an
  // ampersand and hold escaped values. An empty body gives a null Json.
  Json getJ(const std::string& route, const std::string& path, const std::string& more = "") {
    Response r = own.c->get(route + "?path=" + q(path) + more);
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  // A reply object without an error field gives an empty string, so a comparison with an expected
  // code then fails.
  std::string errOf(const std::string& route, const std::string& path, const std::string& more = "") {
    return getJ(route, path, more).value("error", "");
  }
  // Raw connections bypass own.c, so the login cookie, made of id, a dot and the secret, has to be
  // written into the request by hand.
  std::string rawRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: th=" + own.id + "." + own.secret +
           "\r\nConnection: close\r\n\r\n";
  }
  // Renders one 800 by 600 test frame outside the share and copies it in. The returned path is the
  // local one, which lets callers set the file's time directly.
  std::string picture(const std::string& rel) {
    const std::string tmpPic = tmp.path() + "/pic.jpg";
    EXPECT_EQ(makeClip(tmpPic, {"-f", "lavfi", "-i", "testsrc=size=800x600", "-frames:v", "1"}), "");
    put(rel, readFile(tmpPic));
    return share + "/" + rel;
  }
  std::string video(const std::string& rel) {
    static std::string clip;
    if (clip.empty()) {
      clip = tmp.path() + "/clip.mp4";
      EXPECT_EQ(makeH264(clip, 320, 240, 8), "");
    }
    put(rel, readFile(clip));
    return share + "/" + rel;
  }

  // share is a local path, while root names the same folder in the form the routes take. root ends
  // in a slash, so names are appended without one.
  std::string share, id, root;
};

TEST_F(NetFolderRoutes, QueryRoutesOnANetworkPath) {
  startWithShare();
  // The fixed times decide the album's grouping and order checked below: two days, with the later
  // day and the later hour first.
  setLocalMtime(picture("pics/a.jpg"), 2024, 3, 2, 10, 0);
  setLocalMtime(picture("pics/b.jpg"), 2024, 3, 5, 9, 30);
  // The subfolder counts as one entry of pics in the list and as a folder for the videos route,
  // but its picture is not part of the album total.
  picture("pics/sub/c.jpg");
  sparse(share + "/pics/big.jpg", 250LL << 20);
  // Creating and resizing the file sets its time to now, so the wanted time comes afterwards.
  setLocalMtime(share + "/pics/big.jpg", 2024, 3, 5, 11, 0);
  video("pics/v.mp4");
  const std::string pics = root + "pics";

  Json l = getJ("/rapi/list", pics);
  EXPECT_EQ(l["smb"], true) << l;
  EXPECT_EQ(l["writable"], true);
  // The five are a.jpg, b.jpg, big.jpg, v.mp4 and the folder sub.
  EXPECT_EQ(l["items"].size(), 5u);

  Json v = getJ("/rapi/videos", pics);
  ASSERT_EQ(v["videos"].size(), 1u) << v;
  EXPECT_EQ(v["videos"][0], (Json{{"path", pics + "/v.mp4"}, {"name", "v.mp4"}, {"size", fs::file_size(share + "/pics/v.mp4")}, {"thumb", "none"}}));
  ASSERT_EQ(v["folders"].size(), 1u);
  EXPECT_EQ(v["folders"][0]["name"], "sub");
  EXPECT_EQ(v["noDl"], false);
  EXPECT_EQ(v["writable"], true);
  EXPECT_EQ(v["path"], pics);

  // An unknown folder id is no error for collect, which answers with an empty result, whereas list
  // and vinfo report E:smbGone for one further down.
  EXPECT_EQ(getJ("/rapi/collect", "smb://someoneelse/x"),
            (Json{{"items", Json::array()}, {"truncated", false}, {"noDl", false}, {"writable", true}}));
  Response vt = own.c->get("/rapi/vthumb?path=" + q("smb://someoneelse/v.mp4"));
  EXPECT_EQ(vt.status, 404);
  EXPECT_NE(vt.body.find("E:noThumb:"), std::string::npos) << vt.body;

  // A size that is not a number gives the same 320 pixel width as asking for 320. The source is
  // 800 wide, so the picture must really have been scaled.
  for (const char* size : {"320", "abc"}) {
    Response t = own.c->get("/rapi/thumb?path=" + q(pics + "/a.jpg") + "&size=" + size);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.header("Content-Type"), "image/jpeg");
    const std::string out = tmp.path() + "/thumb.jpg";
    std::ofstream(out, std::ios::binary) << t.body;
    EXPECT_EQ(probeEntry(out, "stream=width"), "320") << size;
  }

  // big.jpg holds "head" and zeros, not a picture; the reply is still a full object with both
  // values null.
  EXPECT_EQ(getJ("/rapi/photoinfo", pics + "/big.jpg"), (Json{{"gps", nullptr}, {"place", nullptr}}));
  EXPECT_TRUE(getJ("/rapi/photoinfo", pics + "/a.jpg").is_object());
  EXPECT_NEAR(getJ("/rapi/vinfo", pics + "/v.mp4").value("duration", 0.0), 8.0, 0.5);

  // Neither limit=1 nor types=video narrows the answer: the total stays 3, all of them pictures,
  // and both days are returned.
  Json al = getJ("/rapi/album", pics, "&limit=1&types=video");
  EXPECT_EQ(al["total"], 3) << al;
  EXPECT_EQ(al["noDl"], false);
  EXPECT_EQ(al["writable"], true);
  EXPECT_EQ(al["path"], pics);
  EXPECT_EQ(al["groups"], (Json{{{"date", "2024-03-05"},
                                 {"items",
                                  {{{"path", pics + "/big.jpg"}, {"name", "big.jpg"}, {"time", "11:00"}, {"src", "file"}},
                                   {{"path", pics + "/b.jpg"}, {"name", "b.jpg"}, {"time", "09:30"}, {"src", "file"}}}}},
                                {{"date", "2024-03-02"},
                                 {"items", {{{"path", pics + "/a.jpg"}, {"name", "a.jpg"}, {"time", "10:00"}, {"src", "file"}}}}}}));

  // Paths that do not parse give the path errors.
  EXPECT_EQ(errOf("/rapi/list", "smb://nope/x"), "E:smbGone:");
  // With a known id, a path that climbs out by dot-dot is refused for its name, not as a missing
  // folder.
  EXPECT_EQ(errOf("/rapi/thumb", root + "../a.jpg"), "E:badName:");
  EXPECT_EQ(errOf("/rapi/vinfo", "smb://nope/v.mp4"), "E:smbGone:");
}

TEST_F(NetFolderRoutes, PreviewsRawAndTheSharedDownloadSlots) {
  startWithShare();
  put("t.txt", "hello from the share\n");
  put("d.pdf", "%PDF-1.4\n%%EOF\n");
  video("v.mp4");
  // At 256 MiB each, these files are far larger than the socket buffers, so a download whose
  // client does not read cannot finish.
  sparse(share + "/big.bin", 256LL << 20);
  sparse(owner + "/big.bin", 256LL << 20);

  Json k = getJ("/rapi/preview", root + "t.txt");
  EXPECT_EQ(k["kind"], "text") << k;
  EXPECT_EQ(k["noDl"], false);
  EXPECT_TRUE(k["soffice"].is_boolean());
  EXPECT_EQ(getJ("/rapi/preview", root + "t.txt", "&as=text"), (Json{{"text", "hello from the share\n"}, {"more", false}}));
  // Three different refusals: a type that has no text preview, a conversion that needs the office
  // program, and an unknown value of as.
  EXPECT_EQ(errOf("/rapi/preview", root + "d.pdf", "&as=text"), "E:noPreview:");
  EXPECT_EQ(errOf("/rapi/preview", root + "t.txt", "&as=doc"), "E:needOffice:");
  EXPECT_EQ(errOf("/rapi/preview", root + "t.txt", "&as=xyz"), "E:badAction:");

  // Both ends of a byte range are included, so 100-199 is 100 bytes and matches substr(100, 100).
  Response raw = own.c->get("/rapi/raw?path=" + q(root + "v.mp4"), {.headers = {{"Range", "bytes=100-199"}}});
  EXPECT_EQ(raw.status, 206);
  EXPECT_EQ(raw.body, readFile(share + "/v.mp4").substr(100, 100));

  // Four downloads that do not read, two local and two from the share.
  std::vector<std::unique_ptr<RawConn>> slow;
  // Local and network files alternate, so two of each fill the four slots. Index 1, erased later,
  // is a download from the share.
  for (const std::string& p : {owner + "/big.bin", root + "big.bin", owner + "/big.bin", root + "big.bin"}) {
    auto c = std::make_unique<RawConn>("127.0.0.1", srv->port());
    // A small receive buffer makes the server's writes stall early, which keeps the download and
    // its slot open.
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->send(rawRequest("/rapi/download?path=" + q(p))));
    // Waiting for the response header proves that this download has begun, and so holds its slot,
    // before the next one is opened.
    ASSERT_NE(c->recv(10000, "\r\n\r\n").find("200 OK"), std::string::npos) << p;
    slow.push_back(std::move(c));
  }
  // Four bytes are enough here, so a request that does get a slot gives it back quickly.
  const RequestOpts head{.headers = {{"Range", "bytes=0-3"}}};
  Response busy = own.c->get("/rapi/download?path=" + q(root + "big.bin"), head);
  EXPECT_EQ(busy.status, 429);
  EXPECT_NE(busy.body.find("E:busy:"), std::string::npos) << busy.body;
  Response served = own.c->get("/rapi/raw?path=" + q(root + "v.mp4"), head);
  EXPECT_EQ(served.status, 206) << "raw takes no slot";

  slow.erase(slow.begin() + 1);  // one network download ends
  Response again;
  // The server does not necessarily notice a closed client at once, so the request is repeated
  // every 50 ms for up to 15 s. Any status other than 429 ends the loop and is judged below.
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    again = own.c->get("/rapi/download?path=" + q(root + "big.bin"), head);
    if (again.status != 429) break;
  }
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.body, "head");
  EXPECT_NE(again.header("Content-Disposition").find("attachment"), std::string::npos);
}

TEST_F(NetFolderRoutes, NetworkVideosStreamThroughTheRouter) {
  startWithShare();
  video("Movies/my clip.mp4");
  // The space in the name matters: the playlists have to carry the path in escaped form, or their
  // links would not lead back to the same file.
  const std::string v = root + "Movies/my clip.mp4", pq = "path=" + http::queryEscape(v);

  Response master = own.c->get("/rapi/hls/master.m3u8?path=" + q(v));
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_NE(master.body.find(pq), std::string::npos) << master.body;
  Response index = own.c->get("/rapi/hls/index.m3u8?path=" + q(v) + "&q=low");
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_NE(index.body.find("seg.ts?" + pq), std::string::npos) << index.body;
  // The segment number is not numeric, yet a playable segment is expected and not an error.
  Response seg = own.c->get("/rapi/hls/seg.ts?path=" + q(v) + "&q=low&i=x");
  ASSERT_EQ(seg.status, 200) << seg.body.substr(0, 200);
  EXPECT_EQ(seg.header("Content-Type"), "video/mp2t");
  EXPECT_EQ(seg.header("Cache-Control"), "no-store");
  const std::string ts = tmp.path() + "/seg.ts";
  std::ofstream(ts, std::ios::binary) << seg.body;
  // Probing the saved bytes confirms the container itself, beyond what the Content-Type header
  // claims.
  EXPECT_EQ(probeEntry(ts, "format=format_name", ""), "mpegts");

  // A negative start time is accepted and still gives a stream.
  Response fmp4 = own.c->get("/rapi/vstream?path=" + q(v) + "&t=-3&copy=1");
  ASSERT_EQ(fmp4.status, 200) << fmp4.body.substr(0, 200);
  // An MP4 box starts with a four-byte size followed by its type, so ftyp stands at offset 4. A
  // moof box shows that the file is fragmented, as streaming needs.
  EXPECT_EQ(fmp4.body.substr(4, 4), "ftyp");
  EXPECT_NE(fmp4.body.find("moof"), std::string::npos);
}

TEST_F(NetFolderRoutes, StreamingWithoutFFmpeg) {
  // This stands before startWithShare because that call starts the server, which has to run
  // without ffmpeg.
  MountNsBin ns({"--hide", "/usr/bin/ffmpeg", "--hide", "/usr/local/bin/ffmpeg"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  startWithShare();
  // The content is no video at all, so E:needFfmpeg shows that the missing program is reported and
  // not the unreadable file.
  put("v.mp4", "not probed");
  for (const char* route : {"hls/master.m3u8", "hls/index.m3u8", "hls/seg.ts", "vstream"}) {
    Response r = own.c->get(std::string("/rapi/") + route + "?path=" + q(root + "v.mp4"));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_NE(r.body.find("E:needFfmpeg:"), std::string::npos) << route << r.body;
  }
}

TEST_F(NetFolderRoutes, BodyRoutesCopiesMovesAndUploads) {
  startWithShare();
  putFile(owner + "/m/x.txt", "move me");
  putFile(owner + "/m/y.txt", "copy me");
  putFile(owner + "/m/z.txt", "to the share");
  fs::create_directories(owner + "/dst");
  put("in/s.txt", "from the share");
  put("in/r.txt", "rename me");
  put("in/gone/deep.txt", "delete me");

  // Local to local: a move goes on to the general move with the client's body, a copy is
  // answered here.
  Json mv = post(own, "/rapi/fs/move", {{"path", owner + "/m/x.txt"}, {"dest", owner + "/dst"}});
  EXPECT_EQ(mv, (Json{{"ok", true}, {"path", owner + "/dst/x.txt"}}));
  EXPECT_FALSE(fs::exists(owner + "/m/x.txt"));
  EXPECT_EQ(readFile(owner + "/dst/x.txt"), "move me");
  Json cp = post(own, "/rapi/fs/copy", {{"path", owner + "/m/y.txt"}, {"dest", owner + "/dst"}});
  EXPECT_EQ(cp, (Json{{"ok", true}, {"path", owner + "/dst/y.txt"}}));
  EXPECT_TRUE(fs::exists(owner + "/m/y.txt"));

  // want is the path the reply must name, and backing is the local file that must then exist. The
  // order of the rows matters: the first puts z.txt into in, the third copies it from there to the
  // top of the share, and the fourth moves that copy into in/gone.
  struct Case {
    const char* route;
    std::string path, dest, want, backing;
  } cases[] = {
      {"/rapi/fs/copy", owner + "/m/z.txt", root + "in", root + "in/z.txt", share + "/in/z.txt"},
      {"/rapi/fs/move", root + "in/s.txt", owner + "/dst", owner + "/dst/s.txt", owner + "/dst/s.txt"},
      {"/rapi/fs/copy", root + "in/z.txt", root, root + "z.txt", share + "/z.txt"},
      {"/rapi/fs/move", root + "z.txt", root + "in/gone", root + "in/gone/z.txt", share + "/in/gone/z.txt"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(post(own, c.route, {{"path", c.path}, {"dest", c.dest}}), (Json{{"ok", true}, {"path", c.want}}))
        << c.route << " " << c.path;
    EXPECT_TRUE(fs::exists(c.backing)) << c.backing;
  }
  // Both moves must have removed their source, the one leaving the share as well as the one within
  // it.
  EXPECT_FALSE(fs::exists(share + "/in/s.txt"));
  EXPECT_FALSE(fs::exists(share + "/z.txt"));

  EXPECT_EQ(post(own, "/rapi/fs/rename", {{"path", root + "in/r.txt"}, {"name", "done.txt"}}),
            (Json{{"ok", true}, {"path", root + "in/done.txt"}}));
  EXPECT_EQ(post(own, "/rapi/fs/mkdir", {{"path", root + "in"}, {"name", "New"}}),
            (Json{{"ok", true}, {"path", root + "in/New"}}));
  EXPECT_TRUE(fs::is_directory(share + "/in/New"));
  // The folder still holds deep.txt and the moved z.txt, so this checks that a folder is deleted
  // with its contents.
  EXPECT_EQ(post(own, "/rapi/fs/delete", {{"path", root + "in/gone"}}), (Json{{"ok", true}, {"path", ""}}));
  EXPECT_FALSE(fs::exists(share + "/in/gone"));
  EXPECT_EQ(post(own, "/rapi/share/add", {{"path", root + "in/done.txt"}, {"to", "ua"}})["error"], "E:smbNoShareOut:");
  EXPECT_EQ(post(own, "/rapi/fs/other", {{"path", root + "in"}})["error"], "E:badAction:");
  EXPECT_EQ(post(own, "/rapi/fs/rename", {{"path", root + "in/done.txt"}, {"name", 7}})["error"], "E:badName:");
  // The body stops right after a complete path, without the closing quote and brace. The file must
  // survive, so a cut request is refused before anything is deleted.
  Response cut = own.c->postJSON("/rapi/fs/delete", R"({"path": ")" + root + "in/done.txt");
  EXPECT_NE(cut.body.find("E:badAction:"), std::string::npos) << cut.body;
  EXPECT_TRUE(fs::exists(share + "/in/done.txt"));
  Response byGet = own.c->get("/rapi/fs/copy");
  EXPECT_EQ(byGet.status, 405);
  EXPECT_NE(byGet.body.find("E:badMethod:"), std::string::npos);

  // A chunked upload into the share, and a gap.
  const std::string up = "/rapi/upload?dir=" + q(root + "in") + "&name=u.bin&id=upload0001&total=10&offset=";
  const RequestOpts bin{.contentType = "application/octet-stream"};
  // The offset is appended to the shared query: 5 of 10 bytes arrive first, and the chunk at
  // offset 5 completes the file.
  EXPECT_EQ(parseJson(own.c->post(up + "0", "01234", bin).body)["received"], 5);
  Json done = parseJson(own.c->post(up + "5", "56789", bin).body);
  EXPECT_EQ(done["done"], true) << done;
  EXPECT_EQ(readFile(share + "/in/u.bin"), "0123456789");
  // This id has sent nothing yet, so starting at offset 4 leaves a gap. The reply reports have as
  // -1 and not as 0.
  Response gap = own.c->post("/rapi/upload?dir=" + q(root + "in") + "&name=g.bin&id=upload0002&total=10&offset=4", "x", bin);
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(parseJson(gap.body)["have"], -1);

  // Discovery in the loopback-only namespace: no answers, an empty list after the window.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get(own, "/rapi/smb/discover"), (Json{{"items", Json::array()}}));
  // The lower bound shows that the route waits out its listening window and does not return at
  // once with nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
}

}  // namespace
}  // namespace th::test
