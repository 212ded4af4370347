#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/text.h"
#include "support/dlsites.h"
#include "support/household.h"
#include "support/netns.h"
#include "support/smartnet.h"
#include "support/timescale.h"
#include "support/wait.h"

// The social-site tools against the real binary in container mode: a stand-in apk first on
// PATH, a stand-in release site and package index over TLS on the suite's namespace
// interface, and a release key of the test's own made with gpg.
namespace th::test {
namespace {

namespace fs = std::filesystem;

constexpr int kSitePort = 8443;
const std::string kRel = "/yt-dlp/yt-dlp/releases/latest/download/";
const std::string kProgram = "#!/bin/sh\necho yt-dlp 2099.01.01\n";

std::string sh(const std::string& cmd) { return shellRun(cmd); }

// Two release keys made once for the suite: the one the server trusts and another one.
struct Keys {
  TempDir dir;
  std::string good = dir.path() + "/good", other = dir.path() + "/other";
  std::string armored;  // of good
  Keys() {
    for (auto* h : {&good, &other}) {
      fs::create_directories(*h);
      ::chmod(h->c_str(), 0700);
      sh("gpg --batch --homedir " + *h + " --passphrase '' --quick-gen-key 'Release <r@example.invalid>' ed25519 sign never 2>&1");
    }
    armored = sh("gpg --batch --homedir " + good + " --armor --export");
  }
  ~Keys() {
    for (auto* h : {&good, &other}) std::system(("gpgconf --homedir " + *h + " --kill all >/dev/null 2>&1").c_str());
  }
  // The detached signature of file by the key in home.
  static void sign(const std::string& home, const std::string& file) {
    sh("gpg --batch --yes --homedir " + home + " --detach-sign -o " + file + ".sig " + file + " 2>&1");
  }
};

class Social : public Household {
 protected:
  static Keys* keys;
  std::unique_ptr<DlSites> sites;  // holds the public address
  TempDir work;
  std::string bin = work.path() + "/bin", root = work.path() + "/site", reqLog = work.path() + "/requests.log";
  std::string apkLog = work.path() + "/apk.log", apkMissing = work.path() + "/apk-missing",
              apkGo = work.path() + "/apk-go", envDump = work.path() + "/python-env";
  std::string keyFile = work.path() + "/release.asc";
  std::unique_ptr<TlsSite> site;

  static void SetUpTestSuite() {
    if (::geteuid() == 0 && !lookPath("gpg").empty() && !lookPath("gpgv").empty()) keys = new Keys();
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  void SetUp() override {
    std::string why;
    if (!DlSites::available(&why)) GTEST_SKIP() << why;
    if (!keys) GTEST_SKIP() << "needs root, gpg and gpgv";
    sites = std::make_unique<DlSites>();
    fs::create_directories(bin);
    fs::create_directories(root + kRel);
    putFile(keyFile, keys->armored);
    // apk: records its arguments; "info -e -- <name>" fails for the names in apk-missing;
    // "add" waits for apk-go when that file's folder holds "apk-wait".
    putFile(bin + "/apk", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + apkLog +
                              "\nif [ \"$1\" = info ]; then grep -qx \"$4\" " + apkMissing +
                              " 2>/dev/null && exit 1; exit 0; fi\n"
                              "if [ -e " + work.path() + "/apk-wait ]; then n=0; while [ ! -e " + apkGo +
                              " ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; fi\n"
                              "echo 'OK: 0 MiB in 0 packages'\n");
    // python3: the machine's own, after writing down the environment it was given.
    const std::string py = trimSpace(sh("python3 -c 'import sys; print(sys.executable)'"));
    putFile(bin + "/python3", "#!" + py + "\nimport os, sys\nwith open('" + envDump +
                                  "', 'w') as f:\n    f.write('\\n'.join(sorted(os.environ)))\nos.execv('" + py +
                                  "', ['" + py + "'] + sys.argv[1:])\n");
    for (auto* f : {"/apk", "/python3"}) ::chmod((bin + f).c_str(), 0755);
    site = std::make_unique<TlsSite>(root, reqLog, kSitePort);
    release(kProgram);
  }
  void TearDown() override {
    if (srv && HasFailure()) std::cerr << "server output:\n" << srv->output().substr(0, 20000) << "\n";
    if (srv) srv->stop();
  }

  std::string siteBase() const { return site->base(); }
  // Publishes a release: the program, its checksum list (as given, else the right one) signed
  // by `signer` (the trusted key by default).
  void release(const std::string& program, const std::string& list = "", const std::string& signer = "") {
    const std::string dir = root + kRel;
    putFile(dir + "yt-dlp_musllinux", program);
    putFile(dir + "SHA2-256SUMS", list.empty() ? sha256Hex(program) + "  yt-dlp_musllinux\n" + sha256Hex("x") +
                                                     "  yt-dlp.exe\n"
                                               : list);
    Keys::sign(signer.empty() ? keys->good : signer, dir + "SHA2-256SUMS");
  }
  // Points pip at the site's index (or, without, at nothing it can reach quickly).
  void pipConf(bool index) {
    std::string conf = "[global]\nretries = 0\ntimeout = 20\n";
    if (index) conf += "index-url = " + siteBase() + "/simple/\ncert = " + site->ca() + "\n";
    putFile(data + "/tools/home/.config/pip/pip.conf", conf);
  }

  void go(bool docker = true, Json extra = nullptr, Env more = {}, double scale = 1) {
    const char* path = std::getenv("PATH");
    Env env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
               {"SSL_CERT_FILE", site->ca()},
               {"TARNHOLD_YTDLP_SITE", siteBase()},
               {"TARNHOLD_YTDLP_KEY", keyFile}};
    if (docker) env.push_back({"TARNHOLD_DOCKER", "1"});
    if (scale != 1)
      for (auto& kv : timeScaled(scale)) env.push_back(kv);
    env.insert(env.end(), more.begin(), more.end());
    start(extra, {.env = env});
  }

