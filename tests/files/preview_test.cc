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
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in program: a shell script at `path`.
void script(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(Preview, KindsByLastExtension) {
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
  for (auto& c : cases) EXPECT_EQ(previewKind(c.path), c.kind) << c.path;
  EXPECT_EQ(textPreviewExts().size(), 37u);
}

TEST(Preview, TextHeads) {
  test::TempDir t;
  const size_t mib = 1048576;
  writeFile(t.file("exact.txt"), std::string(mib, 'a'));
  writeFile(t.file("over.txt"), std::string(mib + 1, 'a'));
  // A three-byte character (早, E6 97 A9) cut by the 1 MiB limit.
  std::string cut(mib - 1, 'a');
  cut.append("\xE6\x97\xA9" "tail");
  writeFile(t.file("cut.txt"), cut);
  writeFile(t.file("bom.txt"), "\xEF\xBB\xBF" "早安");
  // Invalid bytes anywhere make the last bytes (up to three) go as if cut, then U+FFFD.
  writeFile(t.file("bad.txt"), "a\xFF" "b\xE6\x97" "c1234");
  struct {
    const char* name;
    bool more;
    std::string head, tail;
  } cases[] = {{"exact.txt", false, "aaa", "aaa"},
               {"over.txt", true, "aaa", "aaa"},
               {"cut.txt", true, "aaa", "aaa"},
               {"bom.txt", false, "早安", "早安"},
               {"bad.txt", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c1", "c1"}};
  for (auto& c : cases) {
    TextPreview p = readTextPreview(t.file(c.name));
    EXPECT_EQ(p.more, c.more) << c.name;
    EXPECT_EQ(p.text.substr(0, c.head.size()), c.head) << c.name;
    EXPECT_EQ(p.text.substr(p.text.size() - c.tail.size()), c.tail) << c.name;
  }
  EXPECT_EQ(readTextPreview(t.file("cut.txt")).text.size(), mib - 1);
  EXPECT_EQ(readTextPreview(t.file("exact.txt")).text.size(), mib);
  try {
    readTextPreview(t.file("missing.txt"));
    ADD_FAILURE() << "no error";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "noFile");
  }
}

TEST(Preview, SmallHelpers) {
  EXPECT_EQ(fileURL("/data/lo-profile-3"), "file:///data/lo-profile-3");
  EXPECT_EQ(fileURL("/home/my docs/李/x"), "file:///home/my%20docs/%E6%9D%8E/x");
  EXPECT_EQ(fileURL("rel/x"), "file:///rel/x");
  EXPECT_EQ(xmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  test::TempDir t;
  EXPECT_EQ(findPDF(t.path()), "");
  writeFile(t.file("b.PDF"), "x");
  writeFile(t.file("a.txt"), "x");
  writeFile(t.file("c.pdf"), "x");
  EXPECT_EQ(findPDF(t.path()), t.file("b.PDF"));
  EXPECT_EQ(findPDF(t.file("none")), "");
}

TEST(Preview, ProfileIsWrittenOnceWithTheFontPairs) {
  test::DataDirFixture data;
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
  if (font.empty()) GTEST_SKIP() << "no CJK font here";
  EXPECT_EQ(font, "Noto Sans CJK TC");
  size_t pairs = 0;
  for (size_t at = 0; (at = xml.find("<value>Noto Sans CJK TC</value></prop></node>", at)) != std::string::npos; ++at)
    ++pairs;
  EXPECT_EQ(pairs, 45u);
  EXPECT_NE(xml.find("oor:name=\"_44\" oor:op=\"replace\""), std::string::npos);
  EXPECT_NE(xml.find("<value>微軟正黑體</value>"), std::string::npos);
  // Never rewritten once there.
  writeFile(dir + "/user/registrymodifications.xcu", "kept");
  fs::create_directories(data.file("lo-profile"));
  loProfile();
  EXPECT_EQ(readFile(dir + "/user/registrymodifications.xcu"), "kept");
  EXPECT_TRUE(fs::exists(data.file("lo-profile")));
}

TEST(Preview, SofficeGetsAUTF8LocaleOnlyWhenNoneIsSet) {
  test::TempDir t;
  script(t.file("soffice"), "echo \"LANG=[$LANG] ALL=[$LC_ALL] $*\"\necho oops >&2\nexit 3\n");
  struct {
    const char *lang, *all;
    bool added;
  } cases[] = {{nullptr, nullptr, true}, {"", "", true}, {"zh_TW.UTF-8", nullptr, false}, {nullptr, "C", false}};
  for (auto& c : cases) {
    EnvVar l("LANG", c.lang), a("LC_ALL", c.all);
    SofficeRun run = runSoffice(t.file("soffice"), {"--headless", "x y"});
    EXPECT_EQ(run.output.find("LANG=[C.UTF-8]") != std::string::npos, c.added) << run.output;
    EXPECT_NE(run.output.find("--headless x y"), std::string::npos);
    EXPECT_NE(run.output.find("oops"), std::string::npos) << "both streams in one buffer";
    EXPECT_EQ(run.error, "exit status 3");
  }
}

TEST(Preview, AHangingSofficeIsKilledWithItsChildren) {
  test::TempDir t;
  // The stand-in leaves a child behind (as soffice.bin would) and hangs.
  script(t.file("soffice"), "sleep 300 &\necho $! > " + t.file("child.pid") + "\nsleep 300\n");
  previewSetSofficeDeadline(std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  SofficeRun run = runSoffice(t.file("soffice"), {});
  previewSetSofficeDeadline(std::chrono::milliseconds(180000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(run.error, "signal: killed");
  pid_t child = std::atoi(readFile(t.file("child.pid")).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string st = readFile("/proc/" + std::to_string(child) + "/stat");
    gone = st.empty() || st.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the child still runs";
}
