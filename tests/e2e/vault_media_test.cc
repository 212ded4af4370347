#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "media/image.h"
#include "media/media_support.h"
#include "media/thumb.h"
#include "support/clips.h"
#include "support/mntns.h"
#include "support/pdfmake.h"
#include "support/vaulthouse.h"
#include "support/wait.h"
#include "vault/media.h"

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

// Files below `root` changed since `since` whose first bytes are those of a JPEG, PNG or PDF.
std::vector<std::string> pictures(const std::string& root, fs::file_time_type since) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->last_write_time(ec) < since) continue;
    char head[5] = {};
    std::ifstream(it->path(), std::ios::binary).read(head, sizeof head);
    const std::string h(head, sizeof head);
    if (h.starts_with("\xFF\xD8\xFF") || h.starts_with("\x89PNG") || h == "%PDF-") out.push_back(it->path().string());
  }
  return out;
}

// Whether a working folder is held by a live conversion (the server locks each one while it
// works in it); a folder nobody holds is a leftover. Cases running beside this one (ctest -j)
// may hold folders of their own for a while.
bool heldFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // gone meanwhile
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The pid of a live child of `parent` whose command line holds `needle`, or 0.
pid_t childWith(pid_t parent, const std::string& needle) {
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && readFile(e.path().string() + "/cmdline").find(needle) != std::string::npos)
      return pid_t(std::stol(pid));
  }
  return 0;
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
    // No decoded picture or converted document either (the test's own sources lie beside
    // these folders; /tmp is shared with other suites, the marker covers it).
    for (const std::string& place : {data, base})
      EXPECT_EQ(pictures(place, began), std::vector<std::string>()) << place;
    EXPECT_TRUE(eventually([] {
      for (auto& e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().starts_with("thv") && !heldFolder(e.path().string())) return false;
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
  // A 400×300 HEIC made by heif-enc ("" when it fails).
  std::string heicPicture() {
    writeBytes(tmp.path() + "/h.jpg", encodeJPEG(gradient(400, 300), 90));
    ProcResult enc = runProcess({{"heif-enc", "-q", "60", "-o", tmp.path() + "/h.heic", tmp.path() + "/h.jpg"},
                                 std::chrono::seconds(60)});
    EXPECT_TRUE(enc.ok()) << enc.error;
    return readFile(tmp.path() + "/h.heic");
  }
  // A Word document holding the marker in its text, made by python-docx.
  std::string wordFile() {
    const std::string docx = tmp.path() + "/w.docx";
    ProcResult py = runProcess({{"/usr/bin/python3", "-c",
                                 "import docx,sys; d=docx.Document(); d.add_paragraph('" + marker +
                                     "'); d.save(sys.argv[1])",
                                 docx},
                                std::chrono::seconds(60)});
    EXPECT_TRUE(py.ok()) << py.error;
    return readFile(docx);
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
  ASSERT_TRUE(sizeOf(thumb(upload("h.heic", withMarker(heicPicture()))).body, w, h));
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
      {"bad.txt", "bad\xFF byte, whole end", "bad\xEF\xBF\xBD byte, whole end", false},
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
  const std::string docxID = upload("w.docx", wordFile());
  EXPECT_EQ(preview(docxID, "").body, R"({"kind":"office"})");
  Response office = preview(docxID, "doc");
  EXPECT_EQ(office.status, 200) << office.body.substr(0, 200);
  EXPECT_EQ(office.body.substr(0, 5), "%PDF-");

  nothingLeft();
}

// The makers' fallbacks and the image slots, against a wrapper whose runs of the one-time
// ciphertext always fail, whose colour-corrected frame fails while <data>/nocolour exists,
// and which notes the start and end of every run that reads an input while <data>/spans.on
// exists (the program's own listings of decoders and filters decode nothing and take no slot).
TEST_F(VaultMediaE2E, FallbacksTheImageSlotsAndAKilledConversion) {
  const std::string spans = data + "/spans.log";
  tok = startWrapped("case \"$*\" in *crypto:file:*) exit 1 ;; esac\n"
                     "if [ -e '" + data + "/nocolour' ]; then case \"$*\" in *in_color_matrix*) exit 1 ;; esac; fi\n"
                     "if [ -e '" + data + "/spans.on' ] && case \"$*\" in *' -i '*) true ;; *) false ;; esac; then\n"
                     "  echo \"+ $$\" >> '" + spans + "'\n"
                     "  /usr/bin/ffmpeg \"$@\"; rc=$?\n"
                     "  echo \"- $$\" >> '" + spans + "'\n"
                     "  exit $rc\n"
                     "fi\n");
  int w = 0, h = 0;

  // HEIC falls back to heif-convert on /dev/shm; an AVIF never does.
  const std::string heicBytes = withMarker(heicPicture());
  ASSERT_GT(heicBytes.size(), marker.size());
  Response r = thumb(upload("h.heic", heicBytes));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(sizeOf(r.body, w, h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(360, 270));
  EXPECT_EQ(parseJson(thumb(upload("h.avif", heicBytes)).body)["error"], "E:noPreview:");

  // A video whose colour-corrected frame fails gets the plain one, and one log line says so.
  // The clip is long enough for a frame at one second: no tile needs the try without a seek.
  const std::string mp4 = tmp.path() + "/v.mp4";
  ASSERT_EQ(makeH264(mp4, 160, 120, 2.0, 10, false), "");
  const std::string clip = withMarker(readFile(mp4));
  putFile(data + "/nocolour");
  r = thumb(upload("hdr.mp4", clip));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(sizeOf(r.body, w, h));
  EXPECT_EQ(w, 160);
  fs::remove(data + "/nocolour");
  EXPECT_TRUE(srv->waitFor("保險箱影片（已改用一般方法）", 20000));
  const std::string log = srv->log();
  EXPECT_EQ(log.find("保險箱影片（已改用一般方法）"), log.rfind("保險箱影片（已改用一般方法）")) << log;

  // Twelve video tiles asked at once: never more ffmpeg runs at a time than the slots the
  // server can have (memory only lowers the count), and every tile arrives.
  std::vector<std::string> ids;
  for (int i = 0; i < 12; i++) ids.push_back(upload("tile" + std::to_string(i) + ".mp4", clip));
  cpu_set_t set;
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  const int slots = std::max(thumbSlotCount(cpus, 0), thumbSlotCount(cpus, uint64_t(1) << 42));
  putFile(data + "/spans.on");
  std::vector<long> status(ids.size(), 0);
  {
    std::vector<std::thread> grid;
    for (size_t i = 0; i < ids.size(); i++)
      grid.emplace_back([&, i] {
        Client c(srv->base());
        c.timeoutMs = 180000;
        c.setCookie("th", amy.id + "." + amy.secret);
        c.defaultHeaders = {{"X-TH", "1"}};
        status[i] = c.get("/rapi/vault/thumb?id=" + ids[i] + "&vt=" + tok).status;
      });
    for (auto& t : grid) t.join();
  }
  fs::remove(data + "/spans.on");
  EXPECT_EQ(status, std::vector<long>(ids.size(), 200));
  // A run the server ended at its time limit (a starved machine) never writes its end: only
  // runs seen from start to end count towards the overlap, so a killed one cannot inflate it.
  std::vector<std::string> lines;
  std::set<std::string> ended;
  {
    std::istringstream in(readFile(spans));
    for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
      if (l.rfind("- ", 0) == 0) ended.insert(l.substr(2));
    }
  }
  int running = 0, most = 0, runs = 0;
  for (const auto& l : lines) {
    if (l.size() < 3 || !ended.count(l.substr(2))) continue;
    running += l[0] == '+' ? 1 : -1;
    runs += l[0] == '+';
    most = std::max(most, running);
  }
  EXPECT_GE(runs, 12) << readFile(spans);
  EXPECT_LE(most, slots) << "slots " << slots << "\n" << readFile(spans);

  // A server killed in the middle of an office conversion leaves its working folder on
  // /dev/shm; the next start removes it.
  const std::string docxID = upload("w.docx", wordFile());
  std::thread asking([&] { amy.c->get("/rapi/vault/preview?id=" + docxID + "&vt=" + tok + "&as=doc"); });
  pid_t office = 0;
  ASSERT_TRUE(eventually([&] { return (office = childWith(srv->pid(), "/dev/shm/thvd")) != 0; },
                         std::chrono::seconds(60)));
  const std::string cmd = readFile("/proc/" + std::to_string(office) + "/cmdline");
  const size_t at = cmd.find("/dev/shm/thvd");
  const std::string folder = cmd.substr(at, cmd.find('/', at + 9) - at);
  ::kill(srv->pid(), SIGKILL);
  asking.join();
  // The conversion's processes outlive the server; they are ended here, their group at once
  // (the office launcher starts its worker again when the worker alone dies), then any left.
  ::kill(-office, SIGKILL);
  for (pid_t p; (p = childWith(office, "")) != 0;) ::kill(p, SIGKILL);
  ::kill(office, SIGKILL);
  // Its lock went with the server, so a server of another test starting now may sweep it first;
  // what matters is that it does not outlive the next start.
  if (!fs::exists(folder)) std::printf("%s was swept before the restart\n", folder.c_str());
  srv->stop(0);
  srv->start();
  ASSERT_TRUE(srv->waitHealthy(30000));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, std::chrono::seconds(30))) << folder;

  nothingLeft();
}

// Without a RAM file system on /dev/shm office files say so and HEIC has no fallback; nothing
// is written into the plain folder standing in for it.
TEST_F(VaultMediaE2E, WithoutARamDiskOfficeAndHeifSayWhy) {
  const std::string shm = tmp.path() + "/shm";
  fs::create_directories(shm);
  MountNsBin ns({"--bind", shm + "=/dev/shm"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  tok = startWrapped("case \"$*\" in *crypto:file:*) exit 1 ;; esac\n");
  const std::string docxID = upload("w.docx", withMarker("PK\x03\x04 not really a document"));
  auto preview = [&](const std::string& id, const std::string& as) {
    return parseJson(amy.c->get("/rapi/vault/preview?id=" + id + "&vt=" + tok + (as.empty() ? "" : "&as=" + as)).body);
  };
  EXPECT_EQ(preview(docxID, ""), (Json{{"kind", "noShm"}}));
  EXPECT_EQ(preview(docxID, "doc")["error"], "E:noPreview:");

  EXPECT_EQ(parseJson(thumb(upload("h.heic", withMarker(heicPicture()))).body)["error"], "E:noPreview:");
  EXPECT_TRUE(fs::is_empty(shm));
  nothingLeft();
}

// Without LibreOffice an office file's kind names what to install (in a child that cannot see
// it).
TEST(VaultPreviewKind, WithoutLibreOfficeIsNeedOffice) {
  if (!inHiddenChild()) {
    EXPECT_HIDDEN_PASSES("VaultPreviewKind.*", "/usr/lib/libreoffice/program");
    return;
  }
  EXPECT_EQ(vaultPreviewKind("a.docx"), "needOffice");
  EXPECT_EQ(vaultPreviewKind("a.pdf"), "pdf");
}

}  // namespace
}  // namespace th::test
