#include "files/indexer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <shared_mutex>
#include <cstring>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/namebytes.h"
#include "base/process.h"
#include "base/text.h"
#include "files/index.h"
#include "files/paths.h"
#include "files/pdftext.h"
#include "host/automount.h"
#include "household/space.h"
#include "media/exif.h"
#include "media/geo.h"
#include "server/config.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/state.h"

namespace th {

namespace {

constexpr size_t kMaxText = 16384;
constexpr int64_t kMaxFiles = 300000;
constexpr size_t kMemberRead = 8u << 20;    // bytes read of one office member
constexpr size_t kOfficeRead = 64u << 20;   // bytes read of all members of one file

std::mutex passMu;  // held for a whole pass; never waited for
WakeChan passWake;      // "a pass now, please", for the indexer task
std::atomic<bool> taskStop{false};
std::atomic<bool> passRunning{false};
std::atomic<int64_t> lastPassEnd{0};
std::atomic<int64_t> pdfDeadlineMs{60000};

std::mutex progMu;  // guards prog
struct Progress {
  std::vector<std::string> roots;
  int64_t walked = 0;
  std::string err;
  int64_t start = 0, end = 0;
  bool ran = false;
} prog;

// Drops every byte that is not part of a valid UTF-8 sequence.
std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = len != 0 && c <= 0xF4 && i + len <= n;
    if (ok) {
      unsigned char c1 = s[i + 1];
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      ok = c1 >= lo && c1 <= hi;
      for (size_t k = 2; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (!ok) {
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string lowerExt(std::string_view path) {
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : toLowerAscii(name.substr(dot));
}

// The paths a pass has seen: their bytes one after another in an arena, found again through
// an open-addressing table of hashes and arena offsets (no allocation per path).
class PathSet {
 public:
  explicit PathSet(size_t expect) {
    size_t n = 1024;
    while (n < expect * 2) n *= 2;
    slots_.resize(n);
    arena_.reserve(expect * 48);
  }
  void insert(std::string_view p) {
    const uint64_t h = hashOf(p);
    Slot* s = find(p, h);
    if (s->at != 0) return;
    *s = {h, arena_.size() + 1};
    const uint32_t len = uint32_t(p.size());
    arena_.append(reinterpret_cast<const char*>(&len), sizeof len).append(p);
    if (++used_ * 2 > slots_.size()) grow();
  }
  bool contains(std::string_view p) const { return const_cast<PathSet*>(this)->find(p, hashOf(p))->at != 0; }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0;  // 1 + the offset of the path's length in the arena; 0: free
  };
  static uint64_t hashOf(std::string_view p) { return std::hash<std::string_view>()(p); }
  std::string_view at(size_t a) const {
    uint32_t len;
    std::memcpy(&len, arena_.data() + a - 1, sizeof len);
    return {arena_.data() + a - 1 + sizeof len, len};
  }
  Slot* find(std::string_view p, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.at == 0 || (s.hash == h && at(s.at) == p)) return &s;
    }
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.at == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].at != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::string arena_;
  size_t used_ = 0;
};

bool skippedName(std::string_view name) {
  return !name.empty() && (name[0] == '.' || name[0] == '$' || name[0] == '@' || name[0] == '#');
}

bool toolFolder(std::string_view name) {
  return std::find(kIndexSkipDirs.begin(), kIndexSkipDirs.end(), name) != kIndexSkipDirs.end();
}

// A video entry written before videos were dated by the date in their names: the index of a
// household that had one would keep its copy time until the file changed.
bool videoRedo(const IdxEntry& e) { return e.Taken == 0 && e.Kind == "video" && nameDate(e.Name).has_value(); }

bool unchanged(const IdxEntry& e, const struct stat& st) {
  return e.MTime == int64_t(st.st_mtim.tv_sec) && e.Size == int64_t(st.st_size) && !pdfRedo(e) && !videoRedo(e);
}

// A new entry for a changed or new file, keeping the captions of an old entry of the same size.
std::shared_ptr<IdxEntry> newEntry(const std::string& path, std::string name, const struct stat& st,
                                   const std::shared_ptr<IdxEntry>& old) {
  auto e = std::make_shared<IdxEntry>();
  e->Path = path;
  e->Kind = kindOf(name);
  e->Name = std::move(name);
  e->Size = int64_t(st.st_size);
  e->MTime = int64_t(st.st_mtim.tv_sec);
  if (old && old->Size == e->Size) idxCopyCaption(*e, *old);
  return e;
}

std::shared_ptr<IdxEntry> lookup(const std::string& path) {
  IdxTable& t = idx();
  std::shared_lock l(t.mu);
  auto it = t.entries.find(path);
  return it == t.entries.end() ? nullptr : it->second;
}

// Stores a new entry made from `old` (the entry read before its text was extracted, without
// the lock). An entry written meanwhile (a caption arriving during a slow extraction) gives
// the new one its caption fields.
void store(std::shared_ptr<IdxEntry> e, const std::shared_ptr<IdxEntry>& old) {
  IdxTable& t = idx();
  std::unique_lock l(t.mu);
  std::string key = e->Path;
  auto& slot = t.entries[key];
  if (slot && slot != old && (!slot->Caption.empty() || !slot->Tags.empty())) idxCopyCaption(*e, *slot);
  slot = std::move(e);
  t.dirty = true;
}

constexpr size_t kEmptyRootKeep = 10;  // entries below an empty root that make it "not there"

std::mutex unreadMu;  // guards unreadTold
std::set<std::string> unreadTold;  // folders logged as unreadable, until a pass reads them

// Logs a folder the pass cannot read once, not at every pass while it stays so.
void noteUnread(const std::string& dir, const std::string& why) {
  std::lock_guard l(unreadMu);
  if (unreadTold.insert(dir).second) logf("搜尋索引：讀不到 %s（%v），保留它原有的索引", dir, why);
}

void forgetReadable(const std::vector<std::string>& stillUnread) {
  std::lock_guard l(unreadMu);
  std::erase_if(unreadTold, [&](const std::string& d) {
    return std::find(stillUnread.begin(), stillUnread.end(), d) == stillUnread.end();
  });
}

std::vector<std::string> unionOf(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const std::string& x : b)
    if (std::find(a.begin(), a.end(), x) == a.end()) a.push_back(x);
  return a;
}

size_t indexedBelow(IdxTable& t, const std::string& dir) {
  std::shared_lock l(t.mu);
  size_t n = 0;
  for (const auto& [p, e] : t.entries)
    if (within(dir, p) && ++n >= kEmptyRootKeep) break;
  return n;
}

// The folders the household has configured as roots, present on disk or not.
std::vector<std::string> configuredRoots() {
  StatePtr s = LoadState();
  std::vector<std::string> out;
  if (!s->Base.empty()) out.push_back(s->Base);
  if (s->Own && !s->Own->Root.empty()) out.push_back(s->Own->Root);
  for (const User& u : s->Users)
    if (!u.Folder.empty()) out.push_back(u.Folder);
  return out;
}

std::string pdftotextOf(const std::string& path, size_t limit) {
  std::string tool = lookPath("pdftotext");
  if (tool.empty()) return "";
  ProcSpec spec;
  std::string nice = lookPath("nice");
  if (!nice.empty()) spec.argv = {nice, "-n", "10"};
  spec.argv.insert(spec.argv.end(), {tool, "-l", "30", "-enc", "UTF-8", path, "-"});
  spec.timeout = std::chrono::milliseconds(pdfDeadlineMs.load());
  spec.captureOut = true;
  ProcResult r = runProcess(spec);
  if (!r.ok()) return "";
  if (r.out.size() > limit) r.out.resize(limit);
  return dropInvalidUTF8(r.out);
}

}  // namespace

