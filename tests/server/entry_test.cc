/*
 * Checks program start and flag parsing. The first test writes the files a server would find on
 * disk, runs startSubsystems() and then reads back the changed settings, the loaded state, the log
 * and the list of recorded calls. Steps that run inline are compared in order, while tasks on
 * threads are only counted, after polling for them. The second test feeds argument lists to
 * parseFlags(), which writes straight into the shared settings(), so the old values have to be put
 * back at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "server/seamnote.h"
#include "remote/p2p.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/state.h"
#include "support/tempdir.h"

namespace th {
namespace {

TEST(StartOrder, SeamsSeeTheStartOrder) {
  test::DataDirFixture data;
  settings().listenMode = "bogus";
  seamCallsReset();
  // A pending reset is carried out before the household is loaded: the server starts empty.
  data.seedState(R"({"base":"/srv/old"})");
  std::ofstream(data.file("reset-pending.json")) << R"({"mode":"settings","by":"t"})";
  // The peer-to-peer worker runs a stand-in node: a real one would listen beside the tests.
  static std::atomic<bool> p2pRan{false};
  p2pRunFn() = [](const Ctx& ctx) {
    p2pRan = true;
    ctx->waitDone();
  };
  startSubsystems();
  EXPECT_EQ(settings().listenMode, "local");
  EXPECT_TRUE(quitHook());
  EXPECT_EQ(LoadState()->Base, "");
  EXPECT_NE(data.readFile("tarnhold.log").find("已重置潭赫匯所（settings，t）"), std::string::npos);

  // The steps that run to their end, in their order.
  const std::vector<std::string> inOrder = {"relLoad", "startQVProxy", "startQVDrop", "vaultSweeper"};
  std::vector<std::string> calls = seamCalls();
  std::vector<std::string> sync;
  // Task names from other threads may fall anywhere between the inline steps. Keeping just the
  // four names makes the comparison independent of that, and a step run twice would still show up
  // as an extra element.
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(sync),
               [&](const std::string& c) { return std::count(inOrder.begin(), inOrder.end(), c) > 0; });
  EXPECT_EQ(sync, inOrder);

  // The started tasks all run, each once.
  const std::vector<std::string> tasks = {"smartWorker",
                                          "mirrorLoop",     "updWorker",  "automountLoop",
                                          "houseWorker",    "nasAIWorker", "aiWipeStoredKeys"};
  // Waits at most 100 × 10 ms, about one second, for 4 + 7 = 11 recorded calls. Running out of
  // time is not an error here; the counts below then fail by name.
  for (int i = 0; i < 100; i++) {
    calls = seamCalls();
    if (calls.size() >= inOrder.size() + tasks.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : tasks) EXPECT_EQ(std::count(calls.begin(), calls.end(), t), 1) << t;
  for (int i = 0; i < 2000 && !p2pRan; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(p2pRan);
  EXPECT_NE(data.readFile("tarnhold.log").find("Tarnhold NAS 1.0.1 (370) Alpha（2026.11.09-370）啟動，連接埠 "),
            std::string::npos);
}

TEST(Flags, GoStyleParsing) {
  Settings saved = settings();
  // Parsing stops at the first argument that is not a flag, so the later "-port 1" lands in rest
  // and the port stays 9001. One or two dashes and "=value" or a separate value are equivalent.
  FlagParse p = parseFlags({"-port=9001", "--data", "/x", "-listen", "all", "rest", "-port", "1"});
  EXPECT_EQ(p.exit, -1);
  EXPECT_EQ(settings().port, 9001);
  EXPECT_EQ(settings().dataDir, "/x");
  EXPECT_EQ(settings().listenMode, "all");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-port", "1"}));
  EXPECT_EQ(parseFlags({"-port", "0x10"}).exit, -1);
  EXPECT_EQ(settings().port, 16);
  EXPECT_EQ(parseFlags({"--", "-port", "5"}).rest, (std::vector<std::string>{"-port", "5"}));
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } bad[] = {
      {{"-port", "9x"}, "invalid value \"9x\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
  };
  // Only the first line of the error text is compared; what follows it is free to change.
  for (auto& c : bad) {
    FlagParse f = parseFlags(c.args);
    EXPECT_EQ(f.exit, 2) << c.first;
    EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.first);
  }
  settings() = saved;
}

}  // namespace
}  // namespace th
