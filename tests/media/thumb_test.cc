/*
 * Checks how photos become cached JPEG thumbnails, from the number of parallel slots down to the
 * pixels. Most tests write a picture into a temporary folder, run it through ensureThumb,
 * makeThumb or decodeAny, and read the resulting pixels or file back. ensureThumb works on a cache
 * path derived from the file and its stat, while makeThumb writes to the path it is given.
 * thumbDecodeCount is a running total, so tests compare it with a value taken beforehand.
 * Converters are swapped by putting a script folder first in PATH, or hidden by running a single
 * test in a child process.
 */
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/media_support.h"
#include "media/nativethumb.h"
#include "media/seams.h"
#include "media/thumb.h"
#include "server/config.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::gradient;
using test::writeBytes;
using test::writeScript;

// Pixels are packed RGB, three bytes each, row after row without padding: 80×8 gives 1920 bytes.
Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image im;
  im.w = w;
  im.h = h;
  for (int i = 0; i < w * h; ++i) im.rgb.insert(im.rgb.end(), {r, g, b});
  return im;
}

// A JPEG with an EXIF block holding only the orientation tag.
std::string withOrientation(const std::string& jpg, int o) {
  // Little-endian TIFF: an 8-byte header pointing at offset 8, an entry count of 1, then tag
  // 0x0112 of type SHORT with count 1. The explicit length 18 is needed because the literal holds
  // NUL bytes.
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  // The orientation is the low byte of the 4-byte value field. Three of the seven zeros fill that
  // field, the other four say that no further directory follows.
  tiff += char(o);
  tiff += std::string(7, '\0');
  std::string body = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  // The segment length is big-endian and counts its own two bytes but not the marker: the body is
  // 6 + 18 + 1 + 7 = 32, so 34 is written as 00 22.
  app1 += char((body.size() + 2) >> 8);
  app1 += char((body.size() + 2) & 0xFF);
  // The block goes right behind the two-byte start marker, ahead of every other segment.
  return jpg.substr(0, 2) + app1 + body + jpg.substr(2);
}

// Its checks don't stop the test: an unreadable or broken file is reported with its path and the
// picture decoded so far is returned, so callers still compare sizes.
Image readJPEG(const std::string& path) {
  Image im;
  ReadResult rr = readFile(path);
  EXPECT_TRUE(rr.ok()) << path;
  EXPECT_EQ(decodeJPEG(rr.data, im), "") << path;
  return im;
}

// For paletted formats `pixels` holds one index per pixel and `colormap` the colours. A failed
// ASSERT leaves only this helper, and the calling test runs on.
void writePNG(const std::string& path, int w, int h, uint32_t format, const std::vector<uint8_t>& pixels,
              const std::vector<uint8_t>& colormap = {}, int entries = 0) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(w);
  img.height = uint32_t(h);
  img.format = format;
  img.colormap_entries = uint32_t(entries);
  // The row stride of 0 lets libpng work it out from width and format, so rows must be packed
  // tightly.
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data()))
      << img.message;
}