bool natLess(std::string_view a, std::string_view b) {
  auto pad = [](std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] < '0' || s[i] > '9') {
        out += s[i++];
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j - i < 10) out.append(10 - (j - i), '0');
      out.append(s.substr(i, j - i));
      i = j;
    }
    return out;
  };
  return pad(a) < pad(b);
}

std::string htmlUnescape(std::string_view text) {
  std::string s = dropInvalidUTF8(text);
  static const std::pair<std::string_view, char> ents[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [ent, ch] : ents) {
        if (s.compare(i, ent.size(), ent) == 0) {
          out += ch;
          i += ent.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

std::string readTextHead(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t r = ::read(fd, buf.data() + got, limit - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  buf.resize(got);
  std::string_view v = buf;
  if (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  // A character cut by the limit goes; so do up to three last bytes of a text with bad bytes
  // anywhere, which are then dropped below.
  for (int i = 0; i < 3 && !v.empty() && !validUtf8Bytes(v); ++i) v.remove_suffix(1);
  return dropInvalidUTF8(v);
}

std::string officeText(const std::string& path, size_t limit) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    archive_read_free(a);
    return "";
  }
  // One pass in archive order; each picked member's text is kept (never more than the limit
  // can use) and the members are put in name order afterwards.
  struct Member {
    std::string name, text;
  };
  std::vector<Member> picked;
  size_t readTotal = 0;
  std::string content;
  struct archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    const char* n = archive_entry_pathname(entry);
    std::string name = n ? n : "";
    bool want = name == "word/document.xml" || name == "xl/sharedStrings.xml" || name == "content.xml" ||
                (hasPrefix(name, "ppt/slides/slide") && hasSuffix(name, ".xml"));
    if (!want || readTotal >= kOfficeRead) continue;
    content.clear();
    size_t cap = std::min(kMemberRead, kOfficeRead - readTotal);
    char chunk[64 * 1024];
    bool failed = false;
    while (content.size() < cap) {
      la_ssize_t r = archive_read_data(a, chunk, std::min(sizeof chunk, cap - content.size()));
      if (r < 0) {
        failed = true;
        break;
      }
      if (r == 0) break;
      content.append(chunk, size_t(r));
    }
    readTotal += content.size();
    if (failed) continue;
    Member m{std::move(name), {}};
    re2::StringPiece in(content), run;
    while (m.text.size() <= limit && RE2::FindAndConsume(&in, pat().officeText, &run)) {
      m.text.append(run.data(), run.size());
      m.text += ' ';
    }
    picked.push_back(std::move(m));
  }
  archive_read_free(a);
  std::stable_sort(picked.begin(), picked.end(), [](const Member& x, const Member& y) { return natLess(x.name, y.name); });
  std::string out;
  for (const Member& m : picked) {
    out += m.text;
    if (out.size() > limit) return htmlUnescape(std::string_view(out).substr(0, limit));
    out += '\n';
  }
  return htmlUnescape(out);
}

std::string extractText(const std::string& path, size_t limit) {
  static const char* const plain[] = {".txt", ".md", ".markdown", ".csv", ".tsv", ".srt", ".vtt", ".html", ".htm"};
  static const char* const office[] = {".docx", ".pptx", ".xlsx", ".odt", ".ods", ".odp"};
  std::string ext = lowerExt(path);
  std::string text;
  if (std::find(std::begin(plain), std::end(plain), ext) != std::end(plain)) {
    text = readTextHead(path, limit);
  } else if (std::find(std::begin(office), std::end(office), ext) != std::end(office)) {
    text = officeText(path, limit);
  } else if (ext == ".pdf") {
    text = pdftotextOf(path, limit);
    if (text.empty()) text = pdfText(path, limit);
  }
  return std::string(text.data(), text.size());  // a buffer of its own
}

void fillEntry(IdxEntry& e, const struct stat& st, bool textWanted) {
  if (e.Kind == "image" || e.Kind == "video") {
    // A date in a video's name (VID_20240916_140000.mp4) is when it was filmed; a copy's file
    // time is not. Videos are never opened.
    CaptureTime ct = e.Kind == "image" ? photoTime(e.Path, st) : videoTime(e.Path, st);
    if (ct.source != "file") {
      e.Taken = ct.unix;
      e.TakenName = ct.source == "name";
    }
    if (e.Kind == "image")
      if (auto gps = exifGPS(readExifTiff(e.Path)))
        if (auto place = geoLookup(gps->lat, gps->lon)) e.Place = placeWords(*place);
    return;
  }
  if (textWanted && idxWantText(e.Path)) e.Text = extractText(e.Path, kMaxText);
  if (lowerExt(e.Path) == ".pdf") e.PdfV = 1;
}

std::vector<std::string> idxRoots() {
  std::vector<std::string> roots;
  std::string base = baseDir(), owner = ownerRoot();
  if (!base.empty()) roots.push_back(base);
  else if (!owner.empty()) roots.push_back(owner);
  std::vector<std::string> candidates;
  if (!owner.empty()) candidates.push_back(owner);
  for (const User& u : LoadState()->Users)
    if (!u.Folder.empty()) candidates.push_back(u.Folder);
  for (const std::string& c : candidates) {
    // A person's folder that is a link is not entered by the walk of the folder holding
    // it, so it is walked as a root of its own (in its own form).
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return within(r, c); });
    struct stat lst;
    bool linked = ::lstat(c.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    if ((!inside || linked) && isDir(c)) roots.push_back(c);
  }
  return roots;
}

void idxUpdate() {
  std::unique_lock pass(passMu, std::try_to_lock);
  if (!pass.owns_lock()) return;
  passRunning = true;
  idxLoad();
  std::vector<std::string> roots = idxRoots();
  {
    std::lock_guard l(progMu);
    prog.roots = roots;
    prog.walked = 0;
    prog.err.clear();
    prog.start = now();
    prog.end = 0;
    prog.ran = true;
  }
  if (roots.empty()) logf("搜尋索引：沒有要掃的資料夾（根目錄、本人資料夾都還沒設定或找不到）");

  IdxTable& t = idx();
  uint64_t textTotal = 0;
  size_t tableSize;
  {
    std::shared_lock l(t.mu);
    for (const auto& [p, e] : t.entries) textTotal += e->Text.size();
    tableSize = t.entries.size();
  }
  const uint64_t budget = idxTextBudget();
  PathSet seen(tableSize + 1024);
  std::vector<std::shared_ptr<IdxEntry>> fresh;  // brand-new images and videos
  int64_t files = 0, stored = 0;
  int64_t lastCheckpoint = now();
  bool full = false;
  std::vector<std::string> absent;  // configured roots missing or not mounted at pass time
  for (const std::string& c : configuredRoots())
    if (!isDir(c) || mediaNotMounted(c)) absent.push_back(c);
  // A root that lists nothing while the index holds many files below it is a disk that is
  // not there (an empty mount point), not a household that emptied it.
  for (const std::string& r : unionOf(configuredRoots(), roots))
    if (isDir(r) && !mediaNotMounted(r) && emptyFolder(r) && indexedBelow(t, r) >= kEmptyRootKeep) {
      absent.push_back(r);
      noteUnread(r, "沒有任何檔案");
    }
  std::vector<std::string> unread;  // folders this pass could not read: their entries stay

  for (const std::string& root : roots) {
    if (mediaNotMounted(root)) continue;  // its entries stay as they are
    walkDirRoot(root, [&](const std::string& path, const DirEntry* de, int err) -> WalkStep {
      if (err != 0) {
        {
          std::lock_guard l(progMu);
          if (prog.err.empty()) prog.err = path + ": " + errnoText(err);
        }
        unread.push_back(path);
        noteUnread(path, errnoText(err));
        return WalkStep::Go;
      }
      if (path == root) return WalkStep::Go;
      if (!de) return WalkStep::Go;
      if (skippedName(de->name)) return de->isDir() ? WalkStep::SkipDir : WalkStep::Go;
      if (de->isDir()) {
        if (toolFolder(de->name)) return WalkStep::SkipDir;
        bool out = std::any_of(absent.begin(), absent.end(), [&](const std::string& a) { return a == path; });
        return out ? WalkStep::SkipDir : WalkStep::Go;
      }
      if (files >= kMaxFiles) {
        full = true;
        return WalkStep::Stop;
      }
      // The walk has already read the entry's information; a file is read again only when it
      // changed.
      struct stat st {};
      if (de->statOk) {
        st.st_mode = de->type;
        st.st_size = de->size;
        st.st_mtim.tv_sec = de->mtime;
      } else if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) seen.insert(path);  // there, but not readable now
        return WalkStep::Go;
      }
      if (!S_ISREG(st.st_mode)) return WalkStep::Go;
      ++files;
      seen.insert(path);
      std::shared_ptr<IdxEntry> old;
      {
        std::shared_lock l(t.mu);
        auto it = t.entries.find(path);
        if (it != t.entries.end()) {
          if (unchanged(*it->second, st)) return WalkStep::Go;
          old = it->second;
        }
      }
      if (de->statOk && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return WalkStep::Go;
      auto e = newEntry(path, de->name, st, old);
      if (old) textTotal -= std::min<uint64_t>(textTotal, old->Text.size());
      fillEntry(*e, st, textTotal < budget);
      textTotal += e->Text.size();
      if (!old && (e->Kind == "image" || e->Kind == "video")) fresh.push_back(e);
      store(e, old);
      if (++stored % 5000 == 0 && now() - lastCheckpoint > 120) {
        idxSave();
        lastCheckpoint = now();
      }
      return WalkStep::Go;
    });
    if (full) break;
  }

  // An entry not seen is gone unless it lies under a configured root that is missing or not
  // mounted now: an unplugged disk keeps its entries and captions, even inside a walked root.
  auto mayDrop = [&](const std::string& p) {
    for (const std::string& a : absent)
      if (within(a, p)) return false;
    for (const std::string& u : unread)
      if (within(u, p)) return false;
    return true;
  };
  forgetReadable(unionOf(absent, unread));
  bool changed;
  {
    std::unique_lock l(t.mu);
    std::vector<std::string> gone;
    for (const auto& [p, e] : t.entries)
      if (!seen.contains(p) && mayDrop(p)) gone.push_back(p);
    if (!fresh.empty()) {
      std::unordered_map<std::string, std::shared_ptr<IdxEntry>> byKey;
      for (const std::string& p : gone) {
        const auto& e = t.entries[p];
        if (!e->Caption.empty())
          byKey[toLowerText(e->Name) + "|" + std::to_string(e->Size) + "|" + std::to_string(e->MTime)] = e;
      }
      for (const auto& e : fresh) {
        if (!e->Caption.empty()) continue;
        auto it = byKey.find(toLowerText(e->Name) + "|" + std::to_string(e->Size) + "|" + std::to_string(e->MTime));
        if (it != byKey.end()) idxCopyCaption(*e, *it->second);
      }
    }
    for (const std::string& p : gone) t.entries.erase(p);
    if (!gone.empty()) t.dirty = true;
    changed = t.dirty;
  }
  lastPassEnd = now();
  if (changed) idxSave();
  chans().houseCapWake.tryPush(changed);  // a full slot drops the offer
  chans().nasCapWake.tryPush(changed);
  {
    std::lock_guard l(progMu);
    prog.walked = files;
    prog.end = now();
  }
  passRunning = false;
}

