/*
 * Turns JPEG, PNG and GIF bytes into opaque RGB pictures, then scales, rotates and re-encodes
 * them. Each decoder learns the declared size, has decodeAllowed judge it before pixel memory is
 * taken, and compares the clock with the deadline. JPEG needs its whole data in memory, while PNG
 * and GIF pull bytes from an ImageSource through library callbacks; their string_view forms wrap
 * the bytes in a MemImageSource. Codec failures come back as text when decoding and as an
 * exception when encoding. Codec state lives within one call, so calls share nothing here.
 */
#include "media/image.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "base/clock.h"
#include "base/fs.h"

namespace th {

namespace {

// Ties a codec handle to a scope, so the early returns below need no cleanup. The handle is null
// when the codec could not start, and err() then gives a fixed text because there is no handle to
// ask.
struct Tj {
  tjhandle h;
  explicit Tj(tjhandle x) : h(x) {}
  ~Tj() {
    if (h) tjDestroy(h);
  }
  std::string err() const { return h ? tjGetErrorStr2(h) : "cannot start the JPEG codec"; }
};

// PNG stores integers with the high byte first: 00 00 07 80 reads as 1920.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Go's NRGBA→premultiplied 16-bit colour, then its top byte.
inline uint8_t premul8(uint32_t c, uint32_t a) { return uint8_t(((c * 0x101) * a / 0xff) >> 8); }
// Blends a non-premultiplied channel with white, dividing without rounding: c = 100 at a = 128
// gives (12800 + 32385) / 255 = 177, and a = 0 gives 255.
inline uint8_t overWhite(uint32_t c, uint32_t a) { return uint8_t((c * a + 255 * (255 - a)) / 255); }

}  // namespace

// The two start bytes are compared first, so other formats are turned away without starting a
// codec.
bool jpegSize(std::string_view data, int& w, int& h) {
  if (data.size() < 3 || (unsigned char)data[0] != 0xFF || (unsigned char)data[1] != 0xD8) return false;
  Tj tj(tjInitDecompress());
  int ss = 0, cs = 0;
  return tj.h && tjDecompressHeader3(tj.h, (const unsigned char*)data.data(), (unsigned long)data.size(), &w, &h,
                                     &ss, &cs) == 0;
}

bool pngSize(std::string_view data, int& w, int& h) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes cover the 8-byte signature, the chunk's length and type (4 each), and the width and
  // height at offsets 16 and 20. IHDR has to be the first chunk, which is why fixed offsets work.
  if (data.size() < 24 || std::memcmp(data.data(), sig, 8) != 0 || data.substr(12, 4) != "IHDR") return false;
  auto p = (const unsigned char*)data.data();
  uint32_t uw = be32(p + 16), uh = be32(p + 20);
  // Both sides must be non-zero and fit a signed int, since they are handed out as int. The
  // outputs are written only after this test.
  if (uw == 0 || uh == 0 || uw > 0x7fffffff || uh > 0x7fffffff) return false;
  w = int(uw);
  h = int(uh);
  return true;
}

bool gifSize(std::string_view data, int& w, int& h) {
  if (data.size() < 10 || (data.substr(0, 6) != "GIF87a" && data.substr(0, 6) != "GIF89a")) return false;
  auto p = (const unsigned char*)data.data();
  // GIF stores sizes low byte first: 40 01 is 0x0140 = 320. This is the logical screen, which can
  // differ from the size of the first frame that decodeGIF returns, and a zero side is passed on
  // as it stands.
  w = p[6] | p[7] << 8;
  h = p[8] | p[9] << 8;
  return true;
}

std::string decodeAllowed(int64_t w, int64_t h, uint64_t bytes, const DecodeLimits& lim) {
  // The pixel rule comes first and applies even with no memory limit set. Both limits are
  // inclusive: 12000×10000 is exactly 120000000 and passes, 12001×10000 is refused.
  if (w * h > kMaxPixels) return "照片太大（" + std::to_string(w) + "×" + std::to_string(h) + "），不做縮圖";
  if (lim.maxBytes > 0 && bytes > lim.maxBytes)
    return "照片太大（" + std::to_string(w) + "×" + std::to_string(h) + "），記憶體不夠做縮圖";
  return "";
}

