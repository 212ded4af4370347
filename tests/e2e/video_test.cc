/*
 * Plays videos through the server's playlist, segment and stream routes and checks the output, the
 * ffmpeg arguments, the limits on parallel streams, the log and the processes left behind. Most
 * tests begin with startVideo(), which puts a logging wrapper in front of the real ffmpeg, and the
 * argument checks later read the wrapper's log. Streams that must stay open are held on raw
 * connections, since an ordinary client call returns only when the whole body has arrived. The
 * last test uses the plain household fixture with ffmpeg hidden instead.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <regex>
#include <thread>

#include "base/http/http.h"
#include "media/media_support.h"
#include "support/clips.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/wait.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's ffmpeg is a wrapper in the data folder's tools/ that notes every argument
// list; streams read their input at twice the playing speed, so that they keep running while
// a test looks at them, and a "stall" input fails after writing an error line.
class VideoRoutes : public Household {
 protected:
  // Writes the wrapper before the server starts, so that it is in place from the server's first
  // use of ffmpeg. The long client timeout leaves room for real conversions.
  void startVideo(bool dev = false) {
    fs::create_directories(data + "/tools");
    // The arguments are logged before anything else, one line per call, so a stalled call is
    // logged too. The shell takes the first pattern that matches: "stall" has to come before "-f
    // mp4", because a stalled stream has both. Segments match neither and run at full speed. exec
    // replaces the shell, so no extra process stands between the server and ffmpeg.
    writeScript(data + "/tools/ffmpeg",
                "printf '%s\\n' \"$*\" >> '" + data + "/ffargs.log'\n"
                "case \"$*\" in\n"
                "  *stall*) echo stall-error >&2; sleep 60; exit 1 ;;\n"
                "  *'-f mp4'*) exec /usr/bin/ffmpeg -readrate 2 \"$@\" ;;\n"
                "esac\n"
                "exec /usr/bin/ffmpeg \"$@\"\n");
    ServerProc::Options o;
    if (dev) o.env = {{"TARNHOLD_DEV", "1"}};
    start(nullptr, o);
    own.c->timeoutMs = 120000;
  }
  static std::string q(const std::string& path) { return http::queryEscape(path); }
  // Gives "" for a body that does not start as a JSON object, such as a playlist or video data, so
  // it can be called on any reply.
  static std::string err(const Response& r) {
    if (r.body.empty() || r.body[0] != '{') return "";
    return parseJson(r.body).value("error", "");
  }
  // The argument lists of the stream conversions so far.
  std::vector<std::string> streamArgs() {
    // The lines stay in the order of the calls, so a test can match them by index to the requests
    // it made one after another.
    std::vector<std::string> out;
    std::istringstream in(readFile(data + "/ffargs.log"));
    for (std::string l; std::getline(in, l);)
      if (l.find("-f mp4") != std::string::npos) out.push_back(l);
    return out;
  }
  // A stream request on a connection of its own, read up to the end of its headers.
  std::unique_ptr<RawConn> openStream(Member& m, const std::string& path, std::string* head = nullptr) {
    // The caller has to keep the returned pointer: dropping it closes the connection, which the
    // server sees as the player going away. The session cookie is written by hand because a raw
    // connection has no client to add it.
    auto c = std::make_unique<RawConn>("127.0.0.1", srv->port());
    c->send("GET /rapi/vstream?path=" + q(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) +
            "\r\nCookie: th=" + m.id + "." + m.secret + "\r\nConnection: close\r\n\r\n");
    std::string h = c->recv(60000, "\r\n\r\n");
    if (head) *head = h;
    return c;
  }
};

TEST_F(VideoRoutes, PlaylistsAndTheirErrors) {
  // The one test that starts with TARNHOLD_DEV set; it is also the one that sends X-Dev-IP.
  startVideo(true);
  const std::string v = owner + "/hd.mp4";
  ASSERT_EQ(makeH264(v, 1280, 720, 1, 1, false), "");
  // A folder with a video's extension, so the routes cannot go by the name alone.
  fs::create_directories(owner + "/folder.mp4");
  writeBytes(owner + "/garbage.mp4", std::string(8192, 'z'));

  Response lan = own.c->get("/rapi/hls/master.m3u8?path=" + q(v) + "&q=auto");
  ASSERT_EQ(lan.status, 200) << lan.body;
  EXPECT_EQ(lan.header("Content-Type"), "application/vnd.apple.mpegurl");
  const std::string pq = "path=" + q(v);
  // At 480 lines a 1280x720 picture would be 853.3 wide, and the playlist gives the even number
  // 852. The match runs on into the next entry, which proves that the low level is listed right
  // before the 3878000 one.
  EXPECT_NE(lan.body.find("RESOLUTION=852x480,CODECS=\"avc1.640028,mp4a.40.2\"\nindex.m3u8?" + pq + "&q=low\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=3878000"),
            std::string::npos)
      << lan.body;
  // Through the tunnel without a running node: the middle level first.
  RequestOpts viaTunnel;
  // Path and level are the same as in the request before, so the header alone accounts for the
  // different order.
  viaTunnel.headers = {{"X-Dev-IP", "198.18.0.1"}};
  Response tunnel = own.c->get("/rapi/hls/master.m3u8?path=" + q(v) + "&q=auto", viaTunnel);
  ASSERT_EQ(tunnel.status, 200) << tunnel.body;
  EXPECT_LT(tunnel.body.find("&q=mid\n"), tunnel.body.find("&q=low\n")) << tunnel.body;

  Response index = own.c->get("/rapi/hls/index.m3u8?path=" + q(v) + "&q=mid");
  ASSERT_EQ(index.status, 200);
  // A one-second clip is a single segment, number 0. Its address repeats the path and the level,
  // since the segment request is separate and has to name both again.
  EXPECT_NE(index.body.find("#EXTINF:1.000,\nseg.ts?" + pq + "&q=mid&i=0\n#EXT-X-ENDLIST\n"), std::string::npos)
      << index.body;
  Json info = parseJson(own.c->get("/rapi/vinfo?path=" + q(v)).body);
  EXPECT_EQ(info["w"], 1280);
  EXPECT_EQ(info["direct"], true);

  // All four routes must refuse a folder and a relative path in the same way.
  for (const char* route : {"hls/master.m3u8", "hls/index.m3u8", "hls/seg.ts", "vstream"}) {
    Response f = own.c->get(std::string("/rapi/") + route + "?path=" + q(owner + "/folder.mp4"));
    EXPECT_EQ(err(f), "E:noFile:") << route;
    EXPECT_EQ(f.status, 400) << route;
    EXPECT_EQ(err(own.c->get(std::string("/rapi/") + route + "?path=relative.mp4")), "E:outside:") << route;
  }
  // Another person's folder is not the owner's to play unless shared.
  EXPECT_NE(err(amy.c->get("/rapi/hls/seg.ts?path=" + q(v) + "&i=0")), "");

  // The conversion fails before any video has been sent, so the reply can still be a 400 with an
  // error in JSON.
  Response bad = own.c->get("/rapi/hls/seg.ts?path=" + q(owner + "/garbage.mp4") + "&q=low&i=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err(bad), "E:transcodeFail:");
  // Waits for the failed conversion's log line, which need not be there yet when the reply
  // arrives.
  EXPECT_TRUE(srv->waitFor("轉檔失敗：", 20000));
}

// Looks for gaps or jumps where segments meet, by having ffmpeg play the playlist and comparing
// the time stamps of the decoded frames. The space in the file name must also survive the way from
// the playlist into the segment addresses.
TEST_F(VideoRoutes, FFmpegAsThePlayerDecodesTheWholeVideo) {
  startVideo();
  const std::string v = owner + "/clip one.mp4";
  ASSERT_EQ(makeH264(v, 160, 90, 14, 10, true), "");
  const std::string url = srv->base() + "/rapi/hls/index.m3u8?path=" + q(v) + "&q=low";
  // ffmpeg makes its own requests, so it has to be given the session cookie.
  Played played = playWithFFmpeg(url, "th=" + own.id + "." + own.secret);
  ASSERT_TRUE(played.run.ok()) << played.run.error << played.run.err;
  // A clean exit is not enough: anything ffmpeg printed as an error counts as a failure.
  EXPECT_EQ(played.run.err, "");
  const std::vector<long long>& pts = played.pts;
  // 14 seconds at 10 frames a second are 140 frames, with one either way allowed. The lower bound
  // must hold before pts[1] is read.
  ASSERT_GE(pts.size(), 139u);
  EXPECT_LE(pts.size(), 141u);
  const long long step = pts[1] - pts[0];
  ASSERT_GT(step, 0);
  // Every distance must equal the first one. ASSERT stops at the first bad frame instead of
  // reporting all that follow it.
  for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], step) << "frame " << i;
}

TEST_F(VideoRoutes, StreamIsFragmentedMP4WithTheAskedArguments) {
  startVideo();
  const std::string v = owner + "/short.mp4";
  ASSERT_EQ(makeH264(v, 160, 90, 3, 10, true), "");
  // A negative start time is taken as 0, which the first argument list below shows as "-ss 0.00".
  Response r = own.c->get("/rapi/vstream?path=" + q(v) + "&t=-5&q=mid");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // Top-level boxes: ftyp, a moov that announces fragments (mvex), then fragments.
  std::vector<std::string> boxes;
  bool mvex = false;
  for (size_t at = 0; at + 8 <= r.body.size();) {
    // Each box starts with its length as four bytes, highest first, and then a four-letter type:
    // 00 00 00 1C means 28 bytes, so the next box begins 28 further on. The casts to uint8_t are
    // needed because a plain char may be negative and would spoil the combined number.
    uint32_t size = uint32_t(uint8_t(r.body[at])) << 24 | uint32_t(uint8_t(r.body[at + 1])) << 16 |
                    uint32_t(uint8_t(r.body[at + 2])) << 8 | uint32_t(uint8_t(r.body[at + 3]));
    std::string type = r.body.substr(at + 4, 4);
    if (type == "moov") mvex = r.body.substr(at, size).find("mvex") != std::string::npos;
    // Repeats of a type in a row are noted once.
    if (boxes.empty() || boxes.back() != type) boxes.push_back(type);
    // A length below 8 does not even cover the box's own header, and 0 would keep the loop on the
    // same spot for ever.
    if (size < 8) break;
    at += size;
  }
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "ftyp");
  EXPECT_EQ(boxes[1], "moov");
  EXPECT_TRUE(mvex);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
  writeBytes(tmp.file("got.mp4"), r.body);
  EXPECT_EQ(probeEntry(tmp.file("got.mp4"), "stream=codec_name"), "h264");
  EXPECT_EQ(probeEntry(tmp.file("got.mp4"), "stream=codec_name,channels", "a:0"), "aac,2");

  // With the request above this makes four conversions: args[0] is t=-5, args[1] t=abc, args[2]
  // t=83.4 and args[3] copy=1. Each call returns before the next is made, which fixes that order.
  // 83.4 lies beyond the three-second clip; only the arguments matter here, so the replies are
  // ignored.
  for (const char* extra : {"&t=abc", "&t=83.4&copy=0", "&copy=1"}) own.c->get("/rapi/vstream?path=" + q(v) + extra);
  auto args = streamArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_NE(args[0].find("-ss 0.00 "), std::string::npos) << args[0];
  EXPECT_NE(args[0].find("-maxrate 2500k"), std::string::npos) << args[0];
  EXPECT_NE(args[1].find("-ss 0.00 "), std::string::npos) << args[1];
  EXPECT_NE(args[2].find("-ss 83.40 "), std::string::npos) << args[2];
  EXPECT_NE(args[2].find("-c:v libx264"), std::string::npos) << args[2];
  EXPECT_NE(args[2].find(" -g 60 "), std::string::npos) << args[2];
  EXPECT_NE(args[3].find("-c:v copy -c:a aac"), std::string::npos) << args[3];
  // Copied video keeps the key frames it has, so a key frame interval only belongs to the encoding
  // case above.
  EXPECT_EQ(args[3].find(" -g "), std::string::npos) << args[3];
  // A pipe cannot be rewound to fill in the index at the end, hence the empty moov first. The
  // fragment duration is in microseconds: 2000000 is two seconds.
  EXPECT_NE(args[3].find("-movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 pipe:1"),
            std::string::npos)
      << args[3];
}

TEST_F(VideoRoutes, StreamLimitAndOneStreamPerDevice) {
  startVideo();
  const std::string v = owner + "/long.mp4";
  // 300 seconds of video read at twice the playing speed last about 150 seconds, long enough for
  // the streams to be running during the checks.
  ASSERT_EQ(makeH264(v, 64, 36, 300, 5, true), "");
  // Each member plays a copy in their own folder, because the owner's folder is not shared with
  // them.
  for (Member* m : {&amy, &ben, &cy}) fs::copy_file(v, m->folder + "/long.mp4");
  std::string head;
  // A device's second stream ends its first, and its third ends the second.
  auto o1 = openStream(own, v, &head);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  auto o2 = openStream(own, v, &head);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  // The test still holds o1 open, so only the server can have closed it.
  EXPECT_TRUE(o1->waitClosed(20000));
  auto o3 = openStream(own, v, &head);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  EXPECT_TRUE(o2->waitClosed(20000));

  // Three streams in all.
  auto a = openStream(amy, amy.folder + "/long.mp4", &head);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  auto b = openStream(ben, ben.folder + "/long.mp4", &head);
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  // The owner's o3, amy's and ben's streams fill the three places; o1 and o2 have given theirs
  // back.
  Response busy = cy.c->get("/rapi/vstream?path=" + q(cy.folder + "/long.mp4"));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(err(busy), "E:busy:");

  // A player that goes away frees its slot.
  b.reset();
  bool served = false;
  // The server may take a moment to notice the closed connection, so cy asks again every 100 ms
  // for up to 20 seconds. A refused attempt's connection is dropped before the next one.
  for (auto until = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < until;) {
    auto c = openStream(cy, cy.folder + "/long.mp4", &head);
    served = head.substr(0, 12) == "HTTP/1.1 200";
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

struct ProcInfo {
  pid_t pid, ppid, pgrp;
  char state;
  std::string comm;
};
// Lists the running processes from /proc, where every process has a directory named by its number.
std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process can end between the directory listing and this read; it is then left out.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so it runs
    // from the first "(" to the last ")". From "12 (a) b) S 1 12" the name is "a) b", and the
    // fields after it start two characters past the last ")".
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    ProcInfo p{pid_t(std::stol(n)), 0, 0, 0, line.substr(open + 1, close - open - 1)};
    rest >> p.state >> p.ppid >> p.pgrp;
    // A zombie has already ended and only waits for its parent to collect it, so it does not count
    // as running.
    if (p.state != 'Z') out.push_back(p);
  }
  return out;
}

// A PDF whose one page shows millions of strings: pdftotext works on it for a long while.
std::string slowPDF() {
  // One chunk is 10000 strings of 7 bytes, 70000 bytes in all. Fed 2000 times it makes 20 million
  // strings, 140 MB before compression, without ever holding that much in memory.
  std::string chunk;
  for (int i = 0; i < 10000; i++) chunk += "(a) Tj ";
  z_stream zs{};
  deflateInit(&zs, Z_BEST_SPEED);
  std::string z, buf(1 << 16, '\0');
  const std::string head = "BT /F1 1 Tf ", tail = "ET";
  // Compresses one piece and appends the output to z. A completely filled buffer means that more
  // output may be waiting, so deflate is called until it leaves some room.
  auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = uInt(buf.size());
      deflate(&zs, flush);
      z.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (int i = 0; i < 2000; i++) feed(chunk, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&zs);
  // The position decides the object number, objs[0] being object 1, and references such as "4 0 R"
  // rely on it. Length counts the compressed bytes.
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(z.size()) + " /Filter /FlateDecode >>\nstream\n" + z + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); i++) {
    // The cross-reference table needs the byte position where each object begins, so it is noted
    // before the object is added. The first is 9, the length of the header line.
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // One more than the number of objects, because the table starts with the fixed entry for object
  // 0.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offs) {
    // Each entry must be exactly 20 bytes long, counting the space and the newline at its end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// However the server ends (quit, termination signal, SIGKILL), no child it started keeps
// running: neither the stream's nor the playlist's transcoder nor the indexer's pdftotext,
// nor anything in their process groups; and a new start removes the transcode folders.
TEST_F(VideoRoutes, NoChildOutlivesTheServer) {
  startVideo();
  const std::string v = owner + "/long.mp4";
  ASSERT_EQ(makeH264(v, 64, 36, 300, 5, true), "");
  writeBytes(owner + "/bomb.pdf", slowPDF());
  for (const std::string mode : {"quit", "term", "kill"}) {
    // The first round uses the server that startVideo() started; the later rounds start it again
    // on the same data folder, after the previous round ended it.
    if (!srv->running()) {
      srv->start();
      own.c = std::make_unique<Client>(srv->base());
      own.c->setCookie("th", own.id + "." + own.secret);
      own.c->defaultHeaders = {{"X-TH", "1"}};
      own.c->timeoutMs = 120000;
      ASSERT_EQ(post(own, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true) << "a new start locks the app";
      // If the folder disappears between the two calls, is_empty reports an error through ec
      // instead of throwing, and the next try settles it.
      EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return !fs::exists(data + "/transcode") || fs::is_empty(data + "/transcode", ec);
      })) << mode << ": an earlier run's segments stayed";
    }
    std::string head;
    // Stays open until the end of the round, so that its transcoder is at work when the server is
    // ended.
    auto stream = openStream(own, v, &head);
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    Response seg = own.c->get("/rapi/hls/seg.ts?path=" + q(v) + "&q=low&i=0");
    EXPECT_EQ(seg.status, 200) << seg.body;
    // A search wakes the indexer, which reads the PDF with pdftotext (the reply waits for it).
    std::thread search([&, base = srv->base()] {
      // The thread has a client of its own and a copy of the address, so it uses neither own.c nor
      // srv while the main thread ends the server.
      Client c(base);
      c.setCookie("th", own.id + "." + own.secret);
      c.defaultHeaders = {{"X-TH", "1"}};
      c.timeoutMs = 120000;
      c.get("/rapi/search?q=zz");
    });
    // Read while the server still runs; the number is needed again after it has gone.
    const pid_t server = srv->pid();
    // Every group a child of the server led while the test looked (a segment's transcoder may
    // already have ended).
    std::set<pid_t> groups;
    std::set<std::string> seen;
    // Looks again and again, adding to both sets, until pdftotext and ffmpeg have each been seen
    // at least once. Ending the server earlier could miss a child that had not started yet.
    EXPECT_TRUE(eventually(
        [&] {
          for (auto& p : processes())
            if (p.ppid == server) {
              groups.insert(p.pgrp);
              seen.insert(p.comm);
            }
          return seen.count("pdftotext") && seen.count("ffmpeg");
        },
        std::chrono::seconds(60)))
        << mode << ": the children that ran: " << ::testing::PrintToString(seen);
    // The test's own group among them would also make the final check impossible, since the test
    // itself is still running then.
    for (pid_t g : groups) EXPECT_NE(g, ::getpgrp()) << "each child leads a group of its own";
    if (mode == "quit") {
      Client local(srv->base());
      local.postJSON("/local/quit", "{}", RequestOpts{{{"X-TH", "1"}}});
    } else {
      ::kill(server, mode == "term" ? SIGTERM : SIGKILL);
    }
    // The exit comes before the join because the search may stay unanswered until the server is
    // gone. The thread must be joined before the round ends, as destroying a joinable std::thread
    // terminates the program.
    EXPECT_NE(srv->waitExit(20000), -2) << mode;
    search.join();
    // Once the server is gone its orphans get another parent, so the parent's number alone would
    // miss them. The group number stays with them and also covers processes that a child started.
    EXPECT_TRUE(eventually([&] {
      for (auto& p : processes())
        if (groups.count(p.pgrp) || p.ppid == server) return false;
      return true;
    })) << mode << ": a child of the server still runs";
  }
}

TEST_F(VideoRoutes, FailedStreamLogsTheLastLineUnlessItWasCancelled) {
  startVideo();
  writeBytes(owner + "/garbage.mp4", std::string(8192, 'z'));
  Response bad = own.c->get("/rapi/vstream?path=" + q(owner + "/garbage.mp4"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err(bad), "E:transcodeFail:");
  EXPECT_TRUE(srv->waitFor("轉檔失敗：", 20000));
  // The log must give ffmpeg's own reason and not just the fact of the failure.
  EXPECT_NE(srv->log().find("Invalid data found when processing input"), std::string::npos) << srv->log();

  // The stalled conversion has written its error line when a newer request ends it.
  writeBytes(owner + "/stall.mp4", "x");
  const std::string v = owner + "/ok.mp4";
  ASSERT_EQ(makeH264(v, 64, 36, 2, 5, true), "");
  std::string first;
  // Sent without openStream(), which would wait for the headers: the answer to this request comes
  // only after the newer one has ended it.
  auto stalled = std::make_unique<RawConn>("127.0.0.1", srv->port());
  stalled->send("GET /rapi/vstream?path=" + q(owner + "/stall.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(srv->port()) + "\r\nCookie: th=" + own.id + "." + own.secret +
                "\r\nConnection: close\r\n\r\n");
  // The file name contains "stall", so the word appears in the argument log as soon as the wrapper
  // has started.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       readFile(data + "/ffargs.log").find("stall") == std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // the wrapper writes its line right after it starts
  // Comes from the same device, so it replaces the stalled stream.
  Response next = own.c->get("/rapi/vstream?path=" + q(v));
  EXPECT_EQ(next.status, 200);
  first = stalled->recv(20000, "}");
  EXPECT_NE(first.find("E:transcodeFail:"), std::string::npos) << first;
  // The first request was answered with an error all the same, but a conversion that was ended on
  // purpose leaves none of its output in the log.
  EXPECT_EQ(srv->log().find("stall-error"), std::string::npos) << srv->log();
}

// The machine's ffmpeg hidden from the server.
TEST_F(Household, VideoRoutesWithoutFFmpeg) {
  // Set up before start(), so that the server runs without the two programs. The plain Household
  // fixture is used because startVideo() would put the wrapper into the data folder.
  MountNsBin ns({"--hide", "/usr/bin/ffmpeg", "--hide", "/usr/local/bin/ffmpeg"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  start();
  // Plain text will do: without ffmpeg the content is not examined.
  writeBytes(owner + "/v.mp4", "not probed");
  for (const char* route : {"hls/master.m3u8", "hls/index.m3u8", "hls/seg.ts", "vstream"}) {
    Response r = own.c->get(std::string("/rapi/") + route + "?path=" + http::queryEscape(owner + "/v.mp4"));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_NE(r.body.find("E:needFfmpeg:"), std::string::npos) << route << r.body;
  }
  Json info = parseJson(own.c->get("/rapi/vinfo?path=" + http::queryEscape(owner + "/v.mp4")).body);
  // Information is still given without ffmpeg: nothing is known of length or codecs, and direct
  // stays true, which leaves playing the file as it is.
  EXPECT_EQ(info, parseJson(R"({"duration":0,"vcodec":"","acodec":"","direct":true,"hevc":false,"ffmpeg":false})"));
}

}  // namespace
}  // namespace th::test