class Thumbs : public ::testing::Test {
 protected:
  // The folders are made here, but bin takes effect only in tests that put it into PATH.
  void SetUp() override {
    thumbSemInit();
    ffDiscoveryForget();
    fs::create_directories(bin);
    fs::create_directories(photos);
  }
  // Orientation 1 writes the plain JPEG with no EXIF block. Other values tag the file without
  // turning its pixels.
  std::string photo(const std::string& name, const Image& im, int orientation = 1) {
    std::string jpg = encodeJPEG(im, 90);
    if (orientation != 1) jpg = withOrientation(jpg, orientation);
    writeBytes(photos + "/" + name, jpg);
    return photos + "/" + name;
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  // Must stay above bin and photos: members are initialised in declaration order, and both ask it
  // for their paths.
  test::DataDirFixture data;
  std::string bin = data.file("bin"), photos = data.file("photos");
};

// With 2 GiB, half is 1073 MB and holds two slots of 480 MB; with 1 GiB it holds one. With 512 MB
// it holds none, yet one slot remains so that work can go on. Memory 0 means unknown and doesn't
// lower the count.
TEST(ThumbSlots, CountFollowsCPUsAndMemory) {
  constexpr uint64_t GiB = 1ULL << 30;
  struct {
    int cpus;
    uint64_t mem;
    int n;
  } cases[] = {{1, 0, 2}, {2, 64 * GiB, 2}, {4, 4 * GiB, 3}, {8, 16 * GiB, 4}, {16, 32 * GiB, 6}, {64, 64 * GiB, 6}, {16, 4 * GiB, 3},
               // Each slot's worst case (480 MB) fits into half of the memory.
               {4, 2 * GiB, 2}, {4, 1 * GiB, 1}, {2, GiB / 2, 1}};
  for (auto& c : cases) EXPECT_EQ(thumbSlotCount(c.cpus, c.mem), c.n) << c.cpus << " " << c.mem;
  // Half of 2 GiB shared by two slots is 512 MiB each, which is still above the worst case.
  EXPECT_EQ(thumbSlotBytes(2, 2 * GiB), GiB / 2);
  EXPECT_EQ(thumbSlotBytes(3, 0), 480000000u) << "unknown memory: the worst case";
}

TEST(ImageOps, OrientationTable) {
  // Pixel (1, 0) is in the middle of three columns, so a left-right mirror leaves it in place: 1
  // and 2 share a landing point, as do 3 and 4. Orientation 9 is outside the EXIF range and leaves
  // the picture as it is.
  Image im = gradient(3, 2);  // distinct pixels
  struct {
    int o, w, h, dx, dy;  // where source pixel (1, 0) lands
  } cases[] = {{1, 3, 2, 1, 0}, {2, 3, 2, 1, 0}, {3, 3, 2, 1, 1}, {4, 3, 2, 1, 1},
               {5, 2, 3, 0, 1}, {6, 2, 3, 1, 1}, {7, 2, 3, 1, 1}, {8, 2, 3, 0, 1}, {9, 3, 2, 1, 0}};
  // The sizes are asserted first, because px() with the expected coordinates makes sense only in a
  // picture of the expected shape.
  for (auto& c : cases) {
    Image o = orientImage(im, c.o);
    ASSERT_EQ(o.w, c.w) << c.o;
    ASSERT_EQ(o.h, c.h) << c.o;
    EXPECT_EQ(std::memcmp(o.px(c.dx, c.dy), im.px(1, 0), 3), 0) << c.o;
  }
  // Box filter: 4×4 point samples (at 1, 3, 5, 7 of every 8 columns) of stripes two pixels
  // wide average to grey.
  Image stripes = solid(80, 8, 0, 0, 0);
  // Columns 0 and 1 of every four are white. Of the sampled columns 1, 3, 5 and 7, the first and
  // third are white, so half the samples are 255 and the mean of 127.5 is cut to 127.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 80; ++x)
      if (x % 4 < 2) std::memset(stripes.px(x, y), 255, 3);
  Image r = resize(stripes, 10, 1);
  EXPECT_EQ(r.px(3, 0)[0], 127);
}

TEST_F(Thumbs, SizesOrientationAndTheSmallFileFromTheLargeOne) {
  std::string p = photo("big.jpg", gradient(4000, 3000));
  struct stat st = statOf(p);
  // The pair is the thumbnail's path and an error text, which is empty on success.
  auto [t320, e1] = ensureThumb(p, st, 320);
  ASSERT_EQ(e1, "");
  Image a = readJPEG(t320);
  EXPECT_EQ(a.w, 320);
  EXPECT_EQ(a.h, 240);
  // A second file, so that nothing cached for the first one can serve the 640 request.
  std::string p2 = photo("big2.jpg", gradient(4000, 3000));
  struct stat st2 = statOf(p2);
  int64_t before = thumbDecodeCount();
  auto [t640, e2] = ensureThumb(p2, st2, 640);
  ASSERT_EQ(e2, "");
  Image b = readJPEG(t640);
  EXPECT_EQ(b.w, 640);
  EXPECT_EQ(b.h, 480);
  // Making the 640 file also left the 320 one, so the request below is answered without decoding
  // the photo again and the count rises by one in total.
  EXPECT_TRUE(isRegularPath(pThumbPath(p2, st2, 320)));
  EXPECT_EQ(ensureThumb(p2, st2, 320).second, "");
  EXPECT_EQ(thumbDecodeCount(), before + 1);

  // Orientation 6 is a quarter turn: 4000×3000 is shown as 3000×4000, so the long side of 320
  // becomes the height.
  std::string r = photo("rot.jpg", gradient(4000, 3000), 6);
  ASSERT_EQ(makeThumb(r, data.file("rot_320.jpg"), 320), "");
  Image c = readJPEG(data.file("rot_320.jpg"));
  EXPECT_EQ(c.w, 240);
  EXPECT_EQ(c.h, 320);
  // The requested size is an upper limit: 1000×500 stays as it is for 2048.
  std::string small = photo("small.jpg", gradient(1000, 500));
  ASSERT_EQ(makeThumb(small, data.file("small_2048.jpg"), 2048), "");
  Image d = readJPEG(data.file("small_2048.jpg"));
  EXPECT_EQ(d.w, 1000);
  EXPECT_EQ(d.h, 500);
}

// Decoding a JPEG at reduced scale saves work, but the final thumbnail must keep its size and look
// nearly the same. Both decodes are therefore resized to the same w×h and compared value by value.
TEST_F(Thumbs, ScaledDecodeKeepsSizesAndStaysCloseToTheFullDecode) {
  Image src = gradient(3001, 2003);
  for (size_t i = 0; i < src.rgb.size(); ++i) src.rgb[i] = uint8_t(std::clamp(int(src.rgb[i]) + int(i * 2654435761u >> 29) - 4, 0, 255));
  std::string jpg = encodeJPEG(src, 90);
  for (int size : {320, 640, 2048}) {
    int w, h;
    fitSize(src.w, src.h, size, w, h);
    Image full, scaled;
    ASSERT_EQ(decodeJPEG(jpg, full), "");
    // The third argument is the long side that is needed, which lets the decoder pick a smaller
    // scale.
    ASSERT_EQ(decodeJPEG(jpg, scaled, std::max(w, h)), "");
    // Without this check a decoder that ignored the hint would pass: the two pictures would be
    // equal, the error 0 and the ratio infinite.
    EXPECT_LT(scaled.w, full.w) << size;
    Image a = resize(full, w, h), b = resize(scaled, w, h);
    double se = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) se += std::pow(double(a.rgb[i]) - b.rgb[i], 2);
    // Peak signal-to-noise ratio in decibels. The limit of 30 allows a mean squared error of about
    // 65, or some 8 levels per channel.
    double psnr = 10 * std::log10(255.0 * 255.0 / (se / double(a.rgb.size())));
    EXPECT_GE(psnr, 30) << size;
  }
}

