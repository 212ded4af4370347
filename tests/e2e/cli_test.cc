/*
 * Runs the real program as a child process and compares what a terminal user gets: exit code,
 * standard output and standard error. The earlier tests start commands that end by themselves;
 * fixed texts are compared whole, others by a search within the output. The last three tests keep
 * a server running in the background and probe it over HTTP or with a second process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/curl.h"
#include "support/proc.h"

namespace th::test {
namespace {

TEST(Cli, VersionPrintsTheBuiltInVersion) {
  RunResult r = runBin({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Tarnhold NAS 2026.11.09-370\n");
}

TEST(Cli, CommandsWithFixedAnswers) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"frobnicate"}, 1, "", "不認得的指令：frobnicate（可用：run、pair、install、uninstall、version）\n"},
      {{"Version"}, 1, "", "不認得的指令：Version（可用：run、pair、install、uninstall、version）\n"},
      {{"service"}, 1, "", "只有 Windows 有這個指令\n"},
      {{"service-uninstall"}, 1, "", "只有 Windows 有這個指令\n"},
      {{"firewall"}, 0, "防火牆規則只在 Windows 需要設定\n", ""},
      {{"pair"}, 1, "", "服務沒有在執行，請先執行：tarnhold install（或 tarnhold run）\n"},
  };
  // Each run gets its own free port, so pair finds nothing listening there even when a server is
  // up on the machine's default port.
  for (auto& c : cases) {
    RunResult r = runBin(c.args, {{"TARNHOLD_PORT", std::to_string(freePort())}});
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(Cli, ServiceInstallLogsThenFails) {
  RunResult r = runBin({"service-install"});
  EXPECT_EQ(r.exitCode, 1);
  // The same reason goes to both streams: behind a log prefix on standard output, alone on
  // standard error.
  EXPECT_NE(r.out.find("改成開機就啟動失敗：只有 Windows 有這個指令"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "只有 Windows 有這個指令\n");
}

TEST(Cli, BadFlagPrintsUsageAndExits2) {
  // An unknown flag, a port that is not a number and a flag without its value; the last two show
  // that a command in front does not change the exit code.
  for (auto args : {std::vector<std::string>{"-bogus"}, {"version", "-port", "notanumber"}, {"serve", "-port"}}) {
    RunResult r = runBin(args);
    EXPECT_EQ(r.exitCode, 2) << args.back();
    EXPECT_NE(r.err.find("Usage of tarnhold:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("服務使用的連接埠"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default 8867)"), std::string::npos) << r.err;
  }
  RunResult bogus = runBin({"-bogus"});
  // rfind from position 0 can match only at the beginning, so the complaint has to come before the
  // usage text.
  EXPECT_EQ(bogus.err.rfind("flag provided but not defined: -bogus\n", 0), 0u) << bogus.err;
}

TEST(Cli, HelpPrintsUsageAndExits0) {
  for (const char* h : {"-h", "--help", "-help"}) {
    RunResult r = runBin({"version", h});
    EXPECT_EQ(r.exitCode, 0) << h;
    EXPECT_NE(r.err.find("-listen"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << h;
  }
}

TEST(Cli, FlagSyntaxesAreAccepted) {
  for (auto args : {std::vector<std::string>{"version", "-port", "9000"}, {"version", "-port=9000"},
                    {"version", "--port", "9000"}, {"version", "--data=/tmp/x", "-listen", "all"}}) {
    RunResult r = runBin(args);
    EXPECT_EQ(r.exitCode, 0) << args[1] << r.err;
    EXPECT_EQ(r.out, "Tarnhold NAS 2026.11.09-370\n");
  }
}

TEST(Cli, ChangesTakesTheArgumentAfterTheFlags) {
  for (auto args : {std::vector<std::string>{"changes", "-port", "1", "2026.10.01-1"}, {"changes"}}) {
    RunResult r = runBin(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.front(), '[') << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(Cli, DataFolderIsCreated) {
  TempDir tmp;
  // Three nested levels in a fresh temp folder: the parents have to be made too, even by a command
  // that only prints a version.
  std::string data = tmp.file("a/b/c");
  RunResult r = runBin({"version", "-data", data});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(::access(data.c_str(), F_OK), 0);
}

TEST(Cli, ServeAnswersHealthAndPairTalksToIt) {
  ServerProc s;
  Response h = httpGet(s.base() + "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(s.waitFor("Tarnhold NAS", 20000)) << s.output();
  EXPECT_TRUE(s.waitFor("啟動，連接埠 " + std::to_string(s.port()), 20000)) << s.output();
  // pair reaches the server (whatever the local route answers, it is no longer "not running")
  RunResult p = s.run({"pair"});
  EXPECT_EQ(p.err.find("服務沒有在執行"), std::string::npos) << p.err;
}

TEST(Cli, PortEnvironmentBeatsTheFlag) {
  int p1 = freePort();
  ServerProc::Options o;
  o.port = freePort();
  o.portFlag = false;
  o.args = {"serve", "-port", std::to_string(p1)};
  o.env = {{"TARNHOLD_PORT", std::to_string(o.port)}};
  ServerProc s(o);
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(o.port) + "/health").status, 200);
  EXPECT_EQ(httpGet("http://[::1]:" + std::to_string(o.port) + "/health").status, 200);
  // Asked last: the answers above prove the server is up, so silence here is not a slow start.
  // Status 0 is no HTTP code and stands for no reply.
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(p1) + "/health", 20000).status, 0);
}

TEST(Cli, SecondServeOnTheSamePortFails) {
  ServerProc first;
  RunResult second = first.run({"serve", "-port", std::to_string(first.port())}, {}, 15000);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err.rfind("連接埠 " + std::to_string(first.port()) + " 已被使用或無法開啟：", 0), 0u) << second.err;
  // The failed second start must leave the first server answering.
  EXPECT_EQ(httpGet(first.base() + "/health").status, 200);
}

}  // namespace
}  // namespace th::test
