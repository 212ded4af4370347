#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/image.h"
#include "media/media_support.h"
#include "support/clips.h"
#include "support/pdfmake.h"
#include "support/vaulthouse.h"
#include "support/wait.h"

// Vault thumbnails, previews and the loopback feed against the real binary. The server's
// ffmpeg is a wrapper in the data folder's tools/ that notes its arguments and, for a feed
// URL, also asks that URL as the peer-to-peer entry would (an X-Dev-IP in developer mode).
namespace th::test {
namespace {

namespace fs = std::filesystem;


// A JPEG with an EXIF block that says "turn 90° clockwise" (orientation 6).
std::string jpegOriented(int w, int h) {
  std::string jpeg = encodeJPEG(gradient(w, h), 90);
  std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                     std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) + std::string(4, '\0');
  std::string body = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1" + std::string(1, char((body.size() + 2) >> 8)) + std::string(1, char(body.size() + 2)) + body;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

bool sizeOf(const std::string& jpeg, int& w, int& h) { return jpegSize(jpeg, w, h); }

// Files of a folder tree changed since `since` that hold `needle`.
std::vector<std::string> holding(const std::string& root, const std::string& needle, fs::file_time_type since) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (200u << 20) || it->last_write_time(ec) < since)
      continue;
    if (readFile(it->path().string()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

class VaultMediaE2E : public VaultHouse {
 protected:
  std::string tok;
  const fs::file_time_type began = fs::file_time_type::clock::now();
  // Every source carries a marker of its test (64 bytes): no file on a disk may hold it after.
  const std::string marker = [] {
    std::string m = std::string("vault-plaintext-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m.resize(64, 'M');
    return m;
  }();

  std::string withMarker(std::string data) const { return data + marker; }
  // Nothing is left on a disk: no file holds the marker, and /dev/shm keeps no working folder
  // (a suite running beside this one may hold one for a moment).
  void nothingLeft() {
    for (const std::string& place : {tmp.path(), std::string("/tmp"), std::string("/dev/shm")})
      EXPECT_EQ(holding(place, marker, began), std::vector<std::string>()) << place;
    EXPECT_TRUE(eventually([] {
      for (auto& e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().starts_with("thv")) return false;
      return true;
    }, std::chrono::seconds(60)));
  }

  void startMedia() {
    tok = startWrapped("for a in \"$@\"; do case \"$a\" in http://127.0.0.1:*)\n"
                       "  curl -s -o /dev/null -w '%{http_code}\\n' -H 'X-Dev-IP: 198.18.0.1' \"$a\" >> '" + data +
                       "/devip.log' ;; esac; done\n");
  }
  std::string upload(const std::string& name, const std::string& bytes) {
    Json r = put(amy, tok, name, "", bytes);
    EXPECT_TRUE(r.contains("id")) << name << r.dump();
    return r.value("id", "");
  }
  Response thumb(const std::string& id, const std::string& s = "") {
    return amy.c->get("/rapi/vault/thumb?id=" + id + "&vt=" + tok + (s.empty() ? "" : "&s=" + s));
  }
  int feedRuns() {
    std::istringstream in(readFile(data + "/ffargs.log"));
    int n = 0;
    for (std::string l; std::getline(in, l);)
      n += l.find("/vaultin/") != std::string::npos && l.find("image2pipe") != std::string::npos;
    return n;
  }
};

TEST_F(VaultMediaE2E, ThumbnailsOfPicturesAndVideosAndTheFeed) {
  startMedia();
  const std::string turned = upload("turned.JPG", withMarker(jpegOriented(300, 200)));
  const std::string big = upload("big.jpeg", encodeJPEG(gradient(3000, 1500), 85));
  std::string png = tmp.path() + "/p.png", gif = tmp.path() + "/g.gif", mp4 = tmp.path() + "/v.mp4";
  ASSERT_EQ(makeClip(png, {"-f", "lavfi", "-i", "color=c=red:s=100x50", "-frames:v", "1"}), "");
  ASSERT_EQ(makeClip(gif, {"-f", "lavfi", "-i", "testsrc=s=120x80:d=0.3", "-frames:v", "2"}), "");
  ASSERT_EQ(makeH264(mp4, 320, 240, 2.0, 10, false), "");
  const std::string pngID = upload("p.png", readFile(png)), gifID = upload("g.gif", readFile(gif));
  const std::string vid = upload("clip.mp4", withMarker(readFile(mp4)));
  const std::string folder = mkdir(amy, tok, "pictures");

  int w = 0, h = 0;
  Response r = thumb(turned);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  ASSERT_TRUE(sizeOf(r.body, w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(200, 300)) << "turned upright";
  ASSERT_TRUE(sizeOf(thumb(pngID).body, w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(100, 50)) << "never enlarged";
  ASSERT_TRUE(sizeOf(thumb(gifID).body, w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(120, 80));
  for (auto [s, want] : std::vector<std::pair<std::string, int>>{{"2048", 2048}, {"", 360}, {"640", 360}, {"x", 360}}) {
    ASSERT_TRUE(sizeOf(thumb(big, s).body, w, h)) << s;
    EXPECT_EQ(w, want) << s;
  }

  // A video through the feed; the second small one comes from the session's cache.
  r = thumb(vid);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(sizeOf(r.body, w, h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(feedRuns(), 1);
  EXPECT_EQ(thumb(vid, "100").body, r.body);
  EXPECT_EQ(feedRuns(), 1) << "served from the cache";
  EXPECT_EQ(thumb(vid, "2048").status, 200);
  EXPECT_EQ(feedRuns(), 2) << "2048 pixels are made every time";

  // The feed refused the entry port's address while the reference lived, and forgets it after.
  const std::string refused = readFile(data + "/devip.log");
  std::istringstream lines(refused);
  int asked = 0;
  for (std::string l; std::getline(lines, l); asked++) EXPECT_EQ(l, "403");
  EXPECT_GE(asked, 2);
  std::string args = readFile(data + "/ffargs.log");
  size_t at = args.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  const std::string url = args.substr(at, args.find_first_of(" \n", at) - at);
  EXPECT_NE(url.find(".mp4"), std::string::npos) << url;
  Response after = httpGet(url);
  EXPECT_EQ(after.status, 404) << url << " " << after.error;
  EXPECT_EQ(after.body, "gone\n");
  EXPECT_NE(args.find("-protocol_whitelist http,tcp -format_whitelist"), std::string::npos);

  // A playlist dressed as a video makes ffmpeg open nothing.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const std::string trick = upload("trick.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:" +
                                                    port + "/seg.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(parseJson(thumb(trick).body)["error"], "E:noPreview:");
  pollfd pf{lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0) << "the listener was asked";
  ::close(lfd);

  EXPECT_EQ(parseJson(thumb(folder).body)["error"], "E:noFile:");
  EXPECT_EQ(parseJson(thumb("zzzzzzzzzzzzzzzz").body)["error"], "E:noFile:");
  EXPECT_EQ(parseJson(amy.c->get("/rapi/vault/thumb?id=" + vid).body)["error"], "E:vaultLocked:");

  // HEIC through ffmpeg's crypto input or heif-convert on /dev/shm.
  std::string heic = tmp.path() + "/h.heic";
  writeBytes(tmp.path() + "/h.jpg", encodeJPEG(gradient(400, 300), 90));
  ProcResult enc = runProcess({{"heif-enc", "-q", "60", "-o", heic, tmp.path() + "/h.jpg"}, std::chrono::seconds(60)});
  ASSERT_TRUE(enc.ok()) << enc.error;
  ASSERT_TRUE(sizeOf(thumb(upload("h.heic", withMarker(readFile(heic)))).body, w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(360, 270));

  nothingLeft();
}

TEST_F(VaultMediaE2E, Previews) {
  startMedia();
  PdfMaker pdf;
  pdf.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string pdfBytes = withMarker(pdf.str());
  const std::string pdfID = upload("paper.pdf", pdfBytes);
  auto preview = [&](const std::string& id, const std::string& as, RequestOpts o = {}) {
    return amy.c->get("/rapi/vault/preview?id=" + id + "&vt=" + tok + (as.empty() ? "" : "&as=" + as), o);
  };
  EXPECT_EQ(preview(pdfID, "").body, R"({"kind":"pdf"})");
  Response doc = preview(pdfID, "doc");
  EXPECT_EQ(doc.status, 200);
  EXPECT_TRUE(doc.body == pdfBytes);
  EXPECT_EQ(doc.header("Content-Type"), "application/pdf");
  EXPECT_EQ(doc.header("Cache-Control"), "no-store");
  EXPECT_EQ(doc.header("X-Content-Type-Options"), "nosniff");
  RequestOpts ranged;
  ranged.headers = {{"Range", "bytes=0-4"}};
  Response head = preview(pdfID, "doc", ranged);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "%PDF-");

  const std::string mib(1 << 20, 'a');
  struct Case {
    std::string name, text, want;
    bool more;
  } texts[] = {
      {"exact.txt", mib, mib, false},
      {"longer.txt", mib + "b", mib, true},
      {"cut.md", "\xEF\xBB\xBF" + mib.substr(0, (1 << 20) - 5) + "報", mib.substr(0, (1 << 20) - 5), true},
  };
  for (auto& c : texts) {
    const std::string id = upload(c.name, c.text);
    Json j = parseJson(preview(id, "text").body);
    EXPECT_TRUE(j["text"] == c.want) << c.name << " " << j["text"].get<std::string>().size();
    EXPECT_EQ(j["more"], c.more) << c.name;
  }
  const std::string txt = upload("note.txt", "hello");
  EXPECT_EQ(parseJson(preview(txt, "doc").body)["error"], "E:noPreview:");
  EXPECT_EQ(preview(txt, "zzz").body, R"({"kind":"text"})");
  EXPECT_EQ(parseJson(preview(pdfID, "text").body)["error"], "E:noPreview:");

  // A Word file converted on /dev/shm.
  const std::string docx = tmp.path() + "/w.docx";
  ProcResult py = runProcess({{"/usr/bin/python3", "-c",
                               "import docx,sys; d=docx.Document(); d.add_paragraph('" + marker +
                                   "'); d.save(sys.argv[1])",
                               docx},
                              std::chrono::seconds(60)});
  ASSERT_TRUE(py.ok()) << py.error;
  const std::string docxID = upload("w.docx", readFile(docx));
  EXPECT_EQ(preview(docxID, "").body, R"({"kind":"office"})");
  Response office = preview(docxID, "doc");
  EXPECT_EQ(office.status, 200) << office.body.substr(0, 200);
  EXPECT_EQ(office.body.substr(0, 5), "%PDF-");

  nothingLeft();
}

}  // namespace
}  // namespace th::test
