#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "downloads/xmedia.h"
#include "support/dlsites.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/netns.h"
#include "support/smbserver.h"
#include "support/smartnet.h"
#include "support/wait.h"

// Social-site jobs against the real binary in container mode: yt-dlp is a script of ours
// that notes its arguments, gallery-dl a module that finds nothing, the X syndication
// endpoint is the stand-in TLS site with its test CA and the media are files on the suite's
// namespace web site. The machine's node and ffmpeg are hidden from the server, so the test
// decides whether it has them.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class SocialJob : public Household {
 protected:
  std::unique_ptr<DlSites> sites;
  std::unique_ptr<TlsSite> synd;  // the syndication endpoint: every post is replyFile()
  std::unique_ptr<MountNsBin> hide;
  std::string tools = data + "/tools";
  std::string ytdlp = tools + "/yt-dlp";
  std::string bin = tmp.path() + "/bin";  // first on the server's PATH
  std::string noSmb;  // why smbd cannot run here, "" when it can
  std::string noHide;  // why node and ffmpeg cannot be hidden, "" when they are

  void SetUp() override {
    std::string why;
    if (!DlSites::available(&why)) GTEST_SKIP() << why;
    // Asked before the sites add their interface to the namespace.
    if (!isolatedNetns(&noSmb, {"smbd", "smbpasswd"}) && noSmb.empty()) noSmb = "no smbd";
    sites = std::make_unique<DlSites>("    location /slow/ { limit_rate 1k; }\n");
    synd = std::make_unique<TlsSite>(tmp.path() + "/synd", tmp.path() + "/synd.log");
    fs::create_directories(tools + "/py/gallery_dl");
    putFile(tools + "/py/gallery_dl/__init__.py", "");
    putFile(tools + "/py/gallery_dl/__main__.py", "import json, os, sys\nopen(os.path.join(os.path.dirname(__file__), 'args.json'), 'w').write(json.dumps(sys.argv[1:]))\n"
            "print('[gallery-dl] nothing here')\nsys.exit(0)\n");
    fs::copy_file(supportFile("fake_ytdlp"), ytdlp);
    ::chmod(ytdlp.c_str(), 0755);
    fs::create_directories(bin);
    const char* p = std::getenv("PATH");
    const std::string path = bin + ":" + (p ? p : "/usr/bin:/bin");
    std::vector<std::string> hides;
    for (const std::string& dir : splitString(path, ":"))
      for (const char* tool : {"node", "ffmpeg"})
        if (fs::exists(dir + "/" + tool)) hides.insert(hides.end(), {"--hide", dir + "/" + tool});
    for (const char* f : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/opt/local/bin/ffmpeg"})
      if (fs::exists(f)) hides.insert(hides.end(), {"--hide", f});
    hide = std::make_unique<MountNsBin>(hides);
    if (!hide->ok()) noHide = "no mount namespace here";
    start({{"socialDL", true}},
          {.env = {{"TARNHOLD_DOCKER", "1"},
                   {"PATH", path},
                   {"SSL_CERT_FILE", synd->ca()},
                   {"TARNHOLD_SOCIAL_MEDIA", "vid.example"},
                   {"TARNHOLD_SOCIAL_GALLERY", "xpost.example,xold.example"},
                   {"TARNHOLD_X_SYNDICATION", synd->base()}}});
  }
  void TearDown() override {
    if (srv && HasFailure()) std::cerr << "server output:\n" << srv->output().substr(0, 20000) << "\n";
    if (srv) srv->stop();
  }
  void mode(const std::string& m) { putFile(ytdlp + ".mode", m); }
  // The endpoint's answer to every post; none: 404.
  std::string replyFile() const { return tmp.path() + "/synd/tweet-result"; }
  void reply(const Json& post) { putFile(replyFile(), post.is_string() ? post.get<std::string>() : post.dump()); }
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
  Json jobOf(const std::string& id, Member* m = nullptr) {
    Json items = get(m ? *m : amy, "/rapi/dl/list")["items"];
    for (auto& j : items)
      if (j["id"] == id) return j;
    return nullptr;
  }
  Json waitStatus(const std::string& id, std::set<std::string> want = {"done", "error"}, Member* m = nullptr) {
    Json j;
    eventually(
        [&] {
          j = jobOf(id, m);
          return j.is_object() && want.count(j["status"].get<std::string>());
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(j.is_object() && want.count(j["status"].get<std::string>()))
        << (m ? *m : amy).c->get("/rapi/dl/list").body.substr(0, 2000);
    return j;
  }
  Json act(const std::string& id, const std::string& what) {
    return post(amy, "/rapi/dl/action", {{"id", id}, {"act", what}});
  }
  std::string work(const std::string& id) { return a + "/.tarnhold-dl-" + id; }
  // gallery-dl's interpreter itself first on the server's PATH: a version manager's python3
  // wrapper costs seconds on every start of the tool.
  void directPython() {
    const std::string py = trimSpace(shellRun("python3 -c 'import sys; print(sys.executable)'"));
    if (!py.empty()) fs::create_symlink(py, bin + "/python3");
  }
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

// A running job shows the title, the bytes in its work folder and the size its progress line
// expects; a pause ends the tool and what it started.
TEST_F(SocialJob, LiveProgressThenPauseKillsTheToolAndItsChildrenCancelRemovesWork) {
  mode("hang");
  std::string id = add1("https://vid.example/v/hang");
  Json j;
  ASSERT_TRUE(eventually(
      [&] {
        j = jobOf(id);
        return j["name"] == "Hanging" && j["got"] == 2000 && j["size"] == 4000 && fs::exists(ytdlp + ".child");
      },
      std::chrono::seconds(60)))
      << j;
  EXPECT_EQ(j["status"], "running");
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

// The audio variants of the command line follow ffmpeg and node as the server finds them.
TEST_F(SocialJob, AudioJobsFollowFfmpegAndNode) {
  if (!noHide.empty()) GTEST_SKIP() << noHide;
  srv->stop();
  const std::string ffmpeg = tools + "/ffmpeg", node = bin + "/node";
  putFile(ffmpeg, "#!/bin/sh\necho ' V....D h264                 H.264'\n");
  putFile(node, "#!/bin/sh\nexit 0\n");
  for (const std::string& f : {ffmpeg, node}) ::chmod(f.c_str(), 0755);
  srv->start();
  ASSERT_EQ(post(amy, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true);
  ASSERT_EQ(post(amy, "/rapi/dl/prefs", {{"audio", true}})["audio"], true);
  mode("ok");
  const std::string url = "https://vid.example/watch?v=a";
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool tools;
    V tail;
  } cases[] = {
      {"ffmpeg and node", true,
       {"-f", "bestaudio/best", "-x", "--audio-format", "m4a", "--ffmpeg-location", ffmpeg, "--js-runtimes", "node", "--", url}},
      {"neither", false, {"-f", "bestaudio[ext=m4a]/bestaudio/best", "--", url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.tools)
      for (const std::string& f : {ffmpeg, node}) fs::remove(f);
    Json j = waitStatus(add1(url));
    EXPECT_EQ(j["status"], "done") << j;
    V got = args();
    ASSERT_GE(got.size(), 16u);
    EXPECT_EQ(V(got.begin() + 16, got.end()), c.tail);
  }
}

TEST_F(SocialJob, XPostThroughTheSyndicationEndpoint) {
  directPython();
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
  reply(post);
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
  reply(quoting);
  j = waitStatus(add1("https://www.xold.example/q/statuses/55555"));
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(j["files"], 2);
  EXPECT_TRUE(fs::exists(a + "/X/q_55555_1.jpg"));
  EXPECT_EQ(readFile(a + "/X/q_55555_2.jpg"), std::string(10, 'n'));
  ASSERT_EQ(::stat((a + "/X/q_55555_1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1717200000);

  // A tombstone: no login, and yt-dlp's error does not hide it.
  reply(R"({"__typename":"TweetTombstone"})");
  j = waitStatus(add1("https://xold.example/u/status/99999"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");
  // No such post on the endpoint (404): no login either.
  fs::remove(replyFile());
  j = waitStatus(add1("https://xold.example/u/status/99997"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");
  // Five MiB of reply: cut at four and unreadable.
  reply("{\"a\":\"" + std::string(5 << 20, 'a') + "\"}");
  j = waitStatus(add1("https://xold.example/u/status/99998"));
  EXPECT_EQ(j["err"], "E:dlXLogin:");

  // Every request went to the endpoint's path with the query in its order; a post number of
  // three digits makes none.
  const size_t asked = synd->requests().size();
  EXPECT_EQ(synd->requests().at(0), "/tweet-result?id=1234567890123&lang=en&token=" + xToken("1234567890123"));
  j = waitStatus(add1("https://xold.example/u/status/123"));
  EXPECT_EQ(j["err"], "E:dlSocialNone:");
  EXPECT_EQ(synd->requests().size(), asked);

  // Media on the home network or on loopback are refused, also in a job of the owner, who
  // may fetch such addresses directly.
  for (const std::string& at : {DlSites::url(DlSites::kHome, "p1.jpg"), srv->base() + "/health"}) {
    SCOPED_TRACE(at);
    reply({{"user", {{"screen_name", "u"}}}, {"mediaDetails", {{{"type", "photo"}, {"media_url_https", at}}}}});
    Json r = Household::post(own, "/rapi/dl/add", {{"urls", "https://xpost.example/u/status/77777"}, {"dest", owner}});
    ASSERT_TRUE(r.contains("ids")) << r;
    EXPECT_EQ(waitStatus(r["ids"][0], {"done", "error"}, &own)["err"], "E:dlBlocked:");
    EXPECT_FALSE(fs::exists(owner + "/X"));
  }
}

// A run stopped during the second photo keeps the first; the resumed run fetches only what is
// missing and delivers both.
TEST_F(SocialJob, XResumeSkipsMediaAlreadyThere) {
  directPython();
  const std::string media = "http://" + std::string(DlSites::kPublic) + ":8080/";
  putFile(sites->root() + "/p1.jpg", std::string(5000, 'p'));
  putFile(sites->root() + "/slow/p2.jpg", std::string(1 << 20, 's'));
  putFile(sites->root() + "/p2.jpg", std::string(300, 'q'));
  auto photos = [&](const std::string& second) {
    reply({{"created_at", "2024-05-01T10:00:00Z"},
           {"user", {{"screen_name", "u"}}},
           {"mediaDetails",
            {{{"type", "photo"}, {"media_url_https", media + "p1.jpg"}},
             {{"type", "photo"}, {"media_url_https", media + second}}}}});
  };
  photos("slow/p2.jpg");
  mode("err");
  const std::string id = add1("https://xpost.example/u/status/1234567890123");
  const std::string first = work(id) + "/u_1234567890123_1.jpg", second = work(id) + "/u_1234567890123_2.jpg";
  ASSERT_TRUE(eventually([&] { return fs::exists(first) && fs::exists(second + ".part"); }, std::chrono::seconds(60)));
  act(id, "pause");
  EXPECT_EQ(waitStatus(id, {"paused"})["status"], "paused");
  // Changed on the site: a file fetched again would show it.
  putFile(sites->root() + "/p1.jpg", std::string(5000, 'P'));
  photos("p2.jpg");
  act(id, "resume");
  Json j = waitStatus(id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(j["files"], 2);
  EXPECT_EQ(readFile(a + "/X/u_1234567890123_1.jpg"), std::string(5000, 'p'));
  EXPECT_EQ(readFile(a + "/X/u_1234567890123_2.jpg"), std::string(300, 'q'));
  EXPECT_FALSE(fs::exists(work(id)));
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
