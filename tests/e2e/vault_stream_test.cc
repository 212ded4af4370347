/*
 * Plays vault videos through a running server and compares what the HTTP routes answer with what
 * lies on the disk. The fixture starts the server behind an ffmpeg wrapper, keeps the vault token
 * that later requests carry, and reads the transcode folder and the wrapper's argument log to see
 * what the server did. One test plays a short clip and decrypts its segment files with openssl,
 * one follows a long clip through quality changes, a seek and a lock before searching the disk for
 * plaintext, and the last runs without ffmpeg.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/codec.h"
#include "media/media_support.h"
#include "support/clips.h"
#include "support/mntns.h"
#include "support/pdfmake.h"
#include "support/vaulthouse.h"
#include "support/wait.h"

// Vault videos against the real binary: the server's ffmpeg is a wrapper in the data folder's
// tools/ that notes its arguments and reads HLS inputs at four times the playing speed, so
// that a transcoder still runs while a test looks at it; real ffmpeg plays the playlists and
// openssl checks the segments.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Playlists, segments and empty answers do not begin with a brace, so they give "" without being
// parsed; so does JSON that has no error member.
std::string errOf(const Response& r) {
  if (r.body.empty() || r.body[0] != '{') return "";
  return parseJson(r.body).value("error", "");
}

// An AES IV is 16 bytes, so 32 hex digits: sixteen zeros, then n padded to sixteen. For n = 20 the
// string ends in 14.
std::string ivHex(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "%016x%016x", 0, n);
  return b;
}

// Plain TS: the sync byte at each of the first packets (ciphertext has one by chance now and
// then, never at eight places in a row).
bool looksTS(const std::string& b) {
  if (b.size() < 188) return false;  // not one whole packet
  // A short buffer is checked only at the packet starts it contains: 400 bytes are looked at in
  // positions 0, 188 and 376.
  for (size_t at = 0; at < std::min<size_t>(b.size(), 8 * 188); at += 188)
    if (b[at] != 0x47) return false;
  return true;
}

// The signatures a file's first bytes carry: TS, JPEG, PNG, PDF.
std::set<std::string> signaturesOf(const std::string& b) {
  std::set<std::string> out;
  if (looksTS(b)) out.insert("ts");
  if (b.starts_with("\xFF\xD8\xFF")) out.insert("jpeg");
  if (b.starts_with("\x89PNG")) out.insert("png");
  if (b.starts_with("%PDF-")) out.insert("pdf");
  return out;
}

// Calls fn with the path and directory entry of each regular file below root. A root that does not
// exist, or an error on the way, ends the walk quietly, so a caller that needs files to be there
// has to count them itself.
template <class F>
void walk(const std::string& root, F&& fn) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !ec) fn(it->path().string(), *it);
  }
}

// tok has to be set, by startStream() or from unlock(), before upload() or vault() is used, since
// both send it.
class VaultStreamE2E : public VaultHouse {
 protected:
  std::string tok;

  // exec lets ffmpeg take over the wrapper's process, so the pid the server started is the
  // transcoder itself. -readrate is an input option and therefore goes before the server's own
  // arguments.
  void startStream() { tok = startWrapped("case \"$*\" in *'-f hls'*) exec /usr/bin/ffmpeg -readrate 4 \"$@\" ;; esac\n"); }
  std::string upload(const std::string& name, const std::string& bytes) {
    Json r = put(amy, tok, name, "", bytes);
    EXPECT_TRUE(r.contains("id")) << name << r.dump();
    return r.value("id", "");
  }
  Response vault(const std::string& routeAndQuery, const RequestOpts& o = {}) {
    return amy.c->get("/rapi/vault/" + routeAndQuery + (routeAndQuery.find('?') == std::string::npos ? "?" : "&") +
                          "vt=" + tok,
                      o);
  }
  // The work folders of the HLS sessions.
  std::vector<std::string> hlsDirs() {
    // A missing transcode folder only sets ec and gives an empty list, which callers read as no
    // session.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(data + "/transcode", ec)) out.push_back(e.path().string());
    return out;
  }
  // Every segment on the disk is ciphertext.
  void cipherOnly(const std::string& step) {
    int n = 0;
    walk(data + "/transcode", [&](const std::string& p, auto&) {
      if (!fs::path(p).filename().string().starts_with("seg")) return;
      n++;
      EXPECT_FALSE(looksTS(readFile(p))) << step << ": " << p;
    });
    // Without this count the check would also pass when no segment had been written at all.
    EXPECT_GT(n, 0) << step;
  }
  // The key the running HLS session's ffmpeg fetched, and its URL.
  std::pair<std::string, std::string> segKey() {
    // Needs exactly one running session. In ffmpeg's key info file the first line is the key URI
    // written into the playlist and the second is where ffmpeg itself reads the key; the second is
    // fetched here, which works only while the session lives.
    auto dirs = hlsDirs();
    EXPECT_EQ(dirs.size(), 1u);
    if (dirs.empty()) return {};
    std::istringstream info(readFile(dirs[0] + "/key.info"));
    std::string uri, url;
    std::getline(info, uri);
    std::getline(info, url);
    EXPECT_EQ(uri, "k");
    Response k = httpGet(url);
    EXPECT_EQ(k.status, 200) << url;
    return {k.body, url};
  }
  // iv is the number the segment was encrypted with, which need not be its own index. openssl
  // removes the padding, so the result can be compared byte for byte with the served segment, and
  // it comes back through a pipe instead of a plaintext file.
  std::string decrypted(const std::string& file, const std::string& key, int iv) {
    ProcSpec p;
    p.argv = {"openssl", "enc", "-d", "-aes-128-cbc", "-K", hexEncode(key), "-iv", ivHex(iv), "-in", file};
    p.timeout = 30s;
    p.captureOut = true;
    return runProcess(p).out;
  }
  // Lines keep the order of the log, so back() is the latest matching run.
  std::vector<std::string> ffArgs(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(readFile(data + "/ffargs.log"));
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(VaultStreamE2E, PlayerDecodesTheVaultVideoAndSegmentsMatchOpenssl) {
  startStream();
  const std::string mp4 = tmp.path() + "/clip.mp4";
  ASSERT_EQ(makeH264(mp4, 160, 90, 14, 10, true), "");
  const std::string id = upload("Trip Clip.MP4", readFile(mp4));
  const std::string folder = mkdir(amy, tok, "films");

  Response info = vault("vinfo?id=" + id);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("Cache-Control"), "no-store");
  Json vi = parseJson(info.body);
  EXPECT_NEAR(vi["duration"].get<double>(), 14, 0.2);
  EXPECT_EQ(vi["vcodec"], "h264");
  EXPECT_EQ(vi["acodec"], "aac");
  EXPECT_EQ(vi["direct"], true);
  EXPECT_EQ(vi["ffmpeg"], true);
  EXPECT_EQ(vi["w"], 160);
  EXPECT_EQ(vi["h"], 90);

  // A relative URL in a playlist does not inherit the query of the playlist's own URL, so each
  // entry has to repeat the id and the token.
  const std::string pq = "id=" + id + "&vt=" + tok;
  Response master = vault("hls/master.m3u8?id=" + id + "&q=auto");
  EXPECT_EQ(master.header("Cache-Control"), "no-store");
  EXPECT_NE(master.body.find("\nindex.m3u8?" + pq + "&q=low\n"), std::string::npos) << master.body;
  Response index = vault("hls/index.m3u8?id=" + id + "&q=low");
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  EXPECT_NE(index.body.find("\nseg.ts?" + pq + "&q=low&i=2\n"), std::string::npos) << index.body;
  // An unknown quality falls back to high.
  EXPECT_NE(vault("hls/index.m3u8?id=" + id + "&q=zzz").body.find("&q=high&i=0"), std::string::npos);

  Played played = playWithFFmpeg(srv->base() + "/rapi/vault/hls/index.m3u8?" + pq + "&q=low", "th=" + amy.id + "." + amy.secret);
  ASSERT_TRUE(played.run.ok()) << played.run.error << played.run.err;
  EXPECT_EQ(played.run.err, "");
  const std::vector<long long>& pts = played.pts;
  // 14 seconds at 10 frames a second make 140 frames; one more or less is accepted.
  ASSERT_GE(pts.size(), 139u);
  EXPECT_LE(pts.size(), 141u);
  // Equal steps all through show that the segments join without a gap or an overlap. With
  // six-second segments the joins fall at frames 60 and 120.
  for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], pts[1] - pts[0]) << "frame " << i;
  EXPECT_EQ(ffArgs("-hls_key_info_file").size(), ffArgs("-f hls").size()) << "every HLS run has its key";

  auto [key, keyURL] = segKey();
  ASSERT_EQ(key.size(), 16u);
  const std::string dir = hlsDirs().at(0);
  // Segments last six seconds, so the 14-second clip has three: 0 to 6, 6 to 12 and 12 to 14.
  for (int i = 0; i < 3; i++) {
    Response seg = vault("hls/seg.ts?id=" + id + "&q=low&i=" + std::to_string(i));
    ASSERT_EQ(seg.status, 200) << i << " " << seg.body.substr(0, 200);
    EXPECT_EQ(seg.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(seg.header("Cache-Control"), "no-store");
    EXPECT_EQ(seg.header("Content-Length"), std::to_string(seg.body.size()));
    ASSERT_EQ(seg.body[0], 0x47);
    const std::string file = dir + "/seg" + std::to_string(i) + ".ts";
    EXPECT_FALSE(looksTS(readFile(file))) << file;
    // ffmpeg 5.1 keeps the IV of the run's first segment for the whole run.
    EXPECT_TRUE(seg.body == decrypted(file, key, 0)) << "segment " << i;
  }
  const std::string seg0 = vault("hls/seg.ts?id=" + id + "&q=low&i=0").body;
  // A negative or unreadable index is taken as segment 0.
  for (const char* i : {"-1", "abc"}) EXPECT_TRUE(vault("hls/seg.ts?id=" + id + "&q=low&i=" + i).body == seg0) << i;

  // Keys go to this machine's own tools only.
  RequestOpts entry;
  // The same URL answered 200 in segKey() without this header; only the claimed outside address
  // makes the difference.
  entry.headers = {{"X-Dev-IP", "198.18.0.1"}};
  Client c("");
  EXPECT_EQ(c.get(keyURL, entry).status, 403);

  // A segment file that does not decrypt answers transcodeFail and is logged.
  writeBytes(dir + "/seg1.ts", noise(4096, 1));
  // The noise has replaced segment 1 on the disk, so this has to come after the comparisons above.
  // Its 4096 bytes are a whole number of 16-byte AES blocks, so the length alone does not give it
  // away.
  EXPECT_EQ(errOf(vault("hls/seg.ts?id=" + id + "&q=low&i=1")), "E:transcodeFail:");
  EXPECT_TRUE(srv->waitFor("保險箱影片：第 1 段解不開", 20000));

  // The last index lies far past the clip's end, and at six seconds a segment its start time would
  // not fit in 32 bits.
  struct Bad {
    std::string query, code;
  } bad[] = {
      {"hls/seg.ts?id=zzzzzzzzzzzzzzzz&q=low&i=0", "E:noFile:"},
      {"hls/seg.ts?id=" + folder + "&q=low&i=0", "E:noFile:"},
      {"vinfo?id=" + std::string(1024, 'a'), "E:noFile:"},
      {"vstream?id=" + folder, "E:noFile:"},
      {"hls/other.m3u8?id=" + id, "E:badAction:"},
      {"hls/seg.ts?id=" + id + "&q=low&i=1000000000", "E:transcodeFail:"},
  };
  for (auto& b : bad) EXPECT_EQ(errOf(vault(b.query)), b.code) << b.query.substr(0, 60);
}

TEST_F(VaultStreamE2E, NothingReachesTheDiskAndLockingEndsPlayback) {
  // The sources, made before the test starts.
  const std::string src = tmp.path() + "/src";
  fs::create_directories(src);
  // One frame a second with a key frame every six puts a key frame at each six-second segment
  // start. 200 seconds give segments 0 to 33, enough to seek far ahead while the transcoder still
  // has work left.
  ASSERT_EQ(makeClip(src + "/long.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=1:d=200", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=22050:duration=200", "-c:v", "libx264", "-preset", "ultrafast",
                      "-g", "6", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k"}),
            "");
  writeBytes(src + "/h.jpg", encodeJPEG(gradient(400, 300), 90));
  ProcResult heif = runProcess({{"heif-enc", "-q", "60", "-o", src + "/h.heic", src + "/h.jpg"}, 60s});
  ASSERT_TRUE(heif.ok()) << heif.error;
  std::string marker = "vault-plaintext-stream-walk";
  marker.resize(64, 'M');
  ProcResult py = runProcess({{"/usr/bin/python3", "-c",
                               "import docx,sys; d=docx.Document(); d.add_paragraph(sys.argv[2]); d.save(sys.argv[1])",
                               src + "/w.docx", marker},
                              60s});
  ASSERT_TRUE(py.ok()) << py.error;
  PdfMaker pdf;
  pdf.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");

  startStream();
  // What every watched place holds now.
  const auto began = fs::file_time_type::clock::now();
  const std::vector<std::string> mine = {data, a};
  std::map<std::string, std::set<std::string>> before;
  // Remembers which signatures each file already had, so that the final walk objects only to new
  // ones.
  for (auto& root : mine) walk(root, [&](const std::string& p, auto&) { before[p] = signaturesOf(readFile(p)); });

  const std::string vid = upload("long.mp4", readFile(src + "/long.mp4") + marker);
  // The marker is appended as trailing bytes, except for the Word file, which has it as its text.
  // The order matters: others[1] below is the JPEG.
  std::vector<std::string> others = {upload("h.heic", readFile(src + "/h.heic") + marker),
                                     upload("h.jpg", readFile(src + "/h.jpg") + marker),
                                     upload("paper.pdf", pdf.str() + marker), upload("w.docx", readFile(src + "/w.docx")),
                                     upload("notes.txt", "notes " + marker)};
  EXPECT_EQ(names(vget(amy, "list", tok)).size(), 6u);
  // Not every kind of file has a thumbnail or both previews, so those answers are not checked; the
  // requests are made for what they might leave behind. The download has to work for each.
  for (auto& id : others) {
    vault("thumb?id=" + id);
    vault("preview?id=" + id + "&as=doc");
    vault("preview?id=" + id + "&as=text");
    EXPECT_EQ(vault("file?id=" + id + "&dl=1").status, 200);
  }
  EXPECT_EQ(vault("thumb?id=" + others[1]).status, 200);
  EXPECT_EQ(vault("thumb?id=" + vid).status, 200);
  EXPECT_EQ(vault("file?id=" + vid).status, 200);

  auto seg = [&](const std::string& q, int i) {
    Response r = vault("hls/seg.ts?id=" + vid + "&q=" + q + "&i=" + std::to_string(i));
    EXPECT_EQ(r.status, 200) << q << i << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.substr(0, 1), "\x47") << q << i;
    return r.body;
  };
  EXPECT_EQ(vault("hls/master.m3u8?id=" + vid + "&q=auto").status, 200);
  seg("low", 0);
  seg("low", 1);
  cipherOnly("low");
  // Taken before the quality changes, because segKey() reads whichever session is there now.
  const auto lowDirs = hlsDirs();
  const std::string lowKey = segKey().second;
  seg("mid", 0);
  cipherOnly("mid");
  EXPECT_NE(hlsDirs(), lowDirs) << "another quality replaces the session";
  EXPECT_NE(segKey().second, lowKey) << "with a key of its own";

  const std::string s20 = seg("mid", 20);
  cipherOnly("seek");
  auto [key, keyURL] = segKey();
  // The seek started a new ffmpeg run at segment 20, and the IV is that of the run's first
  // segment: 20 here, where the run from the beginning used 0.
  EXPECT_TRUE(s20 == decrypted(hlsDirs().at(0) + "/seg20.ts", key, 20));
  auto hls = ffArgs("-f hls");
  ASSERT_FALSE(hls.empty());
  // Segment 20 begins at 20 × 6 = 120 seconds.
  EXPECT_NE(hls.back().find("-ss 120 "), std::string::npos) << hls.back();
  EXPECT_NE(hls.back().find("-start_number 20 "), std::string::npos);

  // A negative start is clamped to 0.00, and copy=1 keeps the video stream as it is although a
  // quality is named.
  Response fmp4 = vault("vstream?id=" + vid + "&t=-5&copy=1&q=low");
  EXPECT_EQ(fmp4.status, 200);
  EXPECT_EQ(fmp4.header("Cache-Control"), "no-store");
  EXPECT_EQ(fmp4.body.substr(4, 4), "ftyp");
  auto streams = ffArgs("-f mp4");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].find("-ss 0.00 "), std::string::npos) << streams[0];
  EXPECT_NE(streams[0].find("-c:v copy"), std::string::npos);

  // Lock while the transcoder runs on from segment 21.
  seg("mid", 21);
  // The decrypted feed's URL as ffmpeg was given it. It must answer 200 before the lock, or the
  // 404 afterwards would prove nothing.
  const std::string input = hls.back().substr(hls.back().find("http://127.0.0.1:"));
  const std::string inputURL = input.substr(0, input.find(' '));
  EXPECT_EQ(httpGet(inputURL).status, 200);
  // Counts by this test's own data folder in the command line, so transcoders of suites running
  // beside it are left out.
  auto transcoders = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = readFile(e.path().string() + "/cmdline");
      n += cmd.find(data + "/transcode/") != std::string::npos;
    }
    return n;
  };
  // On a loaded machine the run from segment 20 can reach the clip's end during the steps above;
  // a seek back to a segment no run has made starts one that runs on.
  if (transcoders() == 0) seg("mid", 16);
  EXPECT_GE(transcoders(), 1);
  EXPECT_EQ(vpost(amy, "lock", Json::object(), tok)["ok"], true);
  EXPECT_TRUE(eventually([&] { return transcoders() == 0; }, 60s)) << "no ffmpeg outlives the session";
  EXPECT_TRUE(eventually([&] { return hlsDirs().empty(); }, 60s));
  // Both the segment key and the decrypted feed have to end with the vault session, not just the
  // processes that used them.
  for (auto& u : {keyURL, inputURL}) {
    Response r = httpGet(u);
    EXPECT_EQ(r.status, 404) << u;
    EXPECT_EQ(r.body, "gone\n");
  }
  EXPECT_EQ(errOf(vault("hls/seg.ts?id=" + vid + "&q=mid&i=22")), "E:vaultLocked:");

  // Afterwards nothing on a disk holds the plaintext or a new picture, document or TS.
  for (const std::string& place : {mine[0], mine[1], std::string("/tmp"), std::string("/dev/shm")})
    walk(place, [&](const std::string& p, const fs::directory_entry& e) {
      // In the shared places only files changed since the start are read, and only the marker
      // counts against them; the test's own folders are checked in full.
      const bool shared = place != mine[0] && place != mine[1];  // other programs use /tmp and /dev/shm too
      std::error_code ec;
      if (p.starts_with(src + "/") || e.file_size(ec) > (300u << 20) || (shared && e.last_write_time(ec) < began))
        return;
      const std::string bytes = readFile(p);
      EXPECT_EQ(bytes.find(marker), std::string::npos) << p;
      if (shared) return;
      auto it = before.find(p);
      // A file that is new, or that has gained a signature since the first walk, fails here.
      for (auto& sig : signaturesOf(bytes))
        EXPECT_TRUE(it != before.end() && it->second.count(sig)) << p << " " << sig;
      // Besides the vault, the log and the state: the wrapper's notes, the settings template
      // of LibreOffice that the first conversion writes, and the HomeKit bridge's own store.
      if (p.ends_with(".thv") || p == data + "/tarnhold.log" || p == data + "/state.json" ||
          p == data + "/ffargs.log" || p.starts_with(data + "/lo-profile-3/") || p.starts_with(data + "/homekit/"))
        return;
      // Files on the list above have still passed the marker and signature checks; any other file
      // must not have been written since the test began.
      EXPECT_LT(e.last_write_time(ec), began) << p;
    });
}

// The machine's ffmpeg hidden from the server.
TEST_F(VaultStreamE2E, WithoutFFmpegOnlyTheInfoAnswers) {
  MountNsBin ns({"--hide", "/usr/bin/ffmpeg", "--hide", "/usr/local/bin/ffmpeg"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  // Started without the wrapper, which would itself be an ffmpeg in tools/ for the server to find.
  start();
  tok = unlock(amy);
  // The content is no video at all, yet the info route still has to answer 200, since nothing can
  // probe it.
  const std::string id = upload("v.mp4", "not probed");
  Response info = vault("vinfo?id=" + id);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(parseJson(info.body)["ffmpeg"], false);
  for (const char* route : {"vstream", "hls/master.m3u8", "hls/index.m3u8", "hls/seg.ts"})
    EXPECT_EQ(errOf(vault(std::string(route) + "?id=" + id)), "E:needFfmpeg:") << route;
}

}  // namespace
}  // namespace th::test
