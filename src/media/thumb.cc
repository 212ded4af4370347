/*
 * Turns photos into oriented JPEG thumbnails, keeps them as files in a cache directory and serves
 * them over HTTP. A request for a thumbnail goes from the route through sendThumb to ensureThumb,
 * which returns the existing file or makes it under a lock for that target. makeThumb decodes
 * through decodeAny, which tries the in-process decoders first and external converters after them,
 * then shrinks, rotates and writes by rename. thumbSemInit divides memory among the image slots;
 * until it has run, a decode is allowed the worst-case slot size.
 */
#include "media/thumb.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/fs.h"
#include "base/keyedlock.h"
#include "base/regfile.h"
#include "base/http/serve.h"
#include "base/process.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/pin.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/nativethumb.h"
#include "media/photoseams.h"
#include "media/rawdng.h"
#include "media/seams.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"

namespace th {

namespace {

// Counts the calls of decodeAny, failed ones included.
std::atomic<int64_t> decodes{0};

// A dot before the last slash belongs to a directory: "/a.b/photo" gives "", "/a/IMG.JPG" gives
// ".jpg".
std::string lowerExt(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return toLowerAscii(path.substr(dot));
}

// A file removed when the scope ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Keeps converter output quoted in an error to at most 300 bytes.
std::string cut300(std::string s) {
  if (s.size() > 300) s.resize(300);
  return s;
}

// The longer side of the picture once fitted to `size`, as a hint for the JPEG decoder; 0 when no
// size is wanted or the picture's own size is unknown.
int fitLongFor(int w, int h, int size) {
  if (size <= 0 || w <= 0 || h <= 0) return 0;
  int tw, th;
  fitSize(w, h, size, tw, th);
  return std::max(tw, th);
}

Decoded fail(std::string e) {
  Decoded d;
  d.error = std::move(e);
  return d;
}

}  // namespace

Semaphore& imageSlots() { return chans().thumbSem; }

namespace {

// The worst case of one slot: an interlaced 120-megapixel PNG gathered at 8-bit RGBA.
constexpr uint64_t kSlotWorst = uint64_t(kMaxPixels) * 4;
// File sizes read for an in-process decode. A JPEG is read whole; PNG and GIF stream.
constexpr uint64_t kJpegFileMax = 256ull << 20, kPngFileMax = 1ull << 30, kGifFileMax = 256ull << 20;
constexpr auto kDecodeDeadline = std::chrono::seconds(60);
// Memory one decode may use. Atomic because decoding threads read it through imageLimits while it
// can be set.
std::atomic<uint64_t> slotBytes{kSlotWorst};

// 0 stands for "no limit known": the file is unreadable or does not begin with a number, as with
// the "max" of an unlimited control group.
uint64_t readLimitFile(const char* path) {
  ReadResult r = readFile(path);
  if (!r.ok()) return 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(r.data.c_str(), &end, 10);
  return end == r.data.c_str() ? 0 : uint64_t(v);
}

// The memory this process may use: the machine's, lowered by the memory limit of its control
// group and its address-space and data limits.
uint64_t imageMemory() {
  uint64_t m = totalMemory();
  // Skips 0 and anything from 2^60 up, since version 1 control groups report a huge number when
  // unlimited. An unknown machine total (m == 0) is replaced by the first real limit.
  auto lower = [&](uint64_t v) {
    if (v > 0 && v < (1ull << 60) && (m == 0 || v < m)) m = v;
  };
  ReadResult cg = readFile("/proc/self/cgroup");
  std::istringstream lines(cg.data);
  for (std::string line; std::getline(lines, line);) {
    // The version 2 line: "0::/app" reads /sys/fs/cgroup/app/memory.max, the leading slash coming
    // from the line itself.
    if (line.rfind("0::", 0) == 0) lower(readLimitFile(("/sys/fs/cgroup" + line.substr(3) + "/memory.max").c_str()));
    size_t c = line.find(":memory:");
    // The version 1 line, such as "4:memory:/app"; ":memory:" is 8 characters long, so c + 8 is
    // where the group's path begins.
    if (c != std::string::npos)
      lower(readLimitFile(("/sys/fs/cgroup/memory" + line.substr(c + 8) + "/memory.limit_in_bytes").c_str()));
  }
  for (int res : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl {};
    if (::getrlimit(res, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) lower(uint64_t(rl.rlim_cur));
  }
  return m;
}

// Rounds up, so a single byte already shows as 1 MB.
std::string mib(uint64_t n) { return std::to_string((n + (1 << 20) - 1) >> 20) + " MB"; }

// For a picture decoded without reduction: its full size is the size of the pixels at hand.
Decoded fromImage(Image img, int orientation) {
  Decoded d;
  d.fullW = img.w;
  d.fullH = img.h;
  d.img = std::move(img);
  d.orientation = orientation;
  return d;
}

// A regular file's first bytes (at most n).
std::string headOf(int fd, size_t n) {
  std::string b(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Reading at an explicit offset leaves the descriptor's position alone. An error ends the loop
    // like the end of the file does, so the result may be shorter than n.
    ssize_t k = ::pread(fd, b.data() + got, n - got, off_t(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  b.resize(got);
  return b;
}

enum class Kind { None, Jpeg, Png, Gif };

// The bytes a pixel of the declared picture takes in a converter's decoder: a PNG at its own
// depth and channels, a GIF as 8-bit RGBA, a JPEG as 8-bit colour.
int converterPixelBytes(Kind kind, std::string_view head) {
  if (kind == Kind::Gif) return 4;
  // In a PNG the bit depth is byte 24 and the colour type byte 25, after the signature, the chunk
  // header and the two sizes; a shorter head falls back to 3.
  if (kind != Kind::Png || head.size() < 26) return 3;
  const int depth = (unsigned char)head[24], ct = (unsigned char)head[25];
  const int channels = ct == 2 ? 3 : ct == 4 ? 2 : ct == 6 ? 4 : 1;
  // A 16-bit RGBA PNG gives 4 * 2 = 8. Depths below 8 would divide to 0, so they count as one byte
  // per channel.
  return channels * std::max(1, depth / 8);
}

// The format and size from the header alone: the first 64 KiB, and for a JPEG whose frame
// header lies behind large metadata segments, up to the first 4 MiB. *pixelBytes is
// converterPixelBytes of the file.
Kind headerOf(int fd, int& w, int& h, int* pixelBytes = nullptr) {
  std::string head = headOf(fd, 65536);
  Kind k = pngSize(head, w, h) ? Kind::Png : gifSize(head, w, h) ? Kind::Gif : jpegSize(head, w, h) ? Kind::Jpeg : Kind::None;
  if (pixelBytes) *pixelBytes = converterPixelBytes(k, head);
  if (k != Kind::None) return k;
  // Only a completely filled 64 KiB head can have more behind it; a shorter file has already been
  // seen whole.
  if (head.size() == 65536 && head.size() >= 3 && (unsigned char)head[0] == 0xFF && (unsigned char)head[1] == 0xD8) {
    head = headOf(fd, 4 << 20);
    if (jpegSize(head, w, h)) return Kind::Jpeg;
  }
  return Kind::None;
}

// Decodes a JPEG, PNG or GIF from an open regular file by its content within the limits;
// the error text, "" on success. Nothing over the file-size limit of its kind is read.
std::string decodeFile(int fd, const struct stat& st, Kind kind, Image& img, int fitLong, const DecodeLimits& lim) {
  const uint64_t size = uint64_t(st.st_size);
  const uint64_t max = kind == Kind::Jpeg ? kJpegFileMax : kind == Kind::Png ? kPngFileMax : kGifFileMax;
  // The text must begin with "照片": decodeAny recognises a final refusal by that prefix and then
  // starts no converter.
  if (size > max) return "照片檔太大（" + mib(size) + "），不做縮圖";
  // The reads below go on from the descriptor's position, so it is put at the start first.
  if (::lseek(fd, 0, SEEK_SET) != 0) return "seek: " + errnoText(errno);
  // Allocations for large pictures can throw; the exception becomes an ordinary error text, so the
  // caller still gets to close the descriptor.
  try {
    if (kind == Kind::Jpeg) {
      // The whole compressed file stays in memory during the decode, so it must leave some of the
      // limit for the pixels.
      if (lim.maxBytes > 0 && size >= lim.maxBytes) return "照片檔太大（" + mib(size) + "），記憶體不夠做縮圖";
      std::string data(size_t(size), '\0');
      size_t got = 0;
      while (got < data.size()) {
        ssize_t k = ::read(fd, data.data() + got, data.size() - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return "read: " + errnoText(errno);
        if (k == 0) break;
        got += size_t(k);
      }
      // A file that became shorter after its fstat ends early; the unread zero bytes are dropped.
      data.resize(got);
      DecodeLimits rest = lim;
      // The decoder gets what the file left over: 100 MiB with a 20 MiB file leaves 80. At least 1
      // remains, because 0 would mean no limit.
      if (rest.maxBytes > 0) rest.maxBytes -= std::min<uint64_t>(rest.maxBytes - 1, got);
      return decodeJPEG(data, img, fitLong, rest);
    }
    FdImageSource in(fd);
    return kind == Kind::Png ? decodePNG(in, img, lim) : decodeGIF(in, img, lim);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// The processors suggest a count and half the memory caps it, at kSlotWorst per slot. With 4
// processors and 2 GiB, 3 are suggested and about 480 MB each allows 2; with 16 processors and 8
// GiB the result is 6. Unknown memory (0) leaves the suggestion, and known memory gives at least
// one slot.
int thumbSlotCount(int cpus, uint64_t mem) {
  int n = cpus <= 2 ? 2 : 3;
  if (mem >= 8589934592ULL) n = std::min(6, std::max(n, cpus / 2));
  if (mem > 0) n = int(std::clamp<uint64_t>(mem / 2 / kSlotWorst, 1, uint64_t(n)));
  return n;
}

// Half the memory shared equally: 2 GiB over 2 slots gives 512 MiB each. Unknown memory gives the
// worst case.
uint64_t thumbSlotBytes(int slots, uint64_t mem) { return mem > 0 ? mem / 2 / uint64_t(std::max(1, slots)) : kSlotWorst; }

void thumbSetSlotBytes(uint64_t bytes) { slotBytes = bytes; }

// The deadline is a fixed point in time, not a duration, so limits must be taken right before the
// work they cover.
DecodeLimits imageLimits() {
  DecodeLimits l;
  l.maxBytes = slotBytes.load();
  l.deadlineNanos = clock().nowNanos() + std::chrono::nanoseconds(kDecodeDeadline).count();
  return l;
}

void thumbSemInit() {
  static std::once_flag once;
  // A second pass would take further slots out of the semaphore.
  std::call_once(once, [] {
    cpu_set_t set;
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has.
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    const uint64_t mem = imageMemory();
    int n = thumbSlotCount(cpus, mem);
    slotBytes = thumbSlotBytes(n, mem);
    // The semaphore is narrowed to n by taking the surplus slots here and keeping them.
    for (int i = 0; i < imageSlots().size() - n; ++i) imageSlots().acquire();
    ffHooksInstall();
  });
}

// Goes by the first three bytes, not the name; an unreadable or shorter file gives false.
bool sniffJPEG(const std::string& path) {
  int fd = openRegularFile(path);
  if (fd < 0) return false;
  unsigned char b[3];
  bool yes = ::pread(fd, b, 3, 0) == 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
  ::close(fd);
  return yes;
}

int64_t thumbDecodeCount() { return decodes.load(); }

// Order of attempts: the in-process decoder or the DNG preview, heif-convert for HEIC names,
// ffmpeg to JPEG, ffmpeg to PNG. The pixels may be smaller than fullW by fullH, and the
// orientation is returned for the caller to apply, not applied here.
Decoded decodeAny(const std::string& path, int fitSizeWanted) {
  decodes++;
  const DecodeLimits lim = imageLimits();
  struct stat st {};
  int fd = openRegularFile(path, &st);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  std::string ext = lowerExt(path);
  {
    unsigned char b[3];
    // Content wins over the name: a JPEG called .png or .heic is decoded in process and has its
    // orientation read as a .jpg.
    if (ext != ".jpg" && ext != ".jpeg" && ::pread(fd, b, 3, 0) == 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
      ext = ".jpg";
  }
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif") {
    int w = 0, h = 0, pixelBytes = 3;
    Kind kind = headerOf(fd, w, h, &pixelBytes);
    // Multiplied in 64 bits, since two large sides can overflow an int. The header alone decides,
    // before any pixel memory is taken.
    if (kind != Kind::None && int64_t(w) * h > kMaxPixels) {
      ::close(fd);
      return fail(sprintf("照片太大（%d×%d），不做縮圖", w, h));
    }
    const uint64_t size = uint64_t(st.st_size);
    // A file too large for its kind, or one whose header is unreadable and too large to be
    // any photo, is refused without reading it; no converter is tried.
    if ((kind == Kind::None && size > kPngFileMax) ||
        (kind == Kind::Jpeg && size > kJpegFileMax) || (kind == Kind::Png && size > kPngFileMax) ||
        (kind == Kind::Gif && size > kGifFileMax)) {
      ::close(fd);
      return fail("照片檔太大（" + mib(size) + "），不做縮圖");
    }
    Image img;
    // An unknown format is not a final refusal; it goes on to the converters below.
    std::string e = kind == Kind::None ? "image: unknown format" : decodeFile(fd, st, kind, img, fitLongFor(w, h, fitSizeWanted), lim);
    ::close(fd);
    if (e.empty()) {
      Decoded d;
      // The header's size is kept because the JPEG decoder may deliver a reduced picture.
      d.fullW = kind != Kind::None ? w : img.w;
      d.fullH = kind != Kind::None ? h : img.h;
      d.img = std::move(img);
      d.orientation = ext == ".jpg" || ext == ".jpeg" ? photoOrientation(path) : 1;
      return d;
    }
    // A refusal by size or memory is final: a converter would only need more. A converter
    // decodes the declared picture too (and writes it again as 8-bit colour), so it is tried
    // only when that fits into the slot's memory.
    if (e.rfind("照片", 0) == 0) return fail(e);
    if (kind != Kind::None) {
      const uint64_t px = uint64_t(w) * uint64_t(h);
      // The converter's own pixels plus 3 bytes for its 8-bit copy: a 10000×5000 PNG in 16-bit
      // RGBA counts 50 million * (8 + 3) = 550 MB.
      if (std::string refusal = decodeAllowed(w, h, px * uint64_t(pixelBytes + 3), lim); !refusal.empty())
        return fail(refusal);
    }
  } else if (ext == ".dng") {
    ::close(fd);
    DngPreviewJpeg p = dngPreviewJpeg(path);
    Image img;
    // When there is no preview or it does not decode, the DNG goes to ffmpeg like any other
    // format.
    if (p.err.empty() && decodeJPEG(p.jpeg, img, fitLongFor(p.w, p.h, fitSizeWanted), lim).empty()) {
      Decoded d;
      d.fullW = p.w;
      d.fullH = p.h;
      d.img = std::move(img);
      d.orientation = p.orientation;
      return d;
    }
  } else {
    ::close(fd);
  }

  // mkstemps reserves a unique name; its 4 is the length of ".jpg".
  std::string pattern = thumbDir("tmp") + "/dec-XXXXXX.jpg";
  int tfd = ::mkstemps(pattern.data(), 4);
  if (tfd < 0) return fail("open " + pattern + ": " + errnoText(errno));
  ::close(tfd);
  // From here on, each return removes the temporary file.
  TempFile tmp{pattern};
  std::vector<std::string> tried;
  std::string lastErr;
  // Runs one converter. A tool that is not installed is not added to `tried`, so the final error
  // names only those that ran. The old output is removed first, so a file found afterwards was
  // written by this run.
  auto attempt = [&](const std::string& name, const std::string& prog, const std::vector<std::string>& args) {
    if (prog.empty()) return false;
    tried.push_back(name);
    ::unlink(tmp.path.c_str());
    ToolRun r = runTool(std::chrono::seconds(60), prog, args);
    std::string out = trimSpace(r.err);
    if (!r.ok()) {
      lastErr = out.empty() ? r.error : cut300(out);
      return false;
    }
    // A converter can exit with success and still write nothing.
    if (!isRegularPath(tmp.path)) {
      lastErr = out.empty() ? "沒有產生檔案" : out;
      return false;
    }
    return true;
  };
  bool converted = false;
  if (ext == ".heic" || ext == ".heif" || ext == ".hif")
    converted = attempt("heif-convert", lookPath("heif-convert"), {"-q", "90", path, tmp.path});
  const std::string ff = converted ? "" : findFFmpeg();
  if (!converted) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
    for (auto& a : ffInput(path)) args.push_back(a);
    // One frame, full-range 4:2:0 colour as JPEG uses it, high quality, and overwriting without a
    // question.
    for (const char* a : {"-frames:v", "1", "-pix_fmt", "yuvj420p", "-q:v", "2", "-y"}) args.push_back(a);
    args.push_back(tmp.path);
    converted = attempt("ffmpeg", ff, args);
  }
  Image img;
  if (converted) {
    struct stat ts {};
    int jfd = openRegularFile(tmp.path, &ts);
    if (jfd < 0) return fail("open " + tmp.path + ": " + errnoText(errno));
    int w = 0, h = 0;
    Kind kind = headerOf(jfd, w, h);
    // The converter's output passes the same header and size checks as a source file. Its limits
    // are taken anew, because the converter may have used up the first deadline.
    std::string e = kind == Kind::Jpeg ? decodeFile(jfd, ts, kind, img, fitLongFor(w, h, fitSizeWanted), imageLimits())
                                       : std::string("invalid JPEG format: missing SOI marker");
    ::close(jfd);
    if (e.empty()) {
      Decoded d;
      d.fullW = w;
      d.fullH = h;
      d.img = std::move(img);
      // Read from the converted file, not the source: a converter that already turned the pixels
      // would otherwise have them turned twice.
      d.orientation = photoOrientation(tmp.path);
      return d;
    }
    lastErr = "jpeg: " + e;
    converted = false;
  }
  // The second ffmpeg run writes PNG and so does without its JPEG encoder; it follows a failed run
  // as well as a JPEG that could not be decoded.
  if (!ff.empty()) {
    // Same unique stem, other ending: dec-abc123.jpg becomes dec-abc123.png, with a guard of its
    // own to remove it.
    TempFile png{tmp.path.substr(0, tmp.path.size() - 4) + ".png"};
    tried.push_back("ffmpeg-png");
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
    for (auto& a : ffInput(path)) args.push_back(a);
    for (const char* a : {"-frames:v", "1", "-pix_fmt", "rgb24", "-y"}) args.push_back(a);
    args.push_back(png.path);
    ToolRun r = runTool(std::chrono::seconds(90), ff, args);
    std::string out = trimSpace(r.err);
    if (r.ok() && isRegularPath(png.path)) {
      int pfd = openRegularFile(png.path);
      std::string e;
      if (pfd < 0) {
        e = errnoText(errno);
      } else {
        try {
          FdImageSource in(pfd);
          e = decodePNG(in, img, imageLimits());
        } catch (const std::exception& x) {
          e = x.what();
        }
        ::close(pfd);
      }
      if (e.empty()) return fromImage(std::move(img), 1);
      lastErr = "png: " + e;
    } else {
      lastErr = !out.empty() ? out : !r.error.empty() ? r.error : "沒有產生檔案（這個 FFmpeg 可能不支援這種 HEIC）";
    }
    lastErr = cut300(lastErr);
  }
  // Empty only when no converter was found at all.
  if (tried.empty()) return fail("no converter");
  std::string list;
  for (auto& t : tried) list += (list.empty() ? "" : " ") + t;
  return fail("convert failed: [" + list + "] " + lastErr);
}

// Writes to a temporary file beside the destination and renames it over. Staying in one directory
// keeps the rename within one file system, so a reader finds the old file or the complete new one.
// Returns "" on success.
std::string writeThumbFile(const std::string& path, const std::string& bytes, mode_t mode,
                           const std::string& tmpPattern) {
  std::string tmp = joinPath(dirOf(path), tmpPattern);
  size_t x = tmp.rfind("XXXXXX");
  // mkstemps needs the length of what follows the X's: "a.jpg.XXXXXX.tmp" has 16 characters with
  // the X's at 6, so 16 - 6 - 6 = 4.
  int suffix = x == std::string::npos ? 0 : int(tmp.size() - x - 6);
  // The file starts out private to its owner; the wanted mode is set before the rename makes it
  // visible under its final name.
  int fd = ::mkstemps(tmp.data(), suffix);
  if (fd < 0) return "open " + tmp + ": " + errnoText(errno);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // The text is built before close and unlink, which could change errno.
      std::string e = "write " + tmp + ": " + errnoText(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += size_t(k);
  }
  // A failed close can report a late write error, so the file is then not renamed into place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = "rename " + tmp + " " + path + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return "";
}

std::string makeThumb(const std::string& source, const std::string& dest, int size) {
  Decoded d = decodeAny(source, size);
  if (!d.error.empty()) return d.error;
  if (d.img.w <= 0 || d.img.h <= 0 || d.fullW <= 0 || d.fullH <= 0) return "empty";
  int w, h;
  // Fitted from the full size, not from the possibly reduced pixels, so the result does not depend
  // on how far the decoder shrank them.
  fitSize(d.fullW, d.fullH, size, w, h);
  try {
    // Resizing comes first because w and h belong to the unrotated picture; it also leaves fewer
    // pixels to turn.
    Image out = orientImage(resize(d.img, w, h), d.orientation);
    // Frees the decoded pixels before the encoder needs memory.
    d.img = Image();
    return writeThumbFile(dest, encodeJPEG(out, 82), 0644, baseName(dest) + ".XXXXXX.tmp");
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Makes a smaller thumbnail from a finished one, whose pixels are already upright, so no
// orientation is applied.
std::string writeThumbFrom(const std::string& sourceJPEG, const std::string& dest, int size) {
  ReadResult rr = readFile(sourceJPEG);
  if (!rr.ok()) return "open " + sourceJPEG + ": " + errnoText(rr.err);
  Image img;
  if (std::string e = decodeJPEG(rr.data, img); !e.empty()) return e;
  int w, h;
  fitSize(img.w, img.h, size, w, h);
  try {
    return writeThumbFile(dest, encodeJPEG(resize(img, w, h), 82), 0600, "small-XXXXXX.tmp");
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The size is part of the name, so each size of a photo has its own file.
std::string pThumbPath(const std::string& path, const struct stat& st, int size) {
  return thumbDir("p") + "/" + fileKey(path, st) + "_" + std::to_string(size) + ".jpg";
}

namespace {

// Per-path thumbnail locks.
KeyedLocks locks;

}  // namespace

// Returns the target path even on failure; callers must look at the error text first.
std::pair<std::string, std::string> ensureThumb(const std::string& path, const struct stat& st, int size) {
  std::string target = pThumbPath(path, st, size);
  if (isRegularPath(target)) return {target, ""};
  KeyedLocks::Hold hold(locks, target);
  // Checked again under the lock: a request that waited here finds the file the first one made.
  if (isRegularPath(target)) return {target, ""};
  if (nasThumbTry(path, st, target, size)) return {target, ""};
  std::string err;
  {
    // The slot is taken after the lock, so requests waiting for the same thumbnail occupy no
    // slots, and it is released before the small copy is written.
    SlotGuard slot(imageSlots());
    err = makeThumb(path, target, size);
  }
  // A larger thumbnail also yields the 320 one without decoding the photo again. Its error is
  // dropped, since a later request for 320 makes the file itself.
  if (err.empty() && size > 320) {
    std::string small = pThumbPath(path, st, 320);
    if (!isRegularPath(small)) writeThumbFrom(target, small, 320);
  }
  return {target, err};
}

std::atomic<int64_t>& lastThumbReq() {
  static std::atomic<int64_t> t{0};
  return t;
}

void sendThumb(http::ResponseWriter& w, http::Request& r, const std::string& path, int size) {
  if (kindOf(path) != "image") throw E("unsupported", "", 415);
  // Any other size, including the 0 of a missing parameter, becomes 320, which bounds the files
  // kept per photo version.
  if (size != 2048 && size != 640) size = 320;
  struct stat st {};
  // Only a regular file is a photo: a FIFO or device under a photo's name would block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw E("noFile", "", 400);
  lastThumbReq() = nowMs();
  auto [target, err] = ensureThumb(path, st, size);
  if (!err.empty()) throw E("noThumb", err, 415);
  // With "m" in the query the browser may reuse the picture for a day; without it the browser must
  // ask again each time.
  if (int e = serveCachedJPEG(w, r, target, r.query("m").empty() ? "private, no-cache" : "private, max-age=86400"))
    throw E("noThumb", "open " + target + ": " + errnoText(e), 415);
}

// Returns an errno before any header is set, so the caller can still answer with an error; 0 once
// the file was served.
int serveCachedJPEG(http::ResponseWriter& w, http::Request& r, const std::string& file, const char* cacheControl) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat ts {};
  if (fd < 0 || ::fstat(fd, &ts) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return e;
  }
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", cacheControl);
  try {
    http::serveFile(w, r, baseName(file), ts.st_mtim.tv_sec, fd, ts.st_size);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return 0;
}

void thumbFailLog(const Device* d, const std::string& path, const std::string& error) {
  static std::mutex mu;  // guards the window below
  static int64_t windowStart = 0;
  static std::set<std::string> seen;
  static int lines = 0;
  std::lock_guard l(mu);
  int64_t t = now();
  // windowStart begins at 0, so the first failure opens a window; a later one opens the next when
  // more than 3600 has passed.
  if (t - windowStart > 3600) {
    windowStart = t;
    seen.clear();
    lines = 0;
  }
  // One line per path and at most 30 per window, which also keeps the set small.
  if (seen.count(path) || lines >= 30) return;
  seen.insert(path);
  lines++;
  std::string who;
  if (d) {
    std::string nas = nasNameOf(*d);
    who = (nas.empty() ? d->Name : nas) + "／" + d->Name + "（" + d->Role + "）";
  }
  logf("縮圖失敗：%s %s：%s", who, path, error);
}

std::string resolveThumbPath(const Device& d, const std::string& raw) {
  try {
    return resolveFor(d, raw);
  } catch (const std::exception& e) {
    // Logs the raw path because no resolved one exists, then passes the same exception on.
    thumbFailLog(&d, raw, std::string("路徑：") + e.what());
    throw;
  }
}

void registerMediaRoutes() {
  ffHooksInstall();
  apiRoute("/rapi/thumb", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    const std::string path = resolveThumbPath(d, r.query("path"));
    int size = 0;
    try {
      // stoi throws on an empty or non-numeric value; size then stays 0 and sendThumb picks 320.
      size = std::stoi(r.query("size"));
    } catch (...) {
    }
    try {
      sendThumb(w, r, path, size);
    } catch (const std::exception& e) {
      // Path errors were logged by resolveThumbPath outside this try, so no failure is logged
      // twice.
      thumbFailLog(&d, path, e.what());
      throw;
    }
  });
}

}  // namespace th
