#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/http/http.h"
#include "media/image.h"
#include "support/household.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

class ThumbRoute : public Household {
 protected:
  std::string photo(const std::string& name, int w, int h) {
    Image im;
    im.w = w;
    im.h = h;
    im.rgb.assign(size_t(w) * h * 3, 90);
    std::ofstream(owner + "/" + name, std::ios::binary) << encodeJPEG(im, 85);
    return owner + "/" + name;
  }
  Response thumb(const std::string& path, const std::string& extra = "", const RequestOpts& o = {}) {
    return own.c->get("/rapi/thumb?path=" + http::queryEscape(path) + extra, o);
  }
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
  for (const char* size : {"&size=100", "&size=abc", ""}) {
    Response r = thumb(p, size);
    ASSERT_EQ(r.status, 200) << size << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(jpeg(r).w, 320) << size;
    EXPECT_EQ(r.header("Cache-Control"), "private, no-cache");
  }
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

}  // namespace
}  // namespace th::test
