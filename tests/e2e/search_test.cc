#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"
#include "support/indexseed.h"
#include "support/mntns.h"

// Search against the real binary over a generated household: photos with capture dates and
// positions written by exiftool, office files, PDFs and text files, hidden and tool folders,
// and captions seeded in the index file before the server starts.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeFile(const std::string& path, const std::string& bytes, int64_t mtime = 1'700'000'000) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// "YYYY:MM:DD 10:00:00" for a year offset from now and a month and day.
std::string exifDate(int yearsBack, int month, int day) {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d:%02d:%02d 10:00:00", tm.tm_year + 1900 - yearsBack, month, day);
  return buf;
}

// A small JPEG with a capture time and, when given, a GPS position.
void photo(const std::string& path, const std::string& colour, const std::string& taken, const std::string& gps = "") {
  fs::create_directories(fs::path(path).parent_path());
  sh("convert -size 32x24 xc:" + colour + " " + q(path));
  sh("exiftool -q -overwrite_original -DateTimeOriginal=" + q(taken) + " " + gps + " " + q(path));
}

const char* kKyoto = "-GPSLatitude=35.0116 -GPSLatitudeRef=N -GPSLongitude=135.7681 -GPSLongitudeRef=E";

void docx(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  sh("/usr/bin/python3 -c 'import sys,docx; d=docx.Document(); d.add_paragraph(sys.argv[2]); d.save(sys.argv[1])' " +
     q(path) + " " + q(text));
}

void cjkPdf(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  sh("/usr/bin/python3 -c '\n"
     "import sys\n"
     "from reportlab.pdfgen import canvas\n"
     "from reportlab.pdfbase import pdfmetrics\n"
     "from reportlab.pdfbase.cidfonts import UnicodeCIDFont\n"
     "pdfmetrics.registerFont(UnicodeCIDFont(\"STSong-Light\"))\n"
     "c=canvas.Canvas(sys.argv[1]); c.setFont(\"STSong-Light\",14); c.drawString(72,700,sys.argv[2]); c.save()' " +
     q(path) + " " + q(text));
}

// A spreadsheet as a bare zip holding its shared strings.
void xlsx(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  sh("/usr/bin/python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
     "z.writestr(\"xl/sharedStrings.xml\",\"<sst><si><t>\"+sys.argv[2]+\"</t></si></sst>\"); z.close()' " +
     q(path) + " " + q(text));
}

class SearchE2E : public Household {
 protected:
  Json search(Member& m, const std::string& query, const std::string& more = "") {
    Response r = m.c->get("/rapi/search?q=" + http::queryEscape(query) + more);
    EXPECT_EQ(r.status, 200) << query << " " << r.body << "\n" << srv->output();
    return r.status == 200 ? parseJson(r.body) : Json::object();
  }
  static std::vector<std::string> paths(const Json& r) {
    std::vector<std::string> out;
    for (auto& it : r["items"]) out.push_back(it["path"].get<std::string>());
    return out;
  }
  static std::set<std::string> pathSet(const Json& r) {
    auto v = paths(r);
    return {v.begin(), v.end()};
  }
  // Waits until a search for `name` finds it and no pass is running.
  void waitIndexed(Member& m, const std::string& name) {
    auto until = Clock::now() + std::chrono::seconds(60);
    Json r;
    while (Clock::now() < until) {
      r = search(m, name);
      if (r["total"] == 1 && r["indexing"] == false) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "not indexed: " << name << " " << r.dump();
  }
};

TEST_F(SearchE2E, FirstPassAnswersTheHouseholdsQueries) {
  const std::string o = base + "/owner";
  photo(o + "/旅行/京都旅行.jpg", "red", exifDate(1, 6, 15));
  photo(o + "/旅行/IMG_0001.jpg", "blue", exifDate(1, 5, 1), kKyoto);
  time_t recent = time(nullptr) - 2 * 86400;
  struct tm rt {};
  localtime_r(&recent, &rt);
  char when[32];
  strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &rt);
  photo(o + "/手機/IMG_0002.jpg", "green", when);
  photo(o + "/.thumbnails/IMG_9.jpg", "white", when);
  photo(o + "/@eaDir/IMG_8.jpg", "white", when);
  docx(o + "/文件/policy.docx", "第一條 汽車保險合約的條款");
  cjkPdf(o + "/文件/scan.pdf", "這份是汽車保險合約的條款");
  xlsx(o + "/文件/budget.xlsx", "家庭預算表");
  writeFile(o + "/文件/diary.txt", "\xEF\xBB\xBF今天去海邊散步");
  writeFile(o + "/海邊.txt", "x");
  for (const char* hidden : {"/node_modules/pkg/", "/.git/", "/@eaDir/", "/#recycle/", "/$RECYCLE.BIN/"})
    writeFile(o + hidden + "保險合約.txt", "保險合約");
  writeFile(a + "/trip/保險合約-amy.txt", "x");
  writeFile(b + "/保險合約-ben.txt", "x");
  for (int i = 0; i < 250; ++i) writeFile(o + "/bulk/n" + std::to_string(i) + ".log", "x", 1'700'000'000 + i);
  seedIndex(data, {{o + "/手機/IMG_0002.jpg", "在海邊玩沙"}});

  // A pdftotext that takes its time keeps the first pass running long enough to be seen.
  const std::string stub = tmp.path() + "/stub";
  writeFile(stub + "/pdftotext", "#!/bin/sh\nsleep 3\nexec /usr/bin/pdftotext \"$@\"\n");
  ::chmod((stub + "/pdftotext").c_str(), 0755);
  ServerProc::Options opt;
  opt.env = {{"PATH", stub + ":" + std::string(getenv("PATH"))}};
  // The owner's root is the whole base, so the persons' folders are private to the owner.
  start(Json{{"owner", {{"root", base}}},
             {"shares", Json::array({{{"id", "s1"}, {"path", o + "/文件"}, {"from", "@owner"}, {"to", "ua"}, {"perm", "ro"}}})}},
        opt);

  // The first search starts the first pass (the seeded entry means the table is not empty, so
  // in the background); searches meanwhile are answered with what is there so far and say so.
  // The other client asks until it has seen that, or until the pass is over (a document only
  // the pass can have found is there and nothing is being indexed).
  std::atomic<bool> firstDone{false}, sawIndexing{false};
  Member second{own.id, "", "", own.secret};  // a client of its own for the other thread
  second.c = std::make_unique<Client>(srv->base());
  second.c->setCookie("th", own.id + "." + own.secret);
  second.c->defaultHeaders = {{"X-TH", "1"}};
  std::thread other([&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         !sawIndexing && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      Json s = search(second, "budget");
      if (s["indexing"] == true) sawIndexing = true;
      else if (firstDone && s["total"] == 1) break;
    }
  });
  Json r = search(own, "去年京都的照片");
  if (r["indexing"] == true) sawIndexing = true;
  firstDone = true;
  other.join();
  EXPECT_TRUE(sawIndexing);
  waitIndexed(own, "budget.xlsx");

