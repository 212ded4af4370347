/*
 * Answers a request for content of known size, either whole, in part or with a status that needs
 * no body. The preconditions are settled first against the ETag and modification time, then the
 * Content-Type is fixed by extension or by sniffing, then the Range header is turned into byte
 * ranges. Only after the status and length are known do the headers go out, and the bytes follow
 * through a sender callback, so the content itself is never held here. The file variant supplies
 * the first bytes for sniffing and a callback that sends from the descriptor.
 */
#include "base/http/serve.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "base/codec.h"
#include "base/crypto.h"

namespace th::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseNonNeg(std::string_view s) {
  // At most 18 digits are taken, so the largest value is 999999999999999999, which fits int64_t
  // and keeps the multiplication below from overflowing. Signs and spaces fail the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One entity tag of a list ("W/" kept as weak); "" and false when the text is not one.
bool scanETag(std::string_view& s, std::string_view* tag, bool* weak) {
  // The text is consumed through the reference, so on success the caller goes on right after the
  // closing quote. The tag keeps its quotes but not its "W/", which is reported apart.
  s = trim(s);
  *weak = false;
  if (s.substr(0, 2) == "W/") {
    *weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s[0] != '"') return false;
  auto end = s.find('"', 1);
  if (end == std::string_view::npos) return false;
  *tag = s.substr(0, end + 1);
  s.remove_prefix(end + 1);
  return true;
}

std::string_view stripWeak(std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; }

// The header (a list of tags or "*") names the ETag; strong comparison when `strong`.
bool etagMatch(std::string_view header, std::string_view etag, bool strong) {
  // A response without an ETag matches nothing here; the lone "*" is handled by the callers
  // through anyTag.
  if (etag.empty()) return false;
  bool etagWeak = etag.substr(0, 2) == "W/";
  std::string_view s = header;
  while (true) {
    s = trim(s);
    if (s.empty()) return false;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') {
      if (!strong) return true;
      s.remove_prefix(1);
      continue;
    }
    std::string_view tag;
    bool weak;
    // A malformed entry ends the search as a mismatch, even if a later tag in the list would have
    // fitted.
    if (!scanETag(s, &tag, &weak)) return false;
    // With the ETag "a" in quotes, a header entry W/"a" matches weakly but not strongly: the
    // strong form needs both sides free of "W/", the weak one compares only the quoted parts.
    if (strong ? (!weak && !etagWeak && tag == etag) : tag == stripWeak(etag)) return true;
  }
}

bool anyTag(std::string_view header) { return trim(header) == "*"; }

void writeNotModified(ResponseWriter& w) {
  // The headers must be trimmed before writeHeader, which fixes them. Last-Modified goes only when
  // an ETag is there to identify the content in its place.
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("Etag")) h.del("Last-Modified");
  w.writeHeader(304);
}

}  // namespace

