#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "server/state.h"
#include "support/curl.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/smbserver.h"

// NAS logins in container mode against the real binary and a private smbd on port 445, inside
// the suite's namespace. The server's base folder is a bind mount named "homes" in a mount
// namespace of its own, and the server runs without the capabilities that pass file modes.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

sockaddr_in loopback445() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(445);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket listening on 127.0.0.1:445 (connections an earlier listener closed may still wait
// out their time there).
int listen445(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback445();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:445");
  return fd;
}

// A TCP listener on 127.0.0.1:445 that counts connections and closes each at once: it shows
// whether a host was dialled, and it speaks no SMB.
class Counter {
 public:
  Counter() {
    fd_ = listen445(16);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        n_++;
        ::close(c);
      }
    });
  }
  ~Counter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int count() const { return n_.load(); }

 private:
  int fd_ = -1;
  std::atomic<int> n_{0};
  std::thread th_;
};

// A listener on 127.0.0.1:445 whose accept queue is full and never served: new connections
// get no answer at all, as from a NAS that is switched off.
class Deaf {
 public:
  Deaf() {
    fd_ = listen445(0);
    sockaddr_in a = loopback445();
    for (int i = 0; i < 3; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(Ms(200));  // the fillers' handshakes are done or dropped
  }
  ~Deaf() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

class NasLogin : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string real = tmp.path() + "/nas-real";   // the NAS's homes folder, as smbd and the test see it
  std::string base = tmp.path() + "/nas/homes";  // the server's base folder: `real` mounted here
  std::string data = tmp.path() + "/data";
  std::unique_ptr<SmbServer> smb;
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> owner;
  int nextIP = 1;

  void SetUp() override {
    std::string why;
    if (!isolatedNetns(&why, {"smbd", "smbpasswd", "setpriv"})) GTEST_SKIP() << why;
    for (auto& d : {real, base, data}) fs::create_directories(d);
    ::chmod(tmp.path().c_str(), 0755);  // smbd serves the shares below as the account's user
    ::chmod(real.c_str(), 0777);
  }

  // The "home" share at `path`, running `preexec` as root before each connection.
  static std::string homeShare(const std::string& path, const std::string& preexec) {
    std::string s = "[home]\n  path = " + path + "\n  read only = no\n";
    return preexec.empty() ? s : s + "  root preexec = " + preexec + "\n";
  }
  void startSmb(SmbServer::Options o) {
    smb = std::make_unique<SmbServer>(o);
    smb->addUser("alice", "secret1");
    smb->start();
  }
  // A folder outside the homes folder.
  std::string elsewhere() {
    std::string d = tmp.path() + "/elsewhere";
    fs::create_directories(d);
    ::chmod(d.c_str(), 0777);
    return d;
  }

  void startServer(Env env = {}) {
    std::string bin = tmp.path() + "/bin.sh";
    const char* src = std::getenv("TH_SRC");
    std::ofstream(bin) << "#!/bin/sh\nexec '" << (src ? src : ".") << "/scripts/mntns-run' --bind '" << real << "="
                       << base << "' -- setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search -- '" << binPath()
                       << "' \"$@\"\n";
    ::chmod(bin.c_str(), 0755);
    Json st = {{"base", base},
               {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                         {"hash", hashSecret("s-owner")}}})},
               {"lang", "en"}};
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options opt{.dataDir = data, .bin = bin};
    opt.env = {{"TARNHOLD_DOCKER", "1"}, {"TARNHOLD_DEV", "1"}};
    for (auto& e : env) opt.env.push_back(e);
    srv = std::make_unique<ServerProc>(opt);
    owner = std::make_unique<Client>(srv->base());
    owner->setCookie("th", "dOwner.s-owner");
    owner->defaultHeaders = {{"X-TH", "1"}};
    ASSERT_EQ(parseJson(owner->postJSON("/rapi/pin/set", R"({"code":"135792"})").body)["ok"], true);
  }

  // A join request of a new browser, from an address of its own (each address may fail a few
  // logins only); its reply, "" for the error when it has none.
  Json join(const std::string& user, const std::string& pass) {
    Client c(srv->base());
    c.defaultHeaders = {{"X-TH", "1"}, {"X-Dev-IP", "192.168.77." + std::to_string(nextIP++)}};
    Response r = c.postJSON("/rapi/join", Json{{"name", "phone"}, {"user", user}, {"pass", pass}}.dump());
    return r.body.empty() ? Json{{"status", r.status}} : parseJson(r.body);
  }
  static std::string err(const Json& j) { return j.value("error", ""); }
  Json homes() { return parseJson(owner->get("/rapi/me").body)["homes"]; }
};

