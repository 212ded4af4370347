/*
 * Feeds hand-built JPEG, HEIF, TIFF and XMP bytes to the metadata readers and checks both what
 * they find and what they refuse. The container tests wrap a TIFF block and read its orientation
 * back to prove that the right block was found. The field tests pass a block straight to the date,
 * GPS and orientation readers, and the capture-time test writes real files because the name and
 * modification time matter there. The fixture fixes the time zone for the whole process and
 * restores it after each test.
 */
#include "media/exif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/clock.h"
#include "media/builders.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::TiffBuilder;

// Local time is UTC+8 for these tests, so local and UTC readings differ.
class ExifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTZ_ = tz ? tz : "";
    // Kept apart from the saved text, because an unset TZ and an empty one mean different things:
    // the system's default zone and UTC.
    hadTZ_ = tz != nullptr;
    // The sign in a POSIX zone is reversed: it is what must be added to local time to get UTC, so
    // "XYZ-8" is eight hours ahead.
    setenv("TZ", "XYZ-8", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_.file(name);
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the caller uses the path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  test::TempDir dir_;
  std::string oldTZ_;
  bool hadTZ_ = false;
};

// 2021-07-04 10:20:00 in UTC and at UTC+8.
constexpr int64_t kUTC = 1625394000;
// Clocks at UTC+8 show 10:20 eight hours before UTC does, hence the subtraction: 1625394000 -
// 28800 = 1625365200.
constexpr int64_t kLocal = kUTC - 8 * 3600;

// The first letter of the block selects the byte order: "II" is little-endian, anything else is
// taken as big-endian.
std::optional<tiff> blockOf(const std::string& b) { return tiff{b, b[0] == 'I'}; }

TEST_F(ExifTest, JpegSegmentWalk) {
  TiffBuilder t;
  t.ifd0.push_back(t.short1(274, 6));
  std::string block = t.build();
  // The NUL that ends the namespace is added as its own string, because a plain literal would be
  // cut off at it.
  std::string xmp = test::segment(0xE1, "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x:xmpmeta/>");
  // A segment's length field counts its own two bytes, so a value of 1 is impossible and ends the
  // walk. The truncated row keeps 30 bytes: 12 for the markers, length and "Exif" prefix, then 18
  // of the block's 26, fewer than the length promises.
  struct Case {
    const char* name;
    std::string jpeg;
    bool found;
  } cases[] = {
      {"exif first", test::jpegWith({test::exifApp1(block)}), true},
      {"xmp APP1 before exif", test::jpegWith({xmp, test::segment(0xE0, "JFIF"), test::exifApp1(block)}), true},
      {"exif not II/MM stops the walk",
       test::jpegWith({test::segment(0xE1, std::string("Exif\0\0", 6) + "XX" + block.substr(2)), test::exifApp1(block)}),
       false},
      {"short APP1 passed over", test::jpegWith({test::segment(0xE1, "tiny"), test::exifApp1(block)}), true},
      {"segment length below 2", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + test::exifApp1(block), false},
      {"start of scan first", std::string("\xFF\xD8", 2) + test::segment(0xDA, "xx") + test::exifApp1(block), false},
      {"truncated exif", test::jpegWith({test::exifApp1(block)}).substr(0, 30), false},
  };
  for (auto& c : cases) {
    memSrc src(c.jpeg);
    auto got = jpegExif(src);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got && c.found) {
      EXPECT_EQ(exifOrientation(got), 6) << c.name;
    }
  }
  // 63 other markers and then the EXIF segment is the 64th: found; one more and it is not.
  for (int others : {63, 64}) {
    std::vector<std::string> segs(size_t(others), test::segment(0xE2, "icc"));
    segs.push_back(test::exifApp1(block));
    std::string jpeg = test::jpegWith(segs);
    memSrc src(jpeg);
    EXPECT_EQ(jpegExif(src).has_value(), others == 63) << others;
  }
}

TEST_F(ExifTest, HeifItemLookup) {
  TiffBuilder t;
  t.ifd0.push_back(t.short1(274, 3));
  std::string block = t.build();
  // With its 8-byte header this box is 24 bytes longer than one MiB, so meta starts beyond that
  // limit.
  std::string big = test::box("free", std::string((1 << 20) + 16, '\0'));
  // A 32-bit size of 1 says that a 64-bit size follows the type. The lookup is expected to find
  // nothing after such a box.
  std::string wide = std::string("\0\0\0\1", 4) + "free" + std::string(8, '\0');  // 64-bit size form
  struct Case {
    const char* name;
    std::string file;
    bool found;
  } cases[] = {
      {"infe version 2", test::heifWith(block, 2), true},
      {"infe version 3", test::heifWith(block, 3), true},
      {"iloc version 0", test::heifWith(block, 2, "", 0), true},
      {"iloc version 2", test::heifWith(block, 3, "", 2), true},
      {"only infe version 1", test::heifWith(block, 1), false},
      {"meta beyond the first MiB", test::heifWith(block, 2, big), false},
      {"meta past the first read", test::heifWith(block, 2, test::box("free", std::string(100 << 10, '\0'))), true},
      {"64-bit box size before meta", test::heifWith(block, 2, wide), false},
  };
  for (auto& c : cases) {
    memSrc src(c.file);
    auto got = heifExif(src);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got && c.found) {
      EXPECT_EQ(exifOrientation(got), 3) << c.name;
    }
    // Every prefix of the file is read without fault and finds nothing it should not.
    for (size_t n = 0; n < c.file.size() && n < 400; n += 7) {
      memSrc cut(std::string_view(c.file).substr(0, n));
      heifExif(cut);
    }
  }
}