TEST_F(Thumbs, TransparencyAndTooLargePictures) {
  // 8-bit RGBA: transparent areas white. Paletted with a transparent entry: black.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 0};
  // The second pixel is green with alpha 0, so a white result shows that its hidden colour was not
  // used.
  writePNG(data.file("a.png"), 2, 1, PNG_FORMAT_RGBA, rgba);
  Decoded d = decodeAny(data.file("a.png"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(std::vector<uint8_t>(d.img.rgb.begin(), d.img.rgb.end()), (std::vector<uint8_t>{255, 0, 0, 255, 255, 255}));
  // The same two colours, now as palette entries picked by the indices 0 and 1.
  writePNG(data.file("p.png"), 2, 1, PNG_FORMAT_RGBA_COLORMAP, {0, 1}, {255, 0, 0, 255, 0, 255, 0, 0}, 2);
  d = decodeAny(data.file("p.png"));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(std::vector<uint8_t>(d.img.rgb.begin(), d.img.rgb.end()), (std::vector<uint8_t>{255, 0, 0, 0, 0, 0}));

  // GIF with a transparent colour: black there.
  int err = 0;
  GifFileType* g = EGifOpenFileName(data.file("t.gif").c_str(), false, &err);
  ASSERT_TRUE(g);
  GifColorType colors[2] = {{0, 0, 255}, {255, 255, 0}};
  ColorMapObject* cm = GifMakeMapObject(2, colors);
  // Selects GIF89a, the version that defines the graphics control extension used for transparency.
  EGifSetGifVersion(g, true);
  ASSERT_EQ(EGifPutScreenDesc(g, 2, 1, 1, 0, cm), GIF_OK);
  GraphicsControlBlock gcb{0, false, 0, 0};  // colour 0 is transparent
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  // The extension applies to the image that follows it, so it has to be written before the image
  // descriptor.
  ASSERT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
  ASSERT_EQ(EGifPutImageDesc(g, 0, 0, 2, 1, false, nullptr), GIF_OK);
  GifPixelType line[2] = {0, 1};
  ASSERT_EQ(EGifPutLine(g, line, 2), GIF_OK);
  // The file is finished only by closing it, so this must come before decodeAny reads it.
  EGifCloseFile(g, &err);
  GifFreeMapObject(cm);
  d = decodeAny(data.file("t.gif"));
  ASSERT_EQ(d.error, "");
  // Index 0 is blue in the palette but transparent, hence black; index 1 stays yellow.
  EXPECT_EQ(std::vector<uint8_t>(d.img.rgb.begin(), d.img.rgb.end()), (std::vector<uint8_t>{0, 0, 0, 255, 255, 0}));

  // Only the header is read before the refusal, so no converter ever runs.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x2e\xe0\0\0\x2e\xe0\x08\x02\0\0\0", 29);
  // Zeros stand where the image data would be, so the expected message can only come from the
  // dimensions in the header.
  writeBytes(data.file("huge.png"), png + std::string(64, '\0'));
  EXPECT_EQ(makeThumb(data.file("huge.png"), data.file("huge.jpg"), 320), "照片太大（12000×12000），不做縮圖");
}

TEST_F(Thumbs, JpegNamedHeicIsDecodedInProcessAndRealHeicConverts) {
  writeScript(bin + "/heif-convert", "echo run >> '" + data.file("conv.count") + "'\nexit 1\n");
  {
    // The block limits the life of this override, so the lookups further down search for the
    // machine's own tools.
    test::EnvVar path("PATH", (bin + ":/usr/bin:/bin").c_str());
    std::string p = photo("IMG_1.heic", gradient(400, 300), 6);
    Decoded d = decodeAny(p);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.orientation, 6);
    EXPECT_FALSE(fs::exists(data.file("conv.count")));
  }
  if (lookPath("heif-enc").empty() || lookPath("heif-convert").empty()) GTEST_SKIP() << "no libheif tools";
  std::string src = photo("src.jpg", gradient(320, 200));
  ProcResult r = runProcess({{"heif-enc", "-q", "60", "-o", photos + "/real.heic", src}, std::chrono::seconds(60), false, true});
  // An installed heif-enc may still lack an encoder, which says nothing about the code under test,
  // so the test is skipped.
  if (!r.ok()) GTEST_SKIP() << "heif-enc cannot encode here: " << r.err;
  Decoded d = decodeAny(photos + "/real.heic");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.img.w, 320);
  EXPECT_EQ(d.img.h, 200);
}

