#include "files/indexer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "base/clock.h"
#include "base/chan.h"
#include "files/index.h"
#include "household/house_fixture.h"
#include "media/exif.h"
#include "media/wall.h"
#include "server/config.h"
#include "server/state.h"
#include "support/env.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes, int64_t mtime = 1'700'000'000) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  struct utimbuf t {time_t(mtime), time_t(mtime)};
  utime(path.c_str(), &t);
}

// Runs a short Python program (the standard library's zipfile) with its arguments.
void python(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 -c '" + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// A zip with members given as name=content pairs.
void makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string spec = path + ".members";
  {
    std::ofstream out(spec, std::ios::binary);
    for (auto& [n, c] : members) out << n << '\0' << c.size() << '\0' << c;
  }
  python(
      "import sys,zipfile\n"
      "d=open(sys.argv[1],\"rb\").read();z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED);i=0\n"
      "while i<len(d):\n"
      " j=d.index(b\"\\0\",i);n=d[i:j].decode();k=d.index(b\"\\0\",j+1);l=int(d[j+1:k]);z.writestr(n,d[k+1:k+1+l]);i=k+1+l\n"
      "z.close()",
      {spec, path});
  fs::remove(spec);
}

struct IndexerTest : ::testing::Test {
  test::House house;
  IndexerTest() { idxResetForTest(); }
  ~IndexerTest() override { idxResetForTest(); }

  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    std::shared_lock l(idx().mu);
    auto it = idx().entries.find(path);
    return it == idx().entries.end() ? nullptr : it->second;
  }
  static std::vector<std::string> paths() {
    std::shared_lock l(idx().mu);
    std::vector<std::string> out;
    for (auto& [p, e] : idx().entries) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
  }
  static void setCaption(const std::string& path, const std::string& caption) {
    std::unique_lock l(idx().mu);
    auto& e = idx().entries.at(path);
    e->Caption = caption;
    e->Tags = "t";
    e->CapBy = "claude";
    e->CapTry = 99;
  }
};

}  // namespace

TEST_F(IndexerTest, RootsWalkSkipsHiddenNasAndToolFolders) {
  std::string o = house.owner;
  writeFile(o + "/a.txt", "hello");
  writeFile(o + "/.thumbnails/x.jpg", "x");
  writeFile(o + "/@eaDir", "x");
  writeFile(o + "/#recycle/y.txt", "y");
  writeFile(o + "/sub/node_modules/z.txt", "z");
  writeFile(o + "/sub/keep.md", "# notes");
  writeFile(house.a + "/amy.txt", "amy");
  EXPECT_EQ(idxRoots(), std::vector<std::string>{house.base});
  idxUpdate();
  EXPECT_EQ(paths(), (std::vector<std::string>{house.a + "/amy.txt", o + "/a.txt", o + "/sub/keep.md"}));
  EXPECT_EQ(get(o + "/a.txt")->Text, "hello");
  EXPECT_EQ(get(o + "/a.txt")->Kind, "file");
  EXPECT_EQ(idxDiagView()["walked"], 3);
  EXPECT_FALSE(idxIndexing());
  EXPECT_GT(idxLastPassEnd(), 0);

  // A root whose own name starts with a dot or is a tool folder's name is walked.
  std::string odd = house.disk.path() + "/.x";
  writeFile(odd + "/node_modules/inside.txt", "in");
  mutate([&](State& s) {
    s.Base = odd + "/node_modules";
    s.owner().Root = "";
    s.Users.clear();
  });
  idxUpdate();
  EXPECT_EQ(paths(), std::vector<std::string>{odd + "/node_modules/inside.txt"});
}

