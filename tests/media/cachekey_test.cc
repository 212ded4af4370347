/*
 * Checks that a photo's cache key follows its lower-cased path, modification time in nanoseconds
 * and size, and that the thumbnail folder is made on demand and keeps its contents on later calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "media/cachekey.h"
#include "support/tempdir.h"

namespace th {
namespace {

struct stat statOf(int64_t ns, int64_t size) {
  struct stat st {};
  st.st_mtim.tv_sec = ns / 1000000000;
  st.st_mtim.tv_nsec = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative nanosecond part;
  // borrowing a second brings it into 0 to 999999999. For -86400000000001, the parts -86400 and -1
  // become -86401 and 999999999.
  if (st.st_mtim.tv_nsec < 0) st.st_mtim.tv_sec--, st.st_mtim.tv_nsec += 1000000000;
  st.st_size = size;
  return st;
}

TEST(FileKey, MatchesAnIndependentDigest) {
  // Expected keys: hashlib.sha1(b"<lower-cased path>|<ns>|<size>").hexdigest()[:24].
  struct Case {
    const char* path;
    int64_t ns, size;
    const char* key;
  } cases[] = {
      {"/srv/photos/IMG_0001.JPG", 1700000000123456789, 1234, "347c2094223afd7c63d28ca6"},
      {"/srv/相片/假期_A.jpg", 1600000000000000001, 42, "0b28cd852179807866dd540a"},
      {"/srv/İ/X.jpg", 5, 7, "963e48318892e664dbf53b9e"},  // simple mapping: İ is "i"
      {"/srv/OLD.jpg", -86400000000001, 10, "541a6049f49a3b3623eaaa75"},
      {"/srv/a|b.jpg", 1, 2, "588e3fbcf2e7d61aff024b20"},
  };
  for (auto& c : cases) EXPECT_EQ(fileKey(c.path, statOf(c.ns, c.size)), c.key) << c.path;
  // Differs from the first row only in letter case, so it shares that key.
  EXPECT_EQ(fileKey("/srv/photos/img_0001.jpg", statOf(1700000000123456789, 1234)), "347c2094223afd7c63d28ca6");
  EXPECT_NE(fileKey("/srv/photos/IMG_0001.JPG", statOf(1700000000123456789, 1235)), "347c2094223afd7c63d28ca6");
}

TEST(ThumbDir, CreatesTheSubFolderOnce) {
  test::DataDirFixture data;
  std::string d = thumbDir("p");
  EXPECT_EQ(d, data.file("thumbs/p"));
  EXPECT_TRUE(std::filesystem::is_directory(d));
  std::filesystem::create_directories(d + "/keep");
  EXPECT_EQ(thumbDir("p"), d);
  EXPECT_TRUE(std::filesystem::is_directory(d + "/keep"));
}

}  // namespace
}  // namespace th