TEST_F(NasLogin, RightWrongGuestAndTheNewHome) {
  // Opening the share makes <real>/<user>, as a NAS does.
  startSmb({.extra = homeShare(real + "/%U", "/bin/mkdir -m 0777 -p " + real + "/%U")});
  startServer();

  Json ok = join("alice", "secret1");
  EXPECT_EQ(err(ok), "") << ok;
  EXPECT_EQ(ok["status"], "pending");
  EXPECT_TRUE(fs::is_directory(real + "/alice")) << "the home share was opened";
  EXPECT_TRUE(srv->waitFor("已幫 alice 建立家目錄", 3000)) << srv->log();

  EXPECT_EQ(err(join("alice", "wrong")), "E:badLogin:");
  EXPECT_TRUE(srv->waitFor("NAS 帳號驗證失敗：alice（", 3000));
  // smbd lets an unknown name in as its guest: that login proves nothing.
  EXPECT_EQ(err(join("mallory", "any")), "E:badLogin:");
  EXPECT_FALSE(fs::exists(real + "/mallory"));
  EXPECT_EQ(srv->log().find("secret1"), std::string::npos);

  fs::create_directories(real + "/bob");
  fs::create_directories(real + "/.hidden");
  std::ofstream(real + "/notes.txt") << "x";
  EXPECT_EQ(homes(), (Json{{"path", base}, {"users", 2}, {"access", true}, {"kind", ""}}));
  ::chmod(real.c_str(), 0);
  Json h = homes();
  ::chmod(real.c_str(), 0777);
  EXPECT_EQ(h, (Json{{"path", base}, {"users", 0}, {"access", false}, {"kind", ""}}));
}

TEST_F(NasLogin, AGuestMappingForBadPasswordsIsRefused) {
  startSmb({.mapToGuest = "Bad Password"});
  startServer();
  // Any password of a known name gives a session: the right one as well as a wrong one.
  EXPECT_EQ(err(join("alice", "wrong")), "E:badLogin:");
  EXPECT_EQ(err(join("alice", "secret1")), "E:badLogin:");
  EXPECT_TRUE(srv->waitFor("NAS 帳號驗證失敗：alice（", 3000));
}

TEST_F(NasLogin, RefusalsWithoutTrafficAndNoSmb) {
  startServer();
  {
    Counter nas;
    for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{
             {"ali/ce", "pw"}, {"ali\\ce", "pw"}, {"a:b", "pw"}, {"alice", ""}, {"", "pw"},
             {std::string(300, 'a'), "pw"}, {"alice", std::string(10000, 'p')}})
      EXPECT_EQ(err(join(user, pass)), "E:badLogin:") << user.size() << "/" << pass.size();
    EXPECT_EQ(nas.count(), 0) << "refused before any connection";
    // Something that takes the connection but speaks no SMB: a failed login, no other host.
    EXPECT_EQ(err(join("alice", "pw")), "E:badLogin:");
    EXPECT_GE(nas.count(), 1);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(err(join("alice", "pw")), "E:nasNoSMB:");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "a refused port answers at once";

  // A host that never answers is given up after the dial's 3 s.
  Deaf off;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(err(join("alice", "pw")), "E:nasNoSMB:");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, Ms(2900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(NasLogin, TheConfiguredHostComesFirst) {
  // smbd on [::1]:445 only; 127.0.0.1:445 counts what reaches it.
  startSmb({.interfaces = "::1"});
  Counter v4;
  startServer({{"TARNHOLD_NAS_HOST", "::1"}});
  Json ok = join("alice", "secret1");
  EXPECT_EQ(err(ok), "") << ok;
  EXPECT_EQ(v4.count(), 0) << "127.0.0.1 is not tried after [::1]:445 answered";
  // This smbd has no "home" share: the login stands, the log says why no home was made.
  EXPECT_TRUE(srv->waitFor("幫 alice 建立家目錄：打不開 NAS 的個人資料夾（", 3000)) << srv->log();
}

TEST_F(NasLogin, UnusableHostsFallBackTo127) {
  Counter v4;
  for (const char* host : {"[::1]", "host:1"}) {
    startServer({{"TARNHOLD_NAS_HOST", host}});
    int before = v4.count();
    EXPECT_EQ(err(join("alice", "pw")), "E:badLogin:") << host;
    EXPECT_GT(v4.count(), before) << host << ": the next host is 127.0.0.1";
    srv.reset();
  }
}

TEST_F(NasLogin, AHomeThatDoesNotComeIsLoggedAndTheLoginStands) {
  struct Case {
    const char* what;
    std::string preexec, log;
  } cases[] = {
      {"the share opens but no home appears", "",
       "幫 alice 建立家目錄：NAS 有回應，但 Tarnhold 的根目錄裡看不到他的家目錄（homes 有掛進容器嗎？）"},
      {"the share does not answer within 8 s", "/bin/sleep 12", "幫 alice 建立家目錄：NAS 沒有回應"},
  };
  for (auto& c : cases) {
    startSmb({.extra = homeShare(elsewhere(), c.preexec)});
    startServer();
    Json ok = join("alice", "secret1");
    EXPECT_EQ(err(ok), "") << c.what << ok;
    EXPECT_TRUE(srv->waitFor(c.log, 3000)) << c.what << srv->log();
    EXPECT_FALSE(fs::exists(real + "/alice"));
    srv.reset();
    smb.reset();
  }
}

}  // namespace
}  // namespace th::test
