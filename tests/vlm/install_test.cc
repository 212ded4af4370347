/*
 * Runs the Installer against a local nginx and checks three things after each step: the files in
 * the install folder, the error text, and the requests nginx logged. The fixture publishes a
 * server archive and two model files under a per-test prefix and hands the installer a file list
 * that a test may replace before it calls install(). Tests then damage part files, digests,
 * connections or installed files and look at what is fetched again. The access log is shared by
 * the suite, so it is cleared before the step whose requests are counted. The last tests need no
 * nginx: they check the built-in catalogue and the removal of models.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "support/proc.h"
#include "vlm/archives.h"
#include "vlm/install.h"
#include "vlm/nginx_site.h"

namespace th::vlm {
namespace {

namespace fs = std::filesystem;
using test::Entry;

constexpr int64_t kMiB = 1 << 20;

// The search moves on by one character after a hit, so overlapping matches count too. With "\n" as
// the needle on the access log, the result is the number of requests.
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// lstat reports a symbolic link as itself instead of its target. A missing path gives 0, for which
// neither S_ISREG nor S_ISLNK holds.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// One nginx for the suite; each test gets a fresh installer folder and its own files on it.
class VlmInstall : public ::testing::Test {
 protected:
  // Making certificates and starting nginx is slow, so the tests share one server and keep apart
  // through tag.
  static void SetUpTestSuite() { site = new test::NginxSite(); }
  static void TearDownTestSuite() {
    delete site;
    site = nullptr;
  }

  void SetUp() override {
    site->clearLog();
    // serial must go up before it is used below: it names the published files and seeds their
    // contents. In the second test the site holds "2-w.gguf", while the installer still saves it
    // as "w.gguf".
    tag = std::to_string(++serial) + "-";
    // The seeds are serial * 3 and serial * 3 + 1, so test 1 uses 3 and 4 and test 2 uses 6 and 7.
    // No two model files share contents, and a leftover from another test cannot pass a digest
    // check.
    weights = test::randomBytes(3 * kMiB + 123, serial * 3);
    proj = test::randomBytes(kMiB + 7, serial * 3 + 1);
    test::writeArchive(tmp.file("server.tgz"),
                       {{.name = "build/bin/llama-server", .body = "#!/bin/sh\necho server\n"},
                        {.name = "build/bin/libggml.so.0", .body = test::randomBytes(4096, 9)},
                        {.name = "build/bin/libggml.so", .link = "libggml.so.0"},
                        {.name = "build/bin/evil", .link = "../x"},
                        {.name = "build/bin/deep", .link = "a/b"},
                        {.name = "build/..", .body = "dots"}});
    serverTgz = test::readFile(tmp.file("server.tgz"));
    publish("server.tgz", serverTgz);
    publish("w.gguf", weights);
    publish("p.gguf", proj);
    // Tests pick files by position: 0 is the server archive, 1 the weights, 2 the projector file.
    files = {file("server.tgz", serverTgz, "/r/", "tgz"), file("w.gguf", weights), file("p.gguf", proj)};
    inst.Dir = tmp.file("vlm");
    inst.GOOS = "linux";
    inst.GOARCH = "amd64";
    inst.CAFile = site->ca();
    inst.Logf = [this](const std::string& l) { logged.push_back(l); };
    // The model argument is ignored, so whatever stands in files at the time of the call is what
    // gets installed. Assigning files is how a test changes the download plan.
    inst.FileList = [this](const Model&) { return files; };
  }

  void publish(const std::string& name, const std::string& bytes) { test::writeBytes(site->www() + "/" + tag + name, bytes); }
  // Digest and size come from the bytes passed in, not from what was published. A test can
  // therefore describe a file that differs from the one nginx serves. loc picks the nginx location
  // and with it the behaviour of the server.
  File file(const std::string& name, const std::string& bytes, const std::string& loc = "/r/",
            const std::string& archive = "") {
    return {name, site->url(loc + tag + name), sha256Hex(bytes), int64_t(bytes.size()), archive};
  }
  std::string install() { return inst.Install(Context::background(), nullptr, Model{.ID = "2b"}); }
  std::string at(const std::string& n) const { return inst.Dir + "/" + n; }

  static inline test::NginxSite* site = nullptr;
  static inline unsigned serial = 0;
  test::TempDir tmp;
  std::string tag, weights, proj, serverTgz;
  std::vector<File> files;
  Installer inst;
  std::vector<std::string> logged;
};

TEST_F(VlmInstall, FreshInstallDownloadsUnpacksFlatAndMarks) {
  std::vector<std::pair<int64_t, int64_t>> progress;
  // A frozen clock: the 500 ms rule never fires inside a file, only the per-file reports remain.
  TestClock frozen(1'700'000'000);
  setClock(&frozen);
  std::string err = inst.Install(Context::background(), [&](int64_t d, int64_t t) { progress.push_back({d, t}); },
                                 Model{.ID = "2b"});
  // The clock is put back before the first ASSERT. A failing ASSERT returns from the test, and the
  // global clock would then point at a destroyed local.
  setClock(nullptr);
  ASSERT_EQ(err, "");
  const int64_t total = int64_t(serverTgz.size() + weights.size() + proj.size());
  // One report for each of the three files. The figures run over the whole install, so the last
  // one equals the sum of the three sizes, archive included.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back(), std::make_pair(total, total));

  EXPECT_EQ(test::readFile(at("w.gguf")), weights);
  EXPECT_EQ(test::readFile(at("p.gguf")), proj);
  EXPECT_FALSE(pathExists(at("server.tgz"))) << "the archive is deleted after unpacking";
  EXPECT_TRUE(S_ISREG(modeOf(at("bin/llama-server"))));
  // The archive stores mode 0755; the installed program must come out readable and runnable by its
  // owner alone.
  EXPECT_EQ(modeOf(at("bin/llama-server")) & 0777, 0700u);
  EXPECT_TRUE(S_ISLNK(modeOf(at("bin/libggml.so"))));
  EXPECT_EQ(fs::read_symlink(at("bin/libggml.so")).string(), "libggml.so.0");
  // The links out of the folder and the ".." entry are skipped; nothing lands beside bin/.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(at("bin"))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"libggml.so", "libggml.so.0", "llama-server"}));
  EXPECT_FALSE(pathExists(at("x")));
  for (auto& f : files) {
    // A marker holds the catalogue's digest and nothing else. For the archive it is the lasting
    // record of what was unpacked, since the archive itself is gone by now.
    EXPECT_EQ(test::readFile(at(f.Name + ".ok")), f.SHA);
    EXPECT_EQ(modeOf(at(f.Name + ".ok")) & 0777, 0600u);
  }
  EXPECT_EQ(modeOf(inst.Dir) & 0777, 0700u);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], "AI 描述（這台）：w.gguf 下載好了");
  EXPECT_TRUE(inst.Ready(Model{}));
  EXPECT_EQ(inst.Need(Model{}), 0);
  // Used counts regular files only: the link in bin/ is not counted.
  const int64_t used = int64_t(weights.size() + proj.size() + 3 * 64 + std::string("#!/bin/sh\necho server\n").size() + 4096);
  EXPECT_EQ(inst.Used(), used);

  // The second install has to be settled from the files and markers on disk, so the log must stay
  // empty.
  site->clearLog();
  ASSERT_EQ(install(), "");
  EXPECT_EQ(site->log(), "") << "a finished install asks nothing";
}

// Each case plants a different .part file and reads from the log how the installer used it. A
// complete part is accepted by its digest without a request, an overlong one is dropped and
// fetched whole, and a short one is continued from its length. In the last case nginx answers 200
// to the range, so the 1000 planted "z" bytes must be overwritten, not appended to.
TEST_F(VlmInstall, PartFilesAndRangesDecideWhatIsFetched) {
  files = {file("w.gguf", weights)};
  struct Case {
    const char* what;
    std::string part;  // part file before the install
    const char* loc;
    std::string wantRange;  // the Range header nginx saw, "-" for none; "" for no request at all
  } cases[] = {
      {"a whole part with the right digest", weights, "/r/", ""},
      {"a part one byte too long", weights + "x", "/r/", "-"},
      {"a part to resume", weights.substr(0, 1000), "/r/", "bytes=1000-"},
      {"a site that ignores ranges refills from the start", std::string(1000, 'z'), "/nr/", "bytes=1000-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A finished w.gguf and its marker from the previous case would end the install before the
    // part file was looked at. RemoveAll takes the folder too, hence the create_directories before
    // the part is written.
    inst.RemoveAll();
    site->clearLog();
    files = {file("w.gguf", weights, c.loc)};
    fs::create_directories(inst.Dir);
    test::writeBytes(at("w.gguf.part"), c.part);
    ASSERT_EQ(install(), "");
    EXPECT_EQ(test::readFile(at("w.gguf")), weights);
    EXPECT_FALSE(pathExists(at("w.gguf.part")));
    const std::string log = site->log();
    if (c.wantRange.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(countOf(log, "\n"), 1) << log;
      // The log line is "uri range status", so the spaces on both sides match the whole range
      // field. For "-" they also keep the dash inside the tag from matching.
      EXPECT_NE(log.find(" " + c.wantRange + " "), std::string::npos) << log;
    }
  }
}

// Separates failures that spoil the part from those that do not. Wrong contents or too many bytes
// make it worthless, so it is deleted. A 404 says nothing about the bytes already held, so they
// stay for a later resume. In no case may a marker be left behind.
TEST_F(VlmInstall, FailedDownloadsSayWhyAndKeepOrDropThePart) {
  struct Case {
    const char* what;
    File f;
    std::string part;
    std::string wantErr;
    bool partStays;
  };
  File wrongSha = file("w.gguf", weights);
  wrongSha.SHA = sha256Hex("something else");
  File small = file("w.gguf", weights);
  // The digest still fits the full body of 3 MiB + 123 bytes; the declared 2 MiB is what the
  // download runs into. With a 100-byte part the same limit has to hold for the resumed body,
  // counted together with the part.
  small.Size = 2 * kMiB;  // the body grows past the size
  File missing = file("w.gguf", weights);
  missing.URL = site->url("/r/" + tag + "nothing-here");
  Case cases[] = {
      {"wrong digest", wrongSha, "", "w.gguf：檔案驗證不符，已刪除，下次重新下載", false},
      {"a body past the size", small, "", "w.gguf：檔案比預期大，已刪除", false},
      {"a 206 past the size", small, weights.substr(0, 100), "w.gguf：檔案比預期大，已刪除", false},
      {"not found", missing, weights.substr(0, 100), "w.gguf：HTTP 404", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    inst.RemoveAll();
    files = {c.f};
    if (!c.part.empty()) {
      fs::create_directories(inst.Dir);
      test::writeBytes(at("w.gguf.part"), c.part);
    }
    EXPECT_EQ(install(), c.wantErr);
    EXPECT_EQ(pathExists(at("w.gguf.part")), c.partStays);
    EXPECT_FALSE(pathExists(at("w.gguf.ok")));
    // Asks the installer directly as well, since have() is what a later install would go by.
    EXPECT_FALSE(inst.have(c.f));
  }
}

// /go/ answers with a redirect to an https address and the file arrives. /plain/ redirects to
// http, which must end in an error. Only the file name at the start of that error is pinned, as
// the rest is the transport's wording.
TEST_F(VlmInstall, RedirectsAreFollowedOnlyToHttps) {
  files = {file("w.gguf", weights, "/go/")};
  ASSERT_EQ(install(), "");
  EXPECT_EQ(test::readFile(at("w.gguf")), weights);

  files = {file("p.gguf", proj, "/plain/")};
  std::string err = install();
  EXPECT_EQ(err.rfind("p.gguf：", 0), 0u) << err;
  EXPECT_FALSE(pathExists(at("p.gguf")));
}

TEST_F(VlmInstall, ADroppedConnectionKeepsThePartAndTheNextInstallResumes) {
  // At 1 MiB/s the file takes about three seconds, which leaves the other thread time to act after
  // the first MiB is on disk. Its wait is bounded at 2000 turns of 5 ms, about ten seconds, so a
  // download that never begins cannot hang the test.
  files = {file("w.gguf", weights, "/slow/")};
  std::thread killer([&] {
    // Waits for the part file to hold something, then drops every connection.
    for (int i = 0; i < 2000 && fileSize(at("w.gguf.part")).value_or(0) < kMiB; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    site->killAndRestart();
  });
  std::string err = install();
  // Joined before the first ASSERT: an early return would destroy a joinable std::thread, which
  // ends the whole process.
  killer.join();
  EXPECT_EQ(err.rfind("w.gguf：", 0), 0u) << err;
  const int64_t kept = fileSize(at("w.gguf.part")).value_or(0);
  ASSERT_GE(kept, kMiB);
  // A part of full length would mean the connection was dropped too late and nothing was left to
  // resume.
  ASSERT_LT(kept, int64_t(weights.size()));
  site->clearLog();
  // Same file and digest, now from the location without a rate limit, so the part written from
  // /slow/ is continued from /r/.
  files = {file("w.gguf", weights)};
  ASSERT_EQ(install(), "");
  EXPECT_EQ(test::readFile(at("w.gguf")), weights);
  // The range must begin at exactly the number of bytes kept, and status 206 shows that nginx sent
  // just the rest.
  EXPECT_NE(site->log().find(" bytes=" + std::to_string(kept) + "- 206"), std::string::npos) << site->log();
}

TEST_F(VlmInstall, ACancelledContextReturnsAtOnceAndKeepsWhatWasWritten) {
  files = {file("w.gguf", weights, "/slow/")};
  auto ctx = Context::withCancel(Context::background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && fileSize(at("w.gguf.part")).value_or(0) < kMiB; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before cancel(), so the measured span covers the whole reaction. The main thread reads
    // it after join(), which makes the access free of a race.
    cancelledAt = std::chrono::steady_clock::now();
    ctx->cancel();
  });
  std::string err = inst.Install(ctx, nullptr, Model{});
  // Read before join(), so that waiting for the other thread is not counted as part of the
  // install's return.
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(returned - cancelledAt, std::chrono::milliseconds(1500));
  EXPECT_EQ(err, "w.gguf：context canceled");
  EXPECT_GE(fileSize(at("w.gguf.part")).value_or(0), kMiB);
  EXPECT_FALSE(pathExists(at("w.gguf")));
}

TEST_F(VlmInstall, ProgressComesAtMostEveryHalfSecondOfTheClock) {
  // A clock that moves 200 ms each time it is read: the rule lets through about every third piece.
  struct Stepping : Clock {
    int64_t t = 1'700'000'000'000'000'000;
    // Readings come 200 ms apart: after 200 and 400 ms a report is still held back, at 600 ms the
    // half second has passed.
    int64_t nowNanos() override { return t += 200'000'000; }
    void sleepFor(std::chrono::nanoseconds) override {}
  } stepping;
  files = {file("w.gguf", weights)};
  std::vector<int64_t> seen;
  setClock(&stepping);
  // download() is called directly, without Install around it, so the folder has to be made here.
  fs::create_directories(inst.Dir);
  std::string err = inst.download(Context::background(), at("w.gguf"), [&](int64_t n) { seen.push_back(n); }, files[0]);
  setClock(nullptr);
  ASSERT_EQ(err, "");
  ASSERT_FALSE(seen.empty());
  // Reports carry the running byte count and must grow strictly. The last one may lie below the
  // file size, as the final piece can fall inside a half second.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_LE(seen.back(), int64_t(weights.size()));
}

// The cases share one installation: each breaks one thing, the install repairs it, and the next
// case starts from that repaired state. Their order is free as long as each ends with Ready() true
// again.
TEST_F(VlmInstall, AnInstallHealsWhatWentMissing) {
  ASSERT_EQ(install(), "");
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::string refetched;
  } cases[] = {
      {"model file deleted", [&] { ::unlink(at("w.gguf").c_str()); }, "w.gguf"},
      {"model file one byte short", [&] { ::truncate(at("w.gguf").c_str(), off_t(weights.size() - 1)); }, "w.gguf"},
      {"server program deleted", [&] { ::unlink(at("bin/llama-server").c_str()); }, "server.tgz"},
      {"catalogue digest changed", [&] {
         // The old p.gguf and its marker stay intact on disk; only the catalogue moves on. The
         // stored digest no longer equals the listed one, and that alone must cause a new
         // download.
         proj = test::randomBytes(kMiB, 77);
         publish("p.gguf", proj);
         files[2] = file("p.gguf", proj);
       }, "p.gguf"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    EXPECT_FALSE(inst.Ready(Model{}));
    // Looked up after breakIt, because the last case replaces files[2] and Need() must report the
    // new size.
    const File& f = c.refetched == "w.gguf" ? files[1] : c.refetched == "p.gguf" ? files[2] : files[0];
    EXPECT_EQ(inst.Need(Model{}), f.Size);
    site->clearLog();
    ASSERT_EQ(install(), "");
    const std::string log = site->log();
    EXPECT_EQ(countOf(log, "\n"), 1) << log;
    // "- 200" means no range was asked for. Even the model file that is one byte short is fetched
    // whole, since only a .part file is resumed.
    EXPECT_NE(log.find(tag + c.refetched + " - 200"), std::string::npos) << log;
    EXPECT_TRUE(inst.Ready(Model{}));
  }
}

TEST_F(VlmInstall, MissingOrMalformedDigestsFetchNothing) {
  // Accepted digests are 64 lowercase hex digits. The four values miss that by being empty, upper
  // case, one digit short, or outside the hex range.
  for (std::string sha : {std::string(""), std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g')}) {
    SCOPED_TRACE(sha);
    files[1].SHA = sha;
    EXPECT_EQ(install(), "w.gguf 沒有檢查碼，模型清單還沒填好，不下載");
    EXPECT_FALSE(inst.have(files[1]));
  }
  // files[0] still has a valid digest, yet it was not requested either: the digests of the whole
  // list are checked before the first download starts.
  EXPECT_EQ(site->log(), "");
  // The committed catalogue holds no digest yet: its models are refused the same way.
  inst.FileList = nullptr;
  auto models = Models();
  ASSERT_EQ(models.size(), 3u);
  std::string err = inst.Install(Context::background(), nullptr, models[0]);
  EXPECT_NE(err.find("沒有檢查碼"), std::string::npos) << err;
  EXPECT_FALSE(inst.Ready(models[0]));
  EXPECT_EQ(site->log(), "");
}

TEST_F(VlmInstall, AnArchiveThatCannotBeUnpackedStaysUnmarked) {
  std::string broken = serverTgz.substr(0, serverTgz.size() / 2);
  publish("bad.tgz", broken);
  // The digest and size describe the halved archive, so the download itself passes its checks and
  // the failure can only come from unpacking. The missing marker is what keeps a later run from
  // taking the server as installed.
  files = {file("bad.tgz", broken, "/r/", "tgz")};
  std::string err = install();
  EXPECT_EQ(err.rfind("解壓 bad.tgz：", 0), 0u) << err;
  EXPECT_TRUE(pathExists(at("bad.tgz")));
  EXPECT_FALSE(pathExists(at("bad.tgz.ok")));
}

TEST(VlmCatalogue, ModelsAndServerBuilds) {
  auto m = Models();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].ID, "4b");
  EXPECT_EQ(m[1].Label, "Qwen3-VL-4B");
  EXPECT_EQ(m[1].Tag, "qwen3-vl-4b");
  EXPECT_EQ(m[1].Weights.Name, "Qwen3VL-4B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(m[1].Weights.Size, 2497281664);
  EXPECT_EQ(m[2].MMProj.Name, "mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf");
  EXPECT_EQ(m[2].MMProj.Size, 752289728);
  EXPECT_NE(m[0].Weights.URL.find("/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/"), std::string::npos);
  EXPECT_TRUE(m[0].Weights.URL.ends_with("/Qwen3VL-2B-Instruct-Q4_K_M.gguf"));
  // Models() must return its own copy, otherwise this change would show up in the next call.
  m[0].ID = "changed";
  EXPECT_EQ(Models()[0].ID, "2b") << "a fresh copy each call";

  File f;
  ASSERT_TRUE(ServerFile("linux", "arm64", &f));
  EXPECT_EQ(f.Name, "llama-b12224-bin-ubuntu-arm64.tar.gz");
  EXPECT_EQ(f.Size, 18759680);
  EXPECT_EQ(f.Archive, "tgz");
  EXPECT_TRUE(f.URL.ends_with("b12224/llama-b12224-bin-ubuntu-arm64.tar.gz"));
  // The out pointer may be null when the caller only asks whether a build exists for the platform.
  EXPECT_FALSE(ServerFile("darwin", "arm64", nullptr));
  EXPECT_FALSE(ServerFile("linux", "riscv64", nullptr));
  // No server build is listed for this pair, so Install gives up with a fixed word before it
  // touches the folder, which does not exist.
  Installer none{.Dir = "/nonexistent", .GOOS = "windows", .GOARCH = "amd64"};
  EXPECT_EQ(none.Install(Context::background(), nullptr, Models()[0]), "unsupported");
  EXPECT_FALSE(none.Ready(Models()[0]));
  EXPECT_EQ(none.Used(), 0) << "a missing folder uses nothing";
}

TEST(VlmRemove, RemoveOthersDropsEveryFileOfTheOtherModels) {
  test::TempDir tmp;
  std::vector<std::string> logged;
  Installer inst{.Dir = tmp.path(), .GOOS = "linux", .GOARCH = "amd64"};
  inst.Logf = [&](const std::string& l) { logged.push_back(l); };
  auto m = Models();
  const std::string w4 = m[1].Weights.Name, p4 = m[1].MMProj.Name, w2 = m[0].Weights.Name;
  // The 4B model is left in three states at once: finished weights, their marker, and a
  // half-loaded projector. A removal that looked only for finished files would miss the .part.
  for (auto n : {w4, w4 + ".ok", p4 + ".part", w2, w2 + ".ok"}) test::writeBytes(tmp.file(n), "x");
  fs::create_directories(tmp.file("bin"));
  test::writeBytes(tmp.file("bin/llama-server"), "x");
  inst.RemoveOthers(m[0]);
  for (auto n : {w4, w4 + ".ok", p4 + ".part"}) EXPECT_FALSE(pathExists(tmp.file(n))) << n;
  // The server program stays because the models share it; only files named after another model go.
  for (auto n : {w2, w2 + ".ok", std::string("bin/llama-server")}) EXPECT_TRUE(pathExists(tmp.file(n))) << n;
  // One line for the model, naming its weights, although three files were deleted.
  EXPECT_EQ(logged, std::vector<std::string>{"AI 描述（這台）：換成 Qwen3-VL-2B，刪掉舊的 " + w4});
  EXPECT_EQ(inst.RemoveAll(), "");
  EXPECT_FALSE(pathExists(tmp.path()));
}

}  // namespace
}  // namespace th::vlm
