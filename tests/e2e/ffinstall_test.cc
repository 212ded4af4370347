#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/filesite.h"
#include "support/household.h"
#include "support/wait.h"

// The installers against the real binary: the ffmpeg download from a loopback site (a 404,
// then a good archive), the routes of the admin API and of this machine, and, in container
// mode as root, the office suite and ffmpeg through a stand-in apk.
namespace th::test {
namespace {

// The real program serves as archive content; if it is empty, the download test skips.
std::string realFF() { return readFile("/usr/bin/ffmpeg"); }

class Installers : public Household {
 protected:
  TempDir work;
  FileSite site;

  // Polls a status route until its job leaves the running states; the states seen, in order.
  std::vector<std::string> follow(Client& c, const std::string& path, Json* last, const RequestOpts& o = {}) {
    // A state is added only when it differs from the one before: downloading, downloading, done
    // gives two entries. Polling every 20 ms may miss a short state, so callers look at the last
    // entry. On a timeout the check fails, but the list is still returned.
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
          *last = parseJson(c.get(path, o).body);
          std::string st = (*last)["job"].value("state", "");
          if (seen.empty() || seen.back() != st) seen.push_back(st);
          if (st == "done" || st == "error") return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        },
        std::chrono::seconds(90)));
    return seen;
  }
  // Writes the list in the given order and returns the file's path for TARNHOLD_FF_SOURCES. A
  // second call overwrites the first list.
  std::string sources(const std::vector<std::pair<std::string, std::string>>& list) {
    Json j = Json::array();
    for (auto& [u, d] : list) j.push_back({{"url", u}, {"sha256", d}});
    putFile(work.file("sources.json"), j.dump());
    return work.file("sources.json");
  }
};

