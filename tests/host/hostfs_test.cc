/*
 * Checks on real temporary files that ownerOf reports a file's ids and that copyExe leaves a
 * complete executable or nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "host/hostfs.h"
#include "support/tempdir.h"

using namespace th;

namespace {

TEST(HostFiles, OwnerOfGivesTheIdsOrFalse) {
  test::TempDir t;
  std::string p = t.file("f");
  std::ofstream(p) << "x";
  // Neither value is an expected result, so the zeros checked after the missing file show that a
  // failed call clears both.
  uid_t u = 7;
  gid_t g = 7;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
    ASSERT_TRUE(ownerOf(p, u, g));
    EXPECT_EQ(u, 1234u);
    EXPECT_EQ(g, 5678u);
  } else {
    ASSERT_TRUE(ownerOf(p, u, g));
    EXPECT_EQ(u, ::geteuid());
  }
  EXPECT_FALSE(ownerOf(t.file("missing"), u, g));
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(g, 0u);
}

TEST(HostFiles, CopyExeLeavesAnExecutableCopyAndNoTemporary) {
  test::TempDir t;
  // The folders deep/er do not exist yet, so copyExe has to make them; the source's mode 0600 must
  // not carry over to the copy.
  std::string src = t.file("src"), dst = t.file("deep/er/tool");
  std::string body(200000, 'b');
  std::ofstream(src) << body;
  ::chmod(src.c_str(), 0600);
  copyExe(src, dst);
  EXPECT_EQ(readFile(dst).data, body);
  struct stat st{};
  ::stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(pathExists(dst + ".tmp"));
  copyExe(src, dst);  // over an existing copy
  EXPECT_EQ(readFile(dst).data, body);
  EXPECT_THROW(copyExe(t.file("missing"), t.file("x")), std::system_error);
  EXPECT_FALSE(pathExists(t.file("x.tmp")));
}

}  // namespace
