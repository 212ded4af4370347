/*
 * Checks how a stored vault file reaches a media tool on the same machine: vaultInputURL makes a
 * short-lived loopback URL, and serveVaultIn answers requests for it with the decrypted bytes. The
 * fixture uploads a patterned file of many chunks, and the tests fetch it whole and by range until
 * release, age or the end of the session turns the answer into "gone". The rest covers thumbnail
 * refusals and the ffmpeg arguments that go with such URLs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/http/http.h"
#include "media/probe.h"
#include "server/config.h"
#include "vault/feed.h"
#include "vault/media.h"
#include "vault/store.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

class FeedTest : public VaultTest {
 protected:
  TestClock clock{1700000000};
  std::shared_ptr<vSess> s;
  std::string id, data;

  void SetUp() override {
    VaultTest::SetUp();
    setClock(&clock);
    s = sess(amy, vaultCreateIter(amy, "24681357", kTestIter).token);
    data.resize(40 * 65536 + 777);  // more than two of the feed's batches, a short last chunk
    // The pattern repeats every 251 bytes, which doesn't divide 65536, so neighbouring chunks
    // differ: byte 0 is 0 and byte 65536 is 74. Swapped or shifted chunks would show.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13 % 251);
    auto up = vStartUpload(s, "", "clip.MP4", int64_t(data.size()));
    std::unique_lock l(up->mu);
    size_t pos = 0;
    // The callback returns 0 once pos reaches the end, which tells the upload that no more bytes
    // follow.
    vUploadPart(s, *up, [&](char* b, size_t n) {
      size_t k = std::min(n, data.size() - pos);
      std::memcpy(b, data.data() + pos, k);
      pos += k;
      return k;
    });
    id = vFinishUpload(s, up).ID;
  }

  // Sends no session token: the reference in the path and the sender's address are what the server
  // has to go by.
  static http::Recorder feed(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                             const std::string& from = "127.0.0.1:40000") {
    auto r = http::makeRequest("GET", target, "", std::move(headers), from);
    http::Recorder w;
    serveVaultIn(w, *r);
    return w;
  }
};

TEST_F(FeedTest, LiveReferencesServeRangesToThisMachineOnly) {
  auto ref = vaultInputURL(s, id, "dir/clip.MP4");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(settings().port) + "/vaultin/";
  ASSERT_EQ(ref->url.substr(0, prefix.size()), prefix);
  // "/vaultin/" has 9 characters, so stepping back 9 keeps it in the path.
  const std::string path = ref->url.substr(prefix.size() - 9);
  EXPECT_EQ(path.size(), 9 + 32 + 4u) << path;
  EXPECT_TRUE(path.ends_with(".mp4"));

  http::Recorder whole = feed(path);
  EXPECT_EQ(whole.code, 200);
  EXPECT_TRUE(whole.body == data);
  EXPECT_EQ(whole.sent.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.sent.get("Last-Modified"), "");
  // The range crosses a chunk border: 6 bytes end the first chunk and 10 begin the second. The
  // offsets below start inside a chunk, on a border and on a chunk's last byte.
  http::Recorder part = feed(path, {{"Range", "bytes=65530-65545"}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, data.substr(65530, 16));
  for (size_t from : {size_t(100), size_t(65536), size_t(2 * 65536 - 1)}) {
    http::Recorder rest = feed(path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    EXPECT_EQ(rest.code, 206);
    EXPECT_TRUE(rest.body == data.substr(from)) << from;
  }
  EXPECT_EQ(feed(path, {{"Range", "bytes=3000000-"}}).code, 416);

  EXPECT_EQ(feed(path, {}, "10.0.0.7:5000").body, "local only\n");
  EXPECT_EQ(feed(path, {{"X-Forwarded-For", "10.0.0.7"}}).code, 403);

  const std::string ref32 = path.substr(9, 32);
  for (const std::string& bad : {std::string("/vaultin/"), "/vaultin/" + ref32.substr(0, 31) + ".mp4", "/vaultin/../" + ref32,
                                 "/vaultin/x/" + ref32 + ".mp4", "/vaultin/" + std::string(10000, 'a')})
    EXPECT_EQ(feed(bad).body, "gone\n") << bad.substr(0, 60);
  EXPECT_EQ(feed("/vaultin/" + ref32).code, 200) << "the extension only names the format";

  ref->release();
  EXPECT_EQ(feed(path).body, "gone\n");
}

TEST_F(FeedTest, ReferencesEndAfter120SecondsAndWithTheirSession) {
  auto ref = vaultInputURL(s, id, "clip.mp4");
  const std::string path = ref->url.substr(ref->url.find("/vaultin/"));
  clock.advance(119s);
  EXPECT_EQ(feed(path).code, 200);
  // 121 seconds have now passed; the fetch at 119 did not extend the life of the reference.
  clock.advance(2s);
  EXPECT_EQ(feed(path).body, "gone\n");
  auto next = vaultInputURL(s, id, "clip.mp4");
  EXPECT_EQ(vFeedRefCount(), 1u) << "a new reference sweeps the expired ones";

  const std::string p2 = next->url.substr(next->url.find("/vaultin/"));
  vKeysResetForTest();  // every session ends
  EXPECT_EQ(feed(p2).body, "gone\n");
}

TEST_F(FeedTest, PicturesOver80MiBAndFoldersGetNoThumbnail) {
  const int64_t size = 90 << 20;
  auto up = vStartUpload(s, "", "huge.jpg", size);
  {
    std::unique_lock l(up->mu);
    int64_t left = size;
    vUploadPart(s, *up, [&](char* b, size_t n) {
      size_t k = size_t(std::min<int64_t>(int64_t(n), left));
      std::memset(b, 0xFF, k);
      left -= int64_t(k);
      return k;
    });
  }
  const std::string huge = vFinishUpload(s, up).ID;
  std::string folder;
  // Adds the folder straight to the index, since an upload only makes files.
  vEdit(s, [&](std::vector<vEntry2>& list) {
    vEntry2 e;
    e.ID = folder = vNewID();
    e.Name = "pictures";
    e.Dir = true;
    list.push_back(e);
  });
  EXPECT_EQ(outcome([&] { vThumb(s, huge, 360); }), "noPreview");
  EXPECT_EQ(outcome([&] { vThumb(s, folder, 360); }), "noFile");
}

TEST(FFInput, LoopbackURLsGetTheAllowLists) {
  auto in = ffInputAny("http://127.0.0.1:8867/vaultin/abc.mp4");
  // Three options with their values, then -i and the input. hls must stay off the format list
  // because a playlist can make ffmpeg open further addresses.
  ASSERT_EQ(in.size(), 8u);
  EXPECT_EQ(in[0], "-protocol_whitelist");
  EXPECT_EQ(in[1], "http,tcp");
  EXPECT_EQ(in[2], "-format_whitelist");
  EXPECT_EQ(in[3].find("hls"), std::string::npos);
  EXPECT_NE(in[3].find("mov"), std::string::npos);
  EXPECT_EQ(in[4], "-max_redirects");
  EXPECT_EQ(in[5], "0");
  EXPECT_EQ(in[6], "-i");
  EXPECT_EQ(ffInputAny("/srv/a.mp4")[1], "file");
}

}  // namespace