// Refills the buffer only once it is used up, so one call may give fewer than n bytes before the
// end. Callers that need an exact count have to loop, as pngRead and gifRead do.
size_t FdImageSource::read(char* out, size_t n) {
  if (off_ == len_) {
    ssize_t k;
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    do k = ::read(fd_, buf_.data(), buf_.size());
    while (k < 0 && errno == EINTR);
    if (k < 0) throw std::runtime_error("read: " + errnoText(errno));
    off_ = 0;
    len_ = size_t(k);
    if (k == 0) return 0;
  }
  size_t k = std::min(n, len_ - off_);
  std::memcpy(out, buf_.data() + off_, k);
  off_ += k;
  return k;
}

size_t MemImageSource::read(char* out, size_t n) {
  // off_ never passes the size, so the subtraction cannot wrap, and at the end it yields the 0
  // that means end of data.
  size_t k = std::min(n, d_.size() - off_);
  std::memcpy(out, d_.data() + off_, k);
  off_ += k;
  return k;
}

namespace {

bool pastDeadline(const DecodeLimits& lim) { return lim.deadlineNanos > 0 && clock().nowNanos() > lim.deadlineNanos; }
const char kTooLong[] = "解碼超過時限";
const char kGifTooLong[] = "gif: 解碼超過時限";

}  // namespace

// The pixel limit is applied to the size in the header, the memory limit to the scaled size that
// is really allocated. When an error text is returned, out may already have been sized or partly
// filled, so its content counts only after "".
std::string decodeJPEG(std::string_view data, Image& out, int fitLong, const DecodeLimits& lim) {
  Tj tj(tjInitDecompress());
  if (!tj.h) return tj.err();
  auto buf = (const unsigned char*)data.data();
  auto len = (unsigned long)data.size();
  int w = 0, h = 0, ss = 0, cs = 0;
  if (tjDecompressHeader3(tj.h, buf, len, &w, &h, &ss, &cs) != 0) return tj.err();
  tjscalingfactor f{1, 1};
  if (fitLong > 0) {
    int n = 0;
    tjscalingfactor* fs = tjGetScalingFactors(&n);
    const int longSide = std::max(w, h);
    for (int i = 0; i < n; ++i) {
      // Skips enlarging factors and those that leave the long side short. With a long side of 4000
      // and fitLong 1000, 1/8 gives 500 and is skipped, while 1/4 gives exactly 1000 and
      // qualifies.
      if (fs[i].num > fs[i].denom || TJSCALED(longSide, fs[i]) < fitLong) continue;
      // Compares the fractions by cross-multiplying, with no rounding: 3/8 replaces 1/2 because
      // 3·2 = 6 is less than 1·8 = 8.
      if (int64_t(fs[i].num) * f.denom < int64_t(f.num) * fs[i].denom) f = fs[i];
    }
  }
  const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
  const bool cmykForm = cs == TJCS_CMYK || cs == TJCS_YCCK;
  const uint64_t px = uint64_t(sw) * uint64_t(sh);
  // The CMYK path holds a 4-byte and a 3-byte buffer at the same time, hence 7 bytes a pixel
  // instead of 3.
  if (std::string e = decodeAllowed(w, h, px * (cmykForm ? 7 : 3), lim); !e.empty()) return e;
  if (pastDeadline(lim)) return kTooLong;
  // A progressive file with a flood of tiny scans would otherwise hold its slot for minutes.
  const int flags = TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS;
  // The codec also returns non-zero for damage it could work around. Such a warning keeps the
  // picture; only a real error rejects the file.
  auto failed = [&] { return tjGetErrorCode(tj.h) != TJERR_WARNING; };
  out.w = sw;
  out.h = sh;
  if (cmykForm) {
    std::vector<uint8_t> cmyk(size_t(sw) * sh * 4);
    if (tjDecompress2(tj.h, buf, len, cmyk.data(), sw, 0, sh, TJPF_CMYK, flags) != 0 && failed()) return tj.err();
    // Adobe files store inverted inks, so the stored bytes are the light that remains.
    out.rgb.resize(size_t(sw) * sh * 3);
    for (size_t i = 0, n = size_t(sw) * sh; i < n; ++i) {
      // Multiplying by 0x101 widens 0..255 to 0..65535, and the largest product still fits 32
      // bits. A stored ink of 200 with k = 128 gives 51400 · 32896 / 65535 = 25800, whose top byte
      // is 100.
      uint32_t k = cmyk[i * 4 + 3] * 0x101u;
      for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = uint8_t(((cmyk[i * 4 + c] * 0x101u) * k / 0xffff) >> 8);
    }
    return "";
  }
  out.rgb.resize(size_t(sw) * sh * 3);
  if (tjDecompress2(tj.h, buf, len, out.rgb.data(), sw, 0, sh, TJPF_RGB, flags) != 0 && failed()) return tj.err();
  return "";
}

