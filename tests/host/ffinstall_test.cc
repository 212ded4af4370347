#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "host/ffinstall.h"
#include "host/pkgjob.h"
#include "media/ffmpeg.h"
#include "server/config.h"
#include "server/timescale.h"
#include "server/version.h"
#include "support/env.h"
#include "support/filesite.h"
#include "support/tempdir.h"
#include "support/wait.h"

// The ffmpeg installer in process against a loopback download site: archives made here around
// this machine's ffmpeg, the digest check before anything is unpacked, the choice of the
// program inside, the verification, the progress record and the package-manager path.
namespace th {
namespace {

using test::archiveOf;

std::string slurp(const std::string& p) { return readFile(p).data; }

class FFInstall : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  test::TempDir work;
  test::FileSite site;
  std::string real = slurp("/usr/bin/ffmpeg");
  std::string tools = joinPath(settings().dataDir, "tools");
  std::string marker = work.file("ran");
  std::string old = "#!/bin/sh\necho 'ffmpeg version old'\n";
  std::unique_ptr<test::EnvVar> sources, docker;

  void SetUp() override {
    if (real.empty()) GTEST_SKIP() << "needs /usr/bin/ffmpeg";
    ffHooksInstall();
    ffDiscoveryForget();
    ffJobResetForTest();
    docker = std::make_unique<test::EnvVar>("TARNHOLD_DOCKER", nullptr);
  }
  void TearDown() override {
    sources.reset();
    ffDiscoveryForget();
    ffJobResetForTest();
  }
  // A script named ffmpeg that leaves the marker and prints `says`.
  std::string script(const std::string& says) {
    return "#!/bin/sh\ntouch '" + marker + "'\necho '" + says + "'\n";
  }
  // Serves the archive under `path`; the source names its digest unless `digest` is given.
  FFSource serve(const std::string& path, const std::string& body, test::FileSite::Reply r = {},
                 std::string digest = "") {
    r.body = body;
    site.put(path, r);
    return {site.url(path), digest.empty() ? sha256Hex(body) : digest};
  }
  void useSources(const std::vector<FFSource>& list) {
    Json j = Json::array();
    for (auto& s : list) j.push_back({{"url", s.url}, {"sha256", s.sha256}});
    std::ofstream(work.file("sources.json")) << j.dump();
    sources.reset();
    sources = std::make_unique<test::EnvVar>("TARNHOLD_FF_SOURCES", work.file("sources.json").c_str());
  }
  FFJob runToEnd() {
    startFFInstall();
    FFJob j;
    EXPECT_TRUE(test::eventually(
        [&] {
          j = ffJob();
          return j.State == "done" || j.State == "error";
        },
        std::chrono::seconds(60)));
    return j;
  }
  bool leftovers() {
    DIR* d = ::opendir(tools.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) found = found || hasPrefix(e->d_name, ".dl");
    ::closedir(d);
    return found;
  }
  std::string log() { return data.readFile("tarnhold.log"); }
};

TEST_F(FFInstall, NextSourceAfterA404ThenTheBinProgramIsInstalledAndFound) {
  const std::string pad = randomBytes(2 << 20);  // xz cannot shrink it: the download takes pieces
  const std::string tar = archiveOf({{"ffmpeg-x/ffmpeg", script("ffmpeg version top")},
                                     {"ffmpeg-x/bin/ffmpeg", real},
                                     {"ffmpeg-x/pad", pad, 0644}});
  FFJob half;
  test::FileSite::Reply slow;
  slow.pauseAt = tar.size() / 2;
  const int halfPct = int(slow.pauseAt * 100 / tar.size());
  slow.pause = [&] {
    test::eventually([&] { return ffJob().Pct == halfPct; });
    half = ffJob();
  };
  useSources({{site.url("/gone.tar.xz"), std::string(64, 'a')}, serve("/ff.tar.xz", tar, slow)});
  const FFJob end = runToEnd();
  EXPECT_EQ(end.State, "done") << end.Msg;
  EXPECT_EQ(end.Pct, 100);
  EXPECT_EQ(half.State, "downloading");
  EXPECT_EQ(half.Pct, halfPct);
  EXPECT_EQ(half.Msg, th::sprintf("%d / %d MB", slow.pauseAt >> 20, tar.size() >> 20));
  EXPECT_EQ(site.asked("/gone.tar.xz"), 1);
  EXPECT_EQ(site.agent(), "Tarnhold/" + Version());

  const std::string installed = joinPath(tools, "ffmpeg");
  EXPECT_TRUE(slurp(installed) == real) << "the ffmpeg under bin/ wins over the one above it";
  EXPECT_FALSE(pathExists(marker));
  Json st = ffStatus();
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["path"], installed);  // found at once, before the machine's own
  EXPECT_EQ(st["job"], (Json{{"state", "done"}, {"pct", 100}}));
  EXPECT_NE(log().find("FFmpeg 安裝失敗（" + site.url("/gone.tar.xz") + "）：HTTP 404"), std::string::npos) << log();
  EXPECT_NE(log().find("FFmpeg 安裝完成：" + installed), std::string::npos) << log();
  EXPECT_FALSE(leftovers());
}