TEST_F(IndexerTest, CaptionsFollowMovesAndSameSizeChanges) {
  std::string o = house.owner;
  writeFile(o + "/trip/cat.jpg", "jpegish-1");
  writeFile(o + "/dog.jpg", "jpegish-2");
  writeFile(o + "/notes.txt", "abc");
  writeFile(o + "/plan.txt", "abc");
  idxUpdate();
  for (auto p : {"/trip/cat.jpg", "/dog.jpg", "/notes.txt", "/plan.txt"}) setCaption(o + p, std::string("cap") + p);

  fs::create_directories(o + "/moved");
  fs::rename(o + "/trip/cat.jpg", o + "/moved/cat.jpg");  // same name, size and time
  fs::rename(o + "/dog.jpg", o + "/puppy.jpg");          // another name
  writeFile(o + "/notes.txt", "xyz", 1'700'000'500);     // same size, new content
  writeFile(o + "/plan.txt", "abcd", 1'700'000'500);     // another size
  idxUpdate();
  EXPECT_FALSE(get(o + "/trip/cat.jpg"));
  EXPECT_EQ(get(o + "/moved/cat.jpg")->Caption, "cap/trip/cat.jpg");
  EXPECT_TRUE(get(o + "/puppy.jpg")->Caption.empty());
  auto notes = get(o + "/notes.txt");
  EXPECT_EQ(notes->Caption, "cap/notes.txt");
  EXPECT_EQ(notes->Tags, "t");
  EXPECT_EQ(notes->CapBy, "claude");
  EXPECT_EQ(notes->CapTry, 0);
  EXPECT_EQ(notes->Text, "xyz");
  EXPECT_TRUE(get(o + "/plan.txt")->Caption.empty());
}

TEST_F(IndexerTest, AMissingRootKeepsItsEntriesAndCaptions) {
  // Amy's folder is a root of its own here (outside the base), like a USB disk.
  std::string usb = house.disk.path() + "/usb/amy";
  writeFile(usb + "/photo.jpg", "p");
  mutate([&](State& s) { s.Users[0].Folder = usb; });
  idxUpdate();
  ASSERT_TRUE(get(usb + "/photo.jpg"));
  setCaption(usb + "/photo.jpg", "在海邊");
  fs::rename(house.disk.path() + "/usb", house.disk.path() + "/unplugged");
  idxUpdate();
  ASSERT_TRUE(get(usb + "/photo.jpg"));
  EXPECT_EQ(get(usb + "/photo.jpg")->Caption, "在海邊");
  fs::rename(house.disk.path() + "/unplugged", house.disk.path() + "/usb");
  idxUpdate();
  EXPECT_EQ(get(usb + "/photo.jpg")->Caption, "在海邊");

  // A folder no longer configured loses its entries.
  mutate([&](State& s) { s.Users[0].Folder = house.a; });
  idxUpdate();
  EXPECT_FALSE(get(usb + "/photo.jpg"));

  // A person's folder inside the walked base that is gone keeps its entries too.
  writeFile(house.a + "/kept.jpg", "k");
  idxUpdate();
  setCaption(house.a + "/kept.jpg", "貓");
  fs::rename(house.a, house.disk.path() + "/away");
  idxUpdate();
  ASSERT_TRUE(get(house.a + "/kept.jpg"));
  EXPECT_EQ(get(house.a + "/kept.jpg")->Caption, "貓");
}

TEST_F(IndexerTest, TheFirstPassWaitsForTheAutomounter) {
  test::EnvVar automount("TARNHOLD_AUTOMOUNT", "1");
  ASSERT_FALSE(chans().usbFirstScan.closed());
  writeFile(house.owner + "/a.txt", "a");
  TestClock clk(1'750'000'000);  // frozen: only a wake-up ends the start delay
  setClock(&clk);
  std::thread task(indexer);
  idxWake();
  // The task now waits for the first USB scan; it may not pass before the scan is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idxDiagView()["neverRan"], true);
  EXPECT_TRUE(paths().empty());
  chans().usbFirstScan.close();
  for (int i = 0; i < 1200 && paths().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(paths(), (std::vector<std::string>{house.owner + "/a.txt"}));
  idxStopTask();
  task.join();
  setClock(nullptr);
}

// What a phone backup does when a photo arrives: every wake-up gets the task a pass at once,
// with the clock standing still (neither the start delay nor the 15 minutes pass).
TEST_F(IndexerTest, AWakeUpGetsAPassAtOnce) {
  chans().usbFirstScan.close();
  TestClock clk(1'750'000'000);
  setClock(&clk);
  std::thread task(indexer);
  auto indexedSoon = [&](const std::string& path) {
    for (int i = 0; i < 1200 && !get(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return get(path) != nullptr;
  };
  writeFile(house.a + "/DCIM/one.jpg", "1");
  idxWake();
  EXPECT_TRUE(indexedSoon(house.a + "/DCIM/one.jpg"));
  writeFile(house.a + "/DCIM/two.jpg", "2");
  idxWake();
  EXPECT_TRUE(indexedSoon(house.a + "/DCIM/two.jpg"));
  idxStopTask();
  task.join();
  setClock(nullptr);
}

// A capture time read from the file name stays marked as such, so the photo wall (which
// takes the index's time) shows the viewer's "by file name" note as when it reads the file.
TEST_F(IndexerTest, ADateFromTheFileNameKeepsItsSource) {
  const std::string named = house.owner + "/IMG_20220304_111213.jpg", plain = house.owner + "/plain.jpg";
  writeFile(named, "no exif");
  writeFile(plain, "no exif either");
  idxUpdate();
  struct tm tm {};
  tm.tm_year = 122, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 11, tm.tm_min = 12, tm.tm_sec = 13, tm.tm_isdst = -1;
  ASSERT_TRUE(get(named));
  EXPECT_EQ(get(named)->Taken, int64_t(mktime(&tm)));
  EXPECT_TRUE(get(named)->TakenName);
  EXPECT_EQ(get(plain)->Taken, 0);
  EXPECT_FALSE(get(plain)->TakenName);
  struct stat st {};
  ASSERT_EQ(::stat(named.c_str(), &st), 0);
  auto t = idxPhotoTime(named, st);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->source, "name");
  EXPECT_EQ(photoTime(named, st).source, "name");
}

// A video is dated by the date in its name (never opened), a copy's file time is not a date;
// an entry an older index holds without that date gets it at the next pass.
TEST_F(IndexerTest, AVideoIsDatedByItsNameAlsoInAnOlderIndex) {
  const std::string named = house.owner + "/Clips/VID_20240916_140000.mp4", plain = house.owner + "/Clips/clip.mp4";
  writeFile(named, "not a video");
  writeFile(plain, "nor this");
  idxUpdate();
  struct tm tm {};
  tm.tm_year = 124, tm.tm_mon = 8, tm.tm_mday = 16, tm.tm_hour = 14, tm.tm_isdst = -1;
  const int64_t filmed = int64_t(mktime(&tm));
  ASSERT_TRUE(get(named) && get(plain));
  EXPECT_EQ(get(named)->Taken, filmed);
  EXPECT_TRUE(get(named)->TakenName);
  EXPECT_EQ(get(plain)->Taken, 0);
  setCaption(named, "a day at the zoo");
  {
    std::unique_lock l(idx().mu);
    auto& e = idx().entries.at(named);
    e->Taken = 0;
    e->TakenName = false;
  }
  idxUpdate();
  EXPECT_EQ(get(named)->Taken, filmed);
  EXPECT_TRUE(get(named)->TakenName);
  EXPECT_EQ(get(named)->Caption, "a day at the zoo") << "the file did not change";
  EXPECT_EQ(get(plain)->Taken, 0);
}

// Enough files for the pass's set of seen paths to grow a few times: a second pass drops
// exactly the files that vanished.
TEST_F(IndexerTest, APassDropsExactlyTheVanishedFiles) {
  auto file = [&](int i) { return house.owner + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat"; };
  for (int i = 0; i < 3000; ++i) writeFile(file(i), "x");
  idxUpdate();
  ASSERT_EQ(paths().size(), 3000u);
  for (int i = 0; i < 3000; i += 250) fs::remove(file(i));
  idxUpdate();
  std::vector<std::string> got = paths();
  EXPECT_EQ(got.size(), 3000u - 12);
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(std::binary_search(got.begin(), got.end(), file(i)), i % 250 != 0) << file(i);
}

TEST_F(IndexerTest, NoRootsLogsAndEmptiesTheTable) {
  writeFile(house.owner + "/a.txt", "a");
  idxUpdate();
  ASSERT_FALSE(paths().empty());
  mutate([&](State& s) {
    s.Base = "";
    s.owner().Root = "";
    s.Users.clear();
  });
  idxUpdate();
  EXPECT_TRUE(paths().empty());
  EXPECT_NE(house.data.readFile("tarnhold.log").find("搜尋索引：沒有要掃的資料夾（根目錄、本人資料夾都還沒設定或找不到）"),
            std::string::npos);
}

TEST_F(IndexerTest, PassOffersItsChangeToBothCaptionWorkers) {
  writeFile(house.owner + "/a.txt", "a");
  while (chans().houseCapWake.size()) chans().houseCapWake.pop();
  while (chans().nasCapWake.size()) chans().nasCapWake.pop();
  idxUpdate();
  ASSERT_EQ(chans().houseCapWake.size(), 1u);
  EXPECT_TRUE(chans().houseCapWake.pop());
  EXPECT_TRUE(chans().nasCapWake.pop());
  idxUpdate();  // nothing changed
  EXPECT_FALSE(chans().houseCapWake.pop());
  EXPECT_FALSE(chans().nasCapWake.pop());
}

TEST_F(IndexerTest, TextHeads) {
  std::string p = house.disk.file("bom.txt");
  writeFile(p, "\xEF\xBB\xBF" "早安 hello \xE5\xAD");  // ends inside a three-byte character
  EXPECT_EQ(readTextHead(p, 1000), "早安 hello ");
  writeFile(p, "ab\xFF" "cd");
  EXPECT_EQ(readTextHead(p, 1000), "ab");  // up to three last bytes go while bad bytes remain
  writeFile(p, "a\xFF" "bcdef");
  EXPECT_EQ(readTextHead(p, 1000), "abc");  // three went, the bad byte left is dropped
  writeFile(p, "ab\xF0\x9F\x98");           // a four-byte character cut after three
  EXPECT_EQ(readTextHead(p, 1000), "ab");
  writeFile(p, "早安");
  EXPECT_EQ(readTextHead(p, 4), "早");  // the cut second character is dropped
  EXPECT_EQ(readTextHead(house.disk.file("missing.txt"), 10), "");
  EXPECT_EQ(htmlUnescape("&amp;lt; &lt;b&gt; &quot;x&apos; &amp;"), "&lt; <b> \"x' &");
  EXPECT_TRUE(natLess("ppt/slides/slide2.xml", "ppt/slides/slide10.xml"));
  EXPECT_FALSE(natLess("slide10", "slide2"));
  EXPECT_TRUE(natLess("a", "b"));
}

TEST_F(IndexerTest, OfficeFiles) {
  std::string docx = house.disk.file("letter.docx");
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "<w:p><w:r><w:t>word" + std::to_string(i) + "</w:t></w:r></w:p>";
  makeZip(docx, {{"[Content_Types].xml", "<Types/>"},
                 {"word/document.xml", "<w:document><w:body>" + body + "<w:t xml:space=\"preserve\">A &amp; B</w:t></w:body></w:document>"}});
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "word" + std::to_string(i) + " ";
  want += "A & B \n";
  EXPECT_EQ(officeText(docx, 16384), want);
  EXPECT_EQ(officeText(docx, 20), want.substr(0, 20));

  std::string pptx = house.disk.file("deck.pptx");
  std::vector<std::pair<std::string, std::string>> slides;
  for (int i : {10, 2, 12, 1, 11, 3, 4, 5, 6, 7, 8, 9})
    slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", "<p:sld><a:t>s" + std::to_string(i) + "</a:t></p:sld>"});
  slides.push_back({"ppt/slides/_rels/slide1.xml.rels", "<a:t>not a slide</a:t>"});
  makeZip(pptx, slides);
  EXPECT_EQ(officeText(pptx, 16384), "s1 \ns2 \ns3 \ns4 \ns5 \ns6 \ns7 \ns8 \ns9 \ns10 \ns11 \ns12 \n");
  EXPECT_EQ(officeText(house.disk.file("missing.docx"), 100), "");
}

TEST_F(IndexerTest, OfficeReadsAreBoundedPerFile) {
  // 5,000 members of 32 KiB: the first 2,100 hold no text, the rest do. A bound of 64 MiB
  // read in all stops before the text starts.
  std::string p = house.disk.file("bomb.pptx");
  std::string spec = p + ".py";
  python(
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
      "for i in range(1,5001):\n"
      " t=b\"<a:t>x</a:t>\" if i>2100 else b\"\"\n"
      " z.writestr(\"ppt/slides/slide%d.xml\"%i, t+b\" \"*32768)\n"
      "z.close()",
      {p});
  EXPECT_EQ(officeText(p, 16384).find('x'), std::string::npos);
}

TEST_F(IndexerTest, AHangingPdftotextMeetsItsDeadline) {
  // A hand-made PDF with one line of text, and a pdftotext that never ends.
  std::string pdf = house.owner + "/contract.pdf";
  std::string content = "BT /F1 12 Tf 72 720 Td (insurance contract) Tj ET";
  std::string doc = "%PDF-1.4\n";
  std::vector<size_t> offs;
  auto obj = [&](const std::string& body) {
    offs.push_back(doc.size());
    doc += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  size_t xref = doc.size();
  doc += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t o : offs) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    doc += line;
  }
  doc += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  writeFile(pdf, doc);

  std::string bin = house.disk.path() + "/bin";
  writeFile(bin + "/pdftotext", "#!/bin/sh\nexec sleep 600\n");
  chmod((bin + "/pdftotext").c_str(), 0755);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  idxSetPdfDeadline(1000);
  std::string text = extractText(pdf, 16384);
  setenv("PATH", oldPath.c_str(), 1);
  idxSetPdfDeadline(60000);
  EXPECT_NE(text.find("insurance contract"), std::string::npos) << text;

  idxUpdate();
  ASSERT_TRUE(get(pdf));
  EXPECT_EQ(get(pdf)->PdfV, 1);
  EXPECT_EQ(get(pdf)->Kind, "pdf");
}

TEST_F(IndexerTest, AddOneIndexesAFileAtOnce) {
  std::string p = house.owner + "/new.md";
  writeFile(p, "# 標題");
  idxAddOne(p);
  ASSERT_TRUE(get(p));
  EXPECT_EQ(get(p)->Text, "# 標題");
  idxAddOne(house.owner + "/missing.md");
  EXPECT_FALSE(get(house.owner + "/missing.md"));
}

namespace {

// Takes root's file-permission overrides out of this thread's effective capabilities for its
// lifetime, so that a folder of mode 000 cannot be read by the pass that runs here.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = ::syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct cut[2] = {saved_[0], saved_[1]};
    cut[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &hdr_, cut) == 0;
  }
  ~NoPermissionOverride() {
    if (ok_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

}  // namespace

// A pass that cannot read a folder, or finds a root empty while the index holds many files
// below it, keeps their entries and captions; a pass that reads the folder drops exactly
// the files it saw gone.
TEST_F(IndexerTest, AFolderThatCannotBeReadKeepsItsEntriesAndCaptions) {
  const std::string locked = house.a + "/locked";
  writeFile(locked + "/photo.jpg", "p");
  writeFile(locked + "/note.txt", "n");
  const std::string usb = house.disk.path() + "/usb";
  auto usbFile = [&](int i) { return usb + "/f" + std::to_string(i) + ".jpg"; };
  for (int i = 0; i < 12; ++i) writeFile(usbFile(i), "u");
  mutate([&](State& s) { s.Users[1].Folder = usb; });
  idxUpdate();
  ASSERT_TRUE(get(locked + "/photo.jpg"));
  setCaption(locked + "/photo.jpg", "鎖住的貓");
  setCaption(usbFile(0), "隨身碟");

  ::chmod(locked.c_str(), 0);
  fs::rename(usb, house.disk.path() + "/away");  // an empty mount point stays behind
  fs::create_directories(usb);
  {
    NoPermissionOverride cut;
    if (!cut.ok()) GTEST_SKIP() << "cannot change this thread's capabilities";
    idxUpdate();
  }
  ::chmod(locked.c_str(), 0755);
  ASSERT_TRUE(get(locked + "/photo.jpg"));
  EXPECT_EQ(get(locked + "/photo.jpg")->Caption, "鎖住的貓");
  EXPECT_TRUE(get(locked + "/note.txt"));
  ASSERT_TRUE(get(usbFile(0)));
  EXPECT_EQ(get(usbFile(0))->Caption, "隨身碟");
  EXPECT_TRUE(get(usbFile(11)));

  // Read again: what is gone goes, the rest keeps its captions.
  fs::remove(locked + "/note.txt");
  fs::remove(usb);
  fs::rename(house.disk.path() + "/away", usb);
  fs::remove(usbFile(11));
  idxUpdate();
  EXPECT_EQ(get(locked + "/photo.jpg")->Caption, "鎖住的貓");
  EXPECT_FALSE(get(locked + "/note.txt"));
  EXPECT_EQ(get(usbFile(0))->Caption, "隨身碟");
  EXPECT_FALSE(get(usbFile(11)));
}

// A caption written while the pass extracts a file's text is kept when the pass stores it.
TEST_F(IndexerTest, ACaptionWrittenDuringASlowExtractionSurvives) {
  const std::string pdf = house.owner + "/letter.pdf", bin = house.disk.path() + "/bin";
  const std::string started = house.disk.path() + "/started", release = house.disk.path() + "/release";
  writeFile(pdf, "%PDF-1.4 not really");
  writeFile(bin + "/pdftotext", "#!/bin/sh\ntouch " + started + "\nwhile [ ! -e " + release +
                                    " ]; do sleep 0.05; done\necho letter text\n");
  chmod((bin + "/pdftotext").c_str(), 0755);
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  std::thread pass(idxUpdate);
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  {
    // The caption code swaps in a captioned copy (here of an entry it made itself).
    auto e = std::make_shared<IdxEntry>();
    e->Path = pdf;
    e->Name = "letter.pdf";
    e->Kind = "pdf";
    e->Caption = "給奶奶的信";
    e->CapMan = true;
    std::unique_lock l(idx().mu);
    idx().entries[pdf] = std::move(e);
  }
  writeFile(release, "");
  pass.join();
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(get(pdf));
  EXPECT_EQ(get(pdf)->Caption, "給奶奶的信");
  EXPECT_TRUE(get(pdf)->CapMan);
  EXPECT_NE(get(pdf)->Text.str().find("letter text"), std::string::npos);
}