namespace {

// Reached from both libpng callbacks: the read side uses the source and limits, the error side
// fills msg. The text is a plain array because a jump out of libpng runs no destructors.
struct PngSrc {
  ImageSource* in;
  const DecodeLimits* lim;
  char msg[200] = {0};
};

// libpng expects exactly n bytes, so short reads are gathered until the request is full, and an
// early end becomes an error. Checking the deadline here lets a slow decode stop between reads.
void pngRead(png_structp p, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSrc*>(png_get_io_ptr(p));
  if (pastDeadline(*s->lim)) png_error(p, kTooLong);
  size_t got = 0;
  try {
    while (got < n) {
      size_t k = s->in->read(reinterpret_cast<char*>(out) + got, n - got);
      if (k == 0) break;
      got += k;
    }
  } catch (const std::exception& e) {
    std::snprintf(s->msg, sizeof s->msg, "%s", e.what());
    png_longjmp(p, 1);
  }
  if (got < n) png_error(p, "unexpected EOF");
}

void pngError(png_structp p, png_const_charp msg) {
  auto* s = static_cast<PngSrc*>(png_get_error_ptr(p));
  // The first message wins, so a text already stored is not replaced by a later one. The size
  // refusal depends on this: it is passed in as msg itself, and copying the array onto itself must
  // not happen.
  if (!s->msg[0]) std::snprintf(s->msg, sizeof s->msg, "%s", msg);
  png_longjmp(p, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void pngWarn(png_structp, png_const_charp) {}

// Tells pngRowToRGB how wide the samples are and what to do with alpha. Rows have four channels in
// every form; the opaque ones just ignore the fourth.
enum class PngForm { Opaque8, Straight8, Premul8, Opaque16, Premul16 };

// One RGBA row (8 or 16 bits a channel, in host order) into 8-bit RGB.
void pngRowToRGB(const uint8_t* row, uint8_t* o, size_t w, PngForm form) {
  if (form == PngForm::Opaque16 || form == PngForm::Premul16) {
    auto* s = reinterpret_cast<const uint16_t*>(row);
    for (size_t i = 0; i < w; ++i, s += 4, o += 3)
      for (int c = 0; c < 3; ++c)
        o[c] = form == PngForm::Opaque16 ? uint8_t(s[c] >> 8) : uint8_t((uint32_t(s[c]) * s[3] / 0xffff) >> 8);
    return;
  }
  const uint8_t* s = row;
  for (size_t i = 0; i < w; ++i, s += 4, o += 3) {
    uint8_t r = s[0], g = s[1], b = s[2], a = s[3];  // o may overlap s when compacting in place
    const uint8_t in[3] = {r, g, b};
    for (int c = 0; c < 3; ++c)
      o[c] = form == PngForm::Opaque8 ? in[c] : form == PngForm::Straight8 ? overWhite(in[c], a) : premul8(in[c], a);
  }
}

// Decodes into out; only plain data lives across the jump. A non-interlaced picture passes
// through one row buffer; an interlaced one is gathered as 8-bit RGBA in out's own buffer
// and compacted in place.
bool pngDecodeInto(PngSrc& src, Image& out, std::vector<uint8_t>& row) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngError, pngWarn);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  // Errors in the libpng calls below land here a second time, with setjmp returning non-zero, and
  // the one cleanup serves them all. That is why the row buffer and the picture belong to the
  // caller, whose destructors still run.
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(p, &src, pngRead);
  // Lifts libpng's own limits on the sides, so that decodeAllowed decides which sizes are
  // accepted.
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  png_read_info(p, info);
  png_uint_32 pw = 0, ph = 0;
  int depth = 0, ct = 0, il = 0;
  png_get_IHDR(p, info, &pw, &ph, &depth, &ct, &il, nullptr, nullptr);
  const bool interlaced = il != PNG_INTERLACE_NONE;
  const uint64_t n = uint64_t(pw) * ph;
  {
    // The refusal string lives in its own block so it is destroyed before png_error jumps; only
    // the copy in msg crosses the jump.
    std::string refusal = decodeAllowed(pw, ph, n * (interlaced ? 4 : 3), *src.lim);
    std::snprintf(src.msg, sizeof src.msg, "%s", refusal.c_str());
  }
  if (src.msg[0]) png_error(p, src.msg);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  const bool alpha = (ct & PNG_COLOR_MASK_ALPHA) || trns;
  PngForm form;
  // Palette pictures take the premultiplied form even without transparency, which is harmless: at
  // alpha 255 premul8 returns the channel unchanged.
  if (ct == PNG_COLOR_TYPE_PALETTE) form = PngForm::Premul8;
  else if (depth == 16) form = alpha ? PngForm::Premul16 : PngForm::Opaque16;
  else form = alpha ? PngForm::Straight8 : PngForm::Opaque8;
  png_set_expand(p);
  png_set_gray_to_rgb(p);
  // Adds a fully opaque fourth channel where the file has none, so pngRowToRGB can step four
  // samples per pixel.
  if (!(ct & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(p, 0xffff, PNG_FILLER_AFTER);
  if (depth == 16 && interlaced) {
    // Interlaced pictures are kept whole, so 16-bit samples are cut to 8 bits on arrival to halve
    // that memory. The form must follow, or the rows would be read at the wrong width.
    png_set_strip_16(p);
    form = form == PngForm::Opaque16 ? PngForm::Opaque8 : PngForm::Premul8;
  } else if (depth == 16) {
    // PNG samples arrive high byte first; swapping lets pngRowToRGB read them as uint16_t.
    png_set_swap(p);
  }
  // Has to be requested before png_read_update_info, which fixes the row layout that stride is
  // taken from.
  const int passes = png_set_interlace_handling(p);
  png_read_update_info(p, info);
  const size_t stride = png_get_rowbytes(p, info);
  out.w = int(pw);
  out.h = int(ph);
  if (interlaced) {
    out.rgb.assign(size_t(n) * 4, 0);
    // Each pass visits all the rows and fills in only its own pixels, so the buffer must keep its
    // content between passes.
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < ph; ++y) png_read_row(p, out.rgb.data() + size_t(y) * stride, nullptr);
    // Going upwards is what makes compacting in place work: pixel i is read at 4i and written at
    // 3i, so a write never reaches pixels still to be read.
    for (png_uint_32 y = 0; y < ph; ++y)
      pngRowToRGB(out.rgb.data() + size_t(y) * stride, out.rgb.data() + size_t(y) * pw * 3, pw, form);
    out.rgb.resize(size_t(n) * 3);
  } else {
    // Rows are added as they arrive: a file that declares a large picture and then ends
    // costs only the rows it held.
    out.rgb.clear();
    out.rgb.reserve(size_t(n) * 3);
    row.resize(stride);
    for (png_uint_32 y = 0; y < ph; ++y) {
      png_read_row(p, row.data(), nullptr);
      out.rgb.resize(out.rgb.size() + size_t(pw) * 3);
      pngRowToRGB(row.data(), out.px(0, int(y)), pw, form);
    }
  }
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

}  // namespace

// Owns what pngDecodeInto uses across a jump. A failed decode leaves out empty, dropping rows that
// had already arrived.
std::string decodePNG(ImageSource& in, Image& out, const DecodeLimits& lim) {
  PngSrc src{&in, &lim};
  std::vector<uint8_t> row;
  if (!pngDecodeInto(src, out, row)) {
    out = Image();
    return src.msg[0] ? src.msg : "png: invalid format";
  }
  return "";
}

std::string decodePNG(std::string_view data, Image& out, const DecodeLimits& lim) {
  MemImageSource in(data);
  return decodePNG(in, out, lim);
}

namespace {

// Carries a read error around giflib: gifRead stores the text and reports no bytes, and gifFault
// prefers it to giflib's less exact code.
struct GifSrc {
  ImageSource* in;
  std::string err;
};

// giflib names only the codes it knows; any other (0 among them) has no text.
std::string gifFault(const GifSrc& s, int code) {
  if (!s.err.empty()) return "gif: " + s.err;
  const char* t = GifErrorString(code);
  return t ? std::string("gif: ") + t : "gif: error " + std::to_string(code);
}

// Exceptions stop here, since they must not travel through giflib's C code. giflib takes a count
// below n as a failed read.
int gifRead(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<GifSrc*>(g->UserData);
  try {
    size_t got = 0;
    while (got < size_t(n)) {
      size_t k = s->in->read(reinterpret_cast<char*>(out) + got, size_t(n) - got);
      if (k == 0) break;
      got += k;
    }
    return int(got);
  } catch (const std::exception& e) {
    s->err = e.what();
    return 0;
  }
}

}  // namespace

// Walks the records up to the first image and returns once it is decoded, leaving later frames
// unread. On an error out may hold some rows, so the returned text decides whether it is usable.
std::string decodeGIF(ImageSource& in, Image& out, const DecodeLimits& lim) {
  GifSrc src{&in, ""};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &err);
  if (!g) return gifFault(src, err);
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{g};
  auto fault = [&] { return gifFault(src, g->Error); };
  int transparent = -1;
  GifRecordType rt;
  do {
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return fault();
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fault();
      // ext[0] is the block's length, ext[1] its flags and ext[4] the transparent index: 04 01 0A
      // 00 07 makes index 7 transparent. Without the flag the value is -1, which no pixel index
      // equals.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be consumed before the next record type can be read. The
      // deadline is checked because an extension may have very many of them.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fault();
        if (pastDeadline(lim)) return kGifTooLong;
      }
    } else if (rt == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) return fault();
      const int w = g->Image.Width, h = g->Image.Height;
      // A frame's own colour table takes precedence over the shared one.
      ColorMapObject* cm = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
      if (w <= 0 || h <= 0) return "gif: empty frame";
      // A frame may claim more than the screen the header announced: judged on its own.
      if (int64_t(w) * h > kMaxPixels) return "gif: frame too large";
      if (std::string e = decodeAllowed(w, h, uint64_t(w) * h * 3, lim); !e.empty()) return e;
      if (!cm) return "gif: no color table";
      std::vector<GifPixelType> line(static_cast<size_t>(w));
      out.w = w;
      out.h = h;
      // An interlaced frame needs its whole picture at once; a plain one grows row by row, so
      // a file that ends early costs only the rows it held.
      const bool interlaced = g->Image.Interlace;
      if (interlaced) {
        out.rgb.assign(size_t(w) * h * 3, 0);
      } else {
        out.rgb.clear();
        out.rgb.reserve(size_t(w) * h * 3);
      }
      auto putRow = [&](int y) {
        uint8_t* o = out.px(0, y);
        for (int x = 0; x < w; ++x, o += 3) {
          int idx = line[size_t(x)];
          // The second test also keeps the lookup inside a table with fewer colours than the pixel
          // codes can express.
          if (idx == transparent || idx >= cm->ColorCount) continue;  // black: no colour there
          o[0] = cm->Colors[idx].Red;
          o[1] = cm->Colors[idx].Green;
          o[2] = cm->Colors[idx].Blue;
        }
      };
      auto getRow = [&](int y) {
        // Looks at the clock only on rows 0, 64, 128 and so on, to keep it cheap.
        if ((y & 63) == 0 && pastDeadline(lim)) return false;
        if (DGifGetLine(g, line.data(), w) == GIF_ERROR) return false;
        // The row is added after its line has been read and before putRow, which writes through a
        // pointer into it.
        if (!interlaced) out.rgb.resize(out.rgb.size() + size_t(w) * 3, 0);
        putRow(y);
        return true;
      };
      // getRow fails for two reasons and does not say which, so the deadline is tested again to
      // choose the text.
      auto rowFault = [&] { return pastDeadline(lim) ? std::string(kGifTooLong) : fault(); };
      if (interlaced) {
        // Interlaced rows come in four passes. For h = 10 the order is 0, 8, then 4, then 2, 6,
        // then 1, 3, 5, 7, 9.
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (int y = start[pass]; y < h; y += step[pass])
            if (!getRow(y)) return rowFault();
      } else {
        for (int y = 0; y < h; ++y)
          if (!getRow(y)) return rowFault();
      }
      return "";
    }
  } while (rt != TERMINATE_RECORD_TYPE);
  return "gif: no image";
}