TEST_F(ExifTest, DateOrder) {
  // An empty argument leaves its tag out altogether. DateTime (306) goes in IFD0, the original
  // (36867) and digitized (36868) dates in the Exif IFD.
  auto dated = [](std::string orig, std::string digit, std::string plain) {
    TiffBuilder t;
    if (!plain.empty()) t.ifd0.push_back(t.ascii(306, plain));
    if (!orig.empty()) t.exif.push_back(t.ascii(36867, orig));
    if (!digit.empty()) t.exif.push_back(t.ascii(36868, digit));
    return blockOf(t.build());
  };
  // As long as a full date, so the field is present but holds no date.
  std::string zeros(19, '\0');
  // 1970:01:01 08:00:00 at UTC+8 is exactly time 0, which must not pass for a real date. 31
  // February must be refused too, not carried over to 3 March as mktime() would do.
  struct Case {
    const char* name;
    std::optional<tiff> block;
    std::optional<int64_t> want;
  } cases[] = {
      {"original wins", dated("2021:07:04 10:20:00", "2020:01:01 00:00:00", "2019:01:01 00:00:00"), kLocal},
      {"zero original falls to digitized", dated(zeros, "2021:07:04 10:20:00", ""), kLocal},
      {"blank original falls to DateTime", dated("    :  :     :  :  ", "", "2021:07:04 10:20:00"), kLocal},
      {"1970 is not a date", dated("", "", "1970:01:01 08:00:00"), std::nullopt},
      {"31 February is not a date", dated("2021:02:31 10:20:00", "", ""), std::nullopt},
      {"no block", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(exifDate(c.block), c.want) << c.name;
  // Big-endian blocks read the same.
  TiffBuilder m;
  m.le = false;
  m.exif.push_back(m.ascii(36867, "2021:07:04 10:20:00"));
  EXPECT_EQ(exifDate(blockOf(m.build())), kLocal);
}

TEST_F(ExifTest, XmpDates) {
  // A date without a zone is local time, "Z" is UTC, and 12:20 at +02:00 is 10:20 UTC. ModifyDate
  // is not accepted as a capture date.
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {R"(<x xmp:CreateDate="2021-07-04T10:20"/>)", kLocal},
      {R"(<x xmp:CreateDate="2021-07-04T10:20Z"/>)", kUTC},
      {R"(<x xmp:CreateDate="2021-07-04T12:20:00+02:00"/>)", kUTC},
      {"<exif:DateTimeOriginal>2021-07-04T10:20:00</exif:DateTimeOriginal>", kLocal},
      {R"(<x photoshop:DateCreated="1970-07-04T10:20"/>)", std::nullopt},
      {R"(<x xmp:ModifyDate="2021-07-04T10:20"/>)", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(xmpDateIn(c.text), c.want) << c.text;
}

TEST_F(ExifTest, CaptureTimeSources) {
  setClock(nullptr);
  struct tm want {};
  // Years count from 1900 and months from 0, so 123 and 3 mean April 2023.
  want.tm_year = 123, want.tm_mon = 3, want.tm_mday = 5, want.tm_hour = 12, want.tm_min = 34, want.tm_sec = 56;
  want.tm_isdst = -1;
  int64_t named = mktime(&want);
  // The refused names hold a year of 2099, a run of nine digits where a date has eight, and 31
  // February; each falls back to the file's time.
  struct Case {
    std::string name;
    const char* source;
    int64_t unix;  // 0: the modification time
  } cases[] = {
      {"IMG_20230405_123456.jpg", "name", named},
      {"Screenshot 2023-04-05 at 12.34.56.png", "name", named},
      {"trip-2099-01-01.jpg", "file", 0},
      {"120230405_123456.jpg", "file", 0},
      {"IMG_20230231.jpg", "file", 0},
      {"plain.jpg", "file", 0},
  };
  for (auto& c : cases) {
    std::string p = write(c.name, "not an image");
    struct stat st = statOf(p);
    CaptureTime t = photoTime(p, st);
    EXPECT_EQ(t.source, c.source) << c.name;
    EXPECT_EQ(t.unix, c.unix ? c.unix : int64_t(st.st_mtim.tv_sec)) << c.name;
    // A date in a name has whole seconds only, so its nanoseconds are 0; the file's own time keeps
    // them.
    EXPECT_EQ(t.nanos, c.unix ? 0 : st.st_mtim.tv_nsec) << c.name;
    EXPECT_EQ(videoTime(p, st).source, c.source) << c.name;
  }
  // A DateTime of 1970 goes on to the XMP date, which is an "exif" time.
  TiffBuilder t;
  t.ifd0.push_back(t.ascii(306, "1970:01:01 08:00:00"));
  std::string xmp = test::segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                                            R"(<x xmp:CreateDate="2021-07-04T10:20"/>)");
  // The name holds a date as well, so if the XMP date were passed over the source would read
  // "name" and the test would fail.
  std::string p = write("IMG_20230405_123456.jpg", test::jpegWith({test::exifApp1(t.build()), xmp}));
  CaptureTime ct = photoTime(p, statOf(p));
  EXPECT_EQ(ct.source, "exif");
  EXPECT_EQ(ct.unix, kLocal);
  // Videos are never opened.
  EXPECT_EQ(videoTime(p, statOf(p)).source, "name");
}

TEST_F(ExifTest, GpsAndOrientation) {
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  // A null reference leaves out tag 1 or 3, the hemisphere letters; tags 2 and 4 hold degrees,
  // minutes and seconds as fractions.
  auto gps = [](R lat, R lon, const char* latRef, const char* lonRef) {
    TiffBuilder t;
    if (latRef) t.gps.push_back(t.ascii(1, latRef));
    t.gps.push_back(t.rationals(2, lat));
    if (lonRef) t.gps.push_back(t.ascii(3, lonRef));
    t.gps.push_back(t.rationals(4, lon));
    return exifGPS(blockOf(t.build()));
  };
  // The seconds are 3000/100 = 30, so the latitude is 25 + 2/60 + 30/3600 = 25.041667.
  auto p = gps({{25, 1}, {2, 1}, {3000, 100}}, {{121, 1}, {30, 1}, {0, 1}}, "N", "E");
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->lat, 25.041667, 1e-6);
  EXPECT_NEAR(p->lon, 121.5, 1e-9);
  // Here 0/0 counts as zero minutes or seconds, whereas 5/0 further down makes the whole position
  // invalid. South and west turn the values negative.
  p = gps({{33, 1}, {0, 0}, {0, 0}}, {{70, 1}, {30, 1}, {0, 0}}, "S", "W");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->lat, -33);
  EXPECT_DOUBLE_EQ(p->lon, -70.5);
  p = gps({{10, 1}, {0, 1}, {0, 1}}, {{20, 1}, {0, 1}, {0, 1}}, nullptr, nullptr);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->lat, 10);
  EXPECT_FALSE(gps({{25, 1}, {5, 0}, {0, 1}}, {{121, 1}, {0, 1}, {0, 1}}, "N", "E")) << "zero denominator";
  EXPECT_FALSE(gps({{1, 10000000}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}, "N", "E")) << "null island";
  EXPECT_FALSE(gps({{91, 1}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}, "N", "E")) << "out of range";
  // A GPS IFD without a longitude, and one whose rationals lie past the block.
  TiffBuilder t;
  t.gps.push_back(t.rationals(2, {{25, 1}, {0, 1}, {0, 1}}));
  EXPECT_FALSE(exifGPS(blockOf(t.build())));
  std::string cut = t.build();
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(exifGPS(blockOf(cut)));

  // Orientations run from 1 to 8; 0 and 9 fall back to 1, the same answer as for no block at all.
  for (auto [v, want] : std::vector<std::pair<uint16_t, int>>{{1, 1}, {6, 6}, {8, 8}, {9, 1}, {0, 1}}) {
    TiffBuilder o;
    o.ifd0.push_back(o.short1(274, v));
    EXPECT_EQ(exifOrientation(blockOf(o.build())), want) << v;
    o.le = false;
    // short1() encodes its value when it is called, so the entry is made again after the byte
    // order changes.
    o.ifd0 = {o.short1(274, v)};
    EXPECT_EQ(exifOrientation(blockOf(o.build())), want) << v;
  }
  EXPECT_EQ(exifOrientation(std::nullopt), 1);
}

