#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fs.h"
#include "support/errors.h"
#include "support/jspeer.h"
#include "veldacore/core/identity.h"
#include "veldacore/p2p_fixture.h"

// File-system cases that need a disk of their own: each test runs itself again inside a
// private mount namespace (scripts/mntns-run) with the folder named in TH_P2P_DISK mounted
// as asked, and checks there.
using namespace velda;
using th::test::TestPeer;

namespace {

const char* diskDir() { return std::getenv("TH_P2P_DISK"); }

// Runs the current test again under mntns-run with `mount` ("--tmpfs" or "--vfat") of `size`.
void runInside(const char* mount, const char* size) {
  std::string src = th::test::sourceDir();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for scripts/mntns-run";
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char tmpl[] = "/tmp/p2pdisk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/state";
  std::string cmd = "TH_P2P_DISK=" + dir + " " + src + "/scripts/mntns-run " + mount + " " + dir + "=" + size + " -- " +
                    "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + info->test_suite_name() + "." +
                    info->name() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)!system(rm.c_str());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}


}  // namespace

TEST(PeerStoreDisk, SaveOnAFullDiskFailsAndKeepsTheStore) {
  if (!diskDir()) return runInside("--tmpfs", "64k");
  std::string dir = diskDir();
  TestPeer a, b;
  auto s = OpenPeerStore(dir);
  s->Add(a.record(2));
  std::string before = th::readFile(dir + "/peers.json").data;
  // Fill the disk.
  int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);

  // A new peer, a replaced record and a removal: each fails with the disk's error and
  // leaves memory and file as they were.
  for (auto change : std::vector<std::function<void()>>{[&] { s->Add(b.record(1)); }, [&] { s->Add(a.record(5)); },
                                                        [&] { s->Delete(a.text); }})
    EXPECT_NE(th::test::errorOf<Error>(change).find("no space left on device"), std::string::npos);
  auto list = s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], ValidatePeerRecord(a.record(2)));
  EXPECT_EQ(th::readFile(dir + "/peers.json").data, before);
  EXPECT_EQ(th::test::folderNames(dir), (std::vector<std::string>{"filler", "peers.json"}));
}

TEST(IdentityDisk, PublishedByRenameWhereThereAreNoHardLinks) {
  if (!diskDir()) return runInside("--vfat", "2M");
  std::string dir = diskDir();
  ASSERT_NE(link((dir + "/.").c_str(), (dir + "/x").c_str()), 0);
  auto key = LoadOrCreateIdentity(dir);
  EXPECT_EQ(th::test::folderNames(dir), std::vector<std::string>{"identity.json"});
  EXPECT_EQ(LoadOrCreateIdentity(dir), key);
}
