/*
 * Checks uploads in chunks into an SMB folder, from the query string to the file that ends up on
 * the share. A Chunk builds the query, the fixture's server hands the request to smbUpload, and
 * the result or the error comes back as JSON. Chunks of one upload belong together by their id, so
 * an upload can go on over a new connection and several can run under one file name. The last test
 * needs no server and calls smbUpload directly with requests it must refuse.
 */
#include "storage/smbupload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/http/server.h"
#include "server/reply.h"
#include "storage/vtreefixture.h"
#include "support/curl.h"
#include "support/proc.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::tree;

// The same seed gives the same bytes on every run, and different seeds let a mix-up between two
// uploads show.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// One upload request. Name, id, offset and total come first so that tests can list them in order;
// the other fields have defaults and are set by name where needed.
struct Chunk {
  std::string name, id;
  int64_t offset = 0, total = 0;
  std::string dir = "smb://ph/", sub = "", mtime = "";
  std::string query() const {
    std::string q = "/rapi/upload?dir=" + http::queryEscape(dir) + "&name=" + http::queryEscape(name) + "&id=" + id +
                    "&offset=" + std::to_string(offset) + "&total=" + std::to_string(total);
    // An empty sub or mtime is left out of the query altogether, as a client without them would
    // do.
    if (!sub.empty()) q += "&sub=" + http::queryEscape(sub);
    if (!mtime.empty()) q += "&mtime=" + mtime;
    return q;
  }
};

using UploadQuery = test::NetFolders;

// smbUpload behind the platform's HTTP server on loopback, for the owner's device.
class SmbUpload : public test::VTreeTest {
 protected:
  void SetUp() override {
    VTreeTest::SetUp();
    if (IsSkipped()) return;
    listener = http::Listener::open("127.0.0.1:0");
    httpd = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      try {
        // A refused chunk leaves smbUpload as an exception, and writeErr turns it into the status
        // and JSON that the tests read, such as 409 with "have".
        writeJSON(w, smbUpload(r, h.admin));
      } catch (const std::exception& e) {
        writeErr(w, e);
      }
    });
    httpd->serve(listener, nullptr);
    base = "http://127.0.0.1:" + std::to_string(listener->port());
  }
  void TearDown() override {
    // Closed before the base class takes away the device and folders that the handler uses; null
    // after a skip.
    if (listener) listener->close();
    VTreeTest::TearDown();
  }
  test::Response send(test::Client& c, const Chunk& ch, const std::string& body) {
    return c.post(ch.query(), body, {.contentType = "application/octet-stream"});
  }
  Json sendJ(const Chunk& ch, const std::string& body) {
    // A new client for each chunk, so resuming cannot depend on a kept connection.
    test::Client c(base);
    return parseJson(send(c, ch, body).body);
  }
  // The whole file in one chunk; the stored name.
  std::string upload(Chunk ch, const std::string& data) {
    ch.total = int64_t(data.size());
    Json j = sendJ(ch, data);
    // Without a name in the answer the whole JSON is returned, so a failed comparison shows the
    // error itself.
    return j.value("name", j.dump());
  }

  std::shared_ptr<http::Listener> listener;
  std::unique_ptr<http::Server> httpd;
  std::string base;
};

