#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "support/dlsites.h"
#include "support/household.h"
#include "support/netns.h"
#include "support/smbserver.h"
#include "support/smartnet.h"
#include "support/wait.h"

// Social-site jobs against the real binary in container mode: yt-dlp is a script of ours
// that notes its arguments, gallery-dl a module that finds nothing, and the X syndication
// endpoint and its media are files on the suite's namespace web site.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class SocialJob : public Household {
 protected:
  std::unique_ptr<DlSites> sites;
  std::string tools = data + "/tools";
  std::string ytdlp = tools + "/yt-dlp";
  std::string noSmb;  // why smbd cannot run here, "" when it can

  void SetUp() override {
    std::string why;
    if (!DlSites::available(&why)) GTEST_SKIP() << why;
    // Asked before the sites add their interface to the namespace.
    if (!isolatedNetns(&noSmb, {"smbd", "smbpasswd"}) && noSmb.empty()) noSmb = "no smbd";
    sites = std::make_unique<DlSites>();
    fs::create_directories(tools + "/py/gallery_dl");
    putFile(tools + "/py/gallery_dl/__init__.py", "");
    putFile(tools + "/py/gallery_dl/__main__.py", "import json, os, sys\nopen(os.path.join(os.path.dirname(__file__), 'args.json'), 'w').write(json.dumps(sys.argv[1:]))\n"
            "print('[gallery-dl] nothing here')\nsys.exit(0)\n");
    fs::copy_file(supportFile("fake_ytdlp"), ytdlp);
    ::chmod(ytdlp.c_str(), 0755);
    const char* path = std::getenv("PATH");
    // No node on PATH for the server: the command line then carries no --js-runtimes.
    start({{"socialDL", true}},
          {.env = {{"TARNHOLD_DOCKER", "1"},
                   {"PATH", path ? path : "/usr/bin:/bin"},
                   {"TARNHOLD_SOCIAL_MEDIA", "vid.example"},
                   {"TARNHOLD_SOCIAL_GALLERY", "xpost.example,xold.example"},
                   {"TARNHOLD_X_SYNDICATION", "http://" + std::string(DlSites::kPublic) + ":8080/synd"}}});
  }
  void TearDown() override {
    if (srv && HasFailure()) std::cerr << "server output:\n" << srv->output().substr(0, 20000) << "\n";
    if (srv) srv->stop();
  }
  void mode(const std::string& m) { putFile(ytdlp + ".mode", m); }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::ifstream f(ytdlp + ".args");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::string add1(const std::string& url) {
    Json r = post(amy, "/rapi/dl/add", {{"urls", url}, {"dest", a}});
    EXPECT_TRUE(r.contains("ids")) << r;
    return r.contains("ids") ? r["ids"][0].get<std::string>() : "";
  }
  Json jobOf(const std::string& id) {
    Json items = get(amy, "/rapi/dl/list")["items"];
    for (auto& j : items)
      if (j["id"] == id) return j;
    return nullptr;
  }
  Json waitStatus(const std::string& id, std::set<std::string> want = {"done", "error"}) {
    Json j;
    eventually(
        [&] {
          j = jobOf(id);
          return j.is_object() && want.count(j["status"].get<std::string>());
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(j.is_object() && want.count(j["status"].get<std::string>())) << amy.c->get("/rapi/dl/list").body.substr(0, 2000);
    return j;
  }
  Json act(const std::string& id, const std::string& what) {
    return post(amy, "/rapi/dl/action", {{"id", id}, {"act", what}});
  }
  std::string work(const std::string& id) { return a + "/.tarnhold-dl-" + id; }
};

TEST_F(SocialJob, MediaLinkArgumentsDeliveryAndNameClashes) {
  mode("ok");
  const std::string url = "https://vid.example/watch?v=-rf";
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++) {
    std::string id = add1(url);
    Json j = waitStatus(id);
    ASSERT_EQ(j["status"], "done") << j;
    EXPECT_EQ(j["files"], 1);
    EXPECT_EQ(j["size"], 3000);
    EXPECT_EQ(j["got"], 3000);
    EXPECT_EQ(j["openDir"], a + "/YouTube");
    paths.push_back(j["path"]);
    EXPECT_EQ(j["name"], fs::path(paths.back()).filename().string());
    EXPECT_FALSE(fs::exists(work(id)));
    if (i == 0) {
      const std::vector<std::string> want = {
          "--newline", "--no-color", "--no-playlist", "--playlist-items", "1:20", "-P", work(id), "-o",
          "%(title).100B [%(id)s].%(ext)s", "--windows-filenames", "--print", "before_dl:THT %(title)s",
          "--no-simulate", "--progress", "--progress-template",
          "download:THP %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s",
          "-S", "res:1080,vcodec:h264,acodec:aac", "--merge-output-format", "mp4", "--", url};
      std::vector<std::string> got = args();
      // With node on the server's PATH the runtime comes just before "--".
      std::vector<std::string> trimmed = got;
      auto it = std::find(trimmed.begin(), trimmed.end(), "--js-runtimes");
      if (it != trimmed.end()) {
        EXPECT_EQ(it + 3, trimmed.end() - 1);
        EXPECT_EQ(*(it + 1), "node");
        trimmed.erase(it, it + 2);
      }
      EXPECT_EQ(trimmed, want);
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{a + "/YouTube/My Clip [id1].mp4", a + "/YouTube/My Clip [id1] (1).mp4",
                                             a + "/YouTube/My Clip [id1] (2).mp4"}));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(a + "/YouTube")) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(SocialJob, ToolErrorsAndInterruptedMerges) {
  struct Case {
    const char* mode;
    const char* err;
  } cases[] = {{"err", "E:dlSocial:id1: Video unavailable"}, {"exit1", "E:dlSocial:exit status 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    Json j = waitStatus(add1("https://vid.example/v/" + std::string(c.mode)));
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["err"], c.err);
  }
  // Only unmerged format files left: the tool's error, and the work folder stays for a resume.
  mode("frag");
  std::string id = add1("https://vid.example/v/frag");
  Json j = waitStatus(id);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["err"], "E:dlSocial:id1: interrupted");
  EXPECT_TRUE(fs::exists(work(id) + "/t [id1].f137.mp4"));
  EXPECT_FALSE(fs::exists(a + "/YouTube/t [id1].f137.mp4"));
  mode("ok");
  act(id, "resume");
  j = waitStatus(id, {"done"});
  EXPECT_EQ(j["path"], a + "/YouTube/My Clip [id1].mp4");
  EXPECT_EQ(args()[6], work(id));
  EXPECT_FALSE(fs::exists(work(id)));
}

