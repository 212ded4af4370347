/*
 * Checks the path an update file takes, from a chunked or local upload through staging to the
 * commit that makes it current. A small shell script stands for the program; it is signed with a
 * key made for the test and packed bare or in a zip. The base fixture installs the public key
 * before the test body runs, and the upload tests build on the same fixture. The script touches a
 * marker file when it runs, so the disk shows whether a program was started. Refusals are compared
 * by their error text, and the folders are then checked for remains.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "base/fs.h"
#include "base/libp2p/keys.h"
#include "host/payload.h"
#include "host/update.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/frontdoor.h"
#include "server/local.h"
#include "server/version.h"
#include "support/tempdir.h"

// Staging, signatures and the chunk rules, in process, with small shell-script payloads signed by
// a key the test makes itself.
namespace th {
namespace {

namespace fs = std::filesystem;
using libp2p::PrivateKey;

struct Entry {
  std::string name, data;
};

// A zip through libarchive's writer (names kept as they stand, backslashes included).
void makeZip(const std::string& path, const std::vector<Entry>& entries, bool store = false) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Stored entries are not compressed, so the zip holds the data at its full size.
  if (store) archive_write_set_format_option(a, "zip", "compression", "store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // The zip writer takes size, type and mode from the header, so they are set before
    // archive_write_header; the data written next belongs to that entry.
    archive_entry_set_size(en, la_int64_t(e.data.size()));
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, 0755);
    archive_write_header(a, en);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the central directory, without which the zip is incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

class Update : public ::testing::Test {
 protected:
  // Members are built in declaration order: data makes the folder, dir takes its path and mark is
  // built from dir, so these must keep their order.
  test::DataDirFixture data;
  std::string dir = data.dir().path();
  PrivateKey key = PrivateKey::generateEd25519();
  // Its public half is not installed, so it gives signatures that are well formed but made by the
  // wrong key.
  PrivateKey other = PrivateKey::generateEd25519();
  std::string mark = dir + "/ran";

  // A launcher version inherited from the environment could make staging refuse older programs, so
  // it is cleared along with installing the key.
  void SetUp() override {
    updSetKeyForTest(key.publicKey().raw());
    ::unsetenv("TARNHOLD_LAUNCHER_VER");
  }
  void TearDown() override {
    updSetKeyForTest("");
    ::unsetenv("TARNHOLD_LAUNCHER_VER");
  }

  // A payload that leaves a mark whenever it runs, names its version and prints `changes`.
  std::string script(const std::string& v, const std::string& changes = "[]") {
    // The touch comes before the argument is looked at, so a run with an unknown argument leaves
    // the mark too. The path and the changes text stand between single quotes in the shell script
    // and must contain no single quote themselves.
    return "#!/bin/sh\ntouch '" + mark + "'\nif [ \"$1\" = version ]; then echo 'Tarnhold NAS " + v +
           "'; exit 0; fi\nif [ \"$1\" = changes ]; then echo '" + changes + "'; fi\n";
  }
  std::string sigB64(const std::string& prog, const PrivateKey& k) { return b64Encode(k.sign(prog)); }
  // The signature covers the program alone. Here it follows as raw bytes, while a zip carries it
  // as base64 text in a file of its own.
  std::string bare(const std::string& prog, const PrivateKey& k) { return prog + k.sign(prog) + kUpdSigTrailer; }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string p = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is handed on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string zip(const std::string& name, const std::vector<Entry>& entries) {
    std::string p = dir + "/" + name;
    makeZip(p, entries);
    return p;
  }
  // The error code stageUpdate throws, "" on success.
  std::string stageErr(const std::string& file) {
    // Other exception types pass through and fail the test, so an unexpected library error can't
    // count as a refusal.
    try {
      stageUpdate(file);
      return "";
    } catch (const apiErr& e) {
      return e.what();
    }
  }
  bool leftovers() {
    // A search with rfind at position 0 tests for a prefix. Only names directly inside appDir()
    // are looked at, and the iterator throws if that folder does not exist.
    for (auto& e : fs::directory_iterator(appDir()))
      if (e.path().filename().string().rfind(".new", 0) == 0) return true;
    return false;
  }
  std::string stagedVersion() {
    Json i = stagedInfo();
    return i["staged"] == true ? i["version"].get<std::string>() : "";
  }
};

TEST_F(Update, OnlySignedProgramsAreStagedAndNothingElseRuns) {
  const std::string p = script("2026.12.01-400");
  std::string good = sigB64(p, key);
  std::string tampered = p;
  // Index 12 is the "u" of "touch" (ten bytes of "#!/bin/sh" and newline, then "t" and "o").
  // Flipping the lowest bit makes it "t", so the length stays the same and the content no longer
  // fits the signature.
  tampered[12] ^= 1;
  // The letter is valid base64 and 10485760 is a multiple of four, so the text is well formed and
  // differs from a real signature in size and value.
  std::string longSig(10 << 20, 'A');
  // The files are all written while this array is initialised, before the loop starts. An empty
  // err means the file must be accepted, and the loop derives its other expectations from that.
  struct Case {
    std::string what, file, err;
  } cases[] = {
      {"bare, signed", put("a", bare(p, key)), ""},
      {"zip under a top folder", zip("b.zip", {{"top/linux-x64/tarnhold", p}, {"top/linux-x64/tarnhold.sig", good}}), ""},
      {"zip, signature first, backslashes",
       zip("c.zip", {{"top\\linux-x64\\tarnhold.sig", good + "\n"}, {"top\\linux-x64\\tarnhold", p}}), ""},
      {"zip, climbing name", zip("d.zip", {{"../../x/linux-x64/tarnhold", p}, {"../../x/linux-x64/tarnhold.sig", good}}),
       ""},
      {"bare, unsigned", put("e", p), "E:updBadFile:"},
      {"bare, another key", put("f", bare(p, other)), "E:updBadFile:"},
      {"bare, changed after signing", put("g", tampered + key.sign(p) + kUpdSigTrailer), "E:updBadFile:"},
      {"zip, no signature", zip("h.zip", {{"linux-x64/tarnhold", p}}), "E:updBadFile:"},
      {"zip, signature of another folder",
       zip("i.zip", {{"a/linux-x64/tarnhold", p}, {"b/linux-x64/tarnhold.sig", good}}), "E:updBadFile:"},
      {"zip, another key", zip("j.zip", {{"linux-x64/tarnhold", p}, {"linux-x64/tarnhold.sig", sigB64(p, other)}}),
       "E:updBadFile:"},
      {"zip, signature of 10 MB", zip("k.zip", {{"linux-x64/tarnhold", p}, {"linux-x64/tarnhold.sig", longSig}}),
       "E:updBadFile:"},
      {"zip, signature not base64", zip("l.zip", {{"linux-x64/tarnhold", p}, {"linux-x64/tarnhold.sig", "!!"}}),
       "E:updBadFile:"},
      {"zip, arm64 only", zip("m.zip", {{"linux-arm64/tarnhold", p}, {"linux-arm64/tarnhold.sig", good}}),
       "E:updNoPlatform:linux-x64"},
      {"zip, a longer name is no match", zip("n.zip", {{"xlinux-x64/tarnhold", p}}), "E:updNoPlatform:linux-x64"},
      {"text file", put("o.txt", "just some words\n"), "E:updBadFile:"},
      {"empty file", put("p", ""), "E:updBadFile:"},
      {"missing file", dir + "/none", "E:updBadFile:"},
  };
  for (auto& c : cases) {
    ::unlink(mark.c_str());
    // Empties the slot so that a version staged by the case before can't satisfy the check below.
    discardStaged();
    EXPECT_EQ(stageErr(c.file), c.err) << c.what;
    // Staging an accepted file runs the program, which leaves the mark; a refused one must not
    // have been started at all.
    EXPECT_EQ(pathExists(mark), c.err.empty()) << c.what;
    EXPECT_EQ(stagedVersion(), c.err.empty() ? "2026.12.01-400" : "") << c.what;
    EXPECT_FALSE(leftovers()) << c.what;
  }
  // The staged program is the signed bytes, trailer gone; nothing was written beside app/.
  stageUpdate(dir + "/a");
  // File "a" is the bare signed case, so equality with p shows that both the signature and the
  // trailer were cut off.
  EXPECT_EQ(readFile(stagedDir() + "/2026.12.01-400/tarnhold").data, p);
  // The climbing entry starts with ../../x. Taken from a dir of /a/b/c that would be /a/x, which
  // is the path checked here.
  EXPECT_FALSE(pathExists(fs::path(dir).parent_path().parent_path().string() + "/x"));
  // The log text says in Chinese that the update file's signature is wrong and that it is not
  // installed. The refused cases above must have written it.
  EXPECT_NE(data.readFile("tarnhold.log").find("更新檔的簽章不對，不安裝"), std::string::npos);
}

TEST_F(Update, DamagedAndCrowdedZipsAreRefusedWithoutLeftovers) {
  const std::string p = script("2026.12.01-400");
  // A truncated central directory.
  std::string whole = readFile(zip("ok.zip", {{"linux-x64/tarnhold", p}, {"linux-x64/tarnhold.sig", sigB64(p, key)}})).data;
  // The end record of a zip without a comment is 22 bytes, so cutting 30 removes it and the last 8
  // bytes of the central directory before it.
  std::string cut = put("cut.zip", whole.substr(0, whole.size() - 30));
  EXPECT_EQ(stageErr(cut), "E:updBadFile:");
  // Ten thousand entries, none for this platform.
  std::vector<Entry> many;
  for (int i = 0; i < 10000; i++) many.push_back({"f/" + std::to_string(i), "x"});
  // A readable zip without a fitting entry gets a different error from a damaged one, so this also
  // shows that the long list was read through.
  EXPECT_EQ(stageErr(zip("many.zip", many)), "E:updNoPlatform:linux-x64");
  EXPECT_FALSE(pathExists(mark));
  EXPECT_FALSE(leftovers());
}

// Writing and reading 300 MiB takes a while on a loaded machine: a soak case.
class UpdateSoak : public Update {};

TEST_F(UpdateSoak, AProgramOver300MiBIsCutAndRefused) {
  {
    // One byte over the limit and signed with the installed key, so size is the only ground for
    // refusal. The inner scope frees this buffer before the file is read back.
    std::string big(kUpdMaxProgram + 1, '\0');
    makeZip(dir + "/big.zip", {{"linux-x64/tarnhold", big}, {"linux-x64/tarnhold.sig", sigB64(big, key)}}, true);
  }
  EXPECT_FALSE(extractPlatform(dir + "/big.zip", dir + "/big.out", key.publicKey().raw()));
  // The output ends exactly at the limit and stays at the caller's path after the failure. Staging
  // the same zip, below, must leave no such remains in appDir().
  EXPECT_EQ(fileSize(dir + "/big.out"), kUpdMaxProgram);
  EXPECT_EQ(stageErr(dir + "/big.zip"), "E:updBadFile:");
  EXPECT_FALSE(leftovers());
}

TEST_F(Update, LauncherNotesAndTheStagedSlot) {
  const std::string older = script("2026.01.01-5"), newer = script("2026.12.01-400",
      R"([{"version":"2026.12.01-400","title":"t","items":["a"]}])");
  ASSERT_EQ(stageErr(put("new", bare(newer, key))), "");
  Json info = stagedInfo();
  // cmp is 1 here and -1 for 2026.01.01-5 further down, so the two literals must lie on either
  // side of Version(). A build version outside that range breaks this test.
  EXPECT_EQ(info["cmp"], 1);
  EXPECT_EQ(info["from"], Version());
  EXPECT_EQ(info["notes"].dump(), R"([{"version":"2026.12.01-400","title":"t","items":["a"]}])");
  // Older than the launcher: refused, and the staged version stays.
  ::setenv("TARNHOLD_LAUNCHER_VER", "2026.11.09-370", 1);
  // The text after the error code is the launcher's version, not that of the refused file.
  EXPECT_EQ(stageErr(put("old", bare(older, key))), "E:updTooOld:2026.11.09-370");
  EXPECT_EQ(stagedVersion(), "2026.12.01-400");
  ::unsetenv("TARNHOLD_LAUNCHER_VER");
  // Without a launcher it replaces the staged one; output that is no list gives [] notes.
  ASSERT_EQ(stageErr(put("old", bare(script("2026.01.01-5", "nothing here"), key))), "");
  info = stagedInfo();
  EXPECT_EQ(info["version"], "2026.01.01-5");
  EXPECT_EQ(info["cmp"], -1);
  EXPECT_EQ(readFile(stagedDir() + "/2026.01.01-5/notes.json").data, "[]");
  // The slot holds one version: staging another removes the folder of the one before, even when
  // the new one is older.
  EXPECT_FALSE(pathExists(stagedDir() + "/2026.12.01-400"));

  // Commit: bad names, unstaged versions, then the real one becomes current.
  auto commitErr = [&](const std::string& v) {
    // Both returns spell out std::string because a lambda without a declared return type needs the
    // same type from each.
    try {
      commitStaged(v);
      return std::string();
    } catch (const apiErr& e) {
      return std::string(e.what());
    }
  };
  // The first two names fail as version text. The third is well formed but no longer staged, so it
  // gets a different error.
  EXPECT_EQ(commitErr("x"), "E:badAction:");
  EXPECT_EQ(commitErr("../2026.01.01-5"), "E:badAction:");
  EXPECT_EQ(commitErr("2026.12.01-400"), "E:updNoStaged:");
  // A folder of the same version already stands in appDir(). The commit must replace it whole,
  // which the stale file "old" shows: merging the folders would leave it there.
  fs::create_directories(appDir() + "/2026.01.01-5");
  std::ofstream(appDir() + "/2026.01.01-5/old") << "stale";
  // An empty string means success. This gives the commit a current version to move to "previous".
  ASSERT_TRUE(setCurrent("2026.11.09-370").empty());
  EXPECT_EQ(commitErr("2026.01.01-5"), "");
  EXPECT_EQ(readAppText("current"), "2026.01.01-5");
  EXPECT_EQ(readAppText("previous"), "2026.11.09-370");
  EXPECT_TRUE(isRegularPath(appDir() + "/2026.01.01-5/tarnhold"));
  EXPECT_FALSE(pathExists(appDir() + "/2026.01.01-5/old"));
  EXPECT_FALSE(pathExists(stagedDir()));
  // The first commit used up the slot, so repeating it finds nothing staged.
  EXPECT_EQ(commitErr("2026.01.01-5"), "E:updNoStaged:");
  EXPECT_EQ(stagedInfo().dump(), Json({{"staged", false}, {"from", Version()}}).dump());
  // Discard empties the slot; junk in it is no staged version.
  ASSERT_EQ(stageErr(put("new", bare(newer, key))), "");
  // The name is well formed and sorts first, but the folder holds no program, so it must not hide
  // the real version.
  fs::create_directories(stagedDir() + "/0000.00.00-0");
  EXPECT_EQ(stagedVersion(), "2026.12.01-400");
  discardStaged();
  EXPECT_EQ(stagedVersion(), "");
}

// The query carries id, offset and total; noLength makes the request arrive without a known body
// length.
struct Chunk {
  std::string query;
  std::string body;
  bool noLength = false;
};

class UpdateChunks : public Update {
 protected:
  // The status and reply of one chunk; apiErr thrown becomes its status and text.
  std::pair<int, std::string> send(const Chunk& c) {
    // The handler is called directly, without the front door, so the access rules are not part of
    // these tests.
    auto r = http::makeRequest("POST", "/rapi/admin/update?" + c.query, c.body);
    if (c.noLength) r->contentLength = -1;
    try {
      auto [st, body] = receiveRemoteUpdate(*r);
      return {st, body.dump()};
    } catch (const apiErr& e) {
      return {errStatus(e), e.what()};
    }
  }
};

TEST_F(UpdateChunks, ErrorsGapsAndTheLastChunk) {
  std::string two(2097152, 'x');
  // Leaves a part file of 2 MiB out of 8 MiB. The cases below with this id build on it, which is
  // why the gap reply reports 2097152 bytes held.
  ASSERT_EQ(send({"id=abcd1234&offset=0&total=8388608", two}).second, R"({"ok":true})");
  const std::string tooLong(kUpdMaxChunk + 1, 'y');
  // In "past total", offset 2097152 plus 2 bytes ends at 2097154, one beyond the total. The huge
  // offset is the largest signed 64-bit value, so adding the body length to it would overflow. Ids
  // of 8 characters pass and the one of 7 does not.
  struct Case {
    std::string what;
    Chunk c;
    int status;
    std::string reply;
  } cases[] = {
      {"gap", {"id=abcd1234&offset=4194304&total=8388608", "z"}, 409, R"({"error":"E:uploadGap:","have":2097152})"},
      {"no part file", {"id=zzzz1234&offset=5&total=10", "z"}, 409, R"({"error":"E:uploadGap:","have":-1})"},
      {"chunk over 16 MiB", {"id=abcd1234&offset=2097152&total=419430400", tooLong}, 400, "E:badAction:"},
      {"past total", {"id=abcd1234&offset=2097152&total=2097153", "zz"}, 400, "E:badAction:"},
      {"total 400 MiB + 1", {"id=abcd1234&offset=2097152&total=419430401", "z"}, 400, "E:tooBig:"},
      {"negative offset", {"id=abcd1234&offset=-1&total=10", "z"}, 400, "E:badAction:"},
      {"offset not a number", {"id=abcd1234&offset=1x&total=10", "z"}, 400, "E:badAction:"},
      {"offset missing", {"id=abcd1234&total=10", "z"}, 400, "E:badAction:"},
      {"total hex", {"id=abcd1234&offset=0&total=0x10", "z"}, 400, "E:badAction:"},
      {"huge offset", {"id=abcd1234&offset=9223372036854775807&total=10", "z"}, 400, "E:badAction:"},
      {"no length", {"id=abcd1234&offset=2097152&total=8388608", "z", true}, 400, "E:badAction:"},
      {"id with a slash", {"id=abcd%2F..%2F1234&offset=0&total=1", "z"}, 400, "E:badAction:"},
      {"short id", {"id=abc1234&offset=0&total=1", "z"}, 400, "E:badAction:"},
  };
  for (auto& c : cases) {
    auto [st, reply] = send(c.c);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }
  // No refused chunk may change the part file. That includes the one with offset 0 and a hex
  // total: it must fail before offset 0 clears anything.
  EXPECT_EQ(fileSize(dir + "/update/abcd1234.part"), 2097152);
  // A new upload at offset 0 clears the others; its last chunk stages, the part file goes.
  const std::string p = script("2026.12.01-400");
  std::string file = bare(p, key);
  // An odd size leaves the extra byte to the second chunk, whose offset equals the bytes already
  // held, so there is no gap.
  size_t half = file.size() / 2;
  std::string q = "id=0123456789abcdef01234567&total=" + std::to_string(file.size()) + "&offset=";
  EXPECT_EQ(send({q + "0", file.substr(0, half)}).second, R"({"ok":true})");
  EXPECT_FALSE(pathExists(dir + "/update/abcd1234.part"));
  auto [st, reply] = send({q + std::to_string(half), file.substr(half)});
  EXPECT_EQ(st, 200);
  Json j = parseJson(reply);
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["version"], "2026.12.01-400");
  EXPECT_TRUE(emptyFolder(dir + "/update"));
  // A bad file's part goes too.
  std::string text = "not a program";
  // Offset 0 with a total equal to the body (13 bytes) makes this the first and the last chunk at
  // once, so staging runs straight away.
  q = "id=0123456789abcdef01234567&total=" + std::to_string(text.size()) + "&offset=0";
  EXPECT_EQ(send({q, text}).second, "E:updBadFile:");
  EXPECT_TRUE(emptyFolder(dir + "/update"));
}

TEST_F(UpdateChunks, LocalUploadAppliesAtOnce) {
  const std::string p = script("2026.12.01-400");
  auto r = http::makeRequest("POST", "/local/update", bare(p, key));
  // No separate commit is called: the return value is the version, and it is already current.
  EXPECT_EQ(receiveLocalUpdate(*r), "2026.12.01-400");
  EXPECT_EQ(readAppText("current"), "2026.12.01-400");
  EXPECT_FALSE(pathExists(dir + "/update/local.part"));
  auto big = http::makeRequest("POST", "/local/update", "x");
  // The body is one byte, so the refusal must come from the declared length and not from counting
  // what arrives.
  big->contentLength = kUpdMaxFile + 1;
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      try { receiveLocalUpdate(*big); } catch (const apiErr& e) {
        EXPECT_STREQ(e.what(), "E:tooBig:");
        throw;
      },
      apiErr);
  auto bad = http::makeRequest("POST", "/local/update", "text");
  EXPECT_THROW(receiveLocalUpdate(*bad), apiErr);
  EXPECT_FALSE(pathExists(dir + "/update/local.part"));
}

// The route through the front door: from this machine it applies and restarts, from the LAN
// it never reaches staging.
TEST_F(UpdateChunks, TheLocalRouteTakesOnlyThisMachine) {
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":false})");
  auto restart = localHooks().restartSelf;
  int restarts = 0;
  // The hook is shared by the whole process and this lambda refers to a local counter, so the old
  // one must be put back before the test returns. The checks in between are EXPECT, which carry on
  // after a failure, where ASSERT would return early.
  localHooks().restartSelf = [&] { restarts++; };
  const std::string file = bare(script("2026.12.01-400"), key);
  // Both requests carry the same Host header, file and X-TH header. Only the peer address differs,
  // so it alone decides the outcome.
  auto post = [&](const std::string& peer) {
    auto r = http::makeRequest("POST", "/local/update", file, {{"Host", "127.0.0.1:8867"}, {"X-TH", "1"}}, peer);
    http::Recorder w;
    handle(w, *r);
    return w;
  };
  http::Recorder lan = post("192.168.1.20:5000");
  EXPECT_EQ(lan.code, 403);
  EXPECT_EQ(jstr(parseJson(lan.body), "error"), "local only");
  EXPECT_FALSE(pathExists(mark));
  EXPECT_FALSE(readAppText("current"));
  http::Recorder here = post("127.0.0.1:5000");
  EXPECT_EQ(here.code, 200);
  EXPECT_EQ(parseJson(here.body).dump(),
            Json({{"ok", true}, {"version", "2026.12.01-400"}, {"from", Version()}}).dump());
  EXPECT_EQ(readAppText("current"), "2026.12.01-400");
  // Counts both requests: the refused one must not have restarted anything.
  EXPECT_EQ(restarts, 1);
  localHooks().restartSelf = restart;
}

}  // namespace
}  // namespace th