  r = search(own, "去年京都的照片");
  EXPECT_EQ(r["parsed"]["kinds"], Json::array({"image"}));
  EXPECT_EQ(r["parsed"]["terms"], Json::array({"京都"}));
  ASSERT_EQ(paths(r), (std::vector<std::string>{o + "/旅行/京都旅行.jpg", o + "/旅行/IMG_0001.jpg"})) << r.dump();
  const Json& kyoto = r["items"][1];
  ASSERT_EQ(kyoto["why"].size(), 2u) << kyoto.dump();
  EXPECT_EQ(kyoto["why"][0], exifDate(1, 5, 1).substr(0, 10).replace(4, 1, "/").replace(7, 1, "/"));
  EXPECT_NE(kyoto["why"][1].get<std::string>().find("京都"), std::string::npos);

  r = search(own, "保險合約");
  EXPECT_EQ(pathSet(r), (std::set<std::string>{o + "/文件/policy.docx", o + "/文件/scan.pdf"})) << r.dump();
  for (auto& it : r["items"]) EXPECT_NE(it["snippet"].get<std::string>().find("保險合約"), std::string::npos) << it.dump();
  EXPECT_EQ(paths(search(own, "預算")), (std::vector<std::string>{o + "/文件/budget.xlsx"}));

  EXPECT_EQ(paths(search(own, "照片")),
            (std::vector<std::string>{o + "/手機/IMG_0002.jpg", o + "/旅行/京都旅行.jpg", o + "/旅行/IMG_0001.jpg"}));

  // Name 6, seeded caption 5, text 2.
  r = search(own, "海邊");
  ASSERT_EQ(paths(r), (std::vector<std::string>{o + "/海邊.txt", o + "/手機/IMG_0002.jpg", o + "/文件/diary.txt"}))
      << r.dump();
  EXPECT_EQ(r["items"][1]["why"], Json::array({"AI 描述"}));
  EXPECT_EQ(r["items"][1]["caption"], "在海邊玩沙");
  EXPECT_EQ(r["items"][2]["snippet"], "今天去海邊散步…");

  r = search(own, "保險合約 xyzzy");
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["items"], Json::array());

  r = search(own, "bulk", "&n=1000");
  EXPECT_EQ(r["total"], 250);
  EXPECT_EQ(r["items"].size(), 200u);
  r = search(own, "bulk", "&off=-5");
  EXPECT_EQ(r["total"], 250);
  EXPECT_EQ(r["off"], 250);
  EXPECT_EQ(r["items"], Json::array());

  // Members see their own folder and what is shared with them; nothing of the others.
  EXPECT_EQ(pathSet(search(amy, "保險合約")),
            (std::set<std::string>{a + "/trip/保險合約-amy.txt", o + "/文件/policy.docx", o + "/文件/scan.pdf"}));
  EXPECT_EQ(paths(search(ben, "保險合約")), (std::vector<std::string>{b + "/保險合約-ben.txt"}));
  EXPECT_EQ(search(cy, "保險合約")["total"], 0);
}

