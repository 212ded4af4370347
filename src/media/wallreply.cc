/*
 * Builds the album reply around day groups kept with a cached walk. writeAlbum sends a whole list
 * from its stored JSON text or deflate stream, and writes fresh text when a limit cuts the list.
 * Groups are made before the head and tail because the tail carries their HEIC count. writeGroups
 * produces the group text for both stored forms, each built once per walk in the shared AlbumText.
 * sendGzip then joins the pieces without recompressing the middle.
 */
#include "media/wallreply.h"

#include <zlib.h>

#include <functional>
#include <stdexcept>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/roots.h"
#include "media/ffmpeg.h"
#include "server/errors.h"
#include "server/reply.h"

namespace th {

namespace {

constexpr int64_t kSec = 1000000000;
constexpr size_t kGzipFrom = 32768;  // smaller replies go out plain, as writeJSONz sends them
constexpr size_t kSpill = 1 << 16;

// Rounds down rather than toward zero, so times before 1970 get the right second: -1 ns gives 0 -
// 1 = -1, while -1000000000 divides evenly and stays -1.
int64_t secondOf(int64_t ns) { return ns / kSec - (ns % kSec != 0 && ns < 0); }

// Whether dumpJson writes s unchanged between its quotes: no control character, none of
// " \ < > &, well-formed UTF-8 and neither U+2028 nor U+2029.
bool plainJsonText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
      i++;
      continue;
    }
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      const unsigned c1 = p[i + 1];
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // be a UTF-16 surrogate.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      if (c == 0xE2 && c1 == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const unsigned c1 = p[i + 1];
      // F0 needs a second byte of at least 90 to rule out overlong forms, F4 one of at most 8F to
      // stay within U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Writes the day groups of the first n items in pieces; returns the HEIC count among them.
int writeGroups(const std::vector<photo>& list, size_t n, const std::function<void(std::string_view)>& out) {
  std::string buf;
  buf.reserve(kSpill + 4096);
  buf += '[';
  std::string day, hm, lastDay;
  int64_t lastSec = 0;
  bool open = false, haveTime = false;
  int heic = 0;
  for (size_t i = 0; i < n; i++) {
    const photo& p = list[i];
    const int64_t sec = secondOf(p.T);
    // Photos of the same second reuse the day and time. haveTime is needed because lastSec starts
    // at 0, itself a valid second.
    if (!haveTime || sec != lastSec) {
      albumDayTime(p.T, day, hm);
      lastSec = sec;
      haveTime = true;
    }
    // Grouping relies on the list being sorted by time; otherwise one day could appear as several
    // groups.
    if (!open || day != lastDay) {
      if (open) buf += "]},";
      buf += "{\"date\":";
      appendJsonString(buf, day);
      buf += ",\"items\":[";
      lastDay = day;
      open = true;
    } else {
      buf += ',';
    }
    buf += "{\"path\":";
    appendJsonString(buf, p.Path);
    buf += ",\"name\":";
    appendJsonString(buf, p.Name);
    buf += ",\"time\":";
    appendJsonString(buf, hm);
    std::string_view src = p.Src;
    // A bare "exif" shrinks to nothing, so "src" is left out; "name" and "file" pass unchanged.
    if (hasPrefix(src, "exif")) src.remove_prefix(4);
    if (!src.empty()) {
      buf += ",\"src\":";
      appendJsonString(buf, src);
    }
    if (p.Video) buf += ",\"v\":true";
    if (!p.Ver.empty()) {
      buf += ",\"m\":";
      appendJsonString(buf, p.Ver);
    }
    buf += '}';
    const std::string ext = fileExt(p.Name);
    if (ext == ".heic" || ext == ".heif") heic++;
    if (buf.size() >= kSpill) {
      out(buf);
      buf.clear();
    }
  }
  if (open) buf += "]}";
  buf += ']';
  out(buf);
  return heic;
}

// A raw deflate stream (no header) at level 1, fed in pieces; cut with a sync flush, it can
// be followed by more blocks of the same stream.
class RawDeflate {
 public:
  RawDeflate() {
    if (deflateInit2(&zs_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate init");
  }
  ~RawDeflate() { deflateEnd(&zs_); }
  // The zlib state belongs to this one z_stream; a copy would free it twice.
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;

  void feed(std::string_view in, int flush, std::string& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = uInt(in.size());
    for (;;) {
      const size_t have = out.size(), room = std::max<size_t>(in.size() / 2, 4096);
      out.resize(have + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      zs_.avail_out = uInt(room);
      const int rc = deflate(&zs_, flush);
      out.resize(have + room - zs_.avail_out);
      // Spare output room means the input is consumed and any flush is complete. If the room was
      // filled exactly, another round runs; with nothing left to do it may report Z_BUF_ERROR,
      // which is harmless, so only Z_STREAM_ERROR throws.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      if (zs_.avail_out != 0) return;
    }
  }

 private:
  z_stream zs_{};
};

// Text as stored (uncompressed) deflate blocks; the stream is byte-aligned before and after.
void putStored(std::string& out, std::string_view text, bool final) {
  // Runs at least once, so even empty text emits a block that can carry the final bit. 70000 bytes
  // become blocks of 65535 and 4465, and only the second may be final.
  do {
    const size_t n = std::min<size_t>(text.size(), 65535);
    const bool last = final && n == text.size();
    out.push_back(char(last ? 1 : 0));
    // The length and then its complement, low byte first: n = 300 gives 2C 01 D3 FE.
    out.push_back(char(n & 0xFF));
    out.push_back(char(n >> 8));
    out.push_back(char(~n & 0xFF));
    out.push_back(char((~n >> 8) & 0xFF));
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  } while (!text.empty());
}

uint32_t crcOf(std::string_view s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

const AlbumGroupsForm& plainGroups(AlbumText& t, const std::vector<photo>& list) {
  // Concurrent callers wait for the one building the text; if that throws, the flag stays unset
  // and a later caller tries again.
  std::call_once(t.plain.once, [&] {
    std::string text;
    t.plain.heic = writeGroups(list, list.size(), [&](std::string_view piece) { text += piece; });
    t.plain.textLen = text.size();
    t.plain.bytes = std::move(text);
  });
  return t.plain;
}

const AlbumGroupsForm& deflatedGroups(AlbumText& t, const std::vector<photo>& list) {
  std::call_once(t.deflated.once, [&] {
    RawDeflate z;
    std::string out;
    uLong crc = crc32(0, nullptr, 0);
    size_t len = 0;
    t.deflated.heic = writeGroups(list, list.size(), [&](std::string_view piece) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size()));
      len += piece.size();
      z.feed(piece, Z_NO_FLUSH, out);
    });
    // Pushes out what zlib still buffers and ends on a byte boundary without a final block.
    // Otherwise the last bytes would be missing and putStored's whole-byte headers could not
    // follow.
    z.feed("", Z_SYNC_FLUSH, out);
    out.shrink_to_fit();
    t.deflated.textLen = len;
    t.deflated.crc = uint32_t(crc);
    t.deflated.bytes = std::move(out);
  });
  return t.deflated;
}

void jsonReplyHeaders(http::ResponseWriter& w, size_t length, bool gzip) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  if (gzip) {
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
  }
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(200);
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// One gzip member around a deflate stream of three pieces: the head and the tail stored as
// they are (a few hundred bytes), the middle compressed once.
void sendGzip(http::ResponseWriter& w, const std::string& head, const AlbumGroupsForm& mid, const std::string& tail) {
  static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 4, 3};
  std::string first(kHeader, sizeof kHeader), last;
  // A head in front does not disturb the finished stream: deflate's back-references are relative
  // distances, and those of the middle stay within it. Only the tail may hold the final block.
  putStored(first, head, false);
  putStored(last, tail, true);
  // Joins the checksums in sending order. Each step needs the length of the piece being appended,
  // so the middle's text is not read again.
  uLong crc = crc32_combine(crcOf(head), mid.crc, z_off_t(mid.textLen));
  crc = crc32_combine(crc, crcOf(tail), z_off_t(tail.size()));
  putLE32(last, uint32_t(crc));
  putLE32(last, uint32_t(head.size() + mid.textLen + tail.size()));
  jsonReplyHeaders(w, first.size() + mid.bytes.size() + last.size(), true);
  w.write(first);
  w.write(mid.bytes);
  w.write(last);
}

void sendPlain(http::ResponseWriter& w, const std::string& head, std::string_view mid, const std::string& tail) {
  jsonReplyHeaders(w, head.size() + mid.size() + tail.size(), false);
  w.write(head);
  w.write(mid);
  w.write(tail);
}

}  // namespace

