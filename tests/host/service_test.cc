/*
 * Tests how the program is started by the system and how it finds out about itself afterwards.
 * Start commands are written for a systemd unit and a desktop entry and then split again by test
 * readers, which must give back the same arguments. A small local server plays whatever listens on
 * the configured port, and a scripted loginctl decides whether a plain user counts as system mode.
 * The tests change the environment, settings() and the effective user id, all of which belong to
 * the whole process, so each change has to be undone before the next test.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.h"
#include "host/service.h"
#include "server/config.h"
#include "server/errors.h"
#include "support/execsplit.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::TempDir;

// Sets an environment variable (nullopt: unsets it) for the life of the object.
class EnvSet {
 public:
  EnvSet(const char* name, std::optional<std::string> v) : name_(name) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* o = std::getenv(name)) old_ = o;
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvSet() {
    // An empty old_ means the variable was not set before, which is not the same as set to an
    // empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the callers pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The mode is set after writing, so the umask of the process has no say in it.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceExec, PlainArgumentsKeepTheirPlainForm) {
  const std::vector<std::string> args = {"run", "-port", "9000", "-listen", "all", "-data", "/home/u/nas"};
  // Both writers must give the same line here: the program path is quoted even when it needs no
  // quotes, plain arguments are not.
  for (auto* f : {&unitExecLine, &desktopExecLine}) {
    EXPECT_EQ((*f)("/home/u/.local/share/tarnhold-nas/bin/tarnhold", {"run"}),
              "\"/home/u/.local/share/tarnhold-nas/bin/tarnhold\" run");
    EXPECT_EQ((*f)("/x/bin/tarnhold", args), "\"/x/bin/tarnhold\" run -port 9000 -listen all -data /home/u/nas");
  }
  EXPECT_EQ(unitText("/x/tarnhold", {"run"}),
            "[Unit]\nDescription=Tarnhold NAS（潭赫匯所 NAS 版）\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=\"/x/tarnhold\" run\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(desktopText("/x/tarnhold", {"run"}),
            "[Desktop Entry]\nType=Application\nName=Tarnhold NAS\nExec=\"/x/tarnhold\" run\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
}

// Every case is read back by both readers, and the files are accepted by both validators.
TEST(ServiceExec, AwkwardArgumentsComeBackAsWritten) {
  TempDir tmp;
  struct Case {
    std::string folder;  // the program lives in <tmp>/<folder>/tarnhold
    // "@TMP" at the start of an argument becomes the temporary folder, whose path is not known
    // until the test runs.
    std::vector<std::string> args;
  } cases[] = {
      {"a b/x%y", {"run", "-data", "@TMP/a b/x%y"}},
      {"家用 資料", {"run", "-data", "@TMP/家用 資料", "-tarnlume-ip", "10.0.0.1"}},
      {"cost$HOME", {"run", "-data", "$HOME", "${X}", "a$$b"}},
      {"plain", {"run", "it's", "say \"hi\"", "back\\slash", "end\\", ";", "", "a;b", "~x", "*?", "#h", "(p)", "`c`"}},
      {"pct%%n", {"%n", "%%", "100%", "%i"}},
  };
  const std::string rt = tmp.file("rt");
  // Taken by reference, since the loop rewrites the arguments in place.
  for (auto& c : cases) {
    std::string exe = tmp.file(c.folder + "/tarnhold");
    // A real executable stands at the path, for a validator that looks the program up.
    writeText(exe, "#!/bin/sh\n", 0755);
    for (auto& a : c.args)
      if (a.rfind("@TMP", 0) == 0) a = tmp.path() + a.substr(4);
    // The readers return the program as the first word, so the expected list starts with it.
    std::vector<std::string> want = c.args;
    want.insert(want.begin(), exe);
    // Characters with a meaning of their own in these files must lose it: "$HOME" has to come back
    // as those five characters and "%n" as those two, neither expanded.
    EXPECT_EQ(test::splitUnitExec(unitExecLine(exe, c.args)), want) << unitExecLine(exe, c.args);
    EXPECT_EQ(test::splitDesktopExec(desktopExecLine(exe, c.args)), want) << desktopExecLine(exe, c.args);

    std::string unit = tmp.file("u/tarnhold-nas.service"), entry = tmp.file("d/tarnhold-nas.desktop");
    writeText(unit, unitText(exe, c.args));
    writeText(entry, desktopText(exe, c.args));
    // Both validators return their complaints, so an empty string means the file was accepted.
    EXPECT_EQ(test::systemdVerify(unit, rt), "") << c.folder;
    EXPECT_EQ(test::desktopValidate(entry), "") << c.folder;
  }
}

TEST(ServiceExec, WhatNoQuotingCarriesIsRefused) {
  struct Case {
    // Quotes and a backslash are refused in the program path, although the test above shows them
    // carried as arguments. Control characters such as a line break or a tab are refused in either
    // place.
    std::string exe;
    std::vector<std::string> args;
    // Part of the message that names the offending character, so that the user can find it in the
    // path.
    std::string says;
  } cases[] = {
      {"/d/a\nb/bin/tarnhold", {"run"}, "換行"},
      {"/d/ok/bin/tarnhold", {"run", "-data", "/d/a\tb"}, "定位"},
      {"/d/ok/bin/tarnhold", {"run", "-data", std::string("/d/a\x1b", 5)}, "U+001B"},
      {"/d/a\"b/bin/tarnhold", {"run"}, "\""},
      {"/d/it's/bin/tarnhold", {"run"}, "'"},
      {"/d/a\\b/bin/tarnhold", {"run"}, "\\"},
  };
  for (auto& c : cases) {
    for (auto* f : {&unitExecLine, &desktopExecLine}) {
      try {
        (*f)(c.exe, c.args);
        // Reached when the writer returns a line instead of throwing.
        ADD_FAILURE() << c.exe << " was written";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
}

TEST(ServicePaths, ConfigFolderTakesOnlyAnAbsoluteXdgPath) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  // Copied out, because getpwuid returns storage that a later call may overwrite.
  const std::string dbHome = pw->pw_dir;
  struct Case {
    // A relative or empty XDG path, or one with a ".." component, is passed over for HOME, and an
    // unusable HOME for the password database. "/a/..b" is accepted, since ".." has to be a whole
    // component to count.
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/cfg", "/h", "/cfg"},
      {"cfg", "/h", "/h/.config"},
      {"", "/h", "/h/.config"},
      {"/a/../b", "/h", "/h/.config"},
      {"/a/..", "/h", "/h/.config"},
      {"/a/..b", "/h", "/a/..b"},
      {std::nullopt, "/h", "/h/.config"},
      {std::nullopt, std::nullopt, dbHome + "/.config"},
      {std::nullopt, "", dbHome + "/.config"},
      {std::nullopt, "rel", dbHome + "/.config"},
  };
  for (auto& c : cases) {
    // Both objects end with the loop body, so each case starts from the real environment.
    EnvSet x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(userConfigDir(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    EXPECT_EQ(unitPath(), c.want + "/systemd/user/tarnhold-nas.service");
    EXPECT_EQ(autostartPath(), c.want + "/autostart/tarnhold-nas.desktop");
  }
}

TEST(ServicePaths, OtherPlatformCommands) {
  // The four functions share one signature, which is what lets them stand in one list.
  for (auto* f : {&serviceInstall, &serviceUninstall, &svcStart, &runElevated}) EXPECT_EQ((*f)(), "只有 Windows 有這個指令");
}

// A loopback server that answers every connection with the same bytes, then (when `endless`)
// keeps sending body bytes until the client goes.
class CannedServer {
 public:
  CannedServer(std::string reply, bool endless) : reply_(std::move(reply)), endless_(endless) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket and the port are ready for the thread to use.
    th_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor has shut the socket down, and that ends the thread.
        if (c < 0) return;
        // The request is read once and ignored, as the reply does not depend on it.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        std::string chunk(1024, 'x');
        // Connections are served one at a time, so a second check gets no answer until the first
        // client hangs up. Sending fails at that point, and MSG_NOSIGNAL turns the signal that
        // would end the process into an error result.
        while (endless_ && !stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    // Order matters: the flag ends the endless sending, the shutdown wakes a blocked accept, and
    // the descriptor is closed after the join so that the thread cannot touch a reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  bool endless_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(ServiceHealth, OnlyOurServerCountsAsRunning) {
  // 10 MiB, for a foreign server whose answer is large but complete.
  const std::string big(10 << 20, 'x');
  struct Case {
    std::string reply;
    // The status must be 200 and the X-Tarnhold header exactly "nas". The endless case has both
    // and still does not count: 1 KiB every 5 ms would need more than an hour for the announced
    // 999999999 bytes.
    bool endless, running;
    std::string version;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Tarnhold: nas\r\nX-Tarnhold-Version: 2026.12.01-1\r\nContent-Length: 2\r\n\r\nok", false,
       true, "2026.12.01-1"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, ""},
      {"HTTP/1.1 200 OK\r\nX-Tarnhold: nasx\r\nContent-Length: 2\r\n\r\nok", false, false, ""},
      {"HTTP/1.1 503 Busy\r\nX-Tarnhold: nas\r\nContent-Length: 0\r\n\r\n", false, false, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false, false, ""},
      {"HTTP/1.1 200 OK\r\nX-Tarnhold: nas\r\nX-Tarnhold-Version: 1\r\nContent-Length: 999999999\r\n\r\n", true,
       false, ""},
  };
  const int oldPort = settings().port;
  for (auto& c : cases) {
    CannedServer s(c.reply, c.endless);
    // isRunning and runningVersion take the port from the settings, which is how they reach this
    // server.
    settings().port = s.port();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(isRunning(), c.running) << c.reply.substr(0, 60);
    EXPECT_EQ(runningVersion(), c.version) << c.reply.substr(0, 60);
    // Two checks of at most 0.8 s each, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  {
    // The server is built just to learn a port that was free and is destroyed again, so a
    // connection there is refused.
    std::optional<CannedServer> gone;
    gone.emplace("", false);
    settings().port = gone->port();
    gone.reset();
    EXPECT_FALSE(isRunning()) << "nothing listens";
  }
  settings().port = oldPort;
}

// System mode and the owner's home, with loginctl a script that answers from a file. Outside
// container mode and as root, the cases for a plain user run with the effective user id of
// "nobody" (the test runs as root on CI machines); without root they run as the test's user.
class ServiceMode : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string bin = tmp.file("bin"), cfg = tmp.file("cfg"), data = tmp.file("data");
  // Filled with emplace: assigning from a temporary EnvSet would undo the change when the
  // temporary is destroyed.
  std::optional<EnvSet> path, xdg;
  std::string oldData;

  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0755);
    for (auto& d : {bin, cfg, data}) std::filesystem::create_directories(d);
    // Open to all, because code running as "nobody" has to write in folders that root created.
    for (auto& d : {bin, cfg, data}) ::chmod(d.c_str(), 0777);
    // The script logs its arguments, answers show-user from the linger file, and enables lingering
    // if the canlinger file exists. It exits with 0 either way, so a refused enable-linger shows
    // up in the next show-user answer and not in the exit status.
    writeText(bin + "/loginctl",
              "#!/bin/sh\necho \"$*\" >> " + tmp.file("calls") +
                  "\ncase \"$1\" in\n  show-user) echo \"Linger=$(cat " + tmp.file("linger") +
                  ")\";;\n  enable-linger) [ -e " + tmp.file("canlinger") + " ] && echo yes > " + tmp.file("linger") +
                  ";;\nesac\nexit 0\n",
              0755);
    linger("no");
    writeText(tmp.file("calls"), "", 0666);
    path.emplace("PATH", bin + ":" + std::getenv("PATH"));
    // unitPath and autostartPath now lie in the temporary folder, so the tests never write or
    // delete the real user's files.
    xdg.emplace("XDG_CONFIG_HOME", cfg);
    oldData = settings().dataDir;
    settings().dataDir = data;
  }
  void TearDown() override {
    settings().dataDir = oldData;
    // A test that stopped early may still be "nobody", and the members destroyed next need the
    // rights of the real user to clean up.
    asUser(false);
  }
  void linger(const std::string& v) { writeText(tmp.file("linger"), v + "\n", 0666); }
  void unit(bool on) {
    if (on) writeText(unitPath(), "[Unit]\n", 0644);
    else ::unlink(unitPath().c_str());
  }
  void entry(bool on) {
    if (on) writeText(autostartPath(), "[Desktop Entry]\n", 0644);
    else ::unlink(autostartPath().c_str());
  }
  // Runs as a user other than root from now on (true) or again as the test's own (false).
  void asUser(bool user) {
    // getuid gives the real id, which seteuid leaves alone, so this still recognises root while
    // the effective id is "nobody" and the way back stays open.
    if (::getuid() != 0) return;
    if (::seteuid(user ? 65534 : 0) != 0) FAIL() << "seteuid";
  }
};

TEST_F(ServiceMode, SystemModeTable) {
  struct Case {
    const char* what;
    // Root and container mode give system mode whatever the files say. For a plain user a unit
    // counts if lingering is on, a desktop entry alone does not count, and having neither file
    // does.
    bool user, docker, unitFile, entryFile;
    const char* lingerAnswer;
    bool want;
  } cases[] = {
      {"neither file", true, false, false, false, "no", true},
      {"unit, lingering", true, false, true, false, "yes", true},
      {"unit, no lingering", true, false, true, false, "no", false},
      {"unit and entry, lingering", true, false, true, true, "yes", true},
      {"desktop entry only", true, false, false, true, "yes", false},
      {"container mode", true, true, true, false, "no", true},
      {"root", false, false, true, true, "no", true},
  };
  for (auto& c : cases) {
    // The root row needs real root, so it is left out when the tests run as a plain user.
    if (!c.user && ::getuid() != 0) continue;
    EnvSet dock("TARNHOLD_DOCKER", c.docker ? std::optional<std::string>("1") : std::nullopt);
    // The container flag is not read afresh by systemMode, so it must be reloaded after the
    // variable changes.
    reloadStartFlags();
    unit(c.unitFile);
    entry(c.entryFile);
    linger(c.lingerAnswer);
    // The switch comes after the files are written, and the switch back before the next round
    // writes again.
    asUser(c.user);
    EXPECT_EQ(systemMode(), c.want) << c.what;
    asUser(false);
  }
  // The last EnvSet is gone by now, so this reload takes the flag back to the real environment.
  reloadStartFlags();
}

TEST_F(ServiceMode, OwnerHomeFileCountsOnlyInSystemMode) {
  EnvSet home("HOME", tmp.file("h"));
  // Blanks and line breaks around the path are trimmed: "  /srv/owner \n" gives "/srv/owner".
  writeText(data + "/owner-home.txt", "  /srv/owner \n", 0644);
  unit(true);
  linger("yes");
  asUser(true);
  EXPECT_EQ(userHome(), "/srv/owner");
  // Written as "nobody", which works because SetUp made this file writable for all. The changed
  // answer takes effect on the next call.
  linger("no");
  EXPECT_EQ(userHome(), tmp.file("h")) << "outside system mode the file is ignored";
  // owner-home.txt belongs to root with mode 0644, so root has to be back before it is rewritten.
  asUser(false);
  linger("yes");
  writeText(data + "/owner-home.txt", " \n\t", 0644);
  asUser(true);
  EXPECT_EQ(userHome(), tmp.file("h")) << "an empty file counts as absent";
}

TEST_F(ServiceMode, ConvertTurnsLingeringOnOrNamesTheCommand) {
  unit(true);
  linger("no");
  asUser(true);
  // The real user id is still the test's own, so the error must carry that user's name and not
  // that of the borrowed effective id.
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw);
  try {
    convertToSystem();
    ADD_FAILURE() << "converted without lingering";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "lingerNeedSudo");
    EXPECT_EQ(e.param, pw->pw_name);
  }
  // The line break right after the word shows that the command was called without a user name.
  EXPECT_NE(readText(tmp.file("calls")).find("enable-linger\n"), std::string::npos);
  asUser(false);
  // From here on the script obeys enable-linger, so the same call succeeds and the unit file now
  // counts.
  writeText(tmp.file("canlinger"), "", 0666);
  asUser(true);
  EXPECT_NO_THROW(convertToSystem());
  EXPECT_TRUE(systemMode());
}

}  // namespace
}  // namespace th
