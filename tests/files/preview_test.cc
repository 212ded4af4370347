/*
 * Tests file previews: the kind chosen by extension, the first MiB of a text file as valid UTF-8,
 * and the office route with its profile, locale, missing parts and deadline. Shell scripts and
 * empty files play the part of soffice, so that its output, exit status and hanging can be set up
 * at will. Environment variables and the soffice deadline belong to the whole process; EnvVar
 * restores the former, and the tests that shorten the deadline set it back to 180 s. The last test
 * starts its own binary a second time and tells the two runs apart by an environment variable.
 */
#include "files/preview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "server/errors.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which endsSoon takes as a process that
  // is gone.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in program: a shell script at `path`.
void script(const std::string& path, const std::string& body) {
  // Files made by a stream have no execute permission, so the mode is set afterwards; without it
  // the script could not be started.
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Sets a variable for the length of a scope and puts the earlier state back at its end. A null
// value unsets the variable, while "" sets it to an empty string.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // the variable was not set, so the destructor unsets it again.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Whether the process ends (or is left a zombie) within 30 s.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name in brackets. A killed process whose parent has not
    // collected it stays listed with Z, and counts as ended.
    if (st.empty() || st.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(Preview, KindsByLastExtension) {
  // The expected kind of office files depends on whether soffice is found on the machine running
  // the test.
  const bool office = !findSoffice().empty();
  struct {
    const char* path;
    std::string kind;
  } cases[] = {{"/x/Report.DOCX", office ? "office" : "needOffice"},
               {"/x/sheet.xlsx", office ? "office" : "needOffice"},
               {"/x/a.PDF", "pdf"},
               {"/x/archive.tar.txt", "text"},
               {"/x/x.ts", "text"},
               {"/x/page.HTML", "text"},
               {"/x/README", ""},
               {"/x/Notes.pages", ""},
               {"/x.docx/file", ""},
               {"/x/photo.jpg", ""}};
  // Case does not matter and only the last extension of the file name counts: "archive.tar.txt" is
  // text, and the .docx of a folder name is ignored.
  for (auto& c : cases) EXPECT_EQ(previewKind(c.path), c.kind) << c.path;
  EXPECT_EQ(textPreviewExts().size(), 37u);
}

TEST(Preview, TextHeads) {
  test::TempDir t;
  const size_t mib = 1048576;
  // A file of exactly the limit is complete; a single byte more sets the flag for more text.
  writeFile(t.file("exact.txt"), std::string(mib, 'a'));
  writeFile(t.file("over.txt"), std::string(mib + 1, 'a'));
  // A three-byte character (早, E6 97 A9) cut by the 1 MiB limit.
  std::string cut(mib - 1, 'a');
  // The limit keeps one byte of the character, E6, which is dropped again; that is why the size
  // checked below is 1 MiB less one.
  cut.append("\xE6\x97\xA9" "tail");
  writeFile(t.file("cut.txt"), cut);
  writeFile(t.file("bom.txt"), "\xEF\xBB\xBF" "早安");
  // Up to three last bytes go while the text is not valid UTF-8 (a character cut at the end,
  // or bad bytes anywhere); bad bytes that remain become U+FFFD.
  writeFile(t.file("bad.txt"), "a\xFF" "b\xE6\x97" "c1234");
  writeFile(t.file("badend.txt"), "ok\xFF");
  writeFile(t.file("cut2.txt"), "ok\xF0\x9F\x98");
  writeFile(t.file("nocut.txt"), "ok\xE0\x80");
  // In bad.txt the bytes "234" go first, but FF is still in the text. Dropping stops at three, and
  // then FF and the incomplete E6 97 become one U+FFFD each, which leaves "c1" at the end. In
  // cut2.txt the three bytes dropped are the whole broken character, so "ok" needs no replacement.
  struct {
    const char* name;
    bool more;
    std::string head, tail;
  } cases[] = {{"exact.txt", false, "aaa", "aaa"},
               {"over.txt", true, "aaa", "aaa"},
               {"cut.txt", true, "aaa", "aaa"},
               {"bom.txt", false, "早安", "早安"},
               {"bad.txt", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c1", "c1"},
               {"badend.txt", false, "ok", "ok"},
               {"cut2.txt", false, "ok", "ok"},
               {"nocut.txt", false, "ok", "ok"}};
  for (auto& c : cases) {
    TextPreview p = readTextPreview(t.file(c.name));
    EXPECT_EQ(p.more, c.more) << c.name;
    EXPECT_EQ(p.text.substr(0, c.head.size()), c.head) << c.name;
    EXPECT_EQ(p.text.substr(p.text.size() - c.tail.size()), c.tail) << c.name;
  }
  EXPECT_EQ(readTextPreview(t.file("cut.txt")).text.size(), mib - 1);
  EXPECT_EQ(readTextPreview(t.file("exact.txt")).text.size(), mib);
  try {
    // Has to throw; if it returns, the next line records the failure.
    readTextPreview(t.file("missing.txt"));
    ADD_FAILURE() << "no error";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "noFile");
  }
}

TEST(Preview, SmallHelpers) {
  EXPECT_EQ(fileURL("/data/lo-profile-3"), "file:///data/lo-profile-3");
  // Slashes stay, and other bytes outside the plain set are escaped one by one: 李 is three UTF-8
  // bytes and becomes three escapes.
  EXPECT_EQ(fileURL("/home/my docs/李/x"), "file:///home/my%20docs/%E6%9D%8E/x");
  // A relative path gets a leading slash, so that its first part is not read as a host name.
  EXPECT_EQ(fileURL("rel/x"), "file:///rel/x");
  EXPECT_EQ(xmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  test::TempDir t;
  EXPECT_EQ(findPDF(t.path()), "");
  writeFile(t.file("b.PDF"), "x");
  writeFile(t.file("a.txt"), "x");
  writeFile(t.file("c.pdf"), "x");
  // The extension matches in either case, and of b.PDF and c.pdf the first by name is taken.
  EXPECT_EQ(findPDF(t.path()), t.file("b.PDF"));
  EXPECT_EQ(findPDF(t.file("none")), "");
}

TEST(Preview, ProfileIsWrittenOnceWithTheFontPairs) {
  test::DataDirFixture data;
  // Profile folders under two other names, which are expected to be gone once lo-profile-3 has
  // been made.
  fs::create_directories(data.file("lo-profile/user"));
  fs::create_directories(data.file("lo-profile-2"));
  std::string dir = loProfile();
  EXPECT_EQ(dir, data.file("lo-profile-3"));
  EXPECT_FALSE(fs::exists(data.file("lo-profile")));
  EXPECT_FALSE(fs::exists(data.file("lo-profile-2")));
  EXPECT_TRUE(fs::is_directory(dir + "/user/fonts"));
  std::string xml = readFile(dir + "/user/registrymodifications.xcu");
  EXPECT_NE(xml.find("\"AsianTypography\" oor:op=\"fuse\"><value>true"), std::string::npos);
  EXPECT_NE(xml.find("<value>zh-TW</value>"), std::string::npos);
  EXPECT_NE(xml.find("\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true"), std::string::npos);
  EXPECT_NE(xml.find("\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>true"), std::string::npos);
  const std::string font = cjkTarget();
  // Without a CJK font there are no pairs to count, so the rest is skipped; the checks above hold
  // either way.
  if (font.empty()) GTEST_SKIP() << "no CJK font here";
  EXPECT_EQ(font, "Noto Sans CJK TC");
  size_t pairs = 0;
  // Stepping one past the start of a match keeps find from returning the same one again.
  for (size_t at = 0; (at = xml.find("<value>Noto Sans CJK TC</value></prop></node>", at)) != std::string::npos; ++at)
    ++pairs;
  EXPECT_EQ(pairs, 45u);
  // With 45 pairs numbered from 0 the last entry is _44.
  EXPECT_NE(xml.find("oor:name=\"_44\" oor:op=\"replace\""), std::string::npos);
  EXPECT_NE(xml.find("<value>微軟正黑體</value>"), std::string::npos);
  // Never rewritten once there.
  writeFile(dir + "/user/registrymodifications.xcu", "kept");
  // Other profile folders are cleared only when the profile is first written, so this one stays on
  // the second call.
  fs::create_directories(data.file("lo-profile"));
  loProfile();
  EXPECT_EQ(readFile(dir + "/user/registrymodifications.xcu"), "kept");
  EXPECT_TRUE(fs::exists(data.file("lo-profile")));
}

TEST(Preview, SofficeGetsAUTF8LocaleWhenNoneIsSetOrTheSetOneIsMissing) {
  test::TempDir t;
  // The script prints the locale it sees and its arguments, writes to both streams and exits with
  // 3, so one run shows environment, captured output and error text.
  script(t.file("soffice"), "echo \"LANG=[$LANG] ALL=[$LC_ALL] $*\"\necho oops >&2\nexit 3\n");
  // "xx_YY.UTF-8" is installed nowhere; C.UTF-8 and C everywhere. The suite reads file names
  // in the character set of LC_ALL, else LC_CTYPE, else LANG.
  struct {
    // A null pointer leaves the variable unset. An empty value counts as unset too: the second
    // case gets the same LANG as the first.
    const char *lang, *all, *ctype, *seen;
  } cases[] = {{nullptr, nullptr, nullptr, "LANG=[C.UTF-8] ALL=[]"},
               {"", "", nullptr, "LANG=[C.UTF-8] ALL=[]"},
               {"C.UTF-8", nullptr, nullptr, "LANG=[C.UTF-8] ALL=[]"},
               {nullptr, "C", nullptr, "LANG=[] ALL=[C]"},
               {"xx_YY.UTF-8", nullptr, nullptr, "LANG=[xx_YY.UTF-8] ALL=[C.UTF-8]"},
               {"C.UTF-8", "xx_YY.UTF-8", nullptr, "LANG=[C.UTF-8] ALL=[C.UTF-8]"},
               {"xx_YY.UTF-8", "C.UTF-8", nullptr, "LANG=[xx_YY.UTF-8] ALL=[C.UTF-8]"},
               {"xx_YY.UTF-8", nullptr, "C.UTF-8", "LANG=[xx_YY.UTF-8] ALL=[]"},
               {"C.UTF-8", nullptr, "xx_YY.UTF-8", "LANG=[C.UTF-8] ALL=[C.UTF-8]"}};
  // With nothing set, LANG becomes C.UTF-8. If the variable that decides names a locale that is
  // not installed, LC_ALL is set, because it outranks the other two. An installed locale is kept,
  // even plain C, and a missing LANG does no harm while LC_CTYPE is valid.
  for (auto& c : cases) {
    // The three guards end with each round, so no case sees the variables of the one before.
    EnvVar l("LANG", c.lang), a("LC_ALL", c.all), ct("LC_CTYPE", c.ctype);
    SofficeRun run = runSoffice(t.file("soffice"), {"--headless", "x y"});
    EXPECT_EQ(run.output, std::string(c.seen) + " --headless x y\noops\n")
        << "both streams in one buffer; LC_CTYPE=" << (c.ctype ? c.ctype : "-");
    EXPECT_EQ(run.error, "exit status 3");
  }
}

// The suite's program folder as Debian lays it out with only the word processor installed,
// reached through a link as /usr/bin/soffice is.
TEST(Preview, TheMissingPartOfTheSuiteIsNamedByTheFilesExtension) {
  test::TempDir t;
  fs::create_directories(t.file("program"));
  fs::create_directories(t.file("bin"));
  // The files are empty, so it is their presence that counts: libswlo.so for text documents,
  // libsclo.so for spreadsheets.
  for (const char* f : {"program/soffice", "program/soffice.bin", "program/libswlo.so"}) writeFile(t.file(f), "");
  // The link has to be followed to reach the libraries, since bin/ holds nothing but the link.
  fs::create_symlink(t.file("program/soffice"), t.file("bin/soffice"));
  const std::string so = t.file("bin/soffice");
  struct {
    const char *path, *missing;
  } cases[] = {{"/d/a.DOCX", ""}, {"/d/a.rtf", ""}, {"/d/房租.xlsx", "Calc"}, {"/d/a.ods", "Calc"},
               {"/d/a.pptx", "Impress"}, {"/d/a.odp", "Impress"}, {"/d/a.pdf", ""}, {"/d/noext", ""}};
  for (auto& c : cases) EXPECT_EQ(officePartMissing(so, c.path), c.missing) << c.path;
  // Adding the library is enough to clear the missing part for the same extension.
  writeFile(t.file("program/libsclo.so"), "");
  EXPECT_EQ(officePartMissing(so, "/d/a.xlsx"), "");
  // Not the suite's folder (no soffice.bin beside it), or no program at all: nothing is claimed.
  fs::remove(t.file("program/soffice.bin"));
  EXPECT_EQ(officePartMissing(so, "/d/a.pptx"), "");
  EXPECT_EQ(officePartMissing(t.file("nothing"), "/d/a.pptx"), "");
}

TEST(Preview, AHangingSofficeIsKilledWithItsChildren) {
  test::TempDir t;
  // The stand-in leaves a child behind (as soffice.bin would) and hangs.
  script(t.file("soffice"), "sleep 300 &\necho $! > " + t.file("child.pid") + "\nsleep 300\n");
  // 1.5 s instead of minutes. The script would sleep for 300 s, so an end within 60 s can only
  // come from the deadline.
  previewSetSofficeDeadline(std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  SofficeRun run = runSoffice(t.file("soffice"), {});
  // Set back before the checks, since an ASSERT that fails leaves the test at once.
  previewSetSofficeDeadline(std::chrono::milliseconds(180000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(run.error, "signal: killed");
  pid_t child = std::atoi(readFile(t.file("child.pid")).c_str());
  // atoi gives 0 for a missing or empty file, and 0 is not the child's process number.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(endsSoon(child)) << "the child still runs";
}

// A conversion that hangs, inside this test's own run: the stand-in takes the place of
// /usr/bin/soffice in a private mount namespace (the test runs itself again there), leaves a
// child behind as soffice.bin would, and never ends. It is killed with that child at the
// (shortened) deadline, answers previewFail, and leaves neither a rendering nor a work folder.
TEST(Preview, AHangingConversionIsKilledAndLeavesNothing) {
  // Holds the outer run's temporary folder in the inner run and is unset in the outer one.
  const char* inside = std::getenv("TH_PREVIEW_STANDIN");
  if (!inside) {
    if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "nothing to stand in for";
    test::TempDir t;
    script(t.file("soffice"), "sleep 300 &\necho $! > \"$TH_PREVIEW_STANDIN/child.pid\"\nsleep 300\n");
    const char* src = std::getenv("TH_SRC");
    // Resolved here, because /proc/self/exe names a different program in each process that looks
    // at it.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Binds the script over /usr/bin/soffice, passes the folder on in the variable and limits the
    // inner run to this one test. The folder stays until system() returns, so the script can write
    // child.pid there.
    const std::string cmd = std::string(src ? src : ".") + "/scripts/mntns-run --bind '" + t.file("soffice") +
                            "=/usr/bin/soffice' -- env TH_PREVIEW_STANDIN='" + t.path() + "' '" + self +
                            "' --gtest_filter=Preview.AHangingConversionIsKilledAndLeavesNothing";
    // A failed check in the inner run makes its exit status nonzero, which is how it reaches the
    // outer run.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run inside the namespace failed (its output is above)";
    return;
  }
  test::DataDirFixture data;
  const std::string doc = data.file("files/letter.docx");
  writeFile(doc, "not really a document");
  previewSetSofficeDeadline(std::chrono::milliseconds(1500));
  // Stays empty if officePreview returns normally, so the comparison below fails in that case too.
  std::string code;
  try {
    officePreview(doc);
  } catch (const apiErr& e) {
    code = e.code;
  }
  previewSetSofficeDeadline(std::chrono::milliseconds(180000));
  EXPECT_EQ(code, "previewFail");
  pid_t child = std::atoi(readFile(std::string(inside) + "/child.pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(endsSoon(child)) << "the stand-in's child still runs";
  std::vector<std::string> left;
  // The iterator throws if the folder is not there, so this also requires thumbs/doc to exist
  // after the failed conversion.
  for (auto& e : fs::directory_iterator(data.file("thumbs/doc"))) left.push_back(e.path().filename().string());
  // The message is evaluated only when the check fails, and then left has a first element.
  EXPECT_TRUE(left.empty()) << left.front();
}