// Both paths must give the same bytes, so plainJsonText has to reject whatever dumpJson would
// change.
void appendJsonString(std::string& out, std::string_view s) {
  if (!plainJsonText(s)) {
    out += dumpJson(Json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

void writeAlbum(http::ResponseWriter& w, const http::Request& r, const Device& d, const std::string& root,
                const std::string& types, std::optional<int64_t> limit) {
  if (!isDir(root)) throw E("noFolder");
  bool wp, wv;
  albumKinds(types, wp, wv);
  auto res = scanMediaShared(root, kWallMax, wp, wv);
  const std::vector<photo>& list = *res->list;
  size_t n = list.size();
  // A missing, zero or negative limit keeps the full list, as does one at or above its size. With
  // 500 photos, a limit of 100 gives n = 100.
  if (limit && *limit > 0 && uint64_t(*limit) < n) n = size_t(*limit);
  const bool whole = n == list.size() && res->text;
  const bool gzip = acceptsGzip(r);

  // The groups first: the tail counts their HEIC photos.
  std::string cut;
  const AlbumGroupsForm* form = nullptr;
  int heic = 0;
  if (!whole) heic = writeGroups(list, n, [&](std::string_view piece) { cut += piece; });
  else {
    form = gzip ? &deflatedGroups(*res->text, list) : &plainGroups(*res->text, list);
    heic = form->heic;
  }

  // The total stays that of the full list even when a limit sends fewer; "heic" counts only the
  // photos sent.
  Json head = {{"path", root},
               {"name", baseName(root)},
               {"parent", parentOf(root)},
               {"total", list.size()},
               {"truncated", res->trunc}};
  Json tail = {{"heic", heic}, {"ffmpeg", !findFFmpeg().empty()}};
  // The parent goes in first so that addFolderRights can work on it. Keys the head already has are
  // updated there; the others go to the tail.
  Json rights = {{"parent", head["parent"]}};
  addFolderRights(rights, d, root);
  for (auto& el : rights.items()) (head.contains(el.key()) ? head : tail)[el.key()] = el.value();
  std::string headText = dumpJson(head), tailText = dumpJson(tail);
  // The head's closing brace and the tail's opening brace become commas, so that head, groups and
  // tail read as one object.
  headText.back() = ',';
  headText += "\"groups\":";
  tailText.front() = ',';

  const size_t midLen = whole ? form->textLen : cut.size();
  // The threshold applies to the uncompressed size. A small whole reply for a gzip client has its
  // deflated form already and now builds the plain one too, at little cost for so short a text.
  if (!gzip || headText.size() + midLen + tailText.size() < kGzipFrom) {
    sendPlain(w, headText, whole ? std::string_view(plainGroups(*res->text, list).bytes) : std::string_view(cut),
              tailText);
    return;
  }
  if (whole) {
    sendGzip(w, headText, *form, tailText);
    return;
  }
  const std::string z = gzipEncode(headText + cut + tailText, 1);
  jsonReplyHeaders(w, z.size(), true);
  w.write(z);
}

}  // namespace th
