/*
 * Keeps the file index in one in-memory table and in a MessagePack file. idxLoad fills the table
 * through PackReader; when the file can be neither read nor set aside it leaves loaded false, and
 * idxSave then refuses to write over it. The functions that remove or move entries load first,
 * change the table under its write lock and set dirty. idxSave copies the entries under the read
 * lock and writes them through PackWriter without it, into a temporary file that replaces the old
 * one by a rename.
 */
#include "files/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/namebytes.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/log.h"

namespace th {

namespace {

// The most text kept for one entry, in bytes.
constexpr size_t kMaxText = 16384;
constexpr uint64_t kMiB = 1024 * 1024;

// Zero means no override, and idxTextBudget then computes the budget from the memory size.
std::atomic<uint64_t> budgetOverride{0};
std::atomic<uint64_t> filesWritten{0};
std::atomic<void (*)()> saveHook{nullptr};
// True while a save waits for saveMu and has not yet taken its copy of the table.
std::atomic<bool> saveQueued{false};
std::mutex saveMu;  // one save at a time; taken before the index lock

std::string indexDir() { return joinPath(settings().dataDir, "index"); }
std::string indexFile() { return joinPath(indexDir(), "index.gob"); }

// The extension with its dot, only ASCII letters lowered: "/a.b/C.TXT" gives ".txt", "/a.b/c"
// gives "", and ".profile" counts as an extension in full.
std::string lowerExt(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// ---- The file's form: one MessagePack array of maps from field names to values. ----

class PackWriter {
 public:
  // The descriptor stays the caller's. There is no flush on destruction, so flush must be called
  // before ok is asked and the file is closed.
  explicit PackWriter(int fd) : fd_(fd) { buf_.reserve(kBuf); }
  bool ok() const { return ok_; }
  void bytes(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    // What is buffered goes out first, so a large piece written directly still lands behind it.
    if (buf_.size() + n > kBuf) flush();
    if (n >= kBuf) { writeAll(c, n); return; }
    buf_.append(c, n);
  }
  void byte(uint8_t b) { char c = char(b); bytes(&c, 1); }
  // Big-endian, as MessagePack demands: 0x1234 with width 2 is written as 0x12, 0x34.
  void be(uint64_t v, int width) {
    char out[8];
    for (int i = 0; i < width; ++i) out[i] = char(v >> (8 * (width - 1 - i)));
    bytes(out, width);
  }
  void arrayHeader(uint32_t n) { byte(0xdd); be(n, 4); }
  void mapHeader(uint32_t n) {
    // The short form holds up to 15 pairs. An index entry has 17 or 18 and so takes the 16-bit
    // form, which ends at 65535.
    if (n < 16) byte(uint8_t(0x80 | n)); else { byte(0xde); be(n, 2); }
  }
  void str(std::string_view s) {
    size_t n = s.size();
    // The length goes into the first byte when it fits: "Path" is 0xa4 and four bytes. Longer
    // texts get a length of 1, 2 or 4 bytes.
    if (n < 32) byte(uint8_t(0xa0 | n));
    else if (n < 256) { byte(0xd9); be(n, 1); }
    else if (n < 65536) { byte(0xda); be(n, 2); }
    else { byte(0xdb); be(n, 4); }
    bytes(s.data(), n);
  }
  void integer(int64_t v) {
    // Uses four forms only: 5 and -5 take one byte, 200 takes 0xce and four bytes, -33 takes 0xd3
    // and eight.
    if (v >= 0 && v < 128) byte(uint8_t(v));
    else if (v < 0 && v >= -32) byte(uint8_t(int8_t(v)));
    else if (v >= 0 && v <= 0xffffffffLL) { byte(0xce); be(uint64_t(v), 4); }
    else { byte(0xd3); be(uint64_t(v), 8); }
  }
  void boolean(bool b) { byte(b ? 0xc3 : 0xc2); }
  void flush() {
    if (!buf_.empty()) writeAll(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  void writeAll(const char* p, size_t n) {
    // After the first error nothing more is written, and ok stays false. A partial write continues
    // with the rest.
    while (ok_ && n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
        err_ = errno;
        return;
      }
      p += w;
      n -= size_t(w);
    }
  }
  int fd_;
  bool ok_ = true;
  int err_ = 0;
  std::string buf_;
};

void writeEntry(PackWriter& w, const IdxEntry& e) {
  // The count must equal the pairs written below, or the reader takes the next entry's bytes for
  // fields. A new field needs a change here, below and in readEntry. TakenName is written only
  // when true; left out, it keeps its default on reading.
  w.mapHeader(e.TakenName ? 18 : 17);
  w.str("Path"); w.str(e.Path);
  w.str("Name"); w.str(e.Name);
  w.str("Kind"); w.str(e.Kind);
  w.str("Size"); w.integer(e.Size);
  w.str("MTime"); w.integer(e.MTime);
  w.str("Taken"); w.integer(e.Taken);
  w.str("Place"); w.str(e.Place);
  w.str("Text"); w.str(e.Text);
  w.str("Caption"); w.str(e.Caption);
  w.str("Tags"); w.str(e.Tags);
  w.str("CapTry"); w.integer(e.CapTry);
  w.str("CapMan"); w.boolean(e.CapMan);
  w.str("CapDev"); w.boolean(e.CapDev);
  w.str("CapBy"); w.str(e.CapBy);
  w.str("CapRedo"); w.str(e.CapRedo);
  w.str("PdfV"); w.integer(e.PdfV);
  w.str("CapNo"); w.boolean(e.CapNo);
  if (e.TakenName) { w.str("TakenName"); w.boolean(true); }
}

// Reads the file through a fixed buffer; any malformed or cut input makes it fail for good.
class PackReader {
 public:
  // The file size bounds every length: unread buffered bytes plus left_ are all that a value can
  // still use.
  PackReader(int fd, uint64_t fileSize) : fd_(fd), left_(fileSize) {}
  bool failed() const { return failed_; }
  int readErr() const { return readErr_; }
  bool atEnd() {
    // Also true after a read error, so readErr has to be asked separately.
    return pos_ == end_ && !fill(1);
  }

  bool u8(uint8_t& out) {
    if (!need(1)) return false;
    out = uint8_t(buf_[pos_++]);
    return true;
  }
  bool be(int width, uint64_t& out) {
    if (!need(size_t(width))) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = (out << 8) | uint8_t(buf_[pos_++]);
    return true;
  }
  bool raw(size_t n, std::string& out) {
    // A length beyond what the file still holds is a broken file, not an allocation.
    if (n > (end_ - pos_) + left_) return fail();
    out.clear();
    out.reserve(n);
    while (n > 0) {
      // Texts may be longer than the buffer; they are copied out piece by piece as it refills.
      if (pos_ == end_ && !fill(1)) return fail();
      size_t take = std::min(n, end_ - pos_);
      out.append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool skipBytes(uint64_t n) {
    if (n > (end_ - pos_) + left_) return fail();
    while (n > 0) {
      if (pos_ == end_ && !fill(1)) return fail();
      size_t take = size_t(std::min<uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // A container header: true with its count when the next value is an array (or a map).
  bool arrayHeader(uint64_t& n) {
    uint8_t t;
    if (!u8(t)) return false;
    // The low four bits are the count: 0x93 announces three elements.
    if ((t & 0xf0) == 0x90) { n = t & 0x0f; return true; }
    if (t == 0xdc) return be(2, n);
    if (t == 0xdd) return be(4, n);
    return fail();
  }
  bool mapHeader(uint64_t& n) {
    uint8_t t;
    if (!u8(t)) return false;
    if ((t & 0xf0) == 0x80) { n = t & 0x0f; return true; }
    if (t == 0xde) return be(2, n);
    if (t == 0xdf) return be(4, n);
    return fail();
  }
  bool str(std::string& out) {
    uint8_t t;
    if (!u8(t)) return false;
    uint64_t n;
    // The low five bits are the length: 0xa4 announces four bytes.
    if ((t & 0xe0) == 0xa0) n = t & 0x1f;
    else if (t == 0xd9) { if (!be(1, n)) return false; }
    else if (t == 0xda) { if (!be(2, n)) return false; }
    else if (t == 0xdb) { if (!be(4, n)) return false; }
    else if (t == 0xc0) { out.clear(); return true; }  // nil reads as the empty text
    else return fail();
    return raw(size_t(n), out);
  }
  bool integer(int64_t& out) {
    // Takes every integer width of MessagePack, more than PackWriter produces.
    uint8_t t;
    if (!u8(t)) return false;
    uint64_t v;
    if (t < 0x80) { out = t; return true; }
    // The byte is itself the signed value: 0xfb is -5.
    if (t >= 0xe0) { out = int8_t(t); return true; }
    switch (t) {
      case 0xcc: if (!be(1, v)) return false; out = int64_t(v); return true;
      case 0xcd: if (!be(2, v)) return false; out = int64_t(v); return true;
      case 0xce: if (!be(4, v)) return false; out = int64_t(v); return true;
      case 0xcf: if (!be(8, v)) return false; out = int64_t(v); return true;
      // The signed forms go through the type of their own width so that the sign is kept: 0xd0
      // 0xfb gives -5, not 251.
      case 0xd0: if (!be(1, v)) return false; out = int8_t(v); return true;
      case 0xd1: if (!be(2, v)) return false; out = int16_t(v); return true;
      case 0xd2: if (!be(4, v)) return false; out = int32_t(v); return true;
      case 0xd3: if (!be(8, v)) return false; out = int64_t(v); return true;
      case 0xc0: out = 0; return true;
    }
    return fail();
  }
  bool boolean(bool& out) {
    uint8_t t;
    if (!u8(t)) return false;
    if (t == 0xc2 || t == 0xc0) { out = false; return true; }
    if (t == 0xc3) { out = true; return true; }
    return fail();
  }
  // Skips one value of any type (an unknown field), without recursion.
  bool skipValue() {
    // Counts the values still to be skipped. An array adds its elements and a map two per pair:
    // for 0x92 0x01 0x02 it goes 1, 0, 2, 1, 0. Deep nesting therefore costs no stack.
    uint64_t pending = 1;
    while (pending > 0) {
      --pending;
      uint8_t t;
      if (!u8(t)) return false;
      uint64_t n = 0;
      // These values consist of their first byte alone.
      if (t < 0x80 || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) continue;
      if ((t & 0xe0) == 0xa0) { if (!skipBytes(t & 0x1f)) return false; continue; }
      if ((t & 0xf0) == 0x90) { pending += t & 0x0f; continue; }
      if ((t & 0xf0) == 0x80) { pending += 2u * (t & 0x0f); continue; }
      switch (t) {
        case 0xcc: case 0xd0: if (!skipBytes(1)) return false; break;
        case 0xcd: case 0xd1: if (!skipBytes(2)) return false; break;
        case 0xce: case 0xd2: case 0xca: if (!skipBytes(4)) return false; break;
        case 0xcf: case 0xd3: case 0xcb: if (!skipBytes(8)) return false; break;
        case 0xd9: case 0xc4: if (!be(1, n) || !skipBytes(n)) return false; break;
        case 0xda: case 0xc5: if (!be(2, n) || !skipBytes(n)) return false; break;
        case 0xdb: case 0xc6: if (!be(4, n) || !skipBytes(n)) return false; break;
        // The fixed extension forms hold a type byte and 1, 2, 4, 8 or 16 bytes of data, hence 2,
        // 3, 5, 9 and 17.
        case 0xd4: if (!skipBytes(2)) return false; break;
        case 0xd5: if (!skipBytes(3)) return false; break;
        case 0xd6: if (!skipBytes(5)) return false; break;
        case 0xd7: if (!skipBytes(9)) return false; break;
        case 0xd8: if (!skipBytes(17)) return false; break;
        // The length leaves out the type byte, so one more is skipped.
        case 0xc7: if (!be(1, n) || !skipBytes(n + 1)) return false; break;
        case 0xc8: if (!be(2, n) || !skipBytes(n + 1)) return false; break;
        case 0xc9: if (!be(4, n) || !skipBytes(n + 1)) return false; break;
        case 0xdc: if (!be(2, n)) return false; pending += n; break;
        case 0xdd: if (!be(4, n)) return false; pending += n; break;
        case 0xde: if (!be(2, n)) return false; pending += 2 * n; break;
        case 0xdf: if (!be(4, n)) return false; pending += 2 * n; break;
        // Only 0xc1 gets here, a byte MessagePack never uses.
        default: return fail();
      }
      // Every pending value needs at least one byte of the file.
      if (pending > (end_ - pos_) + left_) return fail();
    }
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool need(size_t n) {
    if (end_ - pos_ >= n) return true;
    if (!fill(n)) return fail();
    return true;
  }
  // Keeps the unread bytes and reads more until `n` are buffered; false at end or on error.
  bool fill(size_t n) {
    // Moving the unread bytes to the front makes room behind them. n must not exceed the buffer
    // size; the callers ask for at most 8 bytes.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ - pos_ < n) {
      if (left_ == 0) return false;
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Kept apart from failed_ so that readIndexFile can tell a disk error from a damaged file.
        readErr_ = errno;
        return false;
      }
      if (r == 0) return false;
      end_ += size_t(r);
      // Stops at zero if the file has grown since its size was taken.
      left_ -= std::min<uint64_t>(left_, uint64_t(r));
    }
    return true;
  }

  int fd_;
  uint64_t left_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  size_t pos_ = 0, end_ = 0;
  bool failed_ = false;
  int readErr_ = 0;
};

// Fields may come in any order: a missing one keeps its default, a repeated one takes the last
// value, and an unknown one is skipped.
bool readEntry(PackReader& r, IdxEntry& e) {
  uint64_t n;
  if (!r.mapHeader(n)) return false;
  std::string key, s;
  for (uint64_t i = 0; i < n; ++i) {
    if (!r.str(key)) return false;
    bool ok = true;
    auto text = [&](IdxText& out) {
      // The text is moved out of s, which then gets a fresh string for the next field.
      ok = r.str(s);
      out = IdxText(std::move(s));
      s = std::string();
    };
    if (key == "Path") ok = r.str(e.Path);
    else if (key == "Name") ok = r.str(e.Name);
    else if (key == "Kind") ok = r.str(e.Kind);
    else if (key == "Size") ok = r.integer(e.Size);
    else if (key == "MTime") ok = r.integer(e.MTime);
    else if (key == "Taken") ok = r.integer(e.Taken);
    else if (key == "Place") ok = r.str(e.Place);
    else if (key == "Text") text(e.Text);
    else if (key == "Caption") text(e.Caption);
    else if (key == "Tags") text(e.Tags);
    else if (key == "CapTry") ok = r.integer(e.CapTry);
    else if (key == "CapMan") ok = r.boolean(e.CapMan);
    else if (key == "CapDev") ok = r.boolean(e.CapDev);
    else if (key == "CapBy") ok = r.str(e.CapBy);
    else if (key == "CapRedo") ok = r.str(e.CapRedo);
    else if (key == "PdfV") {
      int64_t v = 0;
      // Checked before narrowing to eight bits: 256 would otherwise turn into 0. An entry that
      // fails here is dropped by the caller.
      ok = r.integer(v) && v >= 0 && v <= 255;
      e.PdfV = uint8_t(v);
    } else if (key == "CapNo") ok = r.boolean(e.CapNo);
    else if (key == "TakenName") ok = r.boolean(e.TakenName);
    else ok = r.skipValue();
    if (!ok) return false;
  }
  return true;
}

// Missing starts an empty index. Broken is set aside, and so is Unreadable unless the cause is a
// passing shortage.
enum class LoadOutcome { Loaded, Missing, Broken, Unreadable };

// Decodes the file into `out`; nothing is added on any failure.
LoadOutcome readIndexFile(const std::string& path, std::unordered_map<std::string, std::shared_ptr<IdxEntry>>& out,
                          int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? LoadOutcome::Missing : LoadOutcome::Unreadable;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return LoadOutcome::Unreadable;
  }
  PackReader r(fd, uint64_t(st.st_size));
  std::unordered_map<std::string, std::shared_ptr<IdxEntry>> got;
  uint64_t n = 0;
  bool ok = r.arrayHeader(n);
  uint64_t total = 0;
  for (uint64_t i = 0; ok && i < n; ++i) {
    auto e = std::make_shared<IdxEntry>();
    ok = readEntry(r, *e);
    if (!ok) break;
    // The text budget applies on loading too: total runs over the whole file, so once it is used
    // up, later entries come in without their text.
    if (!e->Text.empty()) e->Text = IdxText(idxTrimText(e->Path, e->Text, total));
    // Copied first, because e no longer points to the entry after the move. When a path occurs
    // twice, the last entry stays.
    std::string key = e->Path;
    got[key] = std::move(e);
  }
  if (ok && !r.atEnd()) ok = false;  // trailing bytes: not a file this code wrote
  int readErr = r.readErr();
  ::close(fd);
  // Asked before ok: a read error also fails the decoding and would otherwise pass for a broken
  // file.
  if (readErr != 0) {
    err = readErr;
    return LoadOutcome::Unreadable;
  }
  if (!ok) return LoadOutcome::Broken;
  out = std::move(got);
  return LoadOutcome::Loaded;
}

}  // namespace

IdxTable& idx() {
  // Lives for the process: detached tasks (an upload's index update, say) may still use it while
  // the program's static objects are being destroyed at exit.
  static IdxTable& t = *new IdxTable;
  return t;
}

bool idxWantText(std::string_view path) {
  static const char* const wanted[] = {".txt",  ".md",   ".markdown", ".csv",  ".tsv", ".srt", ".vtt", ".html",
                                       ".htm",  ".docx", ".pptx",     ".xlsx", ".odt", ".ods", ".odp", ".pdf"};
  std::string ext = lowerExt(path);
  // Only the extension decides, in any ASCII case: "Notes.MD" qualifies, a name without a dot does
  // not.
  if (ext.empty()) return false;
  for (const char* w : wanted)
    if (ext == w) return true;
  return false;
}

uint64_t idxTextBudget() {
  if (uint64_t o = budgetOverride.load()) return o;
  static const uint64_t budget = [] {
    uint64_t ram = totalMemory();
    if (ram == 0) return 256 * kMiB;
    // A sixteenth of the memory within fixed limits: 1 GiB gives 64 MiB, 256 MiB is raised to 32
    // MiB, and from 4 GiB on it stays at 256 MiB.
    return std::clamp<uint64_t>(ram / 16, 32 * kMiB, 256 * kMiB);
  }();
  return budget;
}

std::string idxTrimText(std::string_view path, std::string_view text, uint64_t& total) {
  // The budget is tested before adding, so the last text accepted may exceed it by up to kMaxText
  // bytes.
  if (!idxWantText(path) || total >= idxTextBudget()) return "";
  if (text.size() > kMaxText) {
    text = text.substr(0, kMaxText);
    // The cut may fall inside a UTF-8 character. At most three bytes of a four-byte one can be
    // left over, so three steps are enough.
    for (int i = 0; i < 3 && !validUtf8Bytes(text); ++i) text.remove_suffix(1);
  }
  total += text.size();
  return std::string(text);
}

// Copies what belongs to the caption and leaves the path, size, times and text of the target
// alone; CapTry is not copied either.
void idxCopyCaption(IdxEntry& to, const IdxEntry& from) {
  to.Caption = from.Caption;
  to.Tags = from.Tags;
  to.CapMan = from.CapMan;
  to.CapDev = from.CapDev;
  to.CapBy = from.CapBy;
  to.CapRedo = from.CapRedo;
  to.CapNo = from.CapNo;
}

// True for a PDF that has no text and whose PdfV is still 0.
bool pdfRedo(const IdxEntry& e) { return e.Text.empty() && e.PdfV == 0 && lowerExt(e.Path) == ".pdf"; }

void idxLoad() {
  IdxTable& t = idx();
  {
    // Looking takes the lock for reading only: every search calls this, and a write would
    // tell the search's flat copy that the table may have changed.
    std::shared_lock l(t.mu);
    if (t.loaded) return;
  }
  std::unique_lock l(t.mu);
  // Another thread may have loaded the table between the two locks.
  if (t.loaded) return;
  std::unordered_map<std::string, std::shared_ptr<IdxEntry>> got;
  int err = 0;
  std::string path = indexFile();
  // No save runs before the table is loaded: a temporary file here is left by a save that
  // was cut short (a kill, a power cut).
  ::unlink((path + ".tmp").c_str());
  switch (readIndexFile(path, got, err)) {
    case LoadOutcome::Missing:
      // No file counts as loaded, with an empty table, so that the first save can create one.
      break;
    case LoadOutcome::Unreadable:
      // Short of descriptors or memory: the file is fine, a later call reads it. Anything
      // else (a folder or a file of another user in its place) does not mend itself: it is
      // set aside, kept as it was, and the index starts again so that saving resumes.
      if (err == EMFILE || err == ENFILE || err == ENOMEM) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) logf("搜尋索引讀不到（%v），先不存檔，稍後再試", errnoText(err));
        // loaded stays false, so the next call tries again and idxSave writes nothing until then.
        return;
      }
      // Must succeed before loaded becomes true, as the next save would replace the file. An
      // earlier ".unreadable" file is overwritten.
      if (::rename(path.c_str(), (path + ".unreadable").c_str()) != 0) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
          logf("搜尋索引 %s 讀不到（%v），也無法移開（%v），先不存檔", path, errnoText(err), errnoText(errno));
        return;
      }
      logf("搜尋索引 %s 讀不到（%v），已移到 index.gob.unreadable，重新建立索引", path, errnoText(err));
      break;
    case LoadOutcome::Broken:
      if (::rename(path.c_str(), (path + ".broken").c_str()) != 0) {
        logf("搜尋索引 %s 壞了，也無法移開（%v），先不存檔", path, errnoText(errno));
        return;
      }
      logf("搜尋索引 %s 壞了，已移到 index.gob.broken，重新建立索引", path);
      break;
    case LoadOutcome::Loaded:
      if (t.entries.empty()) {
        t.entries = std::move(got);
      } else {
        // Entries stored while an earlier read failed are newer; the file adds the rest and
        // gives them back captions they did not have.
        for (auto& [p, e] : got) {
          auto it = t.entries.find(p);
          if (it == t.entries.end()) {
            t.entries.emplace(p, std::move(e));
          } else if (it->second->Caption.empty() && !e->Caption.empty()) {
            idxCopyCaption(*it->second, *e);
          }
        }
        // The merged table differs from the file, so it needs saving.
        t.dirty = true;
      }
      break;
  }
  t.loaded = true;
}

void idxSave() {
  // One waiting save is enough for several callers: while A writes and B waits, C returns at once,
  // because B has yet to copy the table and will include C's change.
  if (saveQueued.exchange(true)) return;
  std::lock_guard sl(saveMu);
  // Cleared before the copy is taken. If it were cleared afterwards, a change made in between
  // could find a save still queued and never be written.
  saveQueued.store(false);
  IdxTable& t = idx();
  std::vector<IdxEntry> snap;
  {
    std::shared_lock l(t.mu);
    if (!t.loaded) return;  // the file could not be read: never replace it
    snap.reserve(t.entries.size());
    // Entries are copied, not shared, so they can be written without the index lock while others
    // change the table.
    for (const auto& [p, e] : t.entries) snap.push_back(*e);
    t.dirty = false;  // writers set it under the write lock, so no change slips between
  }
  if (auto hook = saveHook.load()) hook();

  auto failed = [&] {
    // Takes the write lock, so it may only be called without the index lock held. Setting dirty
    // again marks the changes as still unsaved.
    std::unique_lock l(t.mu);
    t.dirty = true;
  };
  std::string dir = indexDir();
  ::mkdir(dir.c_str(), 0755);
  std::string path = indexFile();
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  ::fchmod(fd, 0600);  // an older temporary file may carry a wider mode
  PackWriter w(fd);
  w.arrayHeader(uint32_t(snap.size()));
  for (const IdxEntry& e : snap) writeEntry(w, e);
  w.flush();
  // The data must be on disk before the rename, or a power cut could leave the final name on an
  // incomplete file.
  bool ok = w.ok() && ::fsync(fd) == 0;
  // close stands first so that it runs even when writing has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return failed();
  }
  // The rename is a change to the folder and needs its own flush to survive a power cut.
  fsyncDir(dir);
  filesWritten.fetch_add(1);
}

namespace {

bool atOrBelow(const std::string& top, const std::string& p) {
  // The character after the prefix must be a slash: "/a/b" covers "/a/b/c" but not "/a/bc". The
  // root "/" already ends in one.
  return p.size() >= top.size() && p.compare(0, top.size(), top) == 0 &&
         (p.size() == top.size() || top == "/" || p[top.size()] == '/');
}

}  // namespace

void idxRemoveBelow(const std::string& path) {
  // Loading comes first, or a later load would bring the removed entries back from the file. It
  // must stay outside the lock below, because idxLoad takes the same one.
  idxLoad();
  IdxTable& t = idx();
  std::unique_lock l(t.mu);
  if (!t.loaded) return;
  const size_t before = t.entries.size();
  std::erase_if(t.entries, [&](const auto& kv) { return atOrBelow(path, kv.first); });
  if (t.entries.size() != before) t.dirty = true;
}

void idxMoveBelow(const std::string& from, const std::string& to) {
  if (from == to) return;
  idxLoad();
  IdxTable& t = idx();
  std::unique_lock l(t.mu);
  if (!t.loaded) return;
  std::vector<std::shared_ptr<IdxEntry>> moved;
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (!atOrBelow(from, it->first)) {
      ++it;
      continue;
    }
    // Readers may hold the old entry without the lock: the moved one is a copy.
    auto e = std::make_shared<IdxEntry>(*it->second);
    // Only the front part changes: moving "/a/x" to "/b/y" turns "/a/x/p.jpg" into "/b/y/p.jpg".
    e->Path = to + it->first.substr(from.size());
    // Only the moved item itself can get a new name and so a new kind; entries below it keep
    // theirs.
    if (it->first.size() == from.size()) {
      e->Name = e->Path.substr(e->Path.rfind('/') + 1);
      e->Kind = kindOf(e->Name);
    }
    moved.push_back(std::move(e));
    it = t.entries.erase(it);
  }
  // Added after the walk: inserting during it could invalidate the iterator or meet a moved entry
  // again. An entry already at the new path is replaced.
  for (auto& e : moved) {
    std::string key = e->Path;
    t.entries[key] = std::move(e);
  }
  if (!moved.empty()) t.dirty = true;
}

void idxResetForTest(uint64_t textBudget) {
  IdxTable& t = idx();
  std::unique_lock l(t.mu);
  t.entries.clear();
  // The next idxLoad reads the file again. A textBudget of 0 restores the computed budget.
  t.loaded = false;
  t.dirty = false;
  budgetOverride.store(textBudget);
}

uint64_t idxFilesWritten() { return filesWritten.load(); }
bool idxSaveQueued() { return saveQueued.load(); }
// The hook runs between copying the table and writing the file, with saveMu held and the index
// lock free. It may change the index but must not call idxSave, which would wait for its own lock.
void idxSetSaveHook(void (*hook)()) { saveHook.store(hook); }

}  // namespace th
