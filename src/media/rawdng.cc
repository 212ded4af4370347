#include "media/rawdng.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "media/exif.h"

namespace th {

namespace {

constexpr uint64_t kDngMax = 300ull << 20;
constexpr size_t kOrientHead = 4 << 20;
constexpr int kHeaderMarkers = 256;
const char kNotDng[] = "不是 DNG／TIFF";
const char kNoPreview[] = "DNG 裡沒有可用的預覽圖";

unsigned be16(std::string_view d, size_t p) {
  return static_cast<unsigned>(static_cast<unsigned char>(d[p])) << 8 | static_cast<unsigned char>(d[p + 1]);
}

// Width and height of the JPEG at the start of `d`, from the markers up to its frame header.
// Only the frame kinds the decoder takes count (baseline, extended, progressive): raw tiles in
// lossless JPEG are not previews.
std::optional<std::pair<int, int>> jpegSize(std::string_view d) {
  size_t n = d.size(), p = 2;
  for (int m = 0; m < kHeaderMarkers; m++) {
    if (p >= n || static_cast<unsigned char>(d[p]) != 0xFF) return std::nullopt;
    while (p < n && static_cast<unsigned char>(d[p]) == 0xFF) p++;
    if (p >= n) return std::nullopt;
    unsigned code = static_cast<unsigned char>(d[p++]);
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xD8 || code == 0xD9 || code == 0xDA || code == 0x00) return std::nullopt;
    if (p + 2 > n) return std::nullopt;
    unsigned len = be16(d, p);
    if (len < 2) return std::nullopt;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (code > 0xC2 || len < 8 || p + 8 > n) return std::nullopt;
      unsigned prec = static_cast<unsigned char>(d[p + 2]), comps = static_cast<unsigned char>(d[p + 7]);
      int h = static_cast<int>(be16(d, p + 3)), w = static_cast<int>(be16(d, p + 5));
      if (prec != 8 || !(comps == 1 || comps == 3 || comps == 4) || w == 0 || h == 0) return std::nullopt;
      return std::make_pair(w, h);
    }
    p += len;
  }
  return std::nullopt;
}

}  // namespace

MappedFile::~MappedFile() {
  if (n_) ::munmap(const_cast<void*>(p_), n_);
}

std::optional<DngJpeg> dngFindPreview(std::string_view data) {
  std::optional<DngJpeg> best;
  int64_t bestArea = 0;
  size_t from = 0;
  while (from + 3 <= data.size()) {
    const void* hit = ::memmem(data.data() + from, data.size() - from, "\xFF\xD8\xFF", 3);
    if (!hit) break;
    size_t off = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    from = off + 3;
    auto sz = jpegSize(data.substr(off));
    if (!sz) continue;
    auto [w, h] = *sz;
    int64_t area = int64_t(w) * h;
    if (w < 64 || h < 64 || area > 120000000 || area <= bestArea) continue;
    bestArea = area;
    best = DngJpeg{off, w, h};
  }
  return best;
}

DngPreviewJpeg dngPreviewJpeg(const std::string& path) {
  DngPreviewJpeg r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = "open " + path + ": " + errnoText(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.err = "read " + path + ": " + errnoText(errno);
    ::close(fd);
    return r;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(st.st_size > 0 ? uint64_t(st.st_size) : 0, kDngMax));
  std::shared_ptr<const MappedFile> map;
  if (n > 0) {
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      r.err = "read " + path + ": " + errnoText(errno);
      ::close(fd);
      return r;
    }
    map = std::make_shared<MappedFile>(p, n);
  } else {
    map = std::make_shared<MappedFile>(nullptr, 0);
  }
  ::close(fd);
  std::string_view d = map->bytes();
  if (d.size() < 8 || !(d.substr(0, 4) == std::string_view("II*\0", 4) || d.substr(0, 4) == std::string_view("MM\0*", 4))) {
    r.err = kNotDng;
    return r;
  }
  auto best = dngFindPreview(d);
  if (!best) {
    r.err = kNoPreview;
    return r;
  }
  std::string_view head = d.substr(0, std::min(d.size(), kOrientHead));
  r.orientation = exifOrientation(tiff{std::string(head), d[0] == 'I'});
  r.map = map;
  r.jpeg = d.substr(best->off);
  r.w = best->w;
  r.h = best->h;
  return r;
}

DngPreview dngPreview(const std::string& path) {
  DngPreview out;
  DngPreviewJpeg j = dngPreviewJpeg(path);
  if (!j.err.empty()) {
    out.err = j.err;
    return out;
  }
  tjhandle tj = tjInitDecompress();
  if (!tj) {
    out.err = "jpeg: cannot start the decoder";
    return out;
  }
  auto src = reinterpret_cast<const unsigned char*>(j.jpeg.data());
  unsigned long size = static_cast<unsigned long>(j.jpeg.size());
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, src, size, &w, &h, &sub, &cs) != 0) {
    out.err = std::string("jpeg: ") + tjGetErrorStr2(tj);
    tjDestroy(tj);
    return out;
  }
  out.img.w = w;
  out.img.h = h;
  out.img.pix.resize(size_t(w) * size_t(h) * 3);
  if (tjDecompress2(tj, src, size, out.img.pix.data(), w, 0, h, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING) {
    out.err = std::string("jpeg: ") + tjGetErrorStr2(tj);
    out.img = RgbImage{};
  } else {
    out.orientation = j.orientation;
  }
  tjDestroy(tj);
  return out;
}

}  // namespace th