TEST_F(FFInstall, ZipWithBackslashNamesTakesTheBinEntry) {
  const std::string zip = archiveOf({{"ffmpeg-x\\ffmpeg", script("ffmpeg version top")},
                                     {"ffmpeg-x\\bin\\ffmpeg", real},
                                     {"ffmpeg-x\\doc\\ffmpeg.txt", "x"}},
                                    true);
  useSources({serve("/ff.zip", zip)});
  EXPECT_EQ(runToEnd().State, "done");
  EXPECT_TRUE(slurp(joinPath(tools, "ffmpeg")) == real);
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(tools, "ffmpeg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Every failing source ends in the job's error with the installed program as it was and no
// temporary folder left.
TEST_F(FFInstall, FailuresLeaveTheInstalledProgramAlone) {
  const std::string liar = archiveOf({{"ffmpeg-x/bin/ffmpeg", script("something else")}});
  const std::string good = archiveOf({{"ffmpeg-x/bin/ffmpeg", real}});
  test::FileSite::Reply cut, longer;
  cut.cutAt = good.size() / 2;
  longer.length = (long long)good.size() + 10;
  struct Case {
    const char* what;
    FFSource src;
    std::string want;  // the error's beginning
    bool ran;          // whether the archive's program ran
  } cases[] = {
      {"digest differs", serve("/a.tar.xz", liar, {}, sha256Hex("other")), "sha256 mismatch", false},
      {"closed early", serve("/b.tar.xz", good, cut), "incomplete download", false},
      {"longer length announced", serve("/c.tar.xz", good, longer), "incomplete download", false},
      {"404", {site.url("/none.tar.xz"), sha256Hex(good)}, "HTTP 404", false},
      {"prints no version", serve("/d.tar.xz", liar), "verify failed: <nil>", true},
      {"no ffmpeg inside", serve("/e.tar.xz", archiveOf({{"x/ffprobe", real}})), "ffmpeg not in archive", false},
      {"only a link named ffmpeg", serve("/f.tar.xz", archiveOf({{"x/bin/ffmpeg", "", 0777, "/usr/bin/ffmpeg"}})),
       "ffmpeg not in archive", false},
      {"zip without it", serve("/g.zip", archiveOf({{"a\\ffprobe", real}}, true)), "ffmpeg not in archive", false},
  };
  mkdirAll(tools, 0755);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileDirect(joinPath(tools, "ffmpeg"), old, 0755);
    ::unlink(marker.c_str());
    useSources({c.src});
    const FFJob j = runToEnd();
    EXPECT_EQ(j.State, "error");
    EXPECT_EQ(j.Pct, 0);
    EXPECT_TRUE(hasPrefix(j.Msg, c.want)) << j.Msg;
    EXPECT_EQ(pathExists(marker), c.ran);
    EXPECT_EQ(slurp(joinPath(tools, "ffmpeg")), old);
    EXPECT_FALSE(leftovers());
  }
}

// Names that climb out of the unpack folder put nothing outside it.
TEST_F(FFInstall, ArchiveNamesCannotLeaveTheTemporaryFolder) {
  const std::string tar = archiveOf({{"../../evil", "x"},
                                     {"ffmpeg-x/../../../ffmpeg", script("ffmpeg version climb")},
                                     {"/abs-evil", "x"},
                                     {"ffmpeg-x/up", "", 0777, "../../.."},
                                     {"ffmpeg-x/up/escaped", "x"}});
  useSources({serve("/climb.tar.xz", tar)});
  const FFJob j = runToEnd();
  EXPECT_EQ(j.State, "error");
  for (auto& p : {joinPath(settings().dataDir, "evil"), joinPath(tools, "evil"), joinPath(tools, "escaped"),
                  joinPath(settings().dataDir, "escaped"), joinPath(tools, "ffmpeg"), std::string("/abs-evil")})
    EXPECT_FALSE(pathExists(p)) << p;
  EXPECT_FALSE(pathExists(marker));
  EXPECT_FALSE(leftovers());
}

TEST_F(FFInstall, OneJobAtATimeAndAFinishedOneStartsAgain) {
  const std::string good = archiveOf({{"ffmpeg-x/bin/ffmpeg", real}});
  test::FileSite::Reply held;
  std::atomic<bool> release{false};
  held.pauseAt = 1;
  held.pause = [&] { test::eventually([&] { return release.load(); }); };
  useSources({serve("/ff.tar.xz", good, held)});
  std::vector<std::thread> clicks;
  for (int i = 0; i < 8; i++) clicks.emplace_back([] { startFFInstall(); });
  for (auto& t : clicks) t.join();
  ASSERT_TRUE(test::eventually([&] { return site.asked("/ff.tar.xz") == 1; }));
  EXPECT_EQ(ffJob().State, "downloading");
  release = true;
  ASSERT_TRUE(test::eventually([&] { return ffJob().State == "done"; }));
  EXPECT_EQ(site.asked("/ff.tar.xz"), 1);
  EXPECT_EQ(runToEnd().State, "done");
  EXPECT_EQ(site.asked("/ff.tar.xz"), 2);
}

TEST_F(FFInstall, NoSourceAndAStalledServer) {
  useSources({});
  EXPECT_EQ(runToEnd().Msg, "no source");

  struct Rescale {
    ~Rescale() { reloadTimeScale(); }
  } rescale;
  test::EnvVar dev("TARNHOLD_DEV", "1"), scale("TARNHOLD_TIME_SCALE", "0.01");
  reloadTimeScale();
  const std::string good = archiveOf({{"ffmpeg-x/bin/ffmpeg", real}});
  test::FileSite::Reply stall;
  stall.cutAt = 100;
  stall.stall = true;
  useSources({serve("/stall.tar.xz", good, stall), {site.url("/none.tar.xz"), sha256Hex(good)}});
  const FFJob j = runToEnd();
  EXPECT_EQ(j.Msg, "HTTP 404");
  EXPECT_NE(log().find("FFmpeg 安裝失敗（" + site.url("/stall.tar.xz") + "）：GET"), std::string::npos) << log();
  EXPECT_EQ(site.asked("/none.tar.xz"), 1);
}

TEST(FFSources, ArchitecturesAndTheListFile) {
  EXPECT_TRUE(ffSourcesFor("").empty());
  EXPECT_TRUE(ffSourcesFor("mips").empty());
  const std::string a = ffArch();
  EXPECT_TRUE(a == "amd64" || a == "arm64" || a == "armhf" || a.empty()) << a;
  test::TempDir t;
  std::ofstream(t.file("s.json")) << R"([{"url": "https://a/x.tar.xz", "sha256": "ABC"}, {"sha256": "no url"}])";
  test::EnvVar v("TARNHOLD_FF_SOURCES", t.file("s.json").c_str());
  auto list = ffSources();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "https://a/x.tar.xz");
  EXPECT_EQ(list[0].sha256, "abc");
  std::ofstream(t.file("s.json")) << "{not json";
  EXPECT_TRUE(ffSources().empty());
}

// In a container as root with apk: the package manager installs it.
TEST_F(FFInstall, PackageManagerPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "the package-manager path runs only as root";
  std::ofstream(work.file("apk")) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + work.file("apk.log") +
                                         "'\necho 'fetching'\nif [ -e '" + work.file("fail") +
                                         "' ]; then echo 'ERROR: ffmpeg (no such package)'; exit 1; fi\n";
  ::chmod(work.file("apk").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  test::EnvVar path("PATH", (work.path() + ":" + (oldPath ? oldPath : "/usr/bin:/bin")).c_str());
  docker.reset();
  docker = std::make_unique<test::EnvVar>("TARNHOLD_DOCKER", "1");
  ASSERT_TRUE(canApk());
  FFJob j = runToEnd();
  EXPECT_EQ(j.State, "done") << j.Msg;
  EXPECT_EQ(j.Pct, 100);
  EXPECT_EQ(slurp(work.file("apk.log")), "add --no-cache ffmpeg libheif-tools\n");
  std::ofstream(work.file("fail")) << "";
  j = runToEnd();
  EXPECT_EQ(j.State, "error");
  EXPECT_EQ(j.Msg, "fetching\nERROR: ffmpeg (no such package)");
}

}  // namespace
}  // namespace th
