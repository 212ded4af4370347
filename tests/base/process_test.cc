#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/childexit.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

// A process that still runs (a zombie waiting for its reaper counts as ended).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The helper: this binary again, running only HelperParent, which starts a shell that starts
// a second program in its group, writes both process ids, then ends as `mode` says.
std::shared_ptr<Child> startHelper(const std::string& mode, const std::string& pidFile) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  SpawnSpec spec;
  spec.argv = {"env", "TH_PROC_HELPER=" + mode, "TH_PROC_PIDS=" + pidFile, std::string(self, size_t(n > 0 ? n : 0)),
               "--gtest_filter=ChildCleanup.HelperParent"};
  std::string err;
  auto c = Child::start(spec, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

TEST(ChildCleanup, HelperParent) {
  const char* mode = std::getenv("TH_PROC_HELPER");
  if (!mode) GTEST_SKIP() << "the parent of the cleanup cases";
  installChildCleanup();
  SpawnSpec spec;
  spec.argv = {"sh", "-c", "sleep 300 & echo $! $$; wait"};
  spec.pipeOut = true;
  std::string err;
  // Started by a thread that ends at once, as a request's thread does: the child stays.
  std::shared_ptr<Child> c;
  std::thread([&] { c = Child::start(spec, &err); }).join();
  ASSERT_TRUE(c) << err;
  std::string line;
  char ch;
  while (::read(c->outFd(), &ch, 1) == 1 && ch != '\n') line += ch;
  writeFileDirect(std::getenv("TH_PROC_PIDS"), line + "\n", 0644);
  if (std::string(mode) != "exit" && std::string(mode) != "restart")
    for (;;) ::pause();
  // Ends by itself once the test saw the children run.
  test::eventually([] { return isRegularPath(std::string(std::getenv("TH_PROC_PIDS")) + ".go"); });
  if (std::string(mode) == "exit") std::exit(0);
  exitWithChildren(75);
}

// However the server ends, what it started ends too: its own children by the parent-death
// signal (also under SIGKILL), and their groups on a termination signal or an exit.
TEST(ChildCleanup, ChildrenEndWithTheParent) {
  test::TempDir dir;
  struct Case {
    const char* mode;
    int signal;              // sent to the helper; 0: it exits by itself
    bool grandchildEnds;     // a group kill reaches what the child started
  } cases[] = {{"kill", SIGKILL, false}, {"term", SIGTERM, true}, {"int", SIGINT, true}, {"exit", 0, true},
               {"restart", 0, true}};
  for (auto& c : cases) {
    const std::string pids = dir.file(std::string(c.mode) + ".pids");
    auto helper = startHelper(c.mode, pids);
    ASSERT_TRUE(helper);
    pid_t grandchild = 0, child = 0;
    ASSERT_TRUE(test::eventually([&] {
      std::istringstream in(readFile(pids).data);
      return bool(in >> grandchild >> child);
    })) << c.mode;
    ASSERT_TRUE(alive(child) && alive(grandchild)) << c.mode;
    EXPECT_EQ(::getpgid(grandchild), child) << "the child leads a group of its own";
    if (c.signal) helper->signal(c.signal);
    else writeFileDirect(pids + ".go", "", 0644);
    const std::string end = helper->wait();
    if (std::string(c.mode) == "restart") {
      EXPECT_EQ(end, "exit status 75");
    }
    EXPECT_TRUE(test::eventually([&] { return !alive(child); })) << c.mode << ": the child outlived its parent";
    if (c.grandchildEnds)
      EXPECT_TRUE(test::eventually([&] { return !alive(grandchild); })) << c.mode << ": the group outlived it";
    else if (alive(grandchild))
      ::kill(grandchild, SIGKILL);
  }
}

TEST(ChildCleanup, StartErrorsAndSearchPath) {
  pid_t pid = 0;
  EXPECT_EQ(spawnInGroup({"no-such-program-here"}, -1, -1, &pid), ENOENT);
  EXPECT_EQ(spawnInGroup({"/no/such/program"}, -1, -1, &pid), ENOENT);
  ProcSpec s;
  s.argv = {"sh", "-c", "echo $0 $(cat)"};
  s.captureOut = true;
  ProcResult r = runProcess(s);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "sh\n") << "standard input is empty";
}

}  // namespace
}  // namespace th
