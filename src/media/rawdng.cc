#include "media/rawdng.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/regfile.h"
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

std::optional<DngJpeg> dngFindPreview(std::string_view data) { return dngFindPreview(data, data); }

std::optional<DngJpeg> dngFindPreview(std::string_view starts, std::string_view data) {
  std::optional<DngJpeg> best;
  int64_t bestArea = 0;
  size_t from = 0;
  while (from + 3 <= starts.size()) {
    const void* hit = ::memmem(starts.data() + from, starts.size() - from, "\xFF\xD8\xFF", 3);
    if (!hit) break;
    size_t off = static_cast<size_t>(static_cast<const char*>(hit) - starts.data());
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

namespace {

constexpr size_t kScanStep = 1 << 20;   // hits are judged with at least this much data after them
constexpr size_t kPreviewMax = 128 << 20;

// Bytes of a file read on demand from an offset, never past `end`: a file cut short while it
// is read is seen as ending there.
struct FileBytes {
  int fd;
  uint64_t from, end;
  std::string data;
  int err = 0;
  // At least `n` bytes in data unless the file ends first; false when it ends before.
  bool want(size_t n) {
    while (data.size() < n && from + data.size() < end) {
      size_t old = data.size();
      size_t more = size_t(std::min<uint64_t>(std::max(n - old, kScanStep), end - from - old));
      data.resize(old + more);
      ssize_t k;
      do k = ::pread(fd, data.data() + old, more, off_t(from + old));
      while (k < 0 && errno == EINTR);
      data.resize(old + size_t(std::max<ssize_t>(k, 0)));
      if (k <= 0) {
        if (k < 0) err = errno;
        end = from + data.size();
        break;
      }
    }
    return data.size() >= n;
  }
};

// The preview's bytes: its markers walked to the end-of-image marker (scan data searched for
// the next marker), at most kPreviewMax; a preview cut short ends where the file does.
std::string previewBytes(int fd, uint64_t off, uint64_t end) {
  FileBytes f{fd, off, std::min<uint64_t>(end, off + kPreviewMax), {}};
  size_t p = 2;
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(f.data[i]); };
  while (f.want(p + 2)) {
    if (u8(p) != 0xFF) break;
    while (f.want(p + 2) && u8(p + 1) == 0xFF) p++;
    if (!f.want(p + 2)) break;
    unsigned code = u8(p + 1);
    p += 2;
    if (code == 0xD9) return f.data.substr(0, p);
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
    if (!f.want(p + 2)) break;
    p += be16(f.data, p);
    if (code != 0xDA) continue;
    // Entropy-coded data: FF 00 is a byte, FF D0..D7 a restart; any other FF xx a marker.
    for (;;) {
      if (!f.want(p + 2)) return f.data;
      const void* hit = ::memchr(f.data.data() + p, 0xFF, f.data.size() - p - 1);
      if (!hit) {
        p = f.data.size() - 1;
        continue;
      }
      p = size_t(static_cast<const char*>(hit) - f.data.data());
      unsigned next = u8(p + 1);
      if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) {
        p += next == 0xFF ? 1 : 2;
        continue;
      }
      break;
    }
  }
  return f.data;
}

}  // namespace

DngPreviewJpeg dngPreviewJpeg(const std::string& path) {
  DngPreviewJpeg r;
  struct stat st {};
  int fd = openRegularFile(path, &st);
  if (fd < 0) {
    r.err = "open " + path + ": " + errnoText(errno);
    return r;
  }
  // Bounded reads instead of a mapping: a file rewritten or cut short meanwhile only ends
  // early, where a mapped page past the new end would kill the process.
  const uint64_t n = std::min<uint64_t>(st.st_size > 0 ? uint64_t(st.st_size) : 0, kDngMax);
  FileBytes head{fd, 0, n, {}};
  head.want(std::min<uint64_t>(n, kOrientHead));
  std::string_view d = head.data;
  if (d.size() < 8 || !(d.substr(0, 4) == std::string_view("II*\0", 4) || d.substr(0, 4) == std::string_view("MM\0*", 4))) {
    r.err = head.err ? "read " + path + ": " + errnoText(head.err) : kNotDng;
    ::close(fd);
    return r;
  }
  r.orientation = exifOrientation(tiff{std::string(d.substr(0, std::min(d.size(), kOrientHead))), d[0] == 'I'});
  std::optional<DngJpeg> best;
  int64_t bestArea = 0;
  for (uint64_t pos = 0; pos < n; pos += kScanStep) {
    // This step's hits, each judged with the step after it in view.
    FileBytes f{fd, pos, n, {}};
    f.want(2 * kScanStep);
    const bool last = f.data.size() < 2 * kScanStep;
    std::string_view v = f.data;
    auto found = dngFindPreview(last ? v : v.substr(0, kScanStep + 2), v);
    if (found && int64_t(found->w) * found->h > bestArea) {
      bestArea = int64_t(found->w) * found->h;
      best = DngJpeg{size_t(pos) + found->off, found->w, found->h};
    }
    if (last) break;
  }
  if (!best) {
    r.err = kNoPreview;
    ::close(fd);
    return r;
  }
  auto bytes = std::make_shared<std::string>(previewBytes(fd, best->off, n));
  ::close(fd);
  r.data = bytes;
  r.jpeg = *bytes;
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
  if (tjDecompress2(tj, src, size, out.img.pix.data(), w, 0, h, TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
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
