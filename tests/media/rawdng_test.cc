#include "media/rawdng.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fstream>

#include "media/builders.h"
#include "support/tempdir.h"

namespace th {
namespace {

// A baseline JPEG of w×h: red rising to the right, green rising downwards.
std::string makeJpeg(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = 40;
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// A TIFF header and IFD0 (orientation), raw bytes, then the previews in the given order.
std::string makeDng(bool le, int orientation, const std::string& raw, const std::vector<std::string>& previews) {
  test::TiffBuilder t;
  t.le = le;
  if (orientation) t.ifd0.push_back(t.short1(274, uint16_t(orientation)));
  std::string out = t.build() + raw;
  for (const auto& p : previews) out += std::string(13, '\0') + p;
  return out;
}

class DngTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_.file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  test::TempDir dir_;
};

TEST_F(DngTest, LargestUsablePreviewWins) {
  // Raw data holding FF D8 FF runs that begin no JPEG header, and a lossless raw tile with a
  // frame larger than the preview: none of them counts.
  std::string raw = std::string("\xFF\xD8\xFF\xFF\xFF\x00", 6) + std::string(100, '\x55') +
                    std::string("\xFF\xD8\xFF\xC3\x00\x11\x08\x10\x00\x10\x00\x03", 12) + std::string(64, '\0') +
                    "\xFF\xD8\xFF";
  std::string small = makeJpeg(160, 120), big = makeJpeg(4000, 3000);
  for (bool le : {true, false}) {
    std::string p = write(le ? "ii.dng" : "mm.dng", makeDng(le, 6, raw, {small, big, makeJpeg(32, 32)}));
    DngPreview r = dngPreview(p);
    ASSERT_EQ(r.err, "") << le;
    EXPECT_EQ(r.img.w, 4000);
    EXPECT_EQ(r.img.h, 3000);
    EXPECT_EQ(r.orientation, 6) << "the preview comes back unrotated with its orientation";
    // Top-right is red, bottom-left green: not rotated.
    const uint8_t* tr = &r.img.pix[(3999) * 3];
    const uint8_t* bl = &r.img.pix[(size_t(2999) * 4000) * 3];
    EXPECT_GT(tr[0], 200);
    EXPECT_LT(tr[1], 60);
    EXPECT_LT(bl[0], 60);
    EXPECT_GT(bl[1], 200);
  }
  // Of equal areas the first found stays.
  std::string a = makeJpeg(200, 100), b = makeJpeg(100, 200);
  std::string data = makeDng(true, 0, "", {a, b});
  auto best = dngFindPreview(data);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->w, 200);
  EXPECT_EQ(data.compare(best->off, a.size(), a), 0);
  EXPECT_EQ(dngPreview(write("plain.dng", data)).orientation, 1);
}

TEST_F(DngTest, Errors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"only32.dng", makeDng(true, 1, "", {makeJpeg(32, 32)}), "DNG 裡沒有可用的預覽圖"},
      {"none.dng", makeDng(false, 1, std::string(5000, '\xFF'), {}), "DNG 裡沒有可用的預覽圖"},
      {"photo.dng", makeJpeg(200, 100), "不是 DNG／TIFF"},
      {"empty.dng", "", "不是 DNG／TIFF"},
      {"short.dng", "II*", "不是 DNG／TIFF"},
  };
  for (auto& c : cases) EXPECT_EQ(dngPreview(write(c.name, c.bytes)).err, c.err) << c.name;
  EXPECT_NE(dngPreview(dir_.file("missing.dng")).err.find("no such file"), std::string::npos);
  // A preview whose header is whole but whose data is cut short is the decoder's error.
  std::string cut = makeDng(true, 1, "", {makeJpeg(300, 200)});
  cut.resize(cut.size() - 600);
  DngPreview r = dngPreview(write("cut.dng", cut));
  EXPECT_EQ(r.img.pix.empty(), !r.err.empty());
}

}  // namespace
}  // namespace th
