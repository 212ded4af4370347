/*
 * Tests how homes folders, admins, hosts and logins are handled on a NAS. The table tests pass
 * mountinfo and group text straight to the parsers, but the folders named in the mount lines have
 * to exist on disk, because the parser checks them. Most other cases are steered through
 * environment variables held by scoped EnvVar objects, so a block's end also ends its setting.
 * nasAuth is given only input that it must refuse before it connects.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/nas.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/env.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// A mountinfo line with the given mount point (already escaped as the kernel writes it).
std::string mountLine(const std::string& point, const std::string& tail = " rw,relatime - ext4 /dev/sda1 rw") {
  // The mount point has to be the fifth field, the one the parser reads.
  return "36 25 8:1 / " + point + tail + "\n";
}

TEST(NasHomes, MountinfoPicksTheFirstQualifyingHomesFolder) {
  test::TempDir t;
  const std::string d = t.path();
  for (auto p : {"/share/homes", "/share/#snapshot/homes", "/share/Data/homes", "/vol/@sys/homes", "/sp ace/HOMES",
                 "/share/homes2", "/plain/Homes"})
    fs::create_directories(d + p);
  std::ofstream(d + "/file/homes") << "";  // not a folder
  // The order of the lines does not decide between two good folders, the string comparison does:
  // /share/Data/homes beats /share/homes, though listed second, because D sorts before h. A path
  // element beginning with # or @ rules a folder out. In the case with too few fields the path
  // stands fourth and is not taken.
  struct Case {
    const char* what;
    std::string info, want;
  } cases[] = {
      {"a snapshot tree does not qualify", mountLine(d + "/share/#snapshot/homes") + mountLine(d + "/share/homes"),
       d + "/share/homes"},
      {"both qualify, the smaller string wins", mountLine(d + "/share/homes") + mountLine(d + "/share/Data/homes"),
       d + "/share/Data/homes"},
      {"a system tree does not qualify", mountLine(d + "/vol/@sys/homes"), ""},
      {"\\040 is a blank, the name folds", mountLine(d + "/sp\\040ace/HOMES"), d + "/sp ace/HOMES"},
      {"only the last element counts", mountLine(d + "/share/homes2") + mountLine(d + "/share/homes/x"), ""},
      {"a missing folder does not qualify", mountLine(d + "/gone/homes"), ""},
      {"fewer than five fields", "36 25 8:1 / \n36 25 8:1 " + d + "/share/homes\n", ""},
      {"trailing blanks and tabs", "36\t25 8:1  /  " + d + "/plain/Homes   \n", d + "/plain/Homes"},
      {"an escape cut short stays as it is", mountLine(d + "/plain/Homes\\04"), ""},
      {"empty text", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(findHomesIn(c.info), c.want) << c.what;
}

// Names are trimmed and compared whole and without regard to case, beyond ASCII too: " Bob "
// matches BOB, and Ärger matches ärger, but bo matches nobody. Members are gathered from lines
// whose group name is exactly administrators.
TEST(NasAdmins, GroupMembersAndTheAdminName) {
  const std::string group =
      "root:x:0:\nadministrators:x:101:admin, Bob ,Ärger\nAdministrators:x:102:carol\nadministrators:x:103\n"
      "administrators:x:104:\n";
  struct Case {
    std::string name;
    bool admin;
  } cases[] = {
      {"bob", true},    {"BOB", true},      {"ärger", true}, {"admin", true},
      {"carol", false},  // the group name is matched exactly
      {"bo", false},    {"", false},  // an empty member list names nobody
  };
  for (auto& c : cases) EXPECT_EQ(nasIsAdminIn(c.name, group), c.admin) << c.name;
  EXPECT_TRUE(nasIsAdmin("ADMIN"));
}

TEST(NasKind, QnapBeforeSyno) {
  {
    test::EnvVar q("TARNHOLD_QNAP", "1"), s("TARNHOLD_SYNO", "1");
    EXPECT_EQ(nativeNAS(), "qnap");
  }
  {
    test::EnvVar q("TARNHOLD_QNAP", ""), s("TARNHOLD_SYNO", "1");
    EXPECT_EQ(nativeNAS(), "syno");
  }
  test::EnvVar q("TARNHOLD_QNAP", nullptr), s("TARNHOLD_SYNO", nullptr);
  EXPECT_EQ(nativeNAS(), "");
}

TEST(NasHosts, OrderPortAndRefusalsWithoutTraffic) {
  {
    // The configured host comes first, then loopback, then the LAN address.
    test::EnvVar h("TARNHOLD_NAS_HOST", "::1"), l("TARNHOLD_LAN_IP", "192.0.2.7");
    EXPECT_EQ(nasHosts(), (std::vector<std::string>{"::1", "127.0.0.1", "192.0.2.7"}));
  }
  test::EnvVar h("TARNHOLD_NAS_HOST", ""), l("TARNHOLD_LAN_IP", nullptr);
  EXPECT_EQ(nasHosts(), (std::vector<std::string>{"127.0.0.1"}));
  // Text that is not wholly a number from 1 to 65535 falls back to 445, the standard SMB port.
  for (const char* p : {"", "0", "70000", "44x", "-1"}) {
    test::EnvVar port("TARNHOLD_NAS_SMB_PORT", p);
    EXPECT_EQ(nasPort(), 445) << p;
  }
  {
    test::EnvVar port("TARNHOLD_NAS_SMB_PORT", "4450");
    EXPECT_EQ(nasPort(), 4450);
  }

  // Nothing here may dial: the host list points at a port nothing could answer on.
  test::EnvVar docker("TARNHOLD_DOCKER", "1"), port("TARNHOLD_NAS_SMB_PORT", "1");
  // The strings with a zero byte are built with an explicit length, since a plain literal would
  // end at that byte and pass as an ordinary name or password.
  struct Case {
    std::string name, pass;
  } cases[] = {
      {"", "pw"},
      {"  ", "pw"},
      {"alice", ""},
      {std::string("ali\0ce", 6), "pw"},
      {"alice", std::string("p\0w", 3)},
      {std::string(300, 'a'), "pw"},
      {"alice", std::string(10000, 'p')},
  };
  for (auto& c : cases) {
    try {
      nasAuth(c.name, c.pass);
      ADD_FAILURE() << "accepted " << c.name.size();
    } catch (const apiErr& e) {
      EXPECT_EQ(e.code, "badLogin") << c.name.size() << "/" << c.pass.size();
    }
  }
  // Each character sits inside an otherwise good name with a good password, so it alone can cause
  // the refusal.
  for (const char* bad : {"/", "\\", ":", "*", "?", "\"", "<", ">", "|"}) {
    try {
      nasAuth(std::string("al") + bad + "ice", "pw");
      ADD_FAILURE() << bad;
    } catch (const apiErr& e) {
      EXPECT_EQ(e.code, "badLogin") << bad;
    }
  }
}

struct NasHomeDir : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  // Built from disk, so it must stay declared after it; data comes first of all because the
  // constructor's mutate call stores the state there.
  std::string base = disk.path() + "/homes";
  NasHomeDir() {
    fs::create_directories(base);
    mutate([&](State& s) { s.Base = base; });
  }
};

TEST_F(NasHomeDir, FoldedNameInNameOrderAsStored) {
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  std::ofstream(base + "/alice.txt") << "";
  std::ofstream(base + "/bob") << "";  // a file of the name is no home
  for (auto d : {"alice", "Alice", "Ärger", "straße"}) fs::create_directories(base + "/" + d);
  // An exact match has no precedence: alice also gets the folder Alice, the first in name order
  // that folds to the same name. The test needs a file system that tells the two apart.
  struct Case {
    std::string user, want;
  } cases[] = {
      {"ALICE", base + "/Alice"},  // "Alice" sorts before "alice"
      {"alice", base + "/Alice"},
      {"ärger", base + "/Ärger"},
      {"STRASSE", ""},  // simple folding: ß is not "ss"
      {"bob", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(nasHome(c.user), c.want) << c.user;
  EXPECT_EQ(nasHome("carol"), "");
  EXPECT_FALSE(fs::exists(base + "/carol")) << "nothing is made";

  mutate([&](State& s) { s.Base = disk.path() + "/none"; });
  EXPECT_EQ(nasHome("alice"), "") << "a missing base folder finds nothing";
}

}  // namespace