  Json status() { return get(own, "/rapi/admin/social"); }
  Response install() { return own.c->postJSON("/rapi/admin/social/install", "{}"); }
  // Waits for the install job to leave "running"; the status as last seen.
  Json waitJob() {
    Json s;
    eventually(
        [&] {
          s = status();
          return s["job"]["state"] != "running";
        },
        std::chrono::seconds(90));
    return s;
  }
  std::vector<std::string> apkRuns() {
    std::vector<std::string> out;
    std::ifstream f(apkLog);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::string ytdlp() const { return data + "/tools/yt-dlp"; }
};
Keys* Social::keys = nullptr;

TEST_F(Social, FreshStatusSwitchAndNoContainer) {
  go(false);
  const Json fresh = {{"on", false},       {"ytdlp", false},
                      {"gallery", false},  {"node", !lookPath("node").empty()},
                      {"canInstall", false}, {"job", {{"state", ""}, {"msg", ""}}},
                      {"maxVideos", 20},   {"maxImages", 50}};
  EXPECT_EQ(status(), fresh);
  Response r = install();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("noApk"), std::string::npos) << r.body;
  Response on = own.c->postJSON("/rapi/admin/social", R"({"on": true})");
  EXPECT_EQ(on.status, 400);
  EXPECT_NE(on.body.find("socialNotReady"), std::string::npos) << on.body;
  EXPECT_EQ(post(own, "/rapi/admin/social", {{"on", false}})["on"], false);
  EXPECT_TRUE(srv->waitFor("社群網站下載：false（dOwner）", 10000));
  // A person's device is no admin.
  EXPECT_EQ(amy.c->get("/rapi/admin/social").status, 403);
  EXPECT_EQ(status(), fresh) << "nothing changed";
  EXPECT_TRUE(apkRuns().empty());
  EXPECT_FALSE(fs::exists(data + "/apk-extra"));
  EXPECT_FALSE(fs::exists(data + "/tools/yt-dlp"));
}

// One install at a time through apk, the checked yt-dlp and pip to "done"; then the switch
// turns on, and every tool saw only the tool environment.
TEST_F(Social, FullInstallThenSwitchOn) {
  putFile(work.path() + "/apk-wait", "");
  pipConf(true);
  go(true, nullptr, {{"FOO", "1"}, {"TZ", ""}});
  Json first = parseJson(install().body);
  EXPECT_EQ(first["canInstall"], true);
  EXPECT_EQ(first["job"]["state"], "running");
  Json second = parseJson(install().body);
  EXPECT_EQ(second["job"]["state"], "running") << second;
  ASSERT_TRUE(eventually([&] { return status()["job"]["msg"] == "apk add python3 py3-pip nodejs gpgv"; }))
      << status();
  putFile(apkGo, "");
  Json s = waitJob();
  ASSERT_EQ(s["job"], (Json{{"state", "done"}, {"msg", ""}})) << s;
  EXPECT_EQ(apkRuns(), std::vector<std::string>{"add --no-cache -- python3 py3-pip nodejs gpgv"});
  EXPECT_EQ(readFile(data + "/apk-extra"), "gpgv nodejs py3-pip python3\n");
  struct stat st {};
  ASSERT_EQ(::stat(ytdlp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(ytdlp()), kProgram);
  EXPECT_FALSE(fs::exists(ytdlp() + ".new"));
  EXPECT_TRUE(fs::is_directory(data + "/tools/py/gallery_dl"));
  EXPECT_EQ(s["ytdlp"], true);
  EXPECT_EQ(s["gallery"], true);
  EXPECT_TRUE(srv->waitFor("安裝社群網站下載工具：<nil>", 10000));

  std::set<std::string> names;
  std::istringstream in(readFile(envDump));
  for (std::string n; std::getline(in, n);) names.insert(n);
  // python3 itself may add LC_CTYPE on start; everything else came from the server.
  names.erase("LC_CTYPE");
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "LANG", "PATH", "PYTHONIOENCODING", "PYTHONPATH", "SSL_CERT_FILE",
                                          "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}));

  EXPECT_EQ(post(own, "/rapi/admin/social", {{"on", true}})["on"], true);
  EXPECT_TRUE(srv->waitFor("社群網站下載：true（dOwner）", 10000));
  EXPECT_EQ(parseJson(readFile(data + "/state.json"))["socialDL"], true);
  // "on" missing counts as false.
  EXPECT_EQ(post(own, "/rapi/admin/social", Json::object())["on"], false);
  EXPECT_FALSE(parseJson(readFile(data + "/state.json")).contains("socialDL"));
}

// Every release that is not vouched for ends the install in "error", removes the new copy and
// leaves the working one alone.
TEST_F(Social, UnvouchedReleasesNeverReplaceTheWorkingCopy) {
  putFile(ytdlp(), "#!/bin/sh\necho old\n");
  ::chmod(ytdlp().c_str(), 0755);
  pipConf(false);
  go();
  const std::string sum = sha256Hex(kProgram);
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string huge(10 << 20, '0');
  struct Case {
    std::string name, list, signer, want;
    bool cut = false;
  } cases[] = {
      {"wrong digest", sha256Hex("other") + "  yt-dlp_musllinux\n", "", "does not match its digest in SHA2-256SUMS"},
      {"no entry", sum + "  yt-dlp_linux\n", "", "no entry for yt-dlp_musllinux in SHA2-256SUMS"},
      {"twice", sum + "  yt-dlp_musllinux\n" + sum + "  yt-dlp_musllinux\n", "", "listed more than once"},
      {"other key", "", keys->other, "bad signature on SHA2-256SUMS"},
      {"huge list", huge, "", "SHA2-256SUMS: larger than"},
      {"cut short", "", "", "yt-dlp: ", true},
  };
  for (auto& c : cases) {
    release(kProgram, c.list, c.signer);
    const std::string cut = root + kRel + "yt-dlp_musllinux.cut";
    if (c.cut) putFile(cut, "");
    else fs::remove(cut);
    install();
    Json s = waitJob();
    EXPECT_EQ(s["job"]["state"], "error") << c.name << " " << s;
    const std::string msg = s["job"]["msg"];
    EXPECT_TRUE(hasPrefix(msg, "yt-dlp: ")) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_FALSE(fs::exists(ytdlp() + ".new")) << c.name;
    EXPECT_EQ(readFile(ytdlp()), "#!/bin/sh\necho old\n") << c.name;
  }
  // Upper-case digits name the same digest; then pip, without an index, fails.
  release(kProgram, upper + " *yt-dlp_musllinux\n");
  fs::remove(root + kRel + "yt-dlp_musllinux.cut");
  install();
  Json s = waitJob();
  EXPECT_EQ(s["job"]["state"], "error") << s;
  EXPECT_TRUE(hasPrefix(s["job"]["msg"].get<std::string>(), "gallery-dl: ")) << s;
  EXPECT_EQ(readFile(ytdlp()), kProgram);
  EXPECT_TRUE(srv->waitFor("安裝社群網站下載工具：gallery-dl: ", 10000));
}

TEST_F(Social, RestoresMissingPackagesAtStart) {
  putFile(data + "/apk-extra", "libreoffice --allow-untrusted\nnodejs -X\n");
  putFile(apkMissing, "nodejs\n");
  go();
  EXPECT_TRUE(srv->waitFor("補回之前安裝的套件：nodejs", 20000));
  ASSERT_TRUE(eventually([&] { return apkRuns().size() >= 3; }));
  EXPECT_EQ(apkRuns(), (std::vector<std::string>{"info -e -- libreoffice", "info -e -- nodejs",
                                                 "add --no-cache --progress -- nodejs"}));
  EXPECT_TRUE(srv->log().find("略過 2 個") != std::string::npos) << srv->log();
}

// After its first wait the updater fetches and checks yt-dlp and runs pip, and logs what failed.
TEST_F(Social, UpdaterReplacesYtdlpAndLogsFailures) {
  putFile(ytdlp(), "#!/bin/sh\necho old\n");
  ::chmod(ytdlp().c_str(), 0755);
  fs::create_directories(data + "/tools/py/gallery_dl");
  pipConf(false);
  go(true, {{"socialDL", true}}, {}, 0.02);
  EXPECT_TRUE(srv->waitFor("更新 gallery-dl 失敗：gallery-dl: ", 60000)) << srv->log();
  EXPECT_EQ(readFile(ytdlp()), kProgram);
  EXPECT_EQ(srv->log().find("更新 yt-dlp 失敗"), std::string::npos);
  srv->stop();

  release("#!/bin/sh\necho newer\n", sha256Hex("nope") + "  yt-dlp_musllinux\n");
  srv->start();
  EXPECT_TRUE(srv->waitFor("更新 yt-dlp 失敗：yt-dlp: yt-dlp_musllinux does not match", 60000)) << srv->log();
  EXPECT_EQ(readFile(ytdlp()), kProgram);
  EXPECT_FALSE(fs::exists(ytdlp() + ".new"));
}

}  // namespace
}  // namespace th::test