TEST_F(SocialJob, PauseKillsTheToolAndItsChildrenCancelRemovesWork) {
  mode("hang");
  std::string id = add1("https://vid.example/v/hang");
  ASSERT_TRUE(eventually([&] { return jobOf(id)["name"] == "Hanging" && fs::exists(ytdlp + ".child"); },
                         std::chrono::seconds(60)));
  std::string pidText;
  ASSERT_TRUE(eventually([&] {
    pidText = readFile(ytdlp + ".child");
    return !pidText.empty() && pidText.back() == '\n';
  }));
  const pid_t child = std::stoi(pidText);
  act(id, "pause");
  EXPECT_EQ(waitStatus(id, {"paused"})["status"], "paused");
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(work(id)));
  act(id, "cancel");
  EXPECT_TRUE(eventually([&] { return !fs::exists(work(id)); }, std::chrono::seconds(30)));
}

TEST_F(SocialJob, XPostThroughTheSyndicationEndpoint) {
  const std::string media = "http://" + std::string(DlSites::kPublic) + ":8080/";
  putFile(sites->root() + "/p1.jpg", std::string(5000, 'p'));
  putFile(sites->root() + "/hi.mp4", std::string(7000, 'h'));
  putFile(sites->root() + "/lo.mp4", std::string(100, 'l'));
  Json post = {{"__typename", "Tweet"},
               {"created_at", "2024-05-01T10:00:00.000Z"},
               {"user", {{"screen_name", " u "}}},
               {"mediaDetails",
                {{{"type", "video"}, {"video_info", {{"variants", {{{"content_type", "application/x-mpegURL"}, {"url", media + "none.m3u8"}}}}}}},
                 {{"type", "photo"}, {"media_url_https", media + "p1.jpg"}},
                 {{"type", "animated_gif"},
                  {"video_info",
                   {{"variants",
                     {{{"bitrate", 832000}, {"content_type", "video/mp4"}, {"url", media + "lo.mp4"}},
                      {{"content_type", "application/x-mpegURL"}, {"url", media + "none.m3u8"}},
                      {{"bitrate", 2176000}, {"content_type", "video/mp4"}, {"url", media + "hi.mp4"}}}}}}}}}};
  fs::create_directories(sites->root() + "/synd");
  putFile(sites->root() + "/synd/tweet-result", post.dump());
  mode("err");
  fs::remove(ytdlp + ".args");
  std::string id = add1("https://xpost.example/u/status/1234567890123");
  Json j = waitStatus(id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(j["files"], 2);
  EXPECT_EQ(j["openDir"], a + "/X");
  EXPECT_EQ(readFile(a + "/X/u_1234567890123_2.jpg"), std::string(5000, 'p'));
  EXPECT_EQ(readFile(a + "/X/u_1234567890123_3.mp4"), std::string(7000, 'h'));
  struct stat st {};
  ASSERT_EQ(::stat((a + "/X/u_1234567890123_2.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1714557600);
  EXPECT_FALSE(fs::exists(ytdlp + ".args"));  // yt-dlp did not run
  EXPECT_EQ(parseJson(readFile(tools + "/py/gallery_dl/args.json")),
            Json({"-D", work(id), "--range", "1-50", "--", "https://xpost.example/u/status/1234567890123"}));

  // No media of its own: the quoted post's two photos, named and dated as the quoting post.
  Json quoting = {{"created_at", "2024-06-01T00:00:00Z"},
                  {"user", {{"screen_name", "q"}}},
                  {"mediaDetails", Json::array()},
                  {"quoted_tweet",
                   {{"user", {{"screen_name", "other"}}},
                    {"mediaDetails",
                     {{{"type", "photo"}, {"media_url_https", media + "p1.jpg"}},
                      {{"type", "photo"}, {"media_url_https", media + "p1"}}}}}}};
  putFile(sites->root() + "/p1", std::string(10, 'n'));
  putFile(sites->root() + "/synd/tweet-result", quoting.dump());
  j = waitStatus(add1("https://www.xold.example/q/statuses/55555"));
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(j["files"], 2);
  EXPECT_TRUE(fs::exists(a + "/X/q_55555_1.jpg"));
  EXPECT_EQ(readFile(a + "/X/q_55555_2.jpg"), std::string(10, 'n'));
  ASSERT_EQ(::stat((a + "/X/q_55555_1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1717200000);

  // A tombstone: no login, and yt-dlp's error does not hide it.
  putFile(sites->root() + "/synd/tweet-result", R"({"__typename":"TweetTombstone"})");
  j = waitStatus(add1("https://xold.example/u/status/99999"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");
  // No such post on the endpoint (404): no login either.
  fs::remove(sites->root() + "/synd/tweet-result");
  j = waitStatus(add1("https://xold.example/u/status/99997"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");
  // Five MiB of reply: cut at four and unreadable.
  putFile(sites->root() + "/synd/tweet-result", "{\"a\":\"" + std::string(5 << 20, 'a') + "\"}");
  j = waitStatus(add1("https://xold.example/u/status/99998"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");
}


// As root in container mode the site folder and the files go to the destination's owner.
TEST_F(SocialJob, DeliveredFilesBelongToTheDestinationsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chown(a.c_str(), 4321, 4322), 0);
  mode("ok");
  Json j = waitStatus(add1("https://vid.example/v/own"));
  ASSERT_EQ(j["status"], "done") << j;
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {{a + "/YouTube", 0775}, {j["path"].get<std::string>(), 0664}};
  for (const Want& w : wants) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_uid, 4321u) << w.path;
    EXPECT_EQ(st.st_gid, 4322u) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
}

TEST_F(SocialJob, NetworkFolderGetsTheSiteFolder) {
  if (!noSmb.empty()) GTEST_SKIP() << noSmb;
  SmbServer smb(4450);
  smb.addUser("alice", "secret1");
  smb.start();
  Json whole = post(amy, "/rapi/smb/save", {{"addr", "127.0.0.1:4450"}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_EQ(whole.value("error", ""), "") << whole;
  const std::string top = whole["path"];
  mode("ok");
  for (const char* name : {"My Clip [id1].mp4", "My Clip [id1] (1).mp4"}) {
    Json r = post(amy, "/rapi/dl/add", {{"urls", "https://vid.example/v/1"}, {"dest", top + "photos"}});
    ASSERT_TRUE(r.contains("ids")) << r;
    const std::string id = r["ids"][0];
    Json j = waitStatus(id);
    ASSERT_EQ(j["status"], "done") << j;
    EXPECT_EQ(j["openDir"], top + "photos/YouTube");
    EXPECT_EQ(j["path"], top + "photos/YouTube/" + name);
    EXPECT_EQ(readFile(smb.shareDir("photos") + "/YouTube/" + name).size(), 3000u);
    EXPECT_FALSE(fs::exists(data + "/dl/tmp/" + id));
  }
}

}  // namespace
}  // namespace th::test