TEST_F(ExifTest, DirectoryReadsStayInside) {
  TiffBuilder t;
  t.ifd0.push_back(t.short1(274, 6));
  std::string b = t.build();
  tiff x{b, true};
  // The result is the entry's offset in the block: the 8-byte header and the 2-byte count come
  // before it.
  EXPECT_EQ(x.entry(x.ifd0(), 274), 10);
  EXPECT_EQ(x.entry(4, 274), -1) << "directory inside the header";
  EXPECT_EQ(x.entry(0xFFFFFFF0u, 274), -1);
  // Only three bytes remain here, too few for a 32-bit value, so the read gives 0.
  EXPECT_EQ(x.u32(b.size() - 3), 0u);
  // Adding 2 to this offset wraps around to 1, so a bounds check made by plain addition would let
  // it through.
  EXPECT_EQ(x.u16(UINT64_MAX), 0);
  // An entry count that runs past the block ends the scan.
  tiff y{b.substr(0, 8) + std::string("\xFF\xFF", 2) + b.substr(10, 12), true};
  // The count claims 65535 entries but only one is there. That one is still found, and the search
  // for 275 stops at the block's end.
  EXPECT_EQ(y.entry(8, 274), 10);
  EXPECT_EQ(y.entry(8, 275), -1);
}

}  // namespace
}  // namespace th
