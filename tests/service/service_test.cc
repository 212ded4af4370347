/*
 * Runs the binary's install, uninstall and bare calls as child processes and judges them by what
 * they leave behind: the unit file, the wants link, the desktop entry, the recorded calls and an
 * answer on /health. SetUp writes the fake commands, env() points the child at them and run()
 * starts it. A test must fill `extra` and `port` before its first run(), because the environment,
 * the health check and the final uninstall read them. The last test adds a second network
 * namespace to act as a LAN client.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/execsplit.h"
#include "support/proc.h"
#include "support/wait.h"

// Installing the service with the real binary. systemctl, loginctl and xdg-open are scripts
// first on PATH that record their arguments (the service manager is outside the test); HOME,
// XDG_CONFIG_HOME and the data folder lie in the test's temporary folder. Every test runs in a
// network and pid namespace of its own (scripts/netns-run --pid): the background servers the
// installs start end with it, and the default port is free.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders. The chmod makes the mode exact, since a new file's mode
// otherwise depends on the umask.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Runs a shell command; its standard output without the final line feed.
std::string shellOut(const std::string& cmd) {
  // Stays empty when the shell cannot be started. The command's exit status is not reported, so
  // callers have to judge by the text.
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The value of the line beginning with `key`, or "".
std::string lineValue(const std::string& text, const std::string& key) {
  // The line feed in front pins the key to the start of a line, so "Exec=" does not match inside
  // "TryExec=". It also means that the first line is never found; in these files that is a section
  // header. On a last line without a line feed, find gives npos and substr takes the rest.
  size_t p = text.find("\n" + key);
  if (p == std::string::npos) return "";
  p += 1 + key.size();
  return text.substr(p, text.find('\n', p) - p);
}

class Service : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: tmp has to come before the paths built
  // from it, and cfg before unit, wants and entry.
  TempDir tmp;
  std::string home = tmp.file("home"), cfg = tmp.file("cfg"), data = tmp.file("data");
  // One record shared by all the fake commands, so it also shows the order in which they were
  // called.
  std::string fake = tmp.file("fake"), noSystemd = tmp.file("fake-nosystemd"), calls = tmp.file("calls");
  std::string unit = cfg + "/systemd/user/tarnhold-nas.service";
  std::string wants = cfg + "/systemd/user/default.target.wants/tarnhold-nas.service";
  std::string entry = cfg + "/autostart/tarnhold-nas.desktop";
  // More variables for the child, such as the FAKE_ ones that steer the scripts.
  Env extra;
  int port = 8867;

  void SetUp() override {
    fs::create_directories(home);
    const std::string rec = "echo \"${0##*/} $*\" >> " + calls + "\n";
    // enable makes the wants link as systemd does, keeps a copy of the unit when asked, and
    // fails with a text when asked.
    writeText(fake + "/systemctl",
              "#!/bin/sh\n" + rec +
                  "case \"$*\" in\n  *\"enable --now\"*)\n"
                  "    mkdir -p " + cfg + "/systemd/user/default.target.wants\n"
                  "    ln -sf ../tarnhold-nas.service " + wants + "\n"
                  "    [ -n \"$FAKE_KEEP\" ] && cp " + unit + " \"$FAKE_KEEP\"\n"
                  "    if [ -n \"$FAKE_ENABLE_FAIL\" ]; then echo \"$FAKE_ENABLE_FAIL\"; echo ' ' >&2; exit 1; fi;;\n"
                  "esac\nexit 0\n",
              0755);
    // The second folder gets no systemctl, which is how a machine without systemd is played.
    for (auto& dir : {fake, noSystemd}) {
      writeText(dir + "/loginctl",
                "#!/bin/sh\n" + rec + "[ \"$1\" = show-user ] && echo \"Linger=${FAKE_LINGER:-no}\"\nexit 0\n", 0755);
      writeText(dir + "/xdg-open", "#!/bin/sh\n" + rec, 0755);
    }
  }
  void TearDown() override {
    // Stops what an install started; the namespace ends the rest.
    run({"uninstall", "-port", std::to_string(port)});
  }
  Env env(bool systemd = true) const {
    Env e = {{"HOME", home}, {"XDG_CONFIG_HOME", cfg}, {"TARNHOLD_DATA", data},
             {"PATH", (systemd ? fake : noSystemd) + ":/usr/bin:/bin"}};
    // The system folders have to go as well, or a real systemctl in /usr/bin would be found. PATH
    // must therefore stay the last entry above, as back() replaces it. The scripts left in this
    // folder manage with shell built-ins.
    if (!systemd) e.back().second = noSystemd;
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  RunResult run(const std::vector<std::string>& args, bool systemd = true, const std::string& bin = "") const {
    // An empty `bin` means the built binary at its usual place; a path runs a copy, which matters
    // because the program behaves differently when it is the launcher in the data folder.
    return bin.empty() ? runBin(args, env(systemd), 60000) : runBinAt(bin, args, env(systemd), 60000);
  }
  std::string calledText() const { return readFile(calls); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Also false when nothing listens on the port, which the checks after an uninstall rely on.
  bool healthy() const { return httpGet(base() + "/health", 2000).status == 200; }
};

TEST_F(Service, InstallEnablesTheUnitAndUninstallRemovesIt) {
  RunResult r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("已設定開機自動執行。"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(unit), "[Unit]\nDescription=Tarnhold NAS（潭赫匯所 NAS 版）\nAfter=network-online.target\n\n"
                            "[Service]\nExecStart=\"" + data + "/bin/tarnhold\" run\nRestart=on-failure\nRestartSec=5\n\n"
                            "[Install]\nWantedBy=default.target\n");
  struct stat st{};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(systemdVerify(unit, tmp.file("rt")), "");
  // Compared whole because the order counts: systemd must reload before it can enable a new unit,
  // and lingering comes after enabling has worked.
  EXPECT_EQ(calledText(),
            "systemctl --user daemon-reload\nsystemctl --user enable --now tarnhold-nas.service\nloginctl enable-linger\n");
  // A desktop entry beside the unit would start the server a second time at login.
  EXPECT_FALSE(fs::exists(entry));
  // The fake systemctl starts nothing, so this answer comes from a server that the install started
  // itself.
  EXPECT_TRUE(eventually([&] { return healthy(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::is_regular_file(data + "/bin/tarnhold"));

  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Searched for, not compared whole, because the calls of the install stand before it in the same
  // record.
  EXPECT_NE(calledText().find("systemctl --user disable --now tarnhold-nas.service\nsystemctl --user daemon-reload\n"),
            std::string::npos)
      << calledText();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(healthy());
  EXPECT_TRUE(fs::is_regular_file(data + "/bin/tarnhold")) << "the data folder stays";
}

TEST_F(Service, AFailingEnableFallsBackToTheDesktopEntry) {
  // The fake makes the wants link first and fails afterwards, so the fallback has a half-finished
  // setup to clear away.
  extra = {{"FAKE_ENABLE_FAIL", "Failed to connect to bus: No medium found"}};
  RunResult r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(readFile(data + "/tarnhold.log").find("systemctl 失敗，改用桌面自動啟動：Failed to connect to bus: No medium found\n"),
            std::string::npos)
      << readFile(data + "/tarnhold.log");
  EXPECT_NE(calledText().find("systemctl --user disable tarnhold-nas.service\n"), std::string::npos) << calledText();
  EXPECT_EQ(calledText().find("enable-linger"), std::string::npos);
  EXPECT_FALSE(fs::exists(unit));
  // symlink_status looks at the link itself. A plain exists() would follow it to the unit, which
  // is already gone, and report a link left dangling as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
  EXPECT_EQ(readFile(entry), "[Desktop Entry]\nType=Application\nName=Tarnhold NAS\nExec=\"" + data +
                                 "/bin/tarnhold\" run\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  EXPECT_EQ(desktopValidate(entry), "");
  EXPECT_TRUE(eventually([&] { return healthy(); }, std::chrono::seconds(30)));

  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(healthy());
}

TEST_F(Service, WithoutSystemctlOnlyTheDesktopEntryIsWritten) {
  RunResult r = run({"install"}, false);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Not even the folder may appear: without systemctl the unit is not written at all, rather than
  // written and removed.
  EXPECT_FALSE(fs::exists(cfg + "/systemd"));
  EXPECT_EQ(desktopValidate(entry), "");
  EXPECT_EQ(calledText().find("systemctl"), std::string::npos);
  run({"uninstall"}, false);
  EXPECT_FALSE(fs::exists(entry));
}

// The start lines of both files, read as systemd and the desktop session read them, give the
// launcher and the run arguments back exactly.
TEST_F(Service, ADataFolderWithBlanksPercentDollarAndNonAsciiStartsAsWritten) {
  // Each odd character has a meaning somewhere: blanks separate arguments, % starts a specifier in
  // units and a field code in desktop entries, and $1 looks like a variable to systemd.
  const std::string dir = tmp.file("a b/x%y 家用資料 $1"), kept = tmp.file("kept.service");
  // One install yields both files this way: the fake copies the unit to `kept` before it fails,
  // and the fallback then deletes the unit and writes the desktop entry.
  extra = {{"FAKE_ENABLE_FAIL", "no bus"}, {"FAKE_KEEP", kept}};
  RunResult r = run({"install", "-data", dir});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // A folder given with -data must be repeated on the start line, since the session that starts
  // the server later does not know it. The plain install above has "run" alone.
  std::vector<std::string> want = {dir + "/bin/tarnhold", "run", "-data", dir};
  std::string u = readFile(kept), d = readFile(entry);
  EXPECT_EQ(splitUnitExec(lineValue(u, "ExecStart=")), want) << u;
  EXPECT_EQ(splitDesktopExec(lineValue(d, "Exec=")), want) << d;
  EXPECT_EQ(systemdVerify(kept, tmp.file("rt")), "");
  EXPECT_EQ(desktopValidate(entry), "");
  EXPECT_TRUE(eventually([&] { return healthy(); }, std::chrono::seconds(30)));
}

TEST_F(Service, FoldersNoStartLineCarriesAreRefusedAndNothingIsWritten) {
  struct Case {
    // `says` is what the message must contain: the offending character itself, or the word for a
    // line break.
    std::string name, says;
  } cases[] = {{"a\nb", "換行"}, {"say \"x\"", "\""}, {"it's", "'"}, {"back\\slash", "\\"}};
  for (auto& c : cases) {
    std::string dir = tmp.file(c.name);
    RunResult r = run({"install", "-data", dir});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err.rfind("無法設定開機自動執行：", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // SetUp does not create this folder, so its mere existence would mean that something was
    // written before the refusal.
    EXPECT_FALSE(fs::exists(cfg)) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/bin")) << c.name;
    EXPECT_EQ(calledText(), "") << c.name;
  }
}

// Flags before a word make the word a leftover argument of the bare call: a copy that is not
// the launcher installs, starts and opens the settings page.
TEST_F(Service, TheBareCallFromACopyInstallsStartsAndOpensThePage) {
  // Set before the run, so that the health check and the uninstall in TearDown use the same port
  // as the server.
  port = 9000;
  RunResult r = run({"-port", "9000", "serve"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("潭赫匯所 NAS 版正在背景執行。設定頁： http://localhost:9000/\n"), std::string::npos) << r.out;
  EXPECT_TRUE(healthy());
  // A port other than the default has to be written into the unit, or the next start would listen
  // somewhere else.
  EXPECT_NE(readFile(unit).find("\" run -port 9000\n"), std::string::npos);
  // Waited for, since the page may be opened after the call has returned.
  EXPECT_TRUE(eventually([&] { return calledText().find("xdg-open http://localhost:9000/\n") != std::string::npos; }))
      << calledText();
}

TEST_F(Service, TheLauncherUpgradesAnOlderRunningVersion) {
  const std::string launcher = data + "/bin/tarnhold", old = tmp.file("old/tarnhold");
  fs::create_directories(data + "/bin");
  fs::create_directories(tmp.file("old"));
  // The current binary goes to the launcher's place, while the script below makes a copy stamped
  // with an older version. TH_SRC must point to the source folder.
  fs::copy_file(binPath(), launcher);
  std::string cmd = std::string(std::getenv("TH_SRC")) + "/scripts/stamp-version '" + binPath() + "' '" + old +
                    "' 2026.01.02-1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerProc::Options o;
  o.bin = old;
  o.port = port;
  o.dataDir = data;
  ServerProc older(o);
  Response h = httpGet(base() + "/health");
  // Makes sure that the old version holds the port before the launcher runs; otherwise the upgrade
  // would prove nothing.
  ASSERT_EQ(h.header("X-Tarnhold-Version"), "2026.01.02-1");
  std::string mine = runBinAt(launcher, {"version"}).out;

  RunResult r = run({}, true, launcher);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Exit code 0 means the old server ended in an orderly way and was not killed.
  EXPECT_EQ(older.waitExit(10000), 0) << "the older server was asked to quit";
  ASSERT_TRUE(eventually([&] { return healthy(); }, std::chrono::seconds(30)));
  // The version command prints the name, the version and a line feed, so the header is wrapped the
  // same way. Equal texts mean the launcher's own version now answers.
  EXPECT_EQ("Tarnhold NAS " + httpGet(base() + "/health").header("X-Tarnhold-Version") + "\n", mine);
  EXPECT_TRUE(fs::is_regular_file(unit));
}

// The switch to starting at boot, against a server of a user other than root (run as "nobody"
// when the test runs as root): from this machine lingering that stays off names the command,
// from the LAN (a veth pair to a namespace of the test's own) it is refused.
TEST_F(Service, StartAtBootIsOnlyForThisMachine) {
  const bool root = ::geteuid() == 0;
  if (!root) GTEST_SKIP() << "needs root for the LAN namespace";
  std::string server = tmp.file("as-nobody");
  // exec keeps the process ID, so the process the test started becomes the server itself under the
  // other user, with no shell left in between.
  writeText(server, "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups '" + binPath() + "' \"$@\"\n", 0755);
  writeText(unit, "[Unit]\n");
  // The hash belongs to the secret in the cookie used below, so the client counts as a paired
  // owner device without going through pairing.
  writeText(data + "/state.json",
            Json{{"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                           {"hash", hashSecret("s-owner")}}})},
                 {"lang", "en"}}
                .dump());
  // Created ahead with write access for all, because the fake commands will append to it as the
  // other user.
  writeText(calls, "", 0666);
  // The client's namespace: a sleeping process holds it; one end of the link is ours.
  std::string pid = shellOut("unshare --net sh -c 'sleep 120' >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  // The ID is known as soon as the process starts, possibly before it has entered its new
  // namespace. Moving the link too early would leave both ends on this side, so wait until the two
  // namespaces differ.
  ASSERT_TRUE(eventually([&] { return shellOut("readlink /proc/" + pid + "/ns/net") != shellOut("readlink /proc/self/ns/net"); }));
  for (const std::string& c : std::vector<std::string>{"ip link add thva type veth peer name thvb", "ip link set thvb netns " + pid,
                              "ip addr add 10.77.0.1/24 dev thva", "ip link set thva up",
                              "nsenter -t " + pid + " -n ip addr add 10.77.0.2/24 dev thvb",
                              "nsenter -t " + pid + " -n ip link set thvb up"})
    ASSERT_EQ(std::system(c.c_str()), 0) << c;
  // Done after the files are written, so that it covers them. The capital X adds execute
  // permission to folders and to files that already have it; the data folder also changes owner
  // because the server replaces files in it.
  ASSERT_EQ(std::system(("chmod -R a+rwX " + tmp.path() + " && chown -R 65534:65534 " + data).c_str()), 0);

  ServerProc::Options o;
  o.bin = server;
  o.args = {"serve", "-listen", "all"};
  o.port = port;
  o.dataDir = data;
  o.env = env();
  ServerProc s(o);
  Client c(base());
  c.setCookie("th", "dOwner.s-owner");
  c.defaultHeaders = {{"X-TH", "1"}};
  ASSERT_EQ(c.postJSON("/rapi/pin/set", R"({"code":"135792"})").status, 200);

  Response w = c.get("/rapi/admin/netwarn");
  EXPECT_EQ(parseJson(w.body), parseJson(R"({"items":[{"code":"loginOnly","name":"linux"}],"local":true})")) << w.body;
  Response r = c.postJSON("/rapi/admin/sysmode", "{}");
  EXPECT_EQ(r.status, 400);
  // FAKE_LINGER is not set, so the fake loginctl accepts enable-linger but goes on reporting
  // Linger=no. The server must check the result instead of trusting the exit code, and name the
  // user the command is needed for.
  EXPECT_EQ(parseJson(r.body)["error"], "E:lingerNeedSudo:nobody") << r.body;
  EXPECT_NE(calledText().find("loginctl enable-linger\n"), std::string::npos) << calledText();
  EXPECT_TRUE(s.waitFor("改成開機就啟動：E:lingerNeedSudo:nobody", 10000)) << s.log();
  EXPECT_EQ(c.get("/rapi/admin/sysmode").status, 405);

  std::string lan = shellOut("nsenter -t " + pid + " -n curl -s -X POST -H 'X-TH: 1' -H 'Cookie: th=dOwner.s-owner' "
                             "-H 'Content-Type: application/json' -d '{}' http://10.77.0.1:" + std::to_string(port) +
                             "/rapi/admin/sysmode");
  EXPECT_NE(lan.find("E:localOnly:"), std::string::npos) << lan;
  std::string warnLan = shellOut("nsenter -t " + pid + " -n curl -s -H 'Cookie: th=dOwner.s-owner' http://10.77.0.1:" +
                                 std::to_string(port) + "/rapi/admin/netwarn");
  EXPECT_NE(warnLan.find("\"local\":false"), std::string::npos) << warnLan;
  std::system(("kill " + pid).c_str());
}

}  // namespace
}  // namespace th::test