TEST_F(SmbUpload, ChunksResumeAndTheFileTakesAFreeName) {
  const std::string file = noise(10 << 20, 1);
  const int64_t total = int64_t(file.size()), step = 4 << 20;
  for (int64_t off = 0; off < total; off += step) {
    // Three chunks, at 0, 4 and 8 MiB. The last holds only 2 MiB, as substr stops at the end of
    // the string.
    Json r = sendJ({"big.bin", "abcd1234", off, total}, file.substr(size_t(off), size_t(step)));
    if (off + step < total) EXPECT_EQ(r, Json({{"ok", true}, {"received", off + step}}));
    else EXPECT_EQ(r, Json({{"ok", true}, {"done", true}, {"name", "big.bin"}}));
  }
  EXPECT_TRUE(test::readFile(backing("photos", "big.bin")) == file);
  // Until the last chunk the data lies under a hidden name made from the id; nothing of it may
  // remain.
  EXPECT_FALSE(fs::exists(backing("photos", ".tarnhold-abcd1234.part")));
  EXPECT_NE(h.data.readFile("tarnhold.log").find("上傳到網路資料夾完成：smb://ph/big.bin（10485760 bytes，來自 phone）"),
            std::string::npos);

  // A chunk that does not start where the part file ends learns what the share holds.
  EXPECT_EQ(sendJ({"gap.bin", "gapgap12", 0, total}, file.substr(0, 2 << 20))["received"], 2 << 20);
  test::Client c(base);
  test::Response r = send(c, {"gap.bin", "gapgap12", 4 << 20, total}, file.substr(0, 1024));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parseJson(r.body), Json({{"error", "E:uploadGap:"}, {"have", 2097152}}));
  r = send(c, {"gap.bin", "nopart99", 4 << 20, total}, "x");
  EXPECT_EQ(r.status, 409);
  // -1 says that there is no part file for this id, unlike 0 for an empty one.
  EXPECT_EQ(parseJson(r.body)["have"], -1);

  // A total of 0 is complete with its single empty chunk.
  EXPECT_EQ(upload({"empty.txt", "empty001"}, ""), "empty.txt");
  EXPECT_TRUE(fs::is_regular_file(backing("photos", "empty.txt")));
  EXPECT_EQ(fs::file_size(backing("photos", "empty.txt")), 0u);
  EXPECT_EQ(upload({"IMG 1.jpg", "imgone01"}, "one"), "IMG 1.jpg");
  EXPECT_EQ(upload({"IMG 1.jpg", "imgone02"}, "two"), "IMG 1 (1).jpg");
  EXPECT_EQ(test::readFile(backing("photos", "IMG 1 (1).jpg")), "two");
  // Of a Windows path only the last part is kept as the name.
  EXPECT_EQ(upload({"C:\\Users\\a\\b.txt", "winpath1"}, "b"), "b.txt");
  EXPECT_EQ(upload({".env", "dotenv01"}, "e"), ".env");
  EXPECT_EQ(upload({.name = "c.txt", .id = "subdir01", .sub = "a/b"}, "c"), "c.txt");
  EXPECT_EQ(test::readFile(backing("photos", "a/b/c.txt")), "c");

  // Only a time after 1990 and more than two minutes ago is kept.
  const int64_t lastYear = now() - 365 * 86400;
  struct Case {
    std::string mtime;
    int64_t want;  // 0: the time of the write
  };
  int i = 0;
  // Times are in milliseconds: one second after 1970 is too old, one minute ago too recent, and
  // last year's is kept with its 250 ms cut off.
  for (const Case& c : std::vector<Case>{{"1000", 0}, {std::to_string((now() - 60) * 1000), 0},
                                         {std::to_string(lastYear * 1000 + 250), lastYear}}) {
    const std::string name = "t" + std::to_string(i) + ".txt", id = "mtime00" + std::to_string(i++);
    ASSERT_EQ(upload({.name = name, .id = id, .mtime = c.mtime}, "t"), name);
    if (c.want) EXPECT_EQ(mtimeOf(backing("photos", name)), c.want) << c.mtime;
    else EXPECT_GT(mtimeOf(backing("photos", name)), now() - 50) << c.mtime;
  }
}