// With the converters hidden: run by Thumbs.ConvertersMissing.
TEST_F(Thumbs, HiddenNoConverter) {
  if (!test::inHiddenChild()) GTEST_SKIP();
  writeBytes(photos + "/x.heic", "not a picture at all");
  EXPECT_EQ(decodeAny(photos + "/x.heic").error, "no converter");
}
TEST_F(Thumbs, HiddenFFmpegOnly) {
  if (!test::inHiddenChild()) GTEST_SKIP();
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
  // of the escape.
  writeBytes(photos + "/x.heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(200, 'z'));
  std::string e = decodeAny(photos + "/x.heic").error;
  // rfind with position 0 matches only at the start. The bracket lists the converters tried, in
  // order.
  EXPECT_EQ(e.rfind("convert failed: [ffmpeg ffmpeg-png] ", 0), 0u) << e;
}
// Runs the two Hidden tests above in child processes in which the named programs can't be found.
// The guard keeps a child from starting children of its own.
TEST(ThumbConverters, Missing) {
  if (test::inHiddenChild()) GTEST_SKIP();
  auto r = test::runHidden("Thumbs.HiddenNoConverter", {"/usr/bin/heif-convert", "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
  // A skipped test isn't counted as passed, so asking for "1 test" also shows that the body really
  // ran in the child.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  r = test::runHidden("Thumbs.HiddenFFmpegOnly", {"/usr/bin/heif-convert"});
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST_F(Thumbs, OneDecodePerThumbnailAndAtMostNAtOnce) {
  std::string p = photo("one.jpg", gradient(2000, 1500));
  struct stat st = statOf(p);
  int64_t before = thumbDecodeCount();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Twenty threads ask for the same thumbnail. Each must succeed, yet the photo may be decoded
  // only once.
  for (int i = 0; i < 20; ++i) ts.emplace_back([&] { ok += ensureThumb(p, st, 320).second.empty(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(thumbDecodeCount(), before + 1);

  // A slow converter notes how many copies of it run together.
  const std::string runs = data.file("runs");
  fs::create_directories(runs);
  // Each run drops a file named after its process id, appends the number of such files to peaks,
  // and removes its own after 0.4 seconds. The largest number noted is the highest overlap seen.
  writeScript(bin + "/heif-convert", "touch '" + runs + "'/$$\nls '" + runs + "' | wc -l >> '" + data.file("peaks") +
                                         "'\nsleep 0.4\nrm '" + runs + "'/$$\nexit 1\n");
  test::EnvVar path("PATH", (bin + ":/usr/bin:/bin").c_str());
  ts.clear();
  for (int i = 0; i < 12; ++i) {
    std::string h = photos + "/s" + std::to_string(i) + ".heic";
    writeBytes(h, "x" + std::to_string(i));
    // The path is captured by value, because the loop's string is gone before the thread finishes.
    ts.emplace_back([h] { ensureThumb(h, statOf(h), 320); });
  }
  for (auto& t : ts) t.join();
  int peak = 0;
  std::ifstream in(data.file("peaks"));
  for (int v; in >> v;) peak = std::max(peak, v);
  // Counts the CPUs this process may use, so the limit also holds where the process is pinned to a
  // few of them.
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int n = thumbSlotCount(CPU_COUNT(&set), totalMemory());
  EXPECT_LE(peak, n);
  // The lower bound shows that slots work side by side and the limit isn't met merely by running
  // one at a time.
  EXPECT_GE(peak, 2);
}

TEST_F(Thumbs, NasThumbnails) {
  std::string p = photo("n.jpg", gradient(4000, 3000));
  struct stat st = statOf(p);
  const std::string syno = photos + "/@eaDir/n.jpg", qnap = photos + "/.@__thumb";
  fs::create_directories(syno);
  fs::create_directories(qnap);
  // `ageSeconds` is added to the photo's modification time: 10 makes the thumbnail newer than the
  // photo, -10 older.
  auto write = [&](const std::string& path, const Image& im, int ageSeconds) {
    writeBytes(path, encodeJPEG(im, 90));
    struct timespec ts[2] = {{st.st_mtim.tv_sec + ageSeconds, 0}, {st.st_mtim.tv_sec + ageSeconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  };
  // JPEG is lossy, so the middle pixel is compared with margins, not exact values.
  auto isRed = [](const Image& im) { return im.px(im.w / 2, im.h / 2)[0] > 200 && im.px(im.w / 2, im.h / 2)[2] < 60; };
  // A newer M thumbnail serves 320 at its own size.
  write(syno + "/SYNOPHOTO_THUMB_M.jpg", solid(320, 240, 255, 0, 0), 10);
  ASSERT_TRUE(nasThumbTry(p, st, data.file("m.jpg"), 320));
  Image m = readJPEG(data.file("m.jpg"));
  EXPECT_EQ(m.w, 320);
  EXPECT_TRUE(isRed(m));
  EXPECT_FALSE(nasThumbTry(p, st, data.file("m640.jpg"), 640));  // M never counts for 640
  EXPECT_FALSE(nasThumbTry(p, st, data.file("m2048.jpg"), 2048));
  // An older one is ignored.
  write(syno + "/SYNOPHOTO_THUMB_M.jpg", solid(320, 240, 255, 0, 0), -10);
  EXPECT_FALSE(nasThumbTry(p, st, data.file("old.jpg"), 320));
  // A QNAP s400 with a long side of 280 is skipped; the s800 after it serves.
  write(qnap + "/s400n.jpg", solid(280, 210, 255, 0, 0), 10);
  // Red and blue tell which of the two files was used: a blue result can only come from the s800.
  write(qnap + "/s800n.jpg", solid(800, 600, 0, 0, 255), 10);
  ASSERT_TRUE(nasThumbTry(p, st, data.file("q.jpg"), 320));
  Image q = readJPEG(data.file("q.jpg"));
  EXPECT_EQ(q.w, 320);
  EXPECT_EQ(q.h, 240);
  EXPECT_GT(q.px(100, 100)[2], 200);
  // The 800-pixel file is large enough for 640 too.
  ASSERT_TRUE(nasThumbTry(p, st, data.file("q640.jpg"), 640));
  EXPECT_EQ(readJPEG(data.file("q640.jpg")).w, 640);
}

TEST_F(Thumbs, FailureLogLimits) {
  // 31 different paths, of which the first 30 are logged: fail29 is present and fail30 is not. The
  // repeat of fail0 adds no second line.
  for (int i = 0; i < 31; ++i) thumbFailLog(nullptr, "/p/fail" + std::to_string(i) + ".jpg", "broken");
  thumbFailLog(nullptr, "/p/fail0.jpg", "broken");
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("縮圖失敗： /p/fail29.jpg：broken"), std::string::npos) << log;
  EXPECT_EQ(log.find("/p/fail30.jpg"), std::string::npos);
  size_t first = log.find("/p/fail0.jpg");
  EXPECT_EQ(log.find("/p/fail0.jpg", first + 1), std::string::npos);
}

// Both makers write to the same cache path at once. Whoever finishes last, the file must be a
// complete picture, so each round decodes it.
TEST_F(Thumbs, RacingMakersAlwaysLeaveAValidJPEG) {
  std::string p = photo("race.jpg", gradient(1600, 1200));
  struct stat st = statOf(p);
  // The path ensureThumb itself uses, so that makeThumb in the second thread hits the same file.
  const std::string target = pThumbPath(p, st, 320);
  for (int round = 0; round < 50; ++round) {
    ::unlink(target.c_str());
    std::thread a([&] { ensureThumb(p, st, 320); });
    std::thread b([&] { makeThumb(p, target, 320); });
    a.join();
    b.join();
    Image im = readJPEG(target);
    ASSERT_EQ(im.w, 320) << round;
  }
  for (auto& e : fs::directory_iterator(dirOf(target)))
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();  // no temporary file left behind
}

}  // namespace
}  // namespace th
