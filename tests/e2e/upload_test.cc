/*
 * Exercises chunked uploads and file sending over HTTP, comparing what the server answers with
 * what lies on disk. Most tests prepare folders and files first, then start the server and go
 * through the chunk or upload helpers; an upload is tied together by its id, and each chunk states
 * its offset and the total. Other tests run clients in parallel to check name collisions and the
 * download limit. The last one mounts a tiny disk for the server to run out of.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"
#include "support/mntns.h"

// Uploads in resumable chunks and file sending, against the real binary.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// The same seed gives the same bytes, so failures repeat; different seeds keep files
// distinguishable by content.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

void writeFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

void ageFile(const std::string& p, std::chrono::hours h) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - h);
}

// The query values of one upload request. The constructor lets tests leave out mtime and sub,
// which are then not sent at all.
struct Chunk {
  Chunk(std::string d, std::string n, std::string i, int64_t off, int64_t tot, std::string mt = "",
        std::string sb = "")
      : dir(std::move(d)), name(std::move(n)), id(std::move(i)), offset(off), total(tot), mtime(std::move(mt)),
        sub(std::move(sb)) {}
  std::string dir, name, id;
  // Signed, so that a test can send a negative offset.
  int64_t offset, total;
  std::string mtime, sub;
};

class Transfer : public Household {
 protected:
  // Only a path: tests create the folder themselves before they use it.
  std::string up = owner + "/up";

  // Sends one piece of a file as the given member. The id goes into the query unescaped, so it has
  // to consist of plain URL characters; the options are a copy, and their content type is always
  // replaced.
  Response chunk(Member& m, const Chunk& c, const std::string& body, RequestOpts o = {}) {
    std::string q = "/rapi/upload?dir=" + http::queryEscape(c.dir) + "&name=" + http::queryEscape(c.name) +
                    "&id=" + c.id + "&offset=" + std::to_string(c.offset) + "&total=" + std::to_string(c.total);
    if (!c.mtime.empty()) q += "&mtime=" + c.mtime;
    if (!c.sub.empty()) q += "&sub=" + http::queryEscape(c.sub);
    o.contentType = "application/octet-stream";
    return m.c->post(q, body, o);
  }
  // The whole file in one go; returns the stored name or the error.
  std::string upload(Member& m, const std::string& dir, const std::string& name, const std::string& data,
                     const std::string& mtime = "") {
    // The counter gives every call an id of its own, starting with "upload10000", so two uploads
    // never continue each other's part file.
    static std::atomic<int> n{0};
    Response r = chunk(m, {dir, name, "upload" + std::to_string(10000 + n++), 0, int64_t(data.size()), mtime}, data);
    Json j = parseJson(r.body);
    return j.contains("name") ? j["name"].get<std::string>() : j.value("error", r.body);
  }
};

TEST_F(Transfer, ChunksResumeFromTheServersCount) {
  fs::create_directories(up);
  start();
  const std::string file = randomBytes(10 << 20, 1);
  // 10 MiB in steps of 4 MiB makes chunks of 4, 4 and 2 MiB; substr shortens the last one.
  const int64_t total = int64_t(file.size()), step = 4 << 20;
  Chunk c{up, "big.bin", "abcd1234", 0, total};
  for (int64_t off = 0; off < total; off += step) {
    c.offset = off;
    Json r = parseJson(chunk(own, c, file.substr(size_t(off), size_t(step))).body);
    // "received" is the running total, 4194304 and then 8388608. Only the chunk that completes the
    // file brings "done" and the stored name.
    if (off + step < total) EXPECT_EQ(r, Json({{"ok", true}, {"received", off + step}}));
    else EXPECT_EQ(r, Json({{"ok", true}, {"done", true}, {"name", "big.bin"}}));
  }
  EXPECT_EQ(readFile(up + "/big.bin"), file);
  EXPECT_FALSE(fs::exists(up + "/.tarnhold-abcd1234.part"));
  EXPECT_NE(srv->log().find("上傳完成：" + up + "/big.bin（10485760 bytes）"), std::string::npos);

  // A resume at the wrong place learns what the server holds.
  Chunk g{up, "gap.bin", "gapgap12", 0, total};
  ASSERT_EQ(chunk(own, g, file.substr(0, 2 << 20)).status, 200);
  // The server holds 2 MiB and the client continues at 4 MiB, so the answer is 409 with have =
  // 2097152, the offset to resume from.
  g.offset = 4 << 20;
  Response r = chunk(own, g, file.substr(0, 1024));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parseJson(r.body), Json({{"error", "E:uploadGap:"}, {"have", 2097152}}));
  g.id = "nopart99";
  // An id without any part file answers -1, which a client can tell from a real byte count.
  EXPECT_EQ(parseJson(chunk(own, g, "x").body)["have"], -1);

  struct Bad {
    Chunk c;
    size_t len;
    std::string err;
  };
  // In order: a body running past the total (5 + 6 > 10), an id that is too short, a negative
  // offset, a single chunk of 17 MiB, the prefix reserved for part files, a name that is no file,
  // and a missing folder.
  std::vector<Bad> bad = {
      {{up, "a.bin", "abcd1234", 5, 10}, 6, "E:badAction:"},
      {{up, "a.bin", "abc", 0, 10}, 1, "E:badAction:"},
      {{up, "a.bin", "abcd1234", -1, 10}, 1, "E:badAction:"},
      {{up, "a.bin", "abcd1234", 0, 20 << 20}, 17 << 20, "E:tooBig:"},
      {{up, ".tarnhold-x", "abcd1234", 0, 1}, 1, "E:badName:"},
      {{up, "..", "abcd1234", 0, 1}, 1, "E:badName:"},
      {{up + "/none", "a.bin", "abcd1234", 0, 1}, 1, "E:noFolder:"},
  };
  for (auto& b : bad) EXPECT_EQ(parseJson(chunk(own, b.c, std::string(b.len, 'x')).body)["error"], b.err) << b.c.name;
  RequestOpts chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  // A chunked body announces no length up front and is refused even though it has just 3 bytes.
  EXPECT_EQ(parseJson(chunk(own, {up, "c.bin", "abcd1234", 0, 3}, "abc", chunked).body)["error"], "E:tooBig:");
  EXPECT_EQ(own.c->get("/rapi/upload?dir=" + http::queryEscape(up)).status, 405);
}

TEST_F(Transfer, NamesTimesAndAbandonedParts) {
  fs::create_directories(up);
  writeFile(up + "/photo.jpg", "old");
  writeFile(up + "/.tarnhold-old25hours.part", "x");
  writeFile(up + "/.tarnhold-old23hours.part", "x");
  // 25 and 23 hours sit on either side of the one-day limit.
  ageFile(up + "/.tarnhold-old25hours.part", std::chrono::hours(25));
  ageFile(up + "/.tarnhold-old23hours.part", std::chrono::hours(23));
  start();

  // A taken name gets a number before the extension, and the existing file keeps its content.
  EXPECT_EQ(upload(own, up, "photo.jpg", "new"), "photo (1).jpg");
  EXPECT_EQ(readFile(up + "/photo.jpg"), "old");
  EXPECT_FALSE(fs::exists(up + "/.tarnhold-old25hours.part")) << "a day-old part file goes";
  EXPECT_TRUE(fs::exists(up + "/.tarnhold-old23hours.part"));
  EXPECT_EQ(upload(own, up, ".env", "k=v"), ".env");
  // A full Windows path is reduced to its last element.
  EXPECT_EQ(upload(own, up, "C:\\Users\\a\\b.txt", "b"), "b.txt");
  EXPECT_EQ(upload(own, up, "empty.txt", ""), "empty.txt");
  EXPECT_EQ(fs::file_size(up + "/empty.txt"), 0u);

  // Only a time after 1990 and more than two minutes ago is kept.
  auto mtimeOf = [](const std::string& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec);
  };
  // The mtime parameter is in milliseconds: 489000000000 falls in 1985 and t - 60 is only a minute
  // old, so both files keep the time of arrival, with 5 seconds of slack. 1600000000123 is
  // accepted and stored as 1600000000 seconds.
  const int64_t t = now();
  EXPECT_EQ(upload(own, up, "1985.txt", "x", "489000000000"), "1985.txt");
  EXPECT_GE(mtimeOf(up + "/1985.txt"), t - 5);
  EXPECT_EQ(upload(own, up, "recent.txt", "x", std::to_string((t - 60) * 1000)), "recent.txt");
  EXPECT_GE(mtimeOf(up + "/recent.txt"), t - 5);
  EXPECT_EQ(upload(own, up, "kept.txt", "x", "1600000000123"), "kept.txt");
  EXPECT_EQ(mtimeOf(up + "/kept.txt"), 1600000000);

  // Whole folders arrive through sub; its elements are checked names.
  Chunk c{up, "in.txt", "subsub12", 0, 2, "", "trip\\day 1"};
  // The backslash in sub separates folders just as a slash does, and both levels are created on
  // the way.
  EXPECT_EQ(parseJson(chunk(own, c, "hi").body)["done"], true);
  EXPECT_EQ(readFile(up + "/trip/day 1/in.txt"), "hi");
  c.sub = "../x";
  EXPECT_EQ(parseJson(chunk(own, c, "hi").body)["error"], "E:badName:");

  // Rights: a member's read-only share and a folder outside the base.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}})["ok"], true);
  EXPECT_EQ(upload(ben, a + "/trip", "x.txt", "x"), "E:readOnlyShare:");
  EXPECT_EQ(upload(own, tmp.path(), "x.txt", "x"), "E:writeOutsideBase:" + base);
}

TEST_F(Transfer, EightUploadsOfOneNameKeepEveryFile) {
  fs::create_directories(up);
  start();
  constexpr int kN = 8;
  std::vector<std::string> sources;
  // Seeds 100 to 107 make eight different contents, so a lost or mixed-up file shows in the
  // comparison of sets.
  for (int i = 0; i < kN; i++) sources.push_back(randomBytes(3 << 20, 100 + i));
  std::vector<std::string> results(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; i++)
    threads.emplace_back([&, i] {
      Client c(srv->base());
      c.setCookie("th", own.id + "." + own.secret);
      c.defaultHeaders = {{"X-TH", "1"}};
      c.timeoutMs = 60000;
      // Each file goes up as two halves of 1572864 bytes, so the eight uploads can be open
      // together before their names are settled.
      const int64_t total = int64_t(sources[i].size()), half = total / 2;
      std::string id = "same000" + std::to_string(i);
      std::string base = "/rapi/upload?dir=" + http::queryEscape(up) + "&name=same.jpg&id=" + id +
                         "&total=" + std::to_string(total) + "&offset=";
      RequestOpts o;
      o.contentType = "application/octet-stream";
      c.post(base + "0", sources[i].substr(0, size_t(half)), o);
      // Each thread writes only its own element, and the results are read after the joins, so no
      // lock is needed.
      results[i] = c.post(base + std::to_string(half), sources[i].substr(size_t(half)), o).body;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> stored, names;
  // Without a name in the answer the raw body goes into the set, where a failed check would show
  // it.
  for (auto& r : results) names.insert(parseJson(r).value("name", r));
  for (auto& e : fs::directory_iterator(up)) stored.insert(readFile(e.path().string()));
  EXPECT_EQ(names.size(), size_t(kN));
  // A leftover part file would add a ninth content here, so this also proves that the folder was
  // tidied.
  EXPECT_EQ(stored, std::set<std::string>(sources.begin(), sources.end()));
}

TEST_F(Transfer, ViewingDownloadsAndRanges) {
  fs::create_directories(up);
  const std::string video = randomBytes(4096, 7);
  writeFile(up + "/clip.mp4", video);
  writeFile(up + "/shot.heic", "heic");
  writeFile(up + "/memo.docx", "docx");
  writeFile(up + "/報告 \"final\".pdf", "%PDF");
  fs::create_directories(a + "/trip");
  writeFile(a + "/trip/p.jpg", "jpg");
  start();
  auto q = [](const std::string& route, const std::string& p) { return route + "?path=" + http::queryEscape(p); };

  // Formats without a preview are refused for viewing but can still be downloaded.
  for (auto n : {"shot.heic", "memo.docx"}) {
    Response r = own.c->get(q("/rapi/raw", up + "/" + n));
    EXPECT_EQ(r.status, 415) << n;
    EXPECT_EQ(r.body, R"({"error":"E:noPreview:"})");
    r = own.c->get(q("/rapi/download", up + "/" + n));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  }

  RequestOpts range;
  range.headers = {{"Range", "bytes=100-199"}};
  Response r = own.c->get(q("/rapi/raw", up + "/clip.mp4"), range);
  EXPECT_EQ(r.status, 206);
  // Range ends are inclusive: 100-199 is 100 bytes.
  EXPECT_EQ(r.body, video.substr(100, 100));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
  range.headers = {{"Range", "bytes=0-9,20-29"}};
  r = own.c->get(q("/rapi/raw", up + "/clip.mp4"), range);
  EXPECT_EQ(r.status, 206);
  // Two ranges come as a multipart body. Its boundary is not predictable here, so only the start
  // of the header is compared.
  EXPECT_EQ(r.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u) << r.header("Content-Type");
  RequestOpts since;
  since.headers = {{"If-Modified-Since", r.header("Last-Modified")}};
  EXPECT_EQ(own.c->get(q("/rapi/raw", up + "/clip.mp4"), since).status, 304);
  EXPECT_EQ(own.c->get(q("/rapi/raw", up + "/none.mp4")).body, R"({"error":"E:noFile:"})");
  // A folder is answered like a missing file.
  EXPECT_EQ(own.c->get(q("/rapi/raw", up)).body, R"({"error":"E:noFile:"})");

  r = own.c->get(q("/rapi/download", up + "/報告 \"final\".pdf"));
  // The plain name is an ASCII fallback: the two Chinese characters become "__" and the quotes are
  // dropped. filename* carries the exact name as percent-encoded UTF-8.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"__ final.pdf\"; filename*=UTF-8''%E5%A0%B1%E5%91%8A%20%22final%22.pdf");
  EXPECT_EQ(r.header("Content-Type"), "application/pdf");

  // A no-download share still lets its recipient view the file.
  ASSERT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"noDl", true}})["ok"], true);
  EXPECT_EQ(ben.c->get(q("/rapi/raw", a + "/trip/p.jpg")).body, "jpg");
  EXPECT_EQ(ben.c->get(q("/rapi/download", a + "/trip/p.jpg")).body, R"({"error":"E:noDownload:"})");
  EXPECT_EQ(cy.c->get(q("/rapi/raw", a + "/trip/p.jpg")).status, 403);
}

TEST_F(Transfer, AFifthDownloadWaitsForAFreeSlot) {
  fs::create_directories(up);
  // Large enough that a stalled download cannot vanish into socket buffers, which would end it
  // early and free its slot.
  writeFile(up + "/big.bin", randomBytes(48 << 20, 3));
  start();
  const std::string path = "/rapi/download?path=" + http::queryEscape(up + "/big.bin");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::vector<std::thread> slow;
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; i++)
    slow.emplace_back([&, i] {
      Client c(srv->base());
      c.setCookie("th", own.id + "." + own.secret);
      c.timeoutMs = 60000;
      RequestOpts o;
      bool first = true;
      // Blocking inside the data callback stops the client from reading, so the server stays in
      // the middle of sending. The first call counts the download as started; once release is set,
      // later calls pass straight through.
      o.onData = [&](std::string_view) {
        std::unique_lock l(mu);
        if (first) {
          first = false;
          started++;
          cv.notify_all();
        }
        // The wait gives up the mutex, so the other downloads can report in as well.
        cv.wait(l, [&] { return release; });
      };
      statuses[i] = c.get(path, o).status;
    });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return started == 4; }));
  }
  // The fifth request is refused with 429, not queued: release is set only after this answer, so a
  // queued request would have nothing to free it.
  Response busy = own.c->get(path);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"error":"E:busy:"})");
  {
    std::lock_guard l(mu);
    // Set under the mutex, so no callback can miss the change between its check and its wait.
    release = true;
  }
  cv.notify_all();
  for (auto& t : slow) t.join();
  EXPECT_EQ(statuses, std::vector<long>(4, 200));
  // Finished downloads give their slots back, and a new one gets the whole file.
  Response after = own.c->get(path);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), size_t(48 << 20));
}

// A tiny disk inside the base: the server sees a 4 MiB tmpfs on small/.
TEST_F(Transfer, ASmallDiskRefusesAnUploadThatCannotFitAndMovesOntoItFail) {
  const std::string small = owner + "/small";
  fs::create_directories(small);
  // The mount point has to exist before this, and the namespace has to be ready before start()
  // runs the server in it.
  MountNsBin ns({"--tmpfs", small + "=4M"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  writeFile(owner + "/stay.txt", "stay");
  start();
  // The chunk of 1 MiB would fit on the 4 MiB disk, but the announced total of 10 MiB cannot, so
  // the refusal comes with the first chunk.
  Response r = chunk(own, {small, "big.bin", "bigbig12", 0, 10 << 20}, std::string(1 << 20, 'x'));
  EXPECT_EQ(parseJson(r.body)["error"], "E:diskFull:");
  EXPECT_EQ(upload(own, owner, "fits.txt", "ok"), "fits.txt") << "the reserve is counted per disk";

  Json m = post(own, "/rapi/fs/move", {{"path", owner + "/stay.txt"}, {"dest", small}});
  EXPECT_EQ(m["error"], "E:moveFail:") << m.dump();
  // A failed move must leave the source in place with its content.
  EXPECT_EQ(readFile(owner + "/stay.txt"), "stay");
}

}  // namespace
}  // namespace th::test
