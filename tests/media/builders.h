#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Small byte builders for photo-metadata fixtures, and a runner for the reference tools.
namespace th::test {

inline std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }

// One TIFF block: IFD0, and an Exif IFD and a GPS IFD when they have entries (their
// pointers are added to IFD0). Values of more than four bytes go to a data area after the
// directories.
struct TiffBuilder {
  struct Ent {
    uint16_t tag, type;
    uint32_t count;
    std::string data;  // the value bytes, already in the block's byte order
  };
  bool le = true;
  std::vector<Ent> ifd0, exif, gps;

  std::string u16(uint16_t v) const { return le ? std::string{char(v), char(v >> 8)} : be16(v); }
  std::string u32(uint32_t v) const { return le ? u16(uint16_t(v)) + u16(uint16_t(v >> 16)) : be32(v); }
  Ent ascii(uint16_t tag, std::string s) const {
    s.push_back('\0');
    return {tag, 2, uint32_t(s.size()), s};
  }
  Ent short1(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  Ent rationals(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> r) const {
    std::string d;
    for (auto [n, den] : r) d += u32(n) + u32(den);
    return {tag, 5, uint32_t(r.size()), d};
  }

  std::string build() const {
    std::vector<Ent> d0 = ifd0;
    size_t n0 = d0.size() + !exif.empty() + !gps.empty();
    auto size = [](size_t n) { return 2 + 12 * n + 4; };
    uint32_t exifAt = uint32_t(8 + size(n0)), gpsAt = uint32_t(exifAt + (exif.empty() ? 0 : size(exif.size())));
    uint32_t dataAt = uint32_t(gpsAt + (gps.empty() ? 0 : size(gps.size())));
    if (!exif.empty()) d0.push_back({34665, 4, 1, u32(exifAt)});
    if (!gps.empty()) d0.push_back({34853, 4, 1, u32(gpsAt)});
    std::string out = (le ? std::string("II") : std::string("MM")) + u16(42) + u32(8), data;
    auto dir = [&](const std::vector<Ent>& es) {
      out += u16(uint16_t(es.size()));
      for (const Ent& e : es) {
        out += u16(e.tag) + u16(e.type) + u32(e.count);
        if (e.data.size() <= 4) {
          out += e.data + std::string(4 - e.data.size(), '\0');
        } else {
          out += u32(uint32_t(dataAt + data.size()));
          data += e.data;
        }
      }
      out += u32(0);
    };
    dir(d0);
    if (!exif.empty()) dir(exif);
    if (!gps.empty()) dir(gps);
    return out + data;
  }
};

// A JPEG marker segment.
inline std::string segment(uint8_t code, const std::string& payload) {
  return std::string{char(0xFF), char(code)} + be16(uint16_t(payload.size() + 2)) + payload;
}
inline std::string exifApp1(const std::string& tiffBlock) {
  return segment(0xE1, std::string("Exif\0\0", 6) + tiffBlock);
}
// Start of image, the given segments, then a start of scan.
inline std::string jpegWith(const std::vector<std::string>& segs) {
  std::string out{char(0xFF), char(0xD8)};
  for (const auto& s : segs) out += s;
  return out + segment(0xDA, std::string(10, '\0')) + std::string(16, 'x') + "\xFF\xD9";
}

// ISO boxes.
inline std::string box(const std::string& type, const std::string& body) { return be32(uint32_t(8 + body.size())) + type + body; }
inline std::string fullBox(const std::string& type, uint8_t version, const std::string& body) {
  return box(type, std::string{char(version), 0, 0, 0} + body);
}

// A HEIF file whose item 1 is the EXIF item (infe of `infeVersion`) stored at the end of
// the file; `prefix` boxes come before meta.
inline std::string heifWith(const std::string& tiffBlock, uint8_t infeVersion = 2, const std::string& prefix = "") {
  std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  std::string infe = infeVersion >= 3 ? fullBox("infe", infeVersion, be32(1) + be16(0) + "Exif")
                                      : fullBox("infe", infeVersion, be16(1) + be16(0) + "Exif");
  std::string iinf = fullBox("iinf", 0, be16(1) + infe);
  std::string item = be32(0) + tiffBlock;  // no offset to the TIFF header beyond the 4 bytes
  auto ilocFor = [&](uint32_t off) {
    // version 1: offset_size 4, length_size 4, base_offset_size 0, index_size 0
    return fullBox("iloc", 1, std::string{0x44, 0x00} + be16(1) + be16(1) + be16(0) + be16(0) + be16(1) + be32(off) +
                                  be32(uint32_t(item.size())));
  };
  std::string hdlr = fullBox("hdlr", 0, be32(0) + "pict" + std::string(13, '\0'));
  auto metaFor = [&](uint32_t off) { return fullBox("meta", 0, hdlr + iinf + ilocFor(off)); };
  size_t before = ftyp.size() + prefix.size() + metaFor(0).size();
  std::string mdat = box("mdat", item);
  return ftyp + prefix + metaFor(uint32_t(before + 8)) + mdat;
}

// Runs argv (no shell) and returns its standard output; the exit status in *status.
inline std::string runTool(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(r));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace th::test
