#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "base/json.h"
#include "support/household.h"
#include "support/proc.h"

namespace th::test {
namespace {

// A copy of the binary that reports another version, made by scripts/stamp-version.
std::string stamped(const TempDir& tmp, const std::string& version) {
  std::string out = tmp.file("tarnhold-" + version);
  std::string cmd = std::string(std::getenv("TH_SRC")) + "/scripts/stamp-version '" + binPath() + "' '" + out + "' " + version;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

TEST(Changes, CommandPrintsTheBuiltInNotes) {
  RunResult all = runBin({"changes"});
  EXPECT_EQ(all.exitCode, 0);
  ASSERT_EQ(all.out.back(), '\n');
  Json list = parseJson(all.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["version"], "2026.11.09-370");
  EXPECT_EQ(all.out, list.dump() + "\n");  // compact
  EXPECT_EQ(runBin({"changes", "2999.01.01-1"}).out, "[]\n");
  EXPECT_EQ(runBin({"changes", "2026.11.09-370"}).out, "[]\n");
}

TEST(Changes, StampedCopyReportsItsVersionAndNotes) {
  TempDir tmp;
  std::string bin = stamped(tmp, "2026.12.01-400");
  EXPECT_EQ(runBinAt(bin, {"version"}).out, "Tarnhold NAS 2026.12.01-400\n");
  // Its notes end at 370: nothing lies after 370 up to 400, and since 369 gives the 370 entry.
  EXPECT_EQ(runBinAt(bin, {"changes", "2026.11.09-370"}).out, "[]\n");
  Json since = parseJson(runBinAt(bin, {"changes", "2026.11.09-369"}).out);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0]["version"], "2026.11.09-370");
  // The original is unchanged.
  EXPECT_EQ(runBin({"version"}).out, "Tarnhold NAS 2026.11.09-370\n");
  // A text longer than the field is refused.
  std::string cmd = std::string(std::getenv("TH_SRC")) + "/scripts/stamp-version '" + binPath() + "' '" +
                    tmp.file("x") + "' " + std::string(45, '9') + " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

class ChangesRoute : public Household {};

TEST_F(ChangesRoute, AdminsGetTheListMembersAdminOnly) {
  start();
  Response r = own.c->get("/rapi/admin/changes");
  EXPECT_EQ(r.status, 200);
  Json list = parseJson(r.body);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list, parseJson(runBin({"changes"}).out));
  EXPECT_EQ(parseJson(own.c->postJSON("/rapi/admin/changes", "{}").body), list);
  Response m = amy.c->get("/rapi/admin/changes");
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(parseJson(m.body)["error"], "E:adminOnly:");
  // The start line shows the label beside the version text.
  EXPECT_TRUE(srv->waitFor("Tarnhold NAS 1.0.1 (370) Alpha（2026.11.09-370）啟動", 20000)) << srv->output();
}

}  // namespace
}  // namespace th::test