std::string decodeGIF(std::string_view data, Image& out, const DecodeLimits& lim) {
  MemImageSource in(data);
  return decodeGIF(in, out, lim);
}

std::string encodeJPEG(const Image& img, int quality) {
  Tj tj(tjInitCompress());
  if (!tj.h) throw std::runtime_error(tj.err());
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // With buf null the codec allocates the output itself, so it has to be released with tjFree on
  // both paths.
  if (tjCompress2(tj.h, img.rgb.data(), img.w, 0, img.h, TJPF_RGB, &buf, &len, TJSAMP_420, quality, 0) != 0) {
    tjFree(buf);
    throw std::runtime_error("jpeg: " + tj.err());
  }
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  return out;
}

Image resize(const Image& src, int W, int H) {
  Image dst;
  dst.w = W;
  dst.h = H;
  dst.rgb.resize(size_t(W) * H * 3);
  // An empty source gives a black picture of the requested size, and the divisions below are
  // avoided.
  if (W <= 0 || H <= 0 || src.w <= 0 || src.h <= 0) return dst;
  const double sx = double(src.w) / W, sy = double(src.h) / H;
  // A ratio of 2.5 gives 3 samples an axis and 10 is capped at 4. Without reduction it is 1, which
  // picks the nearest pixel.
  const int k = sx > 1 ? std::min(4, int(std::ceil(sx))) : 1;
  std::vector<size_t> cols(size_t(W) * k);
  // Sample columns are the same for every row, so their byte offsets are worked out once. With
  // src.w = 1000 and W = 400, pixel 0 samples positions 0.42, 1.25 and 2.08, that is columns 0, 1
  // and 2. The clamp keeps rounding inside the row.
  for (int x = 0; x < W; ++x)
    for (int j = 0; j < k; ++j)
      cols[size_t(x) * k + j] = size_t(std::min(int((x + (j + 0.5) / k) * sx), src.w - 1)) * 3;
  std::vector<const uint8_t*> rows(static_cast<size_t>(k));
  const unsigned area = unsigned(k * k);
  uint8_t* o = dst.rgb.data();
  for (int y = 0; y < H; ++y) {
    for (int i = 0; i < k; ++i) rows[size_t(i)] = src.px(0, std::min(int((y + (i + 0.5) / k) * sy), src.h - 1));
    for (int x = 0; x < W; ++x, o += 3) {
      unsigned r = 0, g = 0, b = 0;
      const size_t* c = &cols[size_t(x) * k];
      for (int i = 0; i < k; ++i) {
        const uint8_t* row = rows[size_t(i)];
        for (int j = 0; j < k; ++j) {
          const uint8_t* p = row + c[j];
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      o[0] = uint8_t(r / area);
      o[1] = uint8_t(g / area);
      o[2] = uint8_t(b / area);
    }
  }
  return dst;
}

Image orientImage(Image img, int o) {
  if (o < 2 || o > 8) return img;
  const int W = img.w, H = img.h;
  Image d;
  // Orientations 5 to 8 exchange the axes, so width and height swap.
  d.w = o >= 5 ? H : W;
  d.h = o >= 5 ? W : H;
  d.rgb.resize(img.rgb.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int dx = x, dy = y;
      switch (o) {
        case 2: dx = W - 1 - x; break;
        case 3: dx = W - 1 - x; dy = H - 1 - y; break;
        case 4: dy = H - 1 - y; break;
        case 5: dx = y; dy = x; break;
        // A quarter turn clockwise: in a 3×2 picture the top left pixel (0,0) goes to (1,0), the
        // top right of the 2×3 result.
        case 6: dx = H - 1 - y; dy = x; break;
        case 7: dx = H - 1 - y; dy = W - 1 - x; break;
        case 8: dx = y; dy = W - 1 - x; break;
      }
      std::memcpy(d.px(dx, dy), img.px(x, y), 3);
    }
  return d;
}

// One scale serves both sides: 4000×3000 into 320 gives 0.08 and 320×240. A 10000×10 strip gives
// 0.032, and its height of 0.32 rounds to 0 and is raised to 1.
void fitSize(int w, int h, int size, int& outW, int& outH) {
  double scale = std::min(1.0, double(size) / double(std::max(w, h)));
  outW = std::max(1, int(std::lround(w * scale)));
  outH = std::max(1, int(std::lround(h * scale)));
}

}  // namespace th
