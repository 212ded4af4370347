/*
 * Finds the capture time, orientation and GPS position of a media file. photoTime opens the file,
 * recognises JPEG, HEIF or TIFF by its first 12 bytes and copies the EXIF block into a tiff, which
 * exifDate, exifOrientation and exifGPS then query; without an EXIF date it tries XMP text, then
 * the file name, then the stat time. The JPEG and HEIF parsers read through an exifSrc, so an open
 * file and a memory buffer take the same path. Damaged input mostly turns into zeros from the
 * bounds-checked readers, which the callers reject by range checks or failed lookups.
 */
#include "media/exif.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/fs.h"
#include "base/regfile.h"
#include "server/config.h"

namespace th {

namespace {

// Only this much of a TIFF-based file is loaded, so an offset that points beyond the first 4 MiB
// reads as zero and its tag counts as missing or unusable.
constexpr size_t kTiffMax = 4 << 20;
constexpr size_t kHeifHead = 1 << 20;
// Entries of the item tables walked: far more than any camera writes (tens).
constexpr uint64_t kHeifItemCap = 4096;
constexpr size_t kXmpHead = 512 << 10;
// Bounds the walk over JPEG segments, so a file made of endless tiny segments ends after 64
// headers.
constexpr int kJpegMarkers = 64;

// Reads until n bytes or the end; the count, or -1 on an error.
int64_t readFull(exifSrc& s, void* buf, size_t n) {
  // A source may hand back fewer bytes than asked before its end, hence the loop. Callers compare
  // the count with what they asked for to tell a whole read from a truncated one.
  size_t got = 0;
  while (got < n) {
    int64_t r = s.Read(static_cast<char*>(buf) + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

// Owns the descriptor for one scope. Copying is deleted because a second destructor would close
// the same number again, by then perhaps another open file.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(openRegularFile(path)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Up to n bytes from offset 0 of an open file.
std::string readHead(int fd, size_t n) {
  // A read error ends the loop just like the end of the file, so callers get whatever arrived and
  // must check the length. pread leaves the descriptor's position alone, which lets readExifTiff
  // peek first and then hand over the same descriptor.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The explicit length 4 matters: both marks contain a NUL, and a plain C string comparison would
// stop at it.
bool tiffHeader(std::string_view b) {
  return b.size() >= 4 && ((b.substr(0, 4) == std::string_view("II*\0", 4)) ||
                           (b.substr(0, 4) == std::string_view("MM\0*", 4)));
}

// Checks only the two byte-order letters and copies the bytes, so the block outlives the buffer it
// was cut from. Offsets inside the block count from these letters, so `rest` must start exactly
// there.
std::optional<tiff> blockFrom(std::string_view rest) {
  if (rest.size() < 2 || !(rest.substr(0, 2) == "II" || rest.substr(0, 2) == "MM")) return std::nullopt;
  return tiff{std::string(rest), rest[0] == 'I'};
}

// 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table; Fields::valid tests that first and
// relies on short-circuiting.
int daysIn(int month, int year) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : d[month - 1];
}

// Calendar fields of a time to be placed in a zone.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  // Has to pass before conversion, because mktime and timegm normalise bad fields instead of
  // refusing them: 30 February 2023 would silently become 2 March.
  bool valid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(month, year) && hour >= 0 && hour <= 23 &&
           min >= 0 && min <= 59 && sec >= 0 && sec <= 59;
  }
};

// A cursor over a date text: fixed-width and 1-or-2-digit numbers, literal separators.
struct Scan {
  std::string_view s;
  size_t i = 0;
  // On failure neither the cursor nor `out` changes, so a caller may try something else at the
  // same place.
  bool num(int width, int& out) {
    if (i + width > s.size()) return false;
    int v = 0;
    for (int k = 0; k < width; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    out = v;
    return true;
  }
  // An hour of one or two digits.
  bool hour(int& out) {
    // The second character decides the width: "15:30" takes two digits, while "5:30" takes one and
    // leaves the colon for lit.
    if (i + 2 <= s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return num(2, out);
    return num(1, out);
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// "YYYY<d>MM<d>DD<t>hh:mm:ss" exactly.
std::optional<Fields> parseDateTime(std::string_view s, char dateSep, char timeSep) {
  Scan c{s};
  Fields f;
  if (!c.num(4, f.year) || !c.lit(dateSep) || !c.num(2, f.month) || !c.lit(dateSep) || !c.num(2, f.day) ||
      !c.lit(timeSep) || !c.hour(f.hour) || !c.lit(':') || !c.num(2, f.min) || !c.lit(':') || !c.num(2, f.sec) ||
      !c.done() || !f.valid())
    return std::nullopt;
  return f;
}

struct tm toTm(const Fields& f) {
  struct tm tm {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  return tm;
}

int64_t localUnix(const Fields& f) {
  struct tm tm = toTm(f);
  // -1 lets the C library work out whether daylight saving applied on that date. The zero left by
  // toTm would declare standard time and shift summer photos by an hour where clocks change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

int64_t utcUnix(const Fields& f) {
  struct tm tm = toTm(f);
  return static_cast<int64_t>(::timegm(&tm));
}

std::optional<int64_t> dateAt(const tiff& t, int64_t e) {
  if (e < 0) return std::nullopt;
  // A date is too long for the entry's four-byte value field, so the field at +8 holds the offset
  // of the text. If that field cannot be read, p is 0 and the header bytes there fail to parse as
  // a date.
  uint64_t p = t.u32(static_cast<uint64_t>(e) + 8);
  if (p + 19 > t.b.size()) return std::nullopt;
  std::string_view s(t.b.data() + p, 19);
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  // Trailing padding is gone by now, so a text such as "2023:07:04 5:30:00" plus a NUL, also 19
  // bytes, still parses.
  auto f = parseDateTime(s, ':', ' ');
  if (!f || f->year <= 1970) return std::nullopt;
  return localUnix(*f);
}

// Degrees from three rationals at p; none when a denominator is zero under a non-zero numerator.
std::optional<double> dms(const tiff& t, int64_t e) {
  // The entry offset must not be negative; exifGPS checks this before calling. Three rationals of
  // two 4-byte numbers each make the 24 bytes tested next.
  uint64_t p = t.u32(static_cast<uint64_t>(e) + 8);
  if (p + 24 > t.b.size()) return std::nullopt;
  static const double div[] = {1, 60, 3600};
  double v = 0;
  for (int i = 0; i < 3; i++) {
    uint32_t num = t.u32(p + 8 * i), den = t.u32(p + 8 * i + 4);
    if (den == 0) {
      if (num != 0) return std::nullopt;
      continue;
    }
    // 33/1, 51/1 and 30/1 add up as 33 + 51/60 + 30/3600 = 33.858333. A part stored as 0/0 was
    // skipped above and counts as zero.
    v += static_cast<double>(num) / den / div[i];
  }
  return v;
}

// Bounds-checked big-endian reads over the first bytes of a HEIF file.
struct Be {
  std::string_view d;
  // Bytes past the end read as 0 rather than failing, so a walk has to compare its position with
  // the data size to notice that it ran out.
  uint64_t u8(uint64_t o) const { return o < d.size() ? static_cast<unsigned char>(d[o]) : 0; }
  uint64_t u16(uint64_t o) const { return u8(o) << 8 | u8(o + 1); }
  uint64_t u32(uint64_t o) const { return u16(o) << 16 | u16(o + 2); }
  // Reads a field whose width the file itself chooses; width 0 consumes nothing and gives 0.
  uint64_t n(uint64_t o, unsigned size) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | u8(o + i);
    return v;
  }
  bool type(uint64_t o, std::string_view t) const { return o + 4 <= d.size() && d.substr(o, 4) == t; }
};

// The first box of `type` among the boxes from `from` up to `end`; its offset and size.
std::optional<std::pair<uint64_t, uint64_t>> findBox(const Be& be, uint64_t from, uint64_t end,
                                                     std::string_view type) {
  uint64_t off = from;
  while (off + 8 <= end) {
    uint64_t size = be.u32(off);
    // A box size includes its own 8-byte header, so a smaller value cannot be stepped over; size 0
    // would loop forever.
    if (size < 8) break;
    // The box found may extend past `end`, since only its header has to lie inside; heifExifIn
    // clamps the meta box for that reason.
    if (be.type(off + 4, type)) return std::make_pair(off, size);
    off += size;
  }
  return std::nullopt;
}

}  // namespace

int64_t fdSrc::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    // A signal that interrupts the call is not an error and is retried. Short reads are passed on,
    // which is why readFull loops.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t fdSrc::ReadAt(void* buf, size_t n, int64_t off) {
  if (off < 0) return -1;
  // pread does not move the position that Read and Seek share, so a ReadAt between two Reads does
  // not disturb them.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

int64_t fdSrc::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(off), whence == 1 ? SEEK_CUR : SEEK_SET);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t memSrc::Read(void* buf, size_t n) {
  // Seek may have left the position beyond the data; this test also keeps the subtraction below
  // from wrapping.
  if (pos_ >= d_.size()) return 0;
  size_t k = std::min<uint64_t>(n, d_.size() - pos_);
  std::memcpy(buf, d_.data() + pos_, k);
  pos_ += k;
  return static_cast<int64_t>(k);
}

int64_t memSrc::ReadAt(void* buf, size_t n, int64_t off) {
  if (off < 0) return -1;
  uint64_t o = static_cast<uint64_t>(off);
  if (o >= d_.size()) return 0;
  size_t k = std::min<uint64_t>(n, d_.size() - o);
  std::memcpy(buf, d_.data() + o, k);
  return static_cast<int64_t>(k);
}

int64_t memSrc::Seek(int64_t off, int whence) {
  int64_t base = whence == 1 ? static_cast<int64_t>(pos_) : 0;
  // The base is never negative, so only a positive offset can overflow. A refused seek leaves the
  // position unchanged, while one past the end is accepted and later reads give 0 bytes.
  if ((off > 0 && base > INT64_MAX - off) || base + off < 0) return -1;
  pos_ = static_cast<uint64_t>(base + off);
  return base + off;
}

uint16_t tiff::u16(uint64_t off) const {
  // Written as a subtraction after the first test, so a huge offset cannot wrap around and pass.
  if (off > b.size() || b.size() - off < 2) return 0;
  auto p = reinterpret_cast<const unsigned char*>(b.data() + off);
  return le ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t tiff::u32(uint64_t off) const {
  if (off > b.size() || b.size() - off < 4) return 0;
  auto p = reinterpret_cast<const unsigned char*>(b.data() + off);
  // Each byte is widened before shifting, because a byte of 128 or more shifted by 24 would
  // overflow a signed int.
  return le ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
            : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

int64_t tiff::entry(uint64_t d, uint16_t tag) const {
  // The first 8 bytes are the TIFF header, so no directory can start there. This also turns the 0
  // of a failed pointer read into "not found".
  if (d < 8 || d + 2 > b.size()) return -1;
  uint32_t n = u16(d);
  for (uint32_t i = 0; i < n; i++) {
    // A directory is a 2-byte count followed by 12-byte entries: tag, type, count, and at +8 the
    // value or its offset. With d = 8 the third entry starts at 8 + 2 + 24 = 34. If a tag is
    // repeated, the first one wins.
    uint64_t e = d + 2 + 12 * static_cast<uint64_t>(i);
    if (e + 12 > b.size()) return -1;
    if (u16(e) == tag) return static_cast<int64_t>(e);
  }
  return -1;
}

std::optional<tiff> readExifTiff(const std::string& path) {
  Fd f(path);
  if (f.fd < 0) return std::nullopt;
  std::string head = readHead(f.fd, 12);
  if (head.size() < 12) return std::nullopt;
  fdSrc src(f.fd);
  if (static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8)
    return jpegExif(src);
  if (head.compare(4, 4, "ftyp") == 0) return heifExif(src);
  if (tiffHeader(head)) {
    std::string all = readHead(f.fd, kTiffMax);
    if (all.size() < 8) return std::nullopt;
    // Taken before the string is moved into the result, since the members are initialised in order
    // and the moved-from string must not be read.
    bool le = all[0] == 'I';
    return tiff{std::move(all), le};
  }
  return std::nullopt;
}

std::optional<tiff> jpegExif(exifSrc& src) {
  try {
    // Skips the two-byte start mark, so each round of the loop begins at a segment header.
    if (src.Seek(2, 0) < 0) return std::nullopt;
    for (int m = 0; m < kJpegMarkers; m++) {
      unsigned char h[4];
      if (readFull(src, h, 4) != 4 || h[0] != 0xFF) return std::nullopt;
      unsigned code = h[1], len = static_cast<unsigned>(h[2]) << 8 | h[3];
      // 0xDA starts the image data, where the chain of segment headers ends. The length counts its
      // own two bytes, so below 2 it is malformed and `len - 2` would wrap.
      if (code == 0xDA || len < 2) return std::nullopt;
      if (code == 0xE1 && len > 16) {
        std::string payload(len - 2, '\0');
        if (readFull(src, payload.data(), payload.size()) != static_cast<int64_t>(payload.size()))
          return std::nullopt;
        if (payload.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0)
          return blockFrom(std::string_view(payload).substr(6));
        // Another kind of 0xE1 segment, such as XMP. Its payload has been read, so the source
        // already stands at the next header and must not seek again.
        continue;
      }
      if (src.Seek(len - 2, 1) < 0) return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

// The EXIF block of a HEIF file whose first bytes are `head`. *cut is set when the boxes ran
// past the bytes read before the answer was known (more of the file might give one).
std::optional<tiff> heifExifIn(exifSrc& src, const std::string& head, bool& cut) {
  Be be{head};
  const uint64_t n = head.size();
  cut = false;

  auto meta = findBox(be, 0, n, "meta");
  // The box may simply start later, so more bytes are requested; heifExif still stops at the end
  // of the file or at its cap.
  if (!meta) {
    cut = true;
    return std::nullopt;
  }
  const uint64_t mStart = meta->first, mEnd = std::min(mStart + meta->second, n);
  // Whether a walk that stopped at `p` stopped for lack of bytes.
  auto ranOut = [&](uint64_t p) { return p + 8 > n && mStart + meta->second > n; };

  // Child boxes begin 12 bytes in: 8 for the size and type, 4 for the version and flags.
  auto iinf = findBox(be, mStart + 12, mEnd, "iinf");
  if (!iinf) {
    cut = mStart + meta->second > n;
    return std::nullopt;
  }
  uint64_t ib = iinf->first;
  uint64_t count, p;
  // Version 0 stores a 16-bit entry count, later ones 32 bits, which moves the first entry from
  // +14 to +16.
  if (be.u8(ib + 8) == 0) {
    count = be.u16(ib + 12);
    p = ib + 14;
  } else {
    count = be.u32(ib + 12);
    p = ib + 16;
  }
  std::optional<uint64_t> exifID;
  for (uint64_t i = 0; i < count && i < kHeifItemCap && p + 8 <= mEnd; i++) {
    uint64_t size = be.u32(p);
    if (size < 8) break;
    if (p + size > mEnd) {
      // A box reaching beyond meta is a reason to read on only if meta itself was cut off; in a
      // complete meta it is damage and the search ends.
      cut = ranOut(p + size);
      return std::nullopt;
    }
    if (be.type(p + 4, "infe")) {
      uint64_t ver = be.u8(p + 8);
      uint64_t id = 0, typeAt = 0;
      // Version 2 has a 16-bit item number and later ones 32 bits, each followed by two more bytes
      // before the type. Older versions leave typeAt at 0 and are passed over.
      if (ver == 2) {
        id = be.u16(p + 12);
        typeAt = p + 16;
      } else if (ver >= 3) {
        id = be.u32(p + 12);
        typeAt = p + 18;
      }
      if (typeAt && be.type(typeAt, "Exif")) {
        exifID = id;
        break;
      }
    }
    p += size;
  }
  if (!exifID) {
    cut = ranOut(p);
    return std::nullopt;
  }

  auto iloc = findBox(be, mStart + 12, mEnd, "iloc");
  if (!iloc) {
    cut = mStart + meta->second > n;
    return std::nullopt;
  }
  uint64_t lb = iloc->first;
  uint64_t ver = be.u8(lb + 8);
  // Field widths are packed as half bytes: 0x44 means 4-byte offsets and 4-byte lengths. The index
  // width exists only in versions 1 and 2.
  unsigned offSize = static_cast<unsigned>(be.u8(lb + 12) >> 4), lenSize = be.u8(lb + 12) & 15;
  unsigned baseSize = static_cast<unsigned>(be.u8(lb + 13) >> 4);
  unsigned idxSize = (ver == 1 || ver == 2) ? (be.u8(lb + 13) & 15) : 0;
  uint64_t items;
  if (ver < 2) {
    items = be.u16(lb + 14);
    p = lb + 16;
  } else {
    items = be.u32(lb + 14);
    p = lb + 18;
  }
  // The walk reads only bytes that are there and at most the item cap of entries; a table
  // that goes on past the bytes read is read again with more of the file.
  const unsigned extentSize = idxSize + offSize + lenSize;
  uint64_t i = 0;
  for (; i < items && i < kHeifItemCap && p <= n; i++) {
    uint64_t id;
    if (ver < 2) {
      id = be.u16(p);
      p += 2;
    } else {
      id = be.u32(p);
      p += 4;
    }
    // Versions 1 and 2 have an extra two-byte field here. Both it and the two bytes after it are
    // skipped, but must be counted to stay aligned with the table.
    if (ver == 1 || ver == 2) p += 2;
    p += 2;
    uint64_t base = be.n(p, baseSize);
    p += baseSize;
    uint64_t extents = be.u16(p);
    p += 2;
    uint64_t off = 0, len = 0;
    // Extents of no size all read as the first; those past the bytes read as zero.
    if (extentSize == 0) extents = std::min<uint64_t>(extents, 1);
    else extents = std::min<uint64_t>(extents, (n - std::min(n, p)) / extentSize + 1);
    for (uint64_t e = 0; e < extents && p <= n; e++) {
      p += idxSize;
      uint64_t o = be.n(p, offSize);
      p += offSize;
      uint64_t l = be.n(p, lenSize);
      p += lenSize;
      // The first extent gives the location; the others are walked only to reach the next item's
      // entry.
      if (e == 0) {
        off = o;
        len = l;
      }
    }
    if (p > n) break;  // this entry is not whole
    // The length is bounded before the buffer is allocated from it.
    if (id != *exifID || len < 9 || len > 1048575) continue;
    uint64_t at = base + off;
    // A sum smaller than its operand means the addition wrapped; the second test keeps the later
    // cast to a signed offset positive.
    if (at < base || at > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    std::string item(len, '\0');
    if (src.ReadAt(item.data(), len, static_cast<int64_t>(at)) != static_cast<int64_t>(len)) return std::nullopt;
    // The item starts with a 4-byte distance from the end of that field to the TIFF header. With a
    // distance of 6 the block starts at byte 10.
    uint64_t v = Be{item}.u32(0);
    if (v + 4 >= len) return std::nullopt;
    return blockFrom(std::string_view(item).substr(v + 4));
  }
  // Asks for more only when the table itself ran past the bytes read; a fully walked table or the
  // item cap is a final answer.
  cut = i < items && i < kHeifItemCap && p > n && mStart + meta->second > n;
  return std::nullopt;
}

}  // namespace

std::optional<tiff> heifExif(exifSrc& src) {
  try {
    if (src.Seek(0, 0) < 0) return std::nullopt;
    // Read in growing pieces, parsing each time: the usual file answers from its first
    // 64 KiB, and no file costs more than kHeifHead read and walked about twice.
    std::string head;
    for (size_t want = 64 << 10;; want = std::min(want * 2, kHeifHead)) {
      size_t at = head.size();
      head.resize(want);
      // Continues where the previous round stopped, so earlier bytes are kept and not read twice,
      // though the parse restarts from the top.
      int64_t got = readFull(src, head.data() + at, want - at);
      if (got < 0) return std::nullopt;
      head.resize(at + static_cast<size_t>(got));
      bool cut = false;
      auto found = heifExifIn(src, head, cut);
      // Besides a result or a definite no, a short read means the file has ended, so a larger
      // piece would bring nothing new.
      if (found || !cut || head.size() < want || want == kHeifHead) return found;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<int64_t> exifDate(const std::optional<tiff>& t) {
  if (!t) return std::nullopt;
  uint32_t d0 = t->ifd0();
  int64_t ex = t->entry(d0, 34665);
  // Tag 34665 points to the sub-directory with the two preferred dates. If it is missing or
  // neither date parses, the date of the main directory is used.
  if (ex >= 0) {
    uint32_t exd = t->u32(static_cast<uint64_t>(ex) + 8);
    for (uint16_t tag : {uint16_t(36867), uint16_t(36868)})
      if (auto v = dateAt(*t, t->entry(exd, tag))) return v;
  }
  return dateAt(*t, t->entry(d0, 306));
}

std::optional<int64_t> xmpDateIn(std::string_view head) {
  re2::StringPiece tm, zone;
  if (!RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), pat().xmpDate, &tm, &zone))
    return std::nullopt;
  std::string t(tm.data(), tm.size());
  // Sixteen characters is a time without seconds, "2023-07-04T15:30", and parseDateTime insists on
  // seconds.
  if (t.size() == 16) t += ":00";
  if (!zone.empty()) {
    if (auto f = parseDateTime(t, '-', 'T')) {
      int64_t offset = 0;
      bool ok = true;
      if (zone != "Z") {
        // Starts at index 1 to step over the sign, which is applied below.
        Scan z{std::string_view(zone.data(), zone.size()), 1};
        int zh = 0, zm = 0;
        ok = z.num(2, zh) && z.lit(':') && z.num(2, zm) && zh < 24 && zm < 60;
        offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
      }
      // The zone is subtracted to reach UTC: 12:00 with "+02:00" gives 43200 - 7200, that is
      // 10:00. A malformed zone falls through, and the time is read as local instead.
      if (ok) return utcUnix(*f) - offset;
    }
  }
  auto f = parseDateTime(t, '-', 'T');
  if (!f || f->year <= 1970) return std::nullopt;
  return localUnix(*f);
}

std::optional<int64_t> xmpDate(const std::string& path) {
  Fd f(path);
  if (f.fd < 0) return std::nullopt;
  // The match only points into the buffer; the temporary string lives until the whole expression
  // is done and the result is a plain number.
  return xmpDateIn(readHead(f.fd, kXmpHead));
}

std::optional<int64_t> nameDate(std::string_view base) {
  re2::StringPiece g[6];
  if (!RE2::PartialMatch(re2::StringPiece(base.data(), base.size()), pat().nameDate, &g[0], &g[1], &g[2], &g[3],
                         &g[4], &g[5]))
    return std::nullopt;
  auto num = [](re2::StringPiece s) { return std::stoi(std::string(s.data(), s.size())); };
  Fields f;
  f.year = num(g[0]);
  f.month = num(g[1]);
  f.day = num(g[2]);
  // A name with a date but no time keeps the zero defaults and means local midnight.
  if (!g[3].empty()) {
    f.hour = num(g[3]);
    f.min = num(g[4]);
    f.sec = num(g[5]);
  }
  if (!f.valid()) return std::nullopt;
  int64_t t = localUnix(f);
  // The day of slack lets through names stamped in a zone ahead of this machine's, which read as
  // some hours in the future.
  if (t >= now() + 86400) return std::nullopt;
  return t;
}

namespace {

std::string_view baseName(const std::string& path) {
  // Only the last path component is searched, so a date in a folder name does not count. The
  // result views the caller's string, which must outlive it.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

CaptureTime mtimeOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec), "file"};
}

}  // namespace

CaptureTime videoTime(const std::string& path, const struct stat& st) {
  if (auto t = nameDate(baseName(path))) return {*t, 0, "name"};
  return mtimeOf(st);
}

CaptureTime photoTime(const std::string& path, const struct stat& st) {
  // The order sets the precedence. The XMP search runs on the raw start of the file whatever its
  // format, so it also serves files in which readExifTiff finds nothing.
  if (auto t = exifDate(readExifTiff(path))) return {*t, 0, "exif"};
  if (auto t = xmpDate(path)) return {*t, 0, "exif"};
  return videoTime(path, st);
}

int exifOrientation(const std::optional<tiff>& t) {
  if (!t) return 1;
  int64_t e = t->entry(t->ifd0(), 274);
  if (e < 0) return 1;
  // A 16-bit value sits in the first two bytes of the value field in either byte order, so it is
  // read directly at +8.
  uint16_t v = t->u16(static_cast<uint64_t>(e) + 8);
  return v >= 1 && v <= 8 ? v : 1;
}

std::optional<GeoPos> exifGPS(const std::optional<tiff>& t) {
  if (!t) return std::nullopt;
  int64_t ge = t->entry(t->ifd0(), 34853);
  if (ge < 0) return std::nullopt;
  uint32_t g = t->u32(static_cast<uint64_t>(ge) + 8);
  // The hemisphere letter fits in the entry itself. A missing entry counts as north or east, and
  // any letter other than S or W leaves the sign positive.
  auto ref = [&](uint16_t tag, char dflt) {
    int64_t e = t->entry(g, tag);
    if (e < 0) return dflt;
    uint64_t at = static_cast<uint64_t>(e) + 8;
    return at < t->b.size() ? t->b[at] : '\0';
  };
  char latRef = ref(1, 'N'), lonRef = ref(3, 'E');
  // Here `le` is the latitude's entry offset, not the byte-order flag of tiff. Both coordinates
  // must be present, as dms cannot take -1.
  int64_t le = t->entry(g, 2), oe = t->entry(g, 4);
  if (le < 0 || oe < 0) return std::nullopt;
  auto lat = dms(*t, le), lon = dms(*t, oe);
  if (!lat || !lon) return std::nullopt;
  GeoPos p{*lat, *lon};
  if (latRef == 'S') p.lat = -p.lat;
  if (lonRef == 'W') p.lon = -p.lon;
  if (p.lat < -90 || p.lat > 90 || p.lon < -180 || p.lon > 180) return std::nullopt;
  // A position of practically 0, 0 is treated as no position; a single coordinate near zero, on
  // the equator or the prime meridian, is kept.
  if (std::abs(p.lat) < 0.000001 && std::abs(p.lon) < 0.000001) return std::nullopt;
  return p;
}

}  // namespace th
