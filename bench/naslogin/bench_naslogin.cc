/*
 * Measures how long a login with a NAS account takes through the real server, against smbclient
 * listing the shares of the same Samba server. A private Samba server with one user is started
 * first, then the server under test on a prepared state file. Both sides run once untimed, then in
 * two separate timed loops, whose means are compared. Failed calls are remembered and fail the run
 * at the end.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "goal.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/smbserver.h"

using namespace th;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 50;

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

}  // namespace

int main() {
  std::string why;
  // Without the isolated network or one of the Samba tools the run ends with status 0, so it
  // counts as skipped, not failed.
  if (!test::isolatedNetns(&why, {"smbd", "smbpasswd", "smbclient"})) {
    std::printf("bench_naslogin: skipped (%s)\n", why.c_str());
    return 0;
  }
  test::TempDir tmp;
  const std::string base = tmp.path() + "/homes", data = tmp.path() + "/data";
  std::filesystem::create_directories(base + "/alice");
  std::filesystem::create_directories(data);
  ::chmod(base.c_str(), 0777);
  // Samba replaces %U with the session's user name, so alice's share is the homes/alice folder
  // made above.
  test::SmbServer smb({.extra = "[home]\n  path = " + base + "/%U\n  read only = no\n"});
  smb.addUser("alice", "secret1");
  smb.start();

  Json st = {{"base", base}, {"devices", Json::array()}, {"lang", "en"}};
  std::ofstream(data + "/state.json") << st.dump();
  test::ServerProc::Options opt{.dataDir = data};
  opt.env = {{"TARNHOLD_DOCKER", "1"}};
  test::ServerProc srv(opt);
  // One browser asking again and again: its one join request is updated, never added.
  test::Client c(srv.base());
  c.defaultHeaders = {{"X-TH", "1"}};
  const std::string body = Json{{"name", "bench"}, {"user", "alice"}, {"pass", "secret1"}}.dump();
  auto login = [&] {
    test::Response r = c.postJSON("/rapi/join", body);
    if (r.status != 200) std::printf("  login failed: %ld %s\n", r.status, r.body.c_str());
    return r.status == 200;
  };
  auto ref = [&] {
    std::string out;
    int rc = smb.runTool({"smbclient", "-L", "//127.0.0.1", "-U", "alice%secret1", "-s", smb.conf()}, &out);
    if (rc != 0) std::printf("  smbclient failed: %s\n", out.c_str());
    return rc == 0;
  };
  login();
  ref();

  bool ok = true;
  auto t0 = Steady::now();
  // The call stands before && so that it still runs after an earlier failure. The other way round,
  // the remaining rounds would be skipped while the time is still divided by kRounds.
  for (int i = 0; i < kRounds; i++) ok = login() && ok;
  double ours = secondsSince(t0) / kRounds;
  t0 = Steady::now();
  for (int i = 0; i < kRounds; i++) ok = ref() && ok;
  double theirs = secondsSince(t0) / kRounds;

  std::printf("NAS login (connect, NTLM login, guest probe, home check, log off), %d rounds: ours %.1f ms, "
              "smbclient -L %.1f ms, ratio %.2f (goal <= 1.5)\n",
              kRounds, ours * 1000, theirs * 1000, ours / theirs);
  bench::goal(ok, "every login succeeded");
  bench::goal(ours / theirs <= 1.5, "a login within 1.5 times smbclient -L");
  return bench::goalStatus();
}
