// The reader against exiftool and exiv2 on files those tools and ImageMagick made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "media/builders.h"
#include "media/exif.h"
#include "support/tempdir.h"

namespace th {
namespace {

// Looks the tool up through the shell's `command -v`; exit status 0 means it was found. The name
// is pasted unquoted into the shell line, so callers pass a plain word.
bool have(const char* tool) {
  int st = 0;
  test::runTool({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}, &st);
  return st == 0;
}

// ASSERT_EQ needs a void function and returns from this one only: a failing command marks the test
// failed, but the caller carries on with its next statement.
void sh(const std::vector<std::string>& argv) {
  int st = 0;
  test::runTool(argv, &st);
  ASSERT_EQ(st, 0) << argv[0] << " " << argv.back();
}

// "YYYY:MM:DD HH:MM:SS" (or the XMP form) in local time.
std::optional<int64_t> localDate(std::string s) {
  // Only the first ten characters, the date part, are touched: "2018-03-04T05:06:07" turns into
  // "2018:03:04 05:06:07" together with the next step.
  for (size_t i = 0; i < s.size() && i < 10; i++)
    if (s[i] == '-') s[i] = ':';
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  // Sixteen characters are a date without seconds, as "2017-02-03T04:05" in xmp-only.png; strptime
  // below needs them.
  if (s.size() == 16) s += ":00";
  struct tm tm {};
  // Years up to 1970 count as no date, so a caller moves on to its next candidate tag.
  if (!strptime(s.c_str(), "%Y:%m:%d %H:%M:%S", &tm) || tm.tm_year + 1900 <= 1970) return std::nullopt;
  // Lets mktime work out from TZ whether daylight saving applies instead of taking the zeroed
  // field as "no".
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

// The rationals of an exiv2 value "25/1 2/1 3000/100" as degrees.
double exivDegrees(const std::string& v) {
  std::istringstream in(v);
  std::string part;
  // The divisor goes 1, 60, 3600 with each part, so "25/1 2/1 3000/100" gives 25 + 2/60 + 30/3600
  // = 25.041667.
  double deg = 0, div = 1;
  while (in >> part) {
    size_t slash = part.find('/');
    double n = std::stod(part.substr(0, slash)), d = std::stod(part.substr(slash + 1));
    // A zero denominator adds nothing, but the divisor still moves on so that later parts keep
    // their unit.
    if (d != 0) deg += n / d / div;
    div *= 60;
  }
  return deg;
}

class ExifToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("exiftool") || !have("exiv2") || !have("heif-enc") || !std::ifstream("/usr/bin/convert"))
      GTEST_SKIP() << "exiftool, exiv2, heif-enc or ImageMagick missing (scripts/deps.sh installs them)";
    // POSIX counts west as positive, so this zone is eight hours ahead of UTC. The reader and
    // localDate both work in it, which keeps the expected times independent of the machine's zone.
    setenv("TZ", "XYZ-8", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Makes a small picture whose format follows the extension of the name, then has exiftool write
  // the tags into it in place. With no tags exiftool is not run.
  std::string image(const std::string& name, const std::vector<std::string>& tags) {
    std::string p = dir_.file(name);
    sh({"/usr/bin/convert", "-size", "96x64", "gradient:red-blue", p});
    if (!tags.empty()) {
      std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
      argv.insert(argv.end(), tags.begin(), tags.end());
      argv.push_back(p);
      sh(argv);
    }
    return p;
  }
  test::TempDir dir_;
};

TEST_F(ExifToolsTest, AgreesWithExiftoolAndExiv2) {
  // The "#" after a tag name makes exiftool take the raw number instead of its description in
  // words.
  const std::vector<std::string> full = {"-ExifByteOrder=Little-endian", "-DateTimeOriginal=2021:07:04 10:20:00",
                                         "-Orientation#=6", "-GPSLatitude=25.041667", "-GPSLatitudeRef=N",
                                         "-GPSLongitude=121.5", "-GPSLongitudeRef=W"};
  // The dates step down the order of preference: original, digitized, modified, then XMP. In
  // old-modify-xmp.jpg 08:00 on the first day of 1970 is Unix time 0 in this zone, so it must be
  // passed over for the XMP date.
  std::vector<std::string> files = {
      image("full-le.jpg", full),
      image("digitized-be.jpg", {"-CreateDate=2019:12:31 23:59:59", "-Orientation#=3", "-GPSLatitude=33.5",
                                 "-GPSLatitudeRef=S", "-GPSLongitude=151.2", "-GPSLongitudeRef=E"}),
      image("modify-only.jpg", {"-ModifyDate=2015:06:01 08:00:00", "-Orientation#=8"}),
      image("old-modify-xmp.jpg", {"-ModifyDate=1970:01:01 08:00:00", "-XMP:CreateDate=2018-03-04T05:06:07"}),
      image("xmp-only.png", {"-XMP:CreateDate=2017-02-03T04:05"}),
      image("full.tif", {"-DateTimeOriginal=2020:02:29 12:00:00", "-Orientation#=5", "-GPSLatitude=48.8566",
                         "-GPSLatitudeRef=N", "-GPSLongitude=2.3522", "-GPSLongitudeRef=E"}),
      image("IMG_20230405_123456.jpg", {}),
  };
  std::string heic = dir_.file("full-le.heic");
  // Made from the first picture, so full-le.jpg has to stay at the front of the list.
  sh({"heif-enc", "-q", "50", files[0], "-o", heic});
  files.push_back(heic);
  test::TiffBuilder t;
  t.ifd0.push_back(t.short1(274, 6));
  t.exif.push_back(t.ascii(36867, "2022:11:12 13:14:15"));
  // The rationals are degrees, minutes and seconds: 35 + 0/60 + 45/3600 = 35.0125 north and 135 +
  // 45/60 = 135.75 east.
  t.gps = {t.ascii(1, "N"), t.rationals(2, {{35, 1}, {0, 1}, {4500, 100}}), t.ascii(3, "E"),
           t.rationals(4, {{135, 1}, {45, 1}, {0, 1}})};
  std::string dng = dir_.file("built.dng");
  std::ofstream(dng, std::ios::binary) << t.build();
  files.push_back(dng);

  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    auto block = readExifTiff(f);
    CaptureTime ct = photoTime(f, st);
    int orient = exifOrientation(block);
    auto gps = exifGPS(block);

    // -n gives plain numbers and -G0 puts the group before each name, hence keys such as
    // "EXIF:Orientation". The JSON is an array with one object per file, so the first is taken.
    auto j = nlohmann::json::parse(test::runTool(
        {"exiftool", "-j", "-n", "-G0", "-EXIF:DateTimeOriginal", "-EXIF:CreateDate", "-EXIF:ModifyDate", "-XMP:CreateDate",
         "-EXIF:Orientation", "-GPSLatitude", "-GPSLongitude", f}))[0];
    // The first tag that localDate accepts wins; an unusable one leaves `want` empty and the next
    // is tried.
    std::optional<int64_t> want;
    for (const char* k : {"EXIF:DateTimeOriginal", "EXIF:CreateDate", "EXIF:ModifyDate", "XMP:CreateDate"})
      if (!want && j.contains(k) && j[k].is_string()) want = localDate(j[k]);
    if (want) {
      EXPECT_EQ(ct.source, "exif");
      EXPECT_EQ(ct.unixNs, *want * 1000000000);
    } else {
      EXPECT_NE(ct.source, "exif");
    }
    EXPECT_EQ(orient, j.value("EXIF:Orientation", 1));
    // The composite position already carries the sign of the N/S and E/W letters, so it compares
    // directly with the reader's.
    EXPECT_EQ(gps.has_value(), j.contains("Composite:GPSLatitude"));
    if (gps && j.contains("Composite:GPSLatitude")) {
      EXPECT_NEAR(gps->lat, j["Composite:GPSLatitude"].get<double>(), 1e-6);
      EXPECT_NEAR(gps->lon, j["Composite:GPSLongitude"].get<double>(), 1e-6);
    }

    if (f.ends_with(".heic")) continue;  // Debian's exiv2 reads no HEIF
    std::map<std::string, std::string> ex;
    std::istringstream lines(test::runTool({"exiv2", "-q", "-Pkv", f}));
    for (std::string line; std::getline(lines, line);) {
      // exiv2 prints a key, padding spaces and the value. The value is everything from the first
      // non-space on, so inner spaces as in "25/1 2/1 3000/100" survive.
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', sp);
      ex[line.substr(0, sp)] = v == std::string::npos ? "" : line.substr(v);
    }
    // Only EXIF dates are looked up here. Where the date comes from XMP alone this stays empty,
    // and the exiftool comparison above is the one that counts.
    std::optional<int64_t> exivWant;
    for (const char* k : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"})
      if (!exivWant && ex.count(k)) exivWant = localDate(ex[k]);
    if (exivWant) {
      EXPECT_EQ(ct.unixNs, *exivWant * 1000000000);
    }
    EXPECT_EQ(orient, ex.count("Exif.Image.Orientation") ? std::stoi(ex["Exif.Image.Orientation"]) : 1);
    EXPECT_EQ(gps.has_value(), ex.count("Exif.GPSInfo.GPSLatitude") > 0);
    if (gps && ex.count("Exif.GPSInfo.GPSLatitude")) {
      // These are the stored, unsigned rationals; the sign comes from the reference letters below.
      // As no rounded decimal is in between, the tolerance can be tighter than for exiftool.
      double lat = exivDegrees(ex["Exif.GPSInfo.GPSLatitude"]), lon = exivDegrees(ex["Exif.GPSInfo.GPSLongitude"]);
      if (ex["Exif.GPSInfo.GPSLatitudeRef"] == "S") lat = -lat;
      if (ex["Exif.GPSInfo.GPSLongitudeRef"] == "W") lon = -lon;
      EXPECT_NEAR(gps->lat, lat, 1e-9);
      EXPECT_NEAR(gps->lon, lon, 1e-9);
    }
  }
}

}  // namespace
}  // namespace th