TEST_F(SmbUpload, EightUploadsOfOneNameAtOnceLeaveEightFiles) {
  constexpr int kUploads = 8;
  std::vector<std::string> data(kUploads), names(kUploads);
  std::vector<std::thread> ts;
  for (int k = 0; k < kUploads; k++) {
    // Each length and seed differs, so swapped contents would show. The vectors have their full
    // size before the first thread starts, and each thread writes only its own slot.
    data[k] = noise(300000 + size_t(k), unsigned(k + 10));
    ts.emplace_back([&, k] {
      test::Client c(base);
      const int64_t total = int64_t(data[k].size()), half = total / 2;
      const std::string id = "same000" + std::to_string(k);
      // Sending halves lets the uploads overlap, so several may look for a free name at the same
      // time.
      send(c, {"same.jpg", id, 0, total}, data[k].substr(0, size_t(half)));
      Json j = parseJson(send(c, {"same.jpg", id, half, total}, data[k].substr(size_t(half))).body);
      names[k] = j.value("name", j.dump());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t(kUploads));
  for (int k = 0; k < kUploads; k++) EXPECT_TRUE(test::readFile(backing("photos", names[k])) == data[k]) << names[k];
  int files = 0;
  for (auto& e : fs::directory_iterator(backing("photos"))) files += e.path().filename().string().find("same") == 0;
  // Counted on the share itself, to catch a leftover that no answer named.
  EXPECT_EQ(files, kUploads);
}

// Refused before anything reaches the share.
TEST_F(UploadQuery, RefusedValues) {
  struct Case {
    Chunk c;
    int64_t len;  // the declared length; -1 for none (a chunked body)
    std::string err;
  };
  // 33 nested folders, each with a valid name, so only the depth can be the reason for refusal.
  const std::string parts33 = [] {
    std::string s;
    for (int i = 0; i < 33; i++) s += "p/";
    return s;
  }();
  // Most cases sit just past a limit: a name of 201 characters, ids of 7 and 41, a chunk of 16 MiB
  // and one byte. Offset 5 with 6 bytes would end at 11, beyond the total of 10.
  const std::vector<Case> cases = {
      {{.name = "a.bin", .id = "abcd1234", .total = 1, .dir = "smb://all/"}, 1, "badAction"},
      {{.name = "a.bin", .id = "abcd1234", .total = 1, .sub = "../x"}, 1, "badName"},
      {{.name = "a.bin", .id = "abcd1234", .total = 1, .sub = parts33}, 1, "badName"},
      {{".tarnhold-x", "abcd1234", 0, 1}, 1, "badName"},
      {{"a:b", "abcd1234", 0, 1}, 1, "badName"},
      {{"...", "abcd1234", 0, 1}, 1, "badName"},
      {{std::string(201, 'n'), "abcd1234", 0, 1}, 1, "badName"},
      {{"a.bin", "abcdefg", 0, 1}, 1, "badAction"},
      {{"a.bin", std::string(41, 'a'), 0, 1}, 1, "badAction"},
      {{"a.bin", "abcd-1234", 0, 1}, 1, "badAction"},
      {{"a.bin", "abcd1234", -1, 10}, 1, "badAction"},
      {{"a.bin", "abcd1234", 5, 10}, 6, "badAction"},
      {{"a.bin", "abcd1234", 0, 1}, -1, "badAction"},
      {{"a.bin", "abcd1234", 0, 32 << 20}, (16 << 20) + 1, "badAction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.query());
    auto r = http::makeRequest("POST", c.c.query());
    // Only the length is declared and no body is supplied, so the refusal has to come from the
    // query and this number.
    r->contentLength = c.len;
    EXPECT_EQ(test::apiCode([&] { smbUpload(*r, h.admin); }), c.err);
  }
  // Written out by hand because Chunk holds its offset as a number and cannot produce "x".
  auto r = http::makeRequest("POST", "/rapi/upload?dir=smb%3A%2F%2Fph%2F&name=a.bin&id=abcd1234&offset=x&total=1");
  r->contentLength = 1;
  EXPECT_EQ(test::apiCode([&] { smbUpload(*r, h.admin); }), "badAction");
}

}  // namespace
}  // namespace th
