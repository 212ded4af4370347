#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rwlock.h"

// The search index: one in-memory table of every indexed file, keyed by absolute path, kept
// across restarts in "<data>/index/index.gob". The indexer fills it, the search reads it, and
// the photo wall, the caption code and others read and change entries while holding its lock.
namespace th {

// A text of an entry: immutable once made and shared, so a save's snapshot copies no text.
class IdxText {
 public:
  IdxText() = default;
  IdxText(std::string s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  IdxText(const char* s) : IdxText(std::string(s)) {}
  const std::string& str() const { return p_ ? *p_ : empty_; }
  operator std::string_view() const { return str(); }
  bool empty() const { return !p_; }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool operator==(std::string_view o) const { return str() == o; }

 private:
  static inline const std::string empty_;
  std::shared_ptr<const std::string> p_;
};

// One indexed file. The file stores the fields under these names. The fields the walks over
// the whole table read come first, so that they share a cache line or two.
struct IdxEntry {
  std::string Kind;   // kindOf the name: video, audio, image, pdf, doc, zip or file
  IdxText Caption;    // caption fields: written by the caption code
  IdxText Text;       // extracted text, at most 16,384 bytes of valid UTF-8
  int64_t CapTry = 0;
  int64_t MTime = 0;  // Unix seconds
  int64_t Taken = 0;  // capture time of an image, Unix seconds; 0 when unknown
  bool CapNo = false;
  bool CapMan = false;
  bool CapDev = false;
  uint8_t PdfV = 0;   // 1 once a ".pdf" went through the text extraction
  bool TakenName = false;  // Taken was read from the file name (not from EXIF or XMP)
  std::string Path;   // absolute path; the table key
  std::string Name;   // file name without folders
  int64_t Size = 0;
  std::string Place;  // place words of the image's position
  IdxText Tags;
  std::string CapBy;
  std::string CapRedo;
};

// The index lock: a read-write lock that also counts the times it was taken for writing, so
// a reader can tell that nothing in the table changed since it last looked (every change is
// made under the write lock).
class IdxLock : public RWLock {
 public:
  void lock() {
    RWLock::lock();
    writes_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!RWLock::try_lock()) return false;
    writes_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Read while holding the lock in either mode.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> writes_{0};
};

// The table and its flags, all guarded by `mu` (the index lock: take it for reading to look,
// for writing to add, replace, delete or change an entry, and set `dirty` then). The save
// mutex is always taken before `mu`, never while holding it.
struct IdxTable {
  IdxLock mu;
  std::unordered_map<std::string, std::shared_ptr<IdxEntry>> entries;
  bool loaded = false;  // the file has been read (or was missing, or was broken and set aside)
  std::atomic<bool> dirty{false};  // the table differs from the file
};
IdxTable& idx();

// Makes sure the file has been read into the table; every user of the table calls it first.
// A file that does not decode is moved aside as "index.gob.broken", one that cannot be read
// (a folder, another user's file) as "index.gob.unreadable" (logged once), and the table
// starts empty. Only a shortage of descriptors or memory leaves the table unloaded: no save
// runs until a later call reads it. The temporary file of a save cut short is removed.
void idxLoad();

// Writes the whole table (crash-safe: temporary file, flush, rename, folder flush; mode 0600).
// Concurrent calls coalesce: one may queue behind a running save, the others return at once
// because the queued save includes their change. A failed save leaves the table dirty.
void idxSave();

// A rename, move or delete seen at once: the entries of `path` and of everything below it
// are dropped, or given the new place (every field kept, captions too; a renamed file's
// name and kind follow its new name). Nothing happens while the file is not loaded.
void idxRemoveBelow(const std::string& path);
void idxMoveBelow(const std::string& from, const std::string& to);

// Copies the caption fields (Caption, Tags, CapMan, CapDev, CapBy, CapRedo, CapNo; never CapTry).
void idxCopyCaption(IdxEntry& to, const IdxEntry& from);

// The entry is a PDF that should be indexed again although its size and time are unchanged.
bool pdfRedo(const IdxEntry& e);
// The path's extension is one whose text is indexed.
bool idxWantText(std::string_view path);
// Total text bytes the table may hold: RAM/16 within 32..256 MiB (256 MiB when RAM is unknown).
uint64_t idxTextBudget();
// The text that may stay in the table for `path` (copied out, at most 16,384 bytes, cut on a
// character boundary); `total` grows by its length.
std::string idxTrimText(std::string_view path, std::string_view text, uint64_t& total);

// Tests only: empties the table and its flags, and sets the budget (0: computed again).
void idxResetForTest(uint64_t textBudget = 0);
// Tests only: number of index files written by this process, and a hook run by each save
// after its snapshot, before it writes.
uint64_t idxFilesWritten();
bool idxSaveQueued();
void idxSetSaveHook(void (*hook)());

}  // namespace th
