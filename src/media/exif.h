#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Capture time, orientation and GPS position read from the photos themselves (JPEG, HEIF/HEIC,
// TIFF and TIFF-based raws), with an XMP date, a date in the file name and the modification
// time as fallbacks. Every reader is total: damaged or foreign input yields "nothing found",
// never an exception and never a read outside the data.
namespace th {

// What an EXIF block is read from. An open file is one; so is any reader with the same three
// operations (the vault's decrypting reader). Every operation answers -1 on an error.
class exifSrc {
 public:
  virtual ~exifSrc() = default;
  // Up to n bytes from the current position; 0 at the end.
  virtual int64_t Read(void* buf, size_t n) = 0;
  // Up to n bytes from offset off; fewer only at the end of the data.
  virtual int64_t ReadAt(void* buf, size_t n, int64_t off) = 0;
  // whence 0 counts from the start, 1 from the current position; answers the new position.
  virtual int64_t Seek(int64_t off, int whence) = 0;
};

// An open file descriptor as a source (not owned, not closed).
class fdSrc : public exifSrc {
 public:
  explicit fdSrc(int fd) : fd_(fd) {}
  int64_t Read(void* buf, size_t n) override;
  int64_t ReadAt(void* buf, size_t n, int64_t off) override;
  int64_t Seek(int64_t off, int whence) override;

 private:
  int fd_;
};

// Bytes in memory as a source (viewed, not copied).
class memSrc : public exifSrc {
 public:
  explicit memSrc(std::string_view data) : d_(data) {}
  int64_t Read(void* buf, size_t n) override;
  int64_t ReadAt(void* buf, size_t n, int64_t off) override;
  int64_t Seek(int64_t off, int whence) override;

 private:
  std::string_view d_;
  uint64_t pos_ = 0;
};

// One EXIF/TIFF block: the bytes from the "II"/"MM" header on; offsets count from its first
// byte. A read whose bytes do not all lie inside the block answers 0.
struct tiff {
  std::string b;
  bool le = true;  // "II": little-endian

  uint16_t u16(uint64_t off) const;
  uint32_t u32(uint64_t off) const;
  uint32_t ifd0() const { return u32(4); }
  // Offset of the 12-byte entry of `tag` in the directory at d, or -1.
  int64_t entry(uint64_t d, uint16_t tag) const;
};

// The EXIF block of a JPEG, HEIF/HEIC or TIFF-based file; none for anything else.
std::optional<tiff> readExifTiff(const std::string& path);
std::optional<tiff> jpegExif(exifSrc& src);
std::optional<tiff> heifExif(exifSrc& src);

// Capture date of the block (DateTimeOriginal, DateTimeDigitized, then DateTime) as Unix
// seconds, read in the machine's local time; only years after 1970 count.
std::optional<int64_t> exifDate(const std::optional<tiff>& t);
// An XMP capture date among the first 512 KiB of the file, as Unix seconds.
std::optional<int64_t> xmpDate(const std::string& path);
std::optional<int64_t> xmpDateIn(std::string_view head);

// A capture time and where it came from: "exif" (EXIF or XMP), "name" (the file name) or
// "file" (the modification time of `st`, the caller's stat of the same file).
struct CaptureTime {
  int64_t unixNs = 0;
  std::string_view source;
};
CaptureTime photoTime(const std::string& path, const struct stat& st);
// Videos are never opened: the file name, then the modification time.
CaptureTime videoTime(const std::string& path, const struct stat& st);
// The date in a file name (folders already removed), as Unix seconds, when it is not in the
// future by more than a day.
std::optional<int64_t> nameDate(std::string_view base);

// EXIF orientation 1..8; 1 when missing or out of range.
int exifOrientation(const std::optional<tiff>& t);

// GPS position in degrees, south and west negative.
struct GeoPos {
  double lat = 0, lon = 0;
};
std::optional<GeoPos> exifGPS(const std::optional<tiff>& t);

}  // namespace th