const std::map<std::string, std::string>& mimeExtTable() {
  // Built once on first use and alive until the program ends, so the returned reference can be
  // kept. Keys must be lower case with the dot, because mimeByExt lowers the extension before
  // looking it up.
  static const std::map<std::string, std::string> types = {
      {".aac", "audio/aac"}, {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
      {".dng", "image/x-adobe-dng"},
      {".flac", "audio/flac"}, {".gif", "image/gif"}, {".heic", "image/heic"}, {".heif", "image/heif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".m4a", "audio/mp4"}, {".m4v", "video/x-m4v"}, {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"}, {".oga", "audio/ogg"}, {".ogg", "audio/ogg"}, {".ogv", "video/ogg"},
      {".opus", "audio/ogg"}, {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".ts", "video/mp2t"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".wav", "audio/wav"}, {".webm", "video/webm"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".xml", "text/xml; charset=utf-8"}, {".zip", "application/zip"},
      {".apk", "application/vnd.android.package-archive"}, {".m3u8", "application/vnd.apple.mpegurl"},
      {".gz", "application/gzip"}, {".tar", "application/x-tar"}, {".7z", "application/x-7z-compressed"},
      {".doc", "application/msword"}, {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"}, {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return types;
}

std::string mimeByExt(std::string_view name) {
  const auto& types = mimeExtTable();
  auto slash = name.find_last_of('/');
  // Only the last path component counts, so "a.d/file" has no extension; "x.tar.GZ" is looked up
  // as ".gz".
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "" : it->second;
}

std::string detectContentType(std::string_view data) {
  // Sniffing looks at 512 bytes at most, however much the caller passes.
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n' || data[i] == '\f')) i++;
  std::string_view rest = data.substr(i);
  // The pattern must be lower case, since only the data is lowered. The character after a tag has
  // to be a space, ">" or the end, so that "<b" does not match "<base"; "<!--" and "<?xml" may be
  // followed by anything.
  auto startsI = [&](std::string_view p) {
    if (rest.size() < p.size()) return false;
    for (size_t k = 0; k < p.size(); k++) {
      if (std::tolower(static_cast<unsigned char>(rest[k])) != p[k]) return false;
    }
    return rest.size() == p.size() || rest[p.size()] == ' ' || rest[p.size()] == '>' || p.back() == '-' || p == "<?xml";
  };
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
                               "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"}) {
    if (startsI(tag)) return "text/html; charset=utf-8";
  }
  if (startsI("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view sig, type;
  };
  static const Magic magics[] = {
      {"%PDF-", "application/pdf"}, {"\x89PNG\r\n\x1a\n", "image/png"}, {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"}, {"GIF89a", "image/gif"}, {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"}, {"OggS\x00", "application/ogg"}, {"ID3", "audio/mpeg"},
      {"\x1a\x45\xdf\xa3", "video/webm"}, {"%!PS-Adobe-", "application/postscript"},
  };
  // Signatures are compared at the very first byte, unlike the markup above, which may follow
  // white space.
  for (auto& m : magics) {
    if (data.substr(0, m.sig.size()) == m.sig) return std::string(m.type);
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") return "audio/wave";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    // The "hei" and "mif" brands mark still images in the same container as MP4, so they must not
    // be called video; they fall through to the byte test.
    std::string_view brand = data.substr(8, 3);
    if (brand != "hei" && brand != "mif") return "video/mp4";
  }
  for (unsigned char c : data) {
    // Control bytes mean binary, except tab, line feed, form feed, carriage return and escape.
    // Bytes from 0x80 up pass, so UTF-8 counts as text, and so does empty data.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// One malformed entry rejects the whole header, while an entry that misses the content is dropped
// as long as another one fits. For size 1000, "bytes=0-0,2000-" gives the single range 0 of length
// 1, and "bytes=2000-" alone gives the overlap error.
RangeParse parseRange(std::string_view s, int64_t size) {
  RangeParse out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) {
    out.error = "invalid range";
    return out;
  }
  bool noOverlap = false;
  std::string_view list = s.substr(kPrefix.size());
  while (true) {
    auto comma = list.find(',');
    std::string_view ra = trim(list.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) {
        out = RangeParse{{}, "invalid range"};
        return out;
      }
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        auto n = parseNonNeg(end);
        if (!n) return RangeParse{{}, "invalid range"};
        // A suffix of zero bytes asks for nothing: it cannot be satisfied.
        if (*n == 0) {
          noOverlap = true;
        } else {
          // The last n bytes: "-200" of 1000 gives start 800 and length 200, and "-5000" is cut to
          // the whole content. For empty content the length comes out as 0, which counts as a
          // miss.
          int64_t i = std::min(*n, size);
          r.start = size - i;
          r.length = size - r.start;
          if (r.length == 0) {
            noOverlap = true;
          } else {
            out.ranges.push_back(r);
          }
        }
      } else {
        auto a = parseNonNeg(start);
        if (!a) return RangeParse{{}, "invalid range"};
        if (*a >= size) {
          noOverlap = true;
        } else {
          r.start = *a;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto b = parseNonNeg(end);
            if (!b || r.start > *b) return RangeParse{{}, "invalid range"};
            // The end is inclusive and may lie past the content: "900-1999" of 1000 ends at 999
            // and has length 100.
            int64_t e = std::min(*b, size - 1);
            r.length = e - r.start + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (noOverlap && out.ranges.empty()) out.error = "invalid range: failed to overlap";
  return out;
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime, int64_t size,
                  std::string_view head, const RangeSender& send) {
  Headers& h = w.header();
  bool validTime = modTime > 0;
  if (validTime) h.set("Last-Modified", httpDate(modTime));
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string etag = h.get("Etag");

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  std::string im = r.header.get("If-Match");
  // If-Match shuts out If-Unmodified-Since, even when it passes. A lone "*" passes without
  // comparing tags.
  if (!im.empty()) {
    if (!anyTag(im) && !etagMatch(im, etag, true)) {
      w.writeHeader(412);
      return;
    }
  } else if (std::string ius = r.header.get("If-Unmodified-Since"); !ius.empty() && validTime) {
    // A date that does not parse is ignored rather than failing the request.
    if (auto t = parseHttpDate(ius); t && modTime > *t) {
      w.writeHeader(412);
      return;
    }
  }
  std::string inm = r.header.get("If-None-Match");
  if (!inm.empty()) {
    if (anyTag(inm) || etagMatch(inm, etag, false)) {
      if (getOrHead) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      // Both outcomes end the request here; If-Modified-Since below is looked at only when no
      // If-None-Match was sent.
      return;
    }
  } else if (std::string ims = r.header.get("If-Modified-Since"); !ims.empty() && getOrHead && validTime) {
    if (auto t = parseHttpDate(ims); t && modTime <= *t) {
      writeNotModified(w);
      return;
    }
  }
  std::string rangeHeader = getOrHead ? r.header.get("Range") : "";
  if (!rangeHeader.empty()) {
    std::string ir = r.header.get("If-Range");
    if (!ir.empty()) {
      bool honour;
      std::string_view irv = trim(ir);
      if (!irv.empty() && (irv[0] == '"' || irv.substr(0, 2) == "W/")) {
        // A range may only extend a copy that is byte for byte the same, hence the strong
        // comparison here and the exact date below. If it fails, the Range header is forgotten and
        // the whole content goes out with 200.
        honour = etagMatch(irv, etag, true);
      } else {
        auto t = parseHttpDate(irv);
        honour = t && validTime && *t == modTime;
      }
      if (!honour) rangeHeader.clear();
    }
  }

  if (!h.has("Content-Type")) {
    std::string ct = mimeByExt(name);
    h.set("Content-Type", ct.empty() ? detectContentType(head) : ct);
  }
  // Taken before a multipart answer replaces the header, because each part repeats the content's
  // own type.
  std::string ctype = h.get("Content-Type");

  RangeParse rp = parseRange(rangeHeader, size);
  if (!rp.error.empty()) {
    if (rp.error == "invalid range: failed to overlap") h.set("Content-Range", "bytes */" + std::to_string(size));
    error(w, rp.error, 416);
    return;
  }
  int64_t total = 0;
  for (auto& br : rp.ranges) total += br.length;
  // For size 100, the ranges 0-79 and 20-99 add up to 160, so they are dropped and the status
  // stays 200.
  if (total > size) rp.ranges.clear();  // more bytes than the content itself: send it whole

  int status = 200;
  int64_t sendSize = size;
  std::vector<std::string> partHeads;
  std::string boundary, tail;
  if (rp.ranges.size() == 1) {
    const ByteRange& br = rp.ranges[0];
    status = 206;
    sendSize = br.length;
    h.set("Content-Range", "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
                               std::to_string(size));
  } else if (rp.ranges.size() > 1) {
    status = 206;
    boundary = hexEncode(randomBytes(30));
    sendSize = 0;
    for (size_t i = 0; i < rp.ranges.size(); i++) {
      const ByteRange& br = rp.ranges[i];
      // The first delimiter has no line break before it, the later ones do, as the break after a
      // part's data belongs to the next delimiter. The heads are built in full now so that
      // sendSize counts exactly what is written below.
      std::string ph = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: bytes " + std::to_string(br.start) + "-" +
                       std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) +
                       "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += int64_t(ph.size()) + br.length;
      partHeads.push_back(std::move(ph));
    }
    tail = "\r\n--" + boundary + "--\r\n";
    sendSize += int64_t(tail.size());
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  // No length is declared when the handler set a Content-Encoding.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  // HEAD gets the same status and headers as GET, including the length, and stops before the
  // bytes.
  if (r.method == "HEAD") return;
  if (rp.ranges.size() == 1) {
    send(w, rp.ranges[0].start, rp.ranges[0].length);
  } else if (rp.ranges.size() > 1) {
    for (size_t i = 0; i < rp.ranges.size(); i++) {
      w.write(partHeads[i]);
      send(w, rp.ranges[i].start, rp.ranges[i].length);
    }
    w.write(tail);
  } else {
    send(w, 0, size);
  }
}

void serveFile(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime, int fd, int64_t size) {
  char head[512];
  // pread leaves the descriptor's offset alone. If it fails, the sample is empty and sniffing
  // falls back to plain text.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  serveContent(w, r, name, modTime, size, std::string_view(head, size_t(n > 0 ? n : 0)),
               [fd](ResponseWriter& out, int64_t off, int64_t len) { out.sendFile(fd, off, len); });
}

}  // namespace th::http
