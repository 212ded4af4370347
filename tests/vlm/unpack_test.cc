/*
 * Unpacks small archives made on the spot and checks shared-library folders built by hand. The
 * archive tests write a .tgz or .zip into a temporary folder, unpack it with untgzFlat or
 * unzipFlat, where an empty string means success and other text is the error, and then compare
 * folder listings and file contents. Damaged input is either cut from a good archive or assembled
 * byte by byte from a tar header. The library tests plant files with chosen version texts and
 * compare the list that LinuxMissing returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "support/proc.h"
#include "vlm/archives.h"
#include "vlm/install.h"

namespace th::vlm {
namespace {

namespace fs = std::filesystem;

// Uses the error_code form, so a folder that can't be opened gives an empty set instead of an
// exception. Links are listed under their own names, so a dangling one still shows.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A tar header block of the old GNU form with the given name, size and type.
std::string tarHeader(const std::string& name, uint64_t size, char type) {
  std::string h(512, '\0');
  // The name field holds 100 bytes; a longer name is cut, and one of exactly 100 has no zero byte
  // after it.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a zero byte fill the field. The largest size used here, 1 << 31, is
  // 20000000000 in octal and just fits.
  std::snprintf(h.data() + 124, 12, "%011llo", (unsigned long long)size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);
  // The checksum is taken with its own field read as eight spaces, so this must come after the
  // other fields are set and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a zero byte take seven of the eight bytes; the last one keeps its space.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// Compresses the bytes as given and adds no closing blocks, so a header can promise more data than
// follows it.
void gzipTo(const std::string& path, const std::string& bytes) {
  gzFile g = gzopen(path.c_str(), "wb");
  gzwrite(g, bytes.data(), unsigned(bytes.size()));
  gzclose(g);
}

// Both slash and backslash separate folders. A name whose last part is empty, "." or ".." gives
// "", as it names no file.
TEST(VlmUnpack, FlatNames) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"build/bin/llama-server", "llama-server"}, {"a\\b\\c.dll", "c.dll"}, {"/abs/x", "x"},
               {"..", ""}, {".", ""}, {"/", ""}, {"", ""}, {"dir/", ""}, {"a/..", ""}, {"plain", "plain"}};
  for (auto& c : cases) EXPECT_EQ(flatName(c.in), c.want) << c.in;
}

TEST(VlmUnpack, SpecialEntriesAreSkippedAndNothingLeavesTheFolder) {
  test::TempDir tmp;
  const std::string out = tmp.file("out");
  test::writeArchive(tmp.file("a.tgz"), {{.name = "/abs/name.txt", .body = "abs"},
                                          {.name = "build/bin/dev0", .device = true},
                                          {.name = "build/bin/real", .body = "real"},
                                          {.name = "build/bin/hard", .hardlink = "build/bin/real"},
                                          {.name = "build/bin/sub", .dir = true},
                                          {.name = "later/real", .body = "second"},
                                          {.name = "self", .link = "."},
                                          {.name = "up", .link = ".."},
                                          {.name = "back", .link = "a\\b"},
                                          {.name = "dangling", .link = "nothing-here"}});
  ASSERT_EQ(untgzFlat(tmp.file("a.tgz"), out), "");
  // Links to ".", ".." or through a separator are skipped; a same-folder link is made even
  // when its target is missing.
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"name.txt", "real", "dangling"}));
  EXPECT_EQ(test::readFile(out + "/real"), "second") << "a later entry of the same base name wins";
  // A file written through ".." would show up here beside the output folder.
  EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"a.tgz", "out"}));
}

TEST(VlmUnpack, AnEntryReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir tmp;
  const std::string out = tmp.file("bin");
  fs::create_directories(out);
  test::writeBytes(tmp.file("victim"), "keep me");
  // The target is relative to the link's folder, so it leads to the victim file one level up.
  // Opening the link's path for writing would overwrite that file.
  ASSERT_EQ(::symlink("../victim", (out + "/libx.so").c_str()), 0);
  test::writeArchive(tmp.file("a.tgz"), {{.name = "libx.so", .body = "new"}});
  ASSERT_EQ(untgzFlat(tmp.file("a.tgz"), out), "");
  EXPECT_EQ(test::readFile(tmp.file("victim")), "keep me");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link left in place and report a regular
  // file all the same.
  ASSERT_EQ(::lstat((out + "/libx.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(out + "/libx.so"), "new");
}

TEST(VlmUnpack, BrokenArchivesFailWithoutACrash) {
  test::TempDir tmp;
  // Random bytes hardly compress, so half of the archive ends well inside this entry's data.
  test::writeArchive(tmp.file("good.tgz"), {{.name = "f", .body = test::randomBytes(200000, 1)}});
  std::string good = test::readFile(tmp.file("good.tgz"));
  test::writeBytes(tmp.file("cut.tgz"), good.substr(0, good.size() / 2));
  // A long-name header that claims 2 GiB of name.
  gzipTo(tmp.file("longname.tgz"), tarHeader("././@LongLink", 1ull << 31, 'L') + std::string(4096, 'a'));
  test::writeBytes(tmp.file("junk.tgz"), "this is not gzip at all");
  for (const char* n : {"cut.tgz", "longname.tgz", "junk.tgz"}) {
    SCOPED_TRACE(n);
    std::string err = untgzFlat(tmp.file(n), tmp.file(std::string("out-") + n));
    EXPECT_NE(err, "");
  }
  EXPECT_NE(untgzFlat(tmp.file("missing.tgz"), tmp.file("o")), "");
}

TEST(VlmUnpack, ZipFilesLandFlatAndFoldersAreSkipped) {
  test::TempDir tmp;
  // The last argument asks for a zip. The names mix both separators and a leading "..", and just
  // the last part of each may survive.
  test::writeArchive(tmp.file("a.zip"),
                     {{.name = "llama/", .dir = true},
                      {.name = "llama/bin/llama-server.exe", .body = "exe"},
                      {.name = "llama\\ggml.dll", .body = "dll"},
                      {.name = "../escape.txt", .body = "no"}},
                     true);
  ASSERT_EQ(unzipFlat(tmp.file("a.zip"), tmp.file("bin")), "");
  EXPECT_EQ(namesIn(tmp.file("bin")), (std::set<std::string>{"llama-server.exe", "ggml.dll", "escape.txt"}));
  EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"a.zip", "bin"}));
}

// A library found without the needed version is listed with that version in brackets; one found in
// no folder is listed by its bare name.
TEST(VlmLibs, LinuxMissingOnSyntheticFolders) {
  test::TempDir tmp;
  const std::string a = tmp.file("a"), b = tmp.file("b");
  fs::create_directories(a);
  fs::create_directories(b);
  auto lib = [](const std::string& path, const std::string& versions) {
    // The literal is split because "\x7fE" would be read as one longer hex escape.
    test::writeBytes(path, std::string("\x7f" "ELF junk ", 9) + versions + "tail");
  };
  const std::string z(1, '\0');
  // For amd64 "GLIBC_2.34X" must not count as GLIBC_2.34, so libc is reported although the file is
  // there.
  lib(a + "/libc.so.6", "GLIBC_2.17" + z + "GLIBC_2.34X" + z);  // the version text must end in a zero byte
  lib(a + "/libstdc++.so.6", "GLIBCXX_3.4.29" + z);
  lib(b + "/libstdc++.so.6", "GLIBCXX_3.4.30" + z);  // the second folder's good copy wins
  lib(a + "/libgomp.so.1", "GOMP_4.5" + z);
  lib(b + "/libcrypto.so.3", "");
  EXPECT_EQ(LinuxMissing("amd64", {a, b}), (std::vector<std::string>{"libc.so.6 (GLIBC_2.34)", "libssl.so.3"}));
  EXPECT_EQ(LinuxMissing("arm64", {a, b}),
            (std::vector<std::string>{"libc.so.6 (GLIBC_2.38)", "libstdc++.so.6 (GLIBCXX_3.4.32)", "libssl.so.3"}));
  // With no folder to look in, all five libraries are reported: libc, libstdc++, libgomp,
  // libcrypto and libssl.
  EXPECT_EQ(LinuxMissing("amd64", {tmp.file("none")}).size(), 5u);
  // This machine (Debian 12, glibc 2.36, GCC 12's libstdc++, OpenSSL 3) runs the build.
  EXPECT_EQ(LinuxMissing("amd64", {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"}), std::vector<std::string>{});
}

TEST(VlmLibs, MuslIsSeenByItsLoader) {
  test::TempDir tmp;
  EXPECT_FALSE(IsMuslAt(tmp.file("ld-musl-*")));
  // An empty file is enough: the pattern is matched against names, not contents.
  test::writeBytes(tmp.file("ld-musl-x86_64.so.1"), "");
  EXPECT_TRUE(IsMuslAt(tmp.file("ld-musl-*")));
  EXPECT_FALSE(IsMusl()) << "this machine runs glibc";
}

}  // namespace
}  // namespace th::vlm
