#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "files/send.h"
#include "media/builders.h"
#include "media/exif.h"
#include "media/ffmpeg.h"
#include "media/media_support.h"
#include "media/nativethumb.h"
#include "media/rawdng.h"
#include "media/seams.h"
#include "media/thumb.h"
#include "server/errors.h"
#include "support/tempdir.h"

// Photo files made to hurt: huge, lying about their size, endless, or changing while read.
// Each must fail as that one photo's failure, quickly and within a slot's memory.
namespace th {
namespace {

namespace fs = std::filesystem;
using test::gradient;
using test::writeBytes;

constexpr uint64_t MiB = 1 << 20;

// The peak resident memory since the last reset, in bytes.
uint64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t currentRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  return be32(uint32_t(data.size())) + td + be32(uint32_t(crc32(0, (const Bytef*)td.data(), uInt(td.size()))));
}
// A PNG header that declares w×h at the bit depth and colour type, then a few bytes of image
// data and no end.
std::string pngHead(uint32_t w, uint32_t h, int depth, int colour) {
  std::string ihdr = be32(w) + be32(h) + char(depth) + char(colour) + std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", std::string("\x78\x9c", 2));
}
std::string gifHead(int w, int h) {
  std::string s = "GIF89a";
  s += {char(w & 255), char(w >> 8), char(h & 255), char(h >> 8), '\0', '\0', '\0'};
  return s;
}

// A file of `size` bytes beginning with `head`, the rest a hole.
void sparse(const std::string& path, const std::string& head, uint64_t size) {
  writeBytes(path, head);
  ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
}

// A JPEG whose frame header claims w×h.
std::string lyingJPEG(int w, int h) {
  std::string j = encodeJPEG(gradient(64, 64), 80);
  size_t sof = j.find("\xFF\xC0");
  j[sof + 5] = char(h >> 8), j[sof + 6] = char(h & 255), j[sof + 7] = char(w >> 8), j[sof + 8] = char(w & 255);
  return j;
}

std::string progressiveJPEG(int w, int h) {
  Image im = gradient(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, im.rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_420, 85, TJFLAG_PROGRESSIVE);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbSemInit();
    slot = imageLimits().maxBytes;
    fs::create_directories(photos);
  }
  void TearDown() override { thumbSetSlotBytes(slot); }
  uint64_t slot = 0;
  test::DataDirFixture data;
  std::string photos = data.file("photos");
};