TEST_F(Installers, DownloadPathThroughTheRoutes) {
  const std::string real = realFF();
  if (real.empty()) GTEST_SKIP() << "needs /usr/bin/ffmpeg";
  // Two files are named ffmpeg: a script at the top as a decoy and the real program in bin/. The
  // comparison with `real` further down shows which one was installed. The 3 MiB of random padding
  // hardly compress, which keeps the archive far larger than the pause point.
  const std::string tar = archiveOf({{"ffmpeg-x/ffmpeg", "#!/bin/sh\necho 'ffmpeg version top'\n"},
                                     {"ffmpeg-x/bin/ffmpeg", real},
                                     {"ffmpeg-x/pad", randomBytes(3 << 20), 0644}});
  FileSite::Reply r;
  r.body = tar;
  // The first request waits until both clicks are in.
  std::atomic<int> clicks{0};
  r.pauseAt = 1000;
  r.pause = [&] { eventually([&] { return clicks.load() == 2; }); };
  site.put("/ff.tar.xz", r);
  ServerProc::Options o;
  // Both entries carry the right digest. The first fails because nothing was put at its address,
  // which makes the installer go on to the second.
  o.env = {{"TARNHOLD_FF_SOURCES",
            sources({{site.url("/gone.tar.xz"), sha256Hex(tar)}, {site.url("/ff.tar.xz"), sha256Hex(tar)}})}};
  start(nullptr, o);

  Json a, b;
  Client second(srv->base());
  // The same owner device over a second connection, so each thread has a Client to itself.
  second.setCookie("th", own.id + "." + own.secret);
  second.defaultHeaders = {{"X-TH", "1"}};
  std::thread t1([&] {
    a = parseJson(own.c->postJSON("/rapi/admin/ffmpeg/install", "{}").body);
    // Raised only after the answer is in, so both answers are received while the archive is held
    // back. That is why both must say "downloading".
    clicks++;
  });
  std::thread t2([&] {
    b = parseJson(second.postJSON("/rapi/admin/ffmpeg/install", "{}").body);
    clicks++;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a["job"]["state"], "downloading") << a.dump();
  EXPECT_EQ(b["job"]["state"], "downloading") << b.dump();

  Json last;
  auto seen = follow(*own.c, "/rapi/admin/ffmpeg", &last);
  EXPECT_EQ(seen.back(), "done") << last.dump();
  // One request each: the 404 is not retried, and the two clicks share one job.
  EXPECT_EQ(site.asked("/gone.tar.xz"), 1);
  EXPECT_EQ(site.asked("/ff.tar.xz"), 1);
  const std::string installed = srv->dataFile("tools/ffmpeg");
  // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch does not print two whole binaries.
  EXPECT_TRUE(readFile(installed) == real);
  EXPECT_EQ(last["path"], installed);
  EXPECT_EQ(last["installed"], true);
  EXPECT_EQ(last["job"], (Json{{"state", "done"}, {"pct", 100}}));
  EXPECT_EQ(get(own, "/rapi/admin/sysinfo")["ffmpeg"], true);
  EXPECT_NE(srv->log().find("FFmpeg 安裝失敗（" + site.url("/gone.tar.xz") + "）：HTTP 404"), std::string::npos);

  // Members are refused; this machine installs without a device.
  EXPECT_EQ(amy.c->postJSON("/rapi/admin/ffmpeg/install", "{}").status, 403);
  Client local(srv->base());
  RequestOpts x{{{"X-TH", "1"}}};
  // The count of 2 below shows that an existing install does not stop a new download. `clicks` is
  // still 2, so the pause ends at once this time.
  Response l = local.postJSON("/local/ffmpeg/install", "{}", x);
  ASSERT_EQ(l.status, 200) << l.body;
  seen = follow(local, "/local/ffmpeg", &last, x);
  EXPECT_EQ(seen.back(), "done") << last.dump();
  EXPECT_EQ(site.asked("/ff.tar.xz"), 2);

  // Outside container mode the office suite cannot be installed here.
  Json office = get(own, "/rapi/admin/office");
  EXPECT_EQ(office["canInstall"], false);
  EXPECT_EQ(office["docker"], false);
  EXPECT_EQ(office["job"], (Json{{"state", ""}, {"msg", ""}}));
  Response no = own.c->postJSON("/rapi/admin/office/install", "{}");
  EXPECT_EQ(no.status, 400);
  EXPECT_EQ(parseJson(no.body)["error"], "E:noApk:");
}

TEST_F(Installers, ContainerRootUsesApk) {
  if (::geteuid() != 0) GTEST_SKIP() << "package jobs run only as root";
  const std::string bin = work.file("bin"), log = work.file("apk.log"), go = work.file("go");
  // Notes its arguments in the log. With --progress it prints a line ending in a carriage return,
  // then waits for the `go` file, at most 3000 rounds of 0.01 s, before it prints the rest.
  // Without --progress it ends at once.
  putFile(bin + "/apk", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n" +
                            "if [ \"$2\" = --progress ] || [ \"$3\" = --progress ]; then\n"
                            "  printf '(1/2) Installing %0150d\\r' 1\n"
                            "  n=0; while [ ! -e '" + go + "' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n"
                            "  printf '(2/2) Installing font\\nOK\\n'\nfi\n");
  ::chmod((bin + "/apk").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ServerProc::Options o;
  o.env = {{"TARNHOLD_DOCKER", "1"}, {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  start(nullptr, o);

  Json r = post(own, "/rapi/admin/office/install", Json::object());
  EXPECT_EQ(r["canInstall"], true) << r.dump();
  EXPECT_EQ(r["docker"], true);
  EXPECT_EQ(r["job"]["state"], "running");
  // "(1/2) Installing " has 17 characters and the padded number 150, which makes 167; the tail of
  // 120 is 119 zeros and the 1.
  const std::string want = std::string(119, '0') + "1";  // the last 120 of 167
  ASSERT_TRUE(eventually([&] { return get(own, "/rapi/admin/office")["job"]["msg"] == want; }))
      << get(own, "/rapi/admin/office").dump();
  // Must come after the message check: it lets the script finish, and the finished job has an
  // empty message.
  putFile(go, "");
  Json last;
  EXPECT_EQ(follow(*own.c, "/rapi/admin/office", &last).back(), "done") << last.dump();
  EXPECT_EQ(last["job"]["msg"], "");

  post(own, "/rapi/admin/ffmpeg/install", Json::object());
  EXPECT_EQ(follow(*own.c, "/rapi/admin/ffmpeg", &last).back(), "done") << last.dump();
  // The exact text proves two calls in this order and no others.
  EXPECT_EQ(readFile(log), "add --no-cache --progress -- libreoffice font-noto-cjk\nadd --no-cache ffmpeg libheif-tools\n");
  // In container mode ffmpeg comes as a package, so nothing is put under the data directory.
  EXPECT_FALSE(pathExists(srv->dataFile("tools")));
}

}  // namespace
}  // namespace th::test
