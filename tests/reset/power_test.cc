// Power control against the real binary in a mount namespace of its own: a tmpfs over /opt
// stands for the system-wide installation, and every sync and systemctl on the search path is
// a script that only writes down how it was called. The machine itself is never reached.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/household.h"
#include "support/mntns.h"
#include "support/wait.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PowerE2E : public Household {
 protected:
  std::string calls = tmp.path() + "/calls";

  // The binary behind a wrapper: the namespace with the recording tools, /opt/tarnhold/tarnhold
  // when `installed`, and the server run as "nobody" unless `root`.
  void startPower(bool installed, bool root) {
    if (mntnsRun().empty()) GTEST_SKIP() << "no mount namespace here";
    const std::string rec = tmp.path() + "/rec.sh", wrap = tmp.path() + "/wrap.sh";
    std::ofstream(rec) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << quoted(calls) << "\n";
    ::chmod(rec.c_str(), 0755);
    std::ofstream w(wrap);
    w << "#!/bin/bash\nset -euo pipefail\nargs=(--tmpfs /opt=1M)\n"
      << "IFS=: read -ra dirs <<< \"$PATH\"\n"
      << "for d in \"${dirs[@]}\"; do for t in sync systemctl; do\n"
      << "  if [ -e \"$d/$t\" ]; then args+=(--bind " << quoted(rec) << "=\"$d/$t\"); fi\n"
      << "done; done\n"
      << "exec " << quoted(mntnsRun()) << " \"${args[@]}\" -- sh -c '"
      // Refuses to start unless every tool on the search path is the recorder.
      << "for t in sync systemctl; do p=$(command -v $t || true); "
      << "[ -z \"$p\" ] || cmp -s \"$p\" \"$0\" || { echo \"$t is not the recorder\" >&2; exit 3; }; done; "
      << (installed ? "mkdir -p /opt/tarnhold && : > /opt/tarnhold/tarnhold; " : "")
      << "shift; exec \"$@\"' " << quoted(rec) << " _ "
      << (root ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ") << quoted(binPath()) << " \"$@\"\n";
    w.close();
    ::chmod(wrap.c_str(), 0755);
    ServerProc::Options o;
    o.bin = wrap;
    if (!root) {
      ::chmod(tmp.path().c_str(), 0755);
      for (auto& p : {data, owner, a + "/trip", b, cy.folder}) fs::create_directories(p);
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(tmp.path())).c_str()), 0);
    }
    start(nullptr, o);
  }
  Response power(const Json& body) { return own.c->postJSON("/rapi/admin/power", body.dump()); }
  bool can() { return parseJson(own.c->get("/rapi/admin/power").body)["can"] == true; }
};

TEST_F(PowerE2E, RebootSavesTheStateThenSyncsAndCallsSystemctl) {
  startPower(true, true);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_TRUE(can());
  Response halt = power({{"action", "halt"}});
  EXPECT_EQ(halt.status, 400);
  EXPECT_NE(halt.body.find("E:badRequest:"), std::string::npos) << halt.body;

  fs::remove(data + "/state.json");
  const auto t0 = std::chrono::steady_clock::now();
  Response r = power({{"action", "reboot"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(data + "/state.json"));  // saved before the reply
  ASSERT_TRUE(eventually([&] { return readFile(calls).find("systemctl") != std::string::npos; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(readFile(calls), "sync \nsystemctl reboot\n");
  EXPECT_TRUE(srv->waitFor("管理者要求重新開機", 10000));
}

TEST_F(PowerE2E, NotOfferedWithoutTheSystemInstallation) {
  startPower(false, true);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_FALSE(can());
  Response r = power({{"action", "shutdown"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("E:notSupported:"), std::string::npos) << r.body;
}

TEST_F(PowerE2E, NotOfferedToAServerThatIsNotRoot) {
  startPower(true, false);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_FALSE(can());
  EXPECT_NE(power({{"action", "reboot"}}).body.find("E:notSupported:"), std::string::npos);
  // Nothing was run in either case.
  EXPECT_FALSE(fs::exists(calls));
}

}  // namespace
}  // namespace th::test