void idxAddOne(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  idxLoad();
  std::shared_ptr<IdxEntry> old = lookup(path);
  if (old && unchanged(*old, st)) return;
  auto e = newEntry(path, baseName(path), st, old);
  fillEntry(*e, st, true);
  store(std::move(e), old);
}

void idxArrived(const std::string& path) {
  goTask("idx-arrived", [path] {
    if (isFile(path)) return idxAddOne(path);
    constexpr int kAtOnce = 2000;  // a larger folder is left to the pass woken below
    int n = 0;
    walkDirRoot(path, [&](const std::string& p, const DirEntry* de, int err) {
      if (err != 0 || !de || p == path) return WalkStep::Go;
      if (skippedName(de->name)) return de->isDir() ? WalkStep::SkipDir : WalkStep::Go;
      if (de->isDir() && toolFolder(de->name)) return WalkStep::SkipDir;
      if (de->type == S_IFREG) {
        idxAddOne(p);
        if (++n >= kAtOnce) return WalkStep::Stop;
      }
      return WalkStep::Go;
    });
    if (n >= kAtOnce) idxWake();
  });
}

bool idxIndexing() { return passRunning.load(); }
int64_t idxLastPassEnd() { return lastPassEnd.load(); }

Json idxDiagView() {
  std::lock_guard l(progMu);
  Json j;
  Json roots = Json::array();
  for (const std::string& r : prog.roots.empty() && !prog.ran ? idxRoots() : prog.roots) roots.push_back(r);
  j["roots"] = roots;
  j["walked"] = prog.walked;
  j["err"] = prog.err;
  j["busy"] = passRunning.load();
  j["neverRan"] = !prog.ran;
  if (prog.start) j["start"] = prog.start;
  if (prog.end) j["end"] = prog.end;
  return j;
}

void idxSetPdfDeadline(int64_t millis) { pdfDeadlineMs = millis; }

namespace {

// Waits `d` on the server's clock; a wake-up ends the wait early.
void waitOrWake(std::chrono::milliseconds d) {
  const int64_t until = nowMs() + int64_t(scaled(d).count());
  for (int64_t left; !taskStop && (left = until - nowMs()) > 0;)
    if (passWake.wait(std::chrono::milliseconds(std::min<int64_t>(left, 1000)))) return;
}

}  // namespace

void indexer() {
  waitOrWake(std::chrono::seconds(20));
  automountWait();
  while (!taskStop) {
    passWake.tryTake();  // this pass covers whatever asked before it
    idxUpdate();
    waitOrWake(std::chrono::minutes(15));
  }
  passWake.tryTake();
  taskStop = false;
}

void idxWake() { passWake.wake(); }

void idxStopTask() {
  taskStop = true;
  passWake.wake();
}

}  // namespace th