TEST_F(Hostile, FilesThatLieOrOverflowFailWithinBoundedMemory) {
  struct Case {
    const char* name;
    std::string head;
    uint64_t size;     // the file's length (the rest is a hole)
    const char* error; // part of the failure text
  } cases[] = {
      {"huge.gif", gifHead(100, 100), 1536 * MiB, "照片檔太大"},
      {"huge.png", pngHead(100, 100, 8, 2), 1536 * MiB, "照片檔太大"},
      {"huge.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), 1536 * MiB, "照片檔太大"},
      {"giant.png", pngHead(20000, 20000, 8, 2), 0, "照片太大（20000×20000），不做縮圖"},
      // Declared within the pixel rule and the slot's memory but holding nothing (a GIF with
      // an image descriptor and its code size): the decoder fails, and no converter is tried,
      // as decoding the declared picture there would need more than the slot.
      {"deep.png", pngHead(10950, 10950, 16, 6), 0, "照片太大（10950×10950），記憶體不夠做縮圖"},
      {"wide.gif", gifHead(65535, 1800) + std::string("\x2c\0\0\0\0\xff\xff\x08\x07\x00\x08", 11), 0,
       "照片太大（65535×1800），記憶體不夠做縮圖"},
  };
  // The slot of a 2 GB machine with two slots.
  thumbSetSlotBytes(512 * MiB);
  for (auto& c : cases) {
    const std::string p = photos + "/" + c.name;
    if (c.size) sparse(p, c.head, c.size);
    else writeBytes(p, c.head);
    const uint64_t before = currentRSS();
    resetPeak();
    Decoded d = decodeAny(p, 320);
    EXPECT_NE(d.error, "") << c.name;
    EXPECT_NE(d.error.find(c.error), std::string::npos) << c.name << ": " << d.error;
    EXPECT_LT(peakRSS(), before + 48 * MiB) << c.name << " took memory it was never going to use";
    fs::remove(p);
  }
}

TEST_F(Hostile, DeclaredSizesAreCheckedAgainstTheSlotMemoryBeforeAllocating) {
  const DecodeLimits small{64 * MiB, 0};
  Image img;
  const uint64_t before = currentRSS();
  resetPeak();
  EXPECT_EQ(decodePNG(pngHead(10950, 10950, 16, 6), img, small), "照片太大（10950×10950），記憶體不夠做縮圖");
  EXPECT_EQ(decodeGIF(gifHead(6000, 6000) + std::string("\x2c\0\0\0\0\x70\x17\x70\x17\x00\x08", 11), img, small),
            "照片太大（6000×6000），記憶體不夠做縮圖");
  EXPECT_EQ(decodeJPEG(lyingJPEG(9000, 9000), img, 0, small), "照片太大（9000×9000），記憶體不夠做縮圖");
  EXPECT_EQ(decodeJPEG(lyingJPEG(12000, 12000), img, 320, {}), "照片太大（12000×12000），不做縮圖");
  EXPECT_LT(peakRSS(), before + 16 * MiB);

  // A NAS thumbnail that claims 60000×60000 is no thumbnail; the photo is decoded instead.
  const std::string p = photos + "/n.jpg";
  writeBytes(p, encodeJPEG(gradient(800, 600), 85));
  fs::create_directories(photos + "/@eaDir/n.jpg");
  writeBytes(photos + "/@eaDir/n.jpg/SYNOPHOTO_THUMB_M.jpg", lyingJPEG(60000, 60000));
  struct stat st {};
  ::stat(p.c_str(), &st);
  resetPeak();
  EXPECT_FALSE(nasThumbTry(p, st, data.file("t.jpg"), 320));
  EXPECT_LT(peakRSS(), before + 48 * MiB);
  auto [thumb, err] = ensureThumb(p, st, 320);
  EXPECT_EQ(err, "");
}

TEST_F(Hostile, SixteenBitPngsDecodeRowByRowToEightBits) {
  // 16-bit RGBA, half transparent: the premultiplied colour's top byte, as before.
  std::string raw;
  const int w = 300, h = 200;
  for (int y = 0; y < h; y++) {
    raw += '\0';
    for (int x = 0; x < w; x++) raw += std::string("\xff\xff\x80\x00\x00\x00\x80\x00", 8);
  }
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(n);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                    pngChunk("IHDR", be32(w) + be32(h) + char(16) + char(6) + std::string(3, '\0')) +
                    pngChunk("IDAT", z) + pngChunk("IEND", "");
  Image img;
  ASSERT_EQ(decodePNG(png, img), "");
  ASSERT_EQ(img.w, w);
  EXPECT_EQ(img.rgb.size(), size_t(w) * h * 3);
  EXPECT_EQ(img.px(10, 10)[0], 0x80);  // (0xffff × 0x8000 / 0xffff) >> 8
  EXPECT_EQ(img.px(10, 10)[1], 0x40);
  EXPECT_EQ(img.px(10, 10)[2], 0);
}

TEST_F(Hostile, ProgressiveJpegWithThousandsOfScansIsRefused) {
  std::string j = progressiveJPEG(64, 64);
  size_t lastScan = j.rfind("\xFF\xDA"), end = j.rfind("\xFF\xD9");
  ASSERT_NE(lastScan, std::string::npos);
  std::string scan = j.substr(lastScan, end - lastScan), flood = j.substr(0, end);
  for (int i = 0; i < 10000; i++) flood += scan;
  flood += "\xFF\xD9";
  Image img;
  std::string e = decodeJPEG(flood, img, 0);
  EXPECT_NE(e.find("scans"), std::string::npos) << e;
}

TEST_F(Hostile, FifoNamedLikeAPhotoFailsAtOnce) {
  const std::string fifo = photos + "/pipe.jpg", fine = photos + "/fine.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  writeBytes(fine, encodeJPEG(gradient(640, 480), 85));
  Decoded d = decodeAny(fifo, 320);
  EXPECT_NE(d.error.find("no such file"), std::string::npos) << d.error;
  EXPECT_FALSE(sniffJPEG(fifo));
  EXPECT_FALSE(readExifTiff(fifo));
  // Served as it is (the viewer, downloads): refused as missing, not waited on at the open.
  http::Recorder w;
  auto req = http::makeRequest("GET", "/rapi/raw");
  try {
    sendFile(w, *req, fifo, false, nullptr);
    ADD_FAILURE() << "a FIFO was served";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "noFile");
  }
  struct stat st {};
  ::stat(fine.c_str(), &st);
  EXPECT_EQ(ensureThumb(fine, st, 320).second, "") << "later thumbnails are served";
}

TEST_F(Hostile, DngCutShortDuringTheScanFailsThatRequestOnly) {
  test::TiffBuilder t;
  const std::string preview = encodeJPEG(gradient(640, 480), 85);
  std::string body = t.build() + std::string(24 * MiB, '\x11') + preview;
  const std::string p = photos + "/raw.dng";
  for (int round = 0; round < 12; round++) {
    writeBytes(p, body);
    std::atomic<bool> go{false};
    std::thread cut([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < round * 500; i++) std::this_thread::yield();
      ::truncate(p.c_str(), 4096);
    });
    go = true;
    DngPreviewJpeg r = dngPreviewJpeg(p);
    cut.join();
    if (r.err.empty()) {
      EXPECT_EQ(r.w, 640);
    }
  }
  writeBytes(p, body);
  DngPreviewJpeg whole = dngPreviewJpeg(p);
  ASSERT_EQ(whole.err, "");
  EXPECT_EQ(whole.jpeg, preview) << "the preview's bytes end at its end marker";
}

TEST_F(Hostile, CraftedHeifItemTableCostsMilliseconds) {
  // An item table of 100,000 entries of 65,535 extents each, every field zero bytes long.
  std::string infe = be32(21) + "infe" + std::string("\x02\0\0\0", 4) + std::string("\0\x01\0\0", 4) + "Exif" + '\0';
  std::string iinf = be32(uint32_t(14 + infe.size())) + "iinf" + std::string(4, '\0') + std::string("\0\x01", 2) + infe;
  std::string items;
  for (int i = 0; i < 100000; i++) items += std::string("\0\0\0\x07\0\0\0\0\xff\xff", 10);
  std::string iloc = be32(uint32_t(18 + items.size())) + "iloc" + std::string("\x02\0\0\0", 4) + std::string(2, '\0') +
                     "\xff\xff\xff\xff" + items;
  std::string meta = be32(uint32_t(12 + iinf.size() + iloc.size())) + "meta" + std::string(4, '\0') + iinf + iloc;
  std::string ftyp = be32(16) + "ftypheic" + std::string(4, '\0');
  const std::string p = photos + "/crafted.heic";
  writeBytes(p, ftyp + meta);
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  EXPECT_FALSE(readExifTiff(p));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(ms, 10) << "processor time of one metadata read";
}

}  // namespace
}  // namespace th
