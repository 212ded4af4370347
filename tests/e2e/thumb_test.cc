/*
 * Tests the thumbnail route with pictures generated on the spot, from a small JPEG to a PNG of 49
 * megapixels. The first test covers sizes, cache headers and the error for each kind of bad input;
 * the second loads the server with parallel requests under a memory limit. The PNG is built by
 * hand from zlib output, which keeps the big picture out of memory on the test's side.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http/http.h"
#include "media/image.h"
#include "support/household.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

class ThumbRoute : public Household {
 protected:
  // Writes a plain grey JPEG into the owner's folder and returns its full path. The cast to size_t
  // comes first so that the product is not computed in int.
  std::string photo(const std::string& name, int w, int h) {
    Image im;
    im.w = w;
    im.h = h;
    im.rgb.assign(size_t(w) * h * 3, 90);
    std::ofstream(owner + "/" + name, std::ios::binary) << encodeJPEG(im, 85);
    return owner + "/" + name;
  }
  // The extra text is appended as it is, so it has to start with "&" and be escaped already.
  Response thumb(const std::string& path, const std::string& extra = "", const RequestOpts& o = {}) {
    return own.c->get("/rapi/thumb?path=" + http::queryEscape(path) + extra, o);
  }
  // An empty string from decodeJPEG means success. EXPECT is used because the ASSERT macros cannot
  // return from a function that has a result.
  static Image jpeg(const Response& r) {
    Image im;
    EXPECT_EQ(decodeJPEG(r.body, im), "");
    return im;
  }
};

TEST_F(ThumbRoute, SizesHeadersAndErrors) {
  start();
  own.c->timeoutMs = 120000;  // a failing photo runs the converters, which a loaded machine makes slow
  const std::string p = photo("wide.jpg", 1000, 500);
  // A size that is too small, not a number or absent ends at the same 320 pixels.
  for (const char* size : {"&size=100", "&size=abc", ""}) {
    Response r = thumb(p, size);
    ASSERT_EQ(r.status, 200) << size << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(jpeg(r).w, 320) << size;
    EXPECT_EQ(r.header("Cache-Control"), "private, no-cache");
  }
  // The source is 1000 pixels wide, so asking for 2048 does not enlarge it. With the m parameter
  // the answer may be cached for a day; without it the browser has to revalidate.
  Response big = thumb(p, "&size=2048&m=abc");
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(jpeg(big).w, 1000);
  EXPECT_EQ(jpeg(big).h, 500);
  EXPECT_EQ(big.header("Cache-Control"), "private, max-age=86400");
  Response again = thumb(p, "&size=2048", {{{"If-Modified-Since", big.header("Last-Modified")}}});
  EXPECT_EQ(again.status, 304);

  std::ofstream(owner + "/clip.mp4") << "not really";
  Response v = thumb(owner + "/clip.mp4");
  EXPECT_EQ(v.status, 415);
  EXPECT_NE(v.body.find("E:unsupported"), std::string::npos);
  Response gone = thumb(owner + "/gone.jpg");
  EXPECT_EQ(gone.status, 400);
  EXPECT_NE(gone.body.find("E:noFile"), std::string::npos);
  // Starts like a JPEG and then breaks off into text, so it fails in decoding, with another error
  // than the video above although both are 415.
  std::ofstream(owner + "/broken.jpg") << "\xFF\xD8\xFF broken";
  Response broken = thumb(owner + "/broken.jpg");
  EXPECT_EQ(broken.status, 415);
  EXPECT_NE(broken.body.find("E:noThumb:"), std::string::npos);

  // Amy may not read the owner's folder: refused and logged with the raw path.
  Response refused = amy.c->get("/rapi/thumb?path=" + http::queryEscape(owner + "/wide.jpg"));
  EXPECT_GE(refused.status, 400);
  EXPECT_TRUE(srv->waitFor("：路徑：", 20000)) << srv->log();
  EXPECT_NE(srv->log().find("縮圖失敗："), std::string::npos);
}

// PNG stores numbers with the high byte first: 7000 is 0x1B58 and becomes 00 00 1B 58.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string pngChunk(const std::string& type, const std::string& data) {
  // The checksum covers type and data, while the length counts the data alone.
  std::string td = type + data;
  return be32(uint32_t(data.size())) + td + be32(uint32_t(crc32(0, (const Bytef*)td.data(), uInt(td.size()))));
}

// An 8-bit RGB PNG of w×h grey pixels, compressed row by row (a few hundred KB for 100 MP).
std::string plainPNG(uint32_t w, uint32_t h) {
  z_stream z{};
  deflateInit(&z, Z_BEST_SPEED);
  // A row is one filter byte plus three bytes per pixel, 21001 bytes for a width of 7000. Filter 0
  // means the pixels are stored unchanged.
  std::string row(1 + size_t(w) * 3, '\x60'), idat, buf(1 << 16, '\0');
  row[0] = 0;
  for (uint32_t y = 0; y < h; y++) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = uInt(row.size());
    // Only the last row may finish the stream; finishing earlier would cut off the rows after it.
    const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      // A completely filled buffer means deflate may hold more output, so the loop goes round
      // again.
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", be32(w) + be32(h) + "\x08\x02" + std::string(3, '\0')) +
         pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// 120 parallel thumbnail requests of one large PNG (147 MB decoded) in three sizes, each
// made by a decode of its own, under a 2 GiB data limit: the image slots follow the memory
// the server may use, so every request is served and the server lives.
TEST_F(ThumbRoute, ManyLargePhotosAtOnceStayWithinTheMemoryLimit) {
  ServerProc::Options o;
  o.bin = "/usr/bin/prlimit";
  // prlimit sets the limit on itself and then executes the server, which inherits it.
  o.args = {"--data=2147483648", binPath(), "serve"};
  start(nullptr, o);
  const std::string big = owner + "/big.png";
  std::ofstream(big, std::ios::binary) << plainPNG(7000, 7000);
  const char* sizes[] = {"&size=2048", "&size=640", ""};
  std::atomic<int> served{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 120; i++)
    ts.emplace_back([&, i] {
      // One client per thread, since a curl handle must not be used by two threads at once. With i
      // % 3 each size gets 40 requests.
      Client c(srv->base());
      c.setCookie("th", own.id + "." + own.secret);
      c.defaultHeaders = {{"X-TH", "1"}};
      c.timeoutMs = 300000;
      Response r = c.get("/rapi/thumb?path=" + http::queryEscape(big) + sizes[i % 3]);
      if (r.status == 200) {
        served++;
        return;
      }
      std::lock_guard l(mu);
      failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(served.load(), 120) << (failures.empty() ? "" : failures[0]);
  EXPECT_TRUE(srv->running());
  EXPECT_EQ(srv->log().find("錯誤："), std::string::npos) << srv->log();
}

}  // namespace
}  // namespace th::test