// Captions across passes: a moved photo keeps its caption, a renamed one loses it, a
// same-size change keeps it and a size change loses it; a person's folder on a disk that is
// unplugged between passes keeps its entries and captions. Passes after the first are
// started by phone backups, as every finished backup starts one.
TEST_F(SearchE2E, CaptionsAndAnUnpluggedFolderAcrossPasses) {
  const std::string o = base + "/owner", usbSrc = tmp.path() + "/usbsrc", usb = tmp.path() + "/usb";
  photo(o + "/p/move.jpg", "red", exifDate(1, 1, 2));
  photo(o + "/p/rename.jpg", "blue", exifDate(1, 1, 3));
  photo(o + "/p/same.jpg", "green", exifDate(1, 1, 4));
  photo(o + "/p/grow.jpg", "yellow", exifDate(1, 1, 5));
  photo(usbSrc + "/usb.jpg", "white", exifDate(1, 1, 6));
  writeFile(o + "/sentinel1.txt", "x");
  seedIndex(data, {{o + "/p/move.jpg", "zebramove"},
                   {o + "/p/rename.jpg", "zebrarename"},
                   {o + "/p/same.jpg", "zebrasame"},
                   {o + "/p/grow.jpg", "zebragrow"},
                   {cy.folder + "/usb.jpg", "zebrausb", usbSrc + "/usb.jpg"}});

  MountNsBin ns({"--tmpfs", usb + "=8M"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  start(Json{{"lanDirect", false}, {"lanMig", true}});
  // Cy's folder is a disk that is plugged in only once the server runs.
  fs::remove(cy.folder);
  auto inNs = [&](const std::string& cmd) { sh("nsenter -t " + std::to_string(srv->pid()) + " -m -- sh -c " + q(cmd)); };
  const std::string plug = "mkdir -p " + q(cy.folder) + " && mount --bind " + q(usb) + " " + q(cy.folder);
  inNs("cp -a " + q(usbSrc) + "/. " + q(usb) + "/ && " + plug);

  auto captioned = [&](Member& m, const std::string& word) {
    Json r = search(m, word);
    std::vector<std::string> out = paths(r);
    for (auto& it : r["items"]) EXPECT_EQ(it["why"], Json::array({"AI 描述"})) << it.dump();
    return out;
  };
  waitIndexed(own, "sentinel1");
  EXPECT_EQ(captioned(own, "zebramove"), (std::vector<std::string>{o + "/p/move.jpg"}));
  EXPECT_EQ(captioned(cy, "zebrausb"), (std::vector<std::string>{cy.folder + "/usb.jpg"}));

  int shots = 0;
  auto backupPass = [&](const std::string& sentinel) {
    writeFile(o + "/" + sentinel + ".txt", "x");
    std::string body(100 + shots, 'j');
    std::string query = "id=upload-s" + std::to_string(++shots) + "&name=" + sentinel + ".jpg&total=" + std::to_string(body.size()) +
                        "&offset=0&time=1718000000";
    Response r = amy.c->post("/rapi/app/backup?" + query, body, RequestOpts{{}, "application/octet-stream"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(parseJson(r.body)["done"], true) << r.body;
    waitIndexed(own, sentinel + ".txt");
    waitIndexed(amy, sentinel + ".jpg");  // the backed-up photo itself
  };

  fs::create_directories(o + "/q");
  fs::rename(o + "/p/move.jpg", o + "/q/move.jpg");
  fs::rename(o + "/p/rename.jpg", o + "/p/renamed.jpg");
  {
    struct stat st {};
    ::stat((o + "/p/same.jpg").c_str(), &st);
    writeFile(o + "/p/same.jpg", std::string(size_t(st.st_size), 's'), 1'700'000'500);
  }
  writeFile(o + "/p/grow.jpg", "grown", 1'700'000'600);
  inNs("umount " + q(cy.folder) + " && rmdir " + q(cy.folder));
  backupPass("sentinel2");

  EXPECT_EQ(captioned(own, "zebramove"), (std::vector<std::string>{o + "/q/move.jpg"}));
  EXPECT_EQ(search(own, "zebrarename")["total"], 0);
  EXPECT_EQ(captioned(own, "zebrasame"), (std::vector<std::string>{o + "/p/same.jpg"}));
  EXPECT_EQ(search(own, "zebragrow")["total"], 0);
  EXPECT_EQ(captioned(cy, "zebrausb"), (std::vector<std::string>{cy.folder + "/usb.jpg"})) << "unplugged";

  inNs(plug);
  backupPass("sentinel3");
  EXPECT_EQ(captioned(cy, "zebrausb"), (std::vector<std::string>{cy.folder + "/usb.jpg"})) << "plugged in again";
}

}  // namespace
}  // namespace th::test
