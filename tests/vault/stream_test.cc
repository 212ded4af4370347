/*
 * Tests how vault videos reach a media process over loopback, as plain input or as encrypted HLS
 * segments. StreamTest builds a vault holding one uploaded file, asks for input and key URLs, and
 * passes them to the handler in process while a hand-moved clock and a dropped session show when
 * each URL stops working. Its later tests cover the routes' refusals and how an HLS session holds
 * its key. ReadSegTest needs no vault: it encrypts one real segment under chosen IVs and checks
 * which of them readSeg can undo.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http/http.h"
#include "base/process.h"
#include "media/hls.h"
#include "media/media_support.h"
#include "server/log.h"
#include "support/clips.h"
#include "vault/feed.h"
#include "vault/media.h"
#include "vault/store.h"
#include "vault/stream.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Calls the handler directly, with no socket: the URL is cut down to its path from "/vaultin/" on,
// and `from` stands in for the peer address, loopback unless a test passes another.
http::Recorder feed(const std::string& url, const std::string& from = "127.0.0.1:40000") {
  auto r = http::makeRequest("GET", url.substr(url.find("/vaultin/")), "", {}, from);
  http::Recorder w;
  serveVaultIn(w, *r);
  return w;
}

class StreamTest : public VaultTest {
 protected:
  TestClock clock{1700000000};
  std::string token;
  std::shared_ptr<vSess> s;
  std::string id;

  void SetUp() override {
    VaultTest::SetUp();
    // Installed before the vault is created, so the session and every reference start on the clock
    // that the tests advance.
    setClock(&clock);
    token = vaultCreateIter(amy, "24681357", kTestIter).token;
    s = sess(amy, token);
    const std::string data = "not really a video";
    auto up = vStartUpload(s, "", "Clip.MP4", int64_t(data.size()));
    // Stays locked until SetUp returns, so it covers both the part and the finishing call.
    std::unique_lock l(up->mu);
    bool sent = false;
    // The source hands over all 18 bytes on the first call and returns 0 on the second, which
    // marks the end of the data.
    vUploadPart(s, *up, [&](char* b, size_t n) {
      if (sent) return size_t(0);
      sent = true;
      std::memcpy(b, data.data(), std::min(n, data.size()));
      return data.size();
    });
    id = vFinishUpload(s, up).ID;
  }
  void TearDown() override {
    hlsKillAll();
    VaultTest::TearDown();
  }
  // Drops the session under vaultMu. `s` still points to the ended session's object afterwards, so
  // a test that goes on must unlock again and fetch a new one.
  void endSession() {
    std::lock_guard l(vaultMu);
    vDropLocked(token);
  }
};

TEST_F(StreamTest, OneInputURLPerPersonAndFileWhileItIsUsed) {
  const std::string u1 = vaultStreamInput(s, id, "Clip.MP4");
  EXPECT_TRUE(u1.starts_with(vFeedBase())) << u1;
  // 32 characters of reference plus the four of ".mp4"; the extension comes out in lower case
  // although the file is named "Clip.MP4".
  EXPECT_EQ(u1.size(), vFeedBase().size() + 32 + 4) << u1;
  EXPECT_TRUE(u1.ends_with(".mp4"));
  EXPECT_EQ(feed(u1).body, "not really a video");
  clock.advance(29min);
  EXPECT_EQ(vaultStreamInput(s, id, "Clip.MP4"), u1) << "renewed on every use";
  clock.advance(29min);
  EXPECT_EQ(feed(u1).code, 200);
  EXPECT_EQ(vaultStreamInput(s, id, "Clip.MP4"), u1);
  // Uses fell at 0, 29 and 58 minutes. The one at 58 worked only because the one at 29 had renewed
  // the reference; now, at 89, 31 minutes have passed without use and it has lapsed.
  clock.advance(31min);
  EXPECT_EQ(feed(u1).body, "gone\n");
  const std::string u2 = vaultStreamInput(s, id, "Clip.MP4");
  EXPECT_NE(u2, u1) << "an expired reference is not reused";

  endSession();
  // The clock has not moved since u2 was made, so only the end of the session can have cancelled
  // it.
  EXPECT_EQ(feed(u2).body, "gone\n");
  auto next = sess(amy, vaultUnlock(amy, "24681357"));
  const std::string u3 = vaultStreamInput(next, id, "Clip.MP4");
  EXPECT_NE(u3, u2);
  EXPECT_EQ(feed(u3).code, 200);
}

TEST_F(StreamTest, SegmentKeysAreServedToThisMachineForSixHours) {
  auto [key, url] = vaultSegKey(s);
  ASSERT_EQ(key.size(), 16u);
  const std::string ref = url.substr(vFeedBase().size());
  // The letter k followed by 32 characters; the k is what sets a key reference apart from an input
  // reference.
  ASSERT_EQ(ref.size(), 33u) << url;
  EXPECT_EQ(ref[0], 'k');
  http::Recorder got = feed(url);
  EXPECT_EQ(got.code, 200);
  EXPECT_TRUE(got.body == key);
  EXPECT_EQ(got.sent.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(feed(url, "10.0.0.7:5000").body, "local only\n");
  EXPECT_EQ(vaultKeyFor("x" + ref.substr(1)), std::nullopt);
  EXPECT_EQ(feed(vFeedBase() + ref.substr(1)).body, "gone\n") << "without its k it is an input reference";

  // One second before the limit the first key still answers, and a second is made. Two seconds
  // later the first is 6h 1s old and gone, the second 2s old and valid. Unlike input URLs, a key
  // is not extended by being used.
  clock.advance(6h - 1s);
  EXPECT_TRUE(vaultKeyFor(ref).has_value());
  auto [key2, url2] = vaultSegKey(s);
  EXPECT_NE(key2, key);
  clock.advance(2s);
  EXPECT_EQ(feed(url).body, "gone\n");
  EXPECT_EQ(feed(url2).code, 200);
  endSession();
  EXPECT_EQ(feed(url2).body, "gone\n") << "keys end with their session";
}

TEST_F(StreamTest, RoutesRefuseIdsThatNameNoFile) {
  // A folder with a video's name, so a refusal has to come from Dir and not from the extension.
  vEdit(s, [](std::vector<vEntry2>& list) {
    vEntry2 e;
    e.ID = "aaaaaaaaaaaaaaaa";
    e.Name = "movies.mp4";
    e.Dir = true;
    list.push_back(e);
  });
  Device d = amy;
  for (const std::string& bad : {std::string("zzzzzzzzzzzzzzzz"), std::string("aaaaaaaaaaaaaaaa"), std::string(10240, 'b'),
                                 std::string("")})
    for (const char* route : {"vinfo", "vstream", "hls/master.m3u8", "hls/index.m3u8", "hls/seg.ts"}) {
      auto r = http::makeRequest("GET", "/rapi/vault/" + std::string(route) + "?id=" + bad, "", {}, "127.0.0.1:1");
      http::Recorder w;
      EXPECT_EQ(outcome([&] { vaultStream(w, *r, std::string("/rapi/vault/") + route, d, s); }), "noFile")
          << route << " " << bad.substr(0, 20);
    }
  // The refused HLS requests must not leave a session behind either.
  EXPECT_EQ(hlsSessionCount(), 0u);
}

// A port on this machine where nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, which getsockname reads back. The socket never
  // listens, so a connection to that port is refused.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(StreamTest, HLSSessionsCarryTheirKeyFromTheStartAndDieWithTheVaultSession) {
  const std::string clip = data.file("c.mp4");
  ASSERT_EQ(makeH264(clip, 160, 90, 2, 10, false), "");
  auto h = getHLSVault("dAmy", clip, "low", s, 2);
  std::string key;
  {
    // The lock covers the session's key fields and is released before segment() is called below.
    std::lock_guard l(h->mu);
    key = h->encKey;
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(h->vs, s);
    EXPECT_EQ(vaultKeyFor(h->keyURL.substr(vFeedBase().size())), key);
    // ffmpeg that cannot fetch its key writes nothing.
    h->keyURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/vaultin/k";
  }
  EXPECT_EQ(outcome([&] { h->segment(nullptr, 0); }), "transcodeFail");
  {
    std::lock_guard l(h->mu);
    EXPECT_EQ(h->encKey, key) << "a reused session keeps its key";
  }
  // The failed segment does not discard the session: the same device, clip and quality get the
  // same object back.
  EXPECT_EQ(getHLSVault("dAmy", clip, "low", s, 2), h);
  std::vector<std::string> segs;
  // Looks through the whole transcode folder, since without its key ffmpeg must not leave an
  // unencrypted segment anywhere.
  for (auto& e : fs::recursive_directory_iterator(data.file("transcode")))
    if (e.path().extension() == ".ts") segs.push_back(e.path().string());
  EXPECT_EQ(segs, std::vector<std::string>());

  // Another quality for the same device replaces the session, and the key with it.
  auto other = getHLSVault("dAmy", clip, "mid", s, 2);
  ASSERT_NE(other, h);
  {
    std::lock_guard l(other->mu);
    EXPECT_NE(other->encKey, key) << "a replaced session gets a new key";
  }
  auto plain = getHLS("dOwn", clip, "low", 2);
  endSession();
  // Streams are stopped by a task started when the vault session ends, so the lookups below have
  // to wait for it.
  vaultStreamDropWait();
  EXPECT_EQ(hlsSessionOf("dAmy"), nullptr);
  EXPECT_EQ(hlsSessionOf("dOwn"), plain) << "other sessions stay";
}

// Segments made by ffmpeg's HLS muxer, encrypted with openssl under chosen IVs.
class ReadSegTest : public ::testing::Test {
 protected:
  // Made once for the suite, because running ffmpeg is slow; the tests only read `seg`.
  static inline TempDir* dir = nullptr;
  static inline std::string seg;
  DataDirFixture data;
  const std::string key = std::string("0123456789abcdef");

  static void SetUpTestSuite() {
    dir = new TempDir();
    ASSERT_EQ(makeClip(dir->file("out.m3u8"), {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=1", "-c:v", "libx264",
                                              "-preset", "ultrafast", "-f", "hls", "-hls_segment_filename",
                                              dir->file("seg%d.ts")}),
              "");
    seg = readFile(dir->file("seg0.ts")).data;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Writes n as a 128-bit big-endian IV in 32 hex digits, the upper 16 zero: 7 becomes 31 zeros
  // and a 7. HLS uses this form of the segment's sequence number when a playlist names no IV.
  static std::string ivHex(uint64_t n) {
    char b[40];
    std::snprintf(b, sizeof b, "%016x%016llx", 0, static_cast<unsigned long long>(n));
    return b;
  }
  std::string encrypted(const std::string& plain, uint64_t iv) {
    const std::string in = data.file("p.bin"), out = data.file("c.bin");
    writeBytes(in, plain);
    ProcSpec p;
    p.argv = {"openssl", "enc", "-aes-128-cbc", "-K", hexEncode(key), "-iv", ivHex(iv), "-in", in, "-out", out};
    p.timeout = 30s;
    EXPECT_TRUE(runProcess(p).ok());
    return readFile(out).data;
  }
  // Counts the matching messages in the whole log, which grows from case to case, so callers
  // compare the counts before and after.
  int logged() {
    const std::string log = readFile(logFilePath()).data;
    int n = 0;
    for (size_t at = 0; (at = log.find("保險箱影片：第", at)) != std::string::npos; at++) n++;
    return n;
  }
};

TEST_F(ReadSegTest, NeighbourIVsAndBrokenSegments) {
  // An MPEG transport stream consists of 188-byte packets that each begin with 0x47.
  ASSERT_EQ(seg.substr(0, 1), "\x47");
  ASSERT_EQ(seg.size() % 188, 0u);
  const std::string random = randomBytes(4096);
  // The IVs expected to work for segment i are i, i + 1, i - 1 and the run's first segment, here
  // 3. For i = 7, IV 9 is none of these and fails; for i = 9, IV 3 works though it is no
  // neighbour.
  struct Case {
    const char* what;
    int i;
    std::optional<std::string> file;  // none: no file at all
    bool ok;
    // Log lines the case adds. Data in whole 16-byte blocks that no IV opens adds one, as with
    // 4096 random bytes or 752 of plain TS; 17 bytes, an empty file and a missing one fail without
    // a line.
    int lines;
  } cases[] = {
      {"IV i", 7, encrypted(seg, 7), true, 0},
      {"IV i + 1", 7, encrypted(seg, 8), true, 0},
      {"IV i - 1", 7, encrypted(seg, 6), true, 0},
      {"segment 0, IV 1", 0, encrypted(seg, 1), true, 0},
      {"IV of the run's first segment", 9, encrypted(seg, 3), true, 0},
      {"segment 0 tries no IV -1", 0, encrypted(seg, ~uint64_t(0)), false, 1},
      {"IV i + 2", 7, encrypted(seg, 9), false, 1},
      {"random bytes", 3, random, false, 1},
      {"a plain TS", 3, seg.substr(0, 188 * 4), false, 1},
      {"17 bytes", 3, random.substr(0, 17), false, 0},
      {"empty", 3, std::string(), false, 0},
      {"missing", 3, std::nullopt, false, 0},
  };
  hlsSess h;
  h.encKey = key;
  h.start = 3;  // the transcoder began at segment 3
  for (auto& c : cases) {
    const std::string p = data.file("seg.ts");
    ::unlink(p.c_str());
    if (c.file) writeBytes(p, *c.file);
    const int before = logged();
    std::string got;
    EXPECT_EQ(outcome([&] { got = readSeg(h, p, c.i); }), c.ok ? "ok" : "transcodeFail") << c.what;
    if (c.ok) {
      // Compares every byte: in CBC a wrong IV spoils only the first 16, and the rest still
      // decrypts properly.
      EXPECT_TRUE(got == seg) << c.what;
    }
    EXPECT_EQ(logged() - before, c.lines) << c.what;
  }
  // With encKey empty the bytes come back unchanged, even though they are no transport stream.
  hlsSess plain;
  writeBytes(data.file("seg.ts"), "as it is");
  EXPECT_EQ(readSeg(plain, data.file("seg.ts"), 0), "as it is") << "a session without a key";
}

}  // namespace
