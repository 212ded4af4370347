#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// The album store: one database per household person ("@owner" or a user ID) holding the
// albums the person's phones synced and the albums the person made. Each database is one
// JSON file under <data>/albums, read once and kept in memory; every change is made on the
// cached copy and saved whole.
//
// Lock order: the album lock may be held while the state is read, never the reverse.
namespace th {

// A list of short texts kept in one block (the asset IDs of an album: a phone sends up to
// 2,000,000 of them, and a string object each would cost several times their text). Copies
// share the block, which is copied only when a shared list is changed, so a copy taken under
// the album lock can be read after the lock is released.
class StrList {
 public:
  StrList() = default;
  StrList(std::initializer_list<std::string_view> l) {
    for (auto s : l) push_back(s);
  }
  size_t size() const { return b_ ? b_->ends.size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    uint32_t b = i == 0 ? 0 : b_->ends[i - 1];
    return std::string_view(b_->text).substr(b, b_->ends[i] - b);
  }
  void push_back(std::string_view s) {
    Block& b = own();
    b.text.append(s);
    b.ends.push_back(uint32_t(b.text.size()));
  }
  void clear() { b_.reset(); }
  void shrink() {
    if (!b_) return;
    Block& b = own();
    b.text.shrink_to_fit();
    b.ends.shrink_to_fit();
  }
  bool operator==(const StrList& o) const {
    if (b_ == o.b_) return true;
    if (size() != o.size()) return false;
    return size() == 0 || (b_->text == o.b_->text && b_->ends == o.b_->ends);
  }

  struct iterator {
    const StrList* l;
    size_t i;
    std::string_view operator*() const { return (*l)[i]; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i != o.i; }
    bool operator==(const iterator& o) const { return i == o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  struct Block {
    std::string text;
    std::vector<uint32_t> ends;
  };
  Block& own() {
    if (!b_) b_ = std::make_shared<Block>();
    else if (b_.use_count() > 1) b_ = std::make_shared<Block>(*b_);
    return *b_;
  }
  std::shared_ptr<Block> b_;
};

struct Album {
  std::string ID, Title;
  std::vector<std::string> Folder;
  std::string Kind;
  StrList Items;
  template <class V> void visit(V& v) {
    v("id", ID); v("title", Title); v("folder", Folder, kOmitEmpty); v("kind", Kind); v("items", Items);
  }
};

struct AlbumSource {
  std::string Name;
  int64_t Synced = 0;
  std::vector<Album> Albums;
  std::map<std::string, std::string, std::less<>> Assets;  // asset ID -> path below the person's root
  std::map<std::string, std::vector<std::string>> Shares;
  std::vector<std::string> NoDl;
  template <class V> void visit(V& v) {
    v("name", Name); v("synced", Synced); v("albums", Albums); v("assets", Assets);
    v("shares", Shares, kOmitEmpty); v("noDl", NoDl, kOmitEmpty);
  }
  bool noDl(const std::string& albumID) const;
};

struct MyItem {
  std::string Path, By;
  int64_t T = 0;
  // The file's device and inode when it was added (0 when unknown, as in older files): a
  // different file written at the path later is not the item.
  int64_t Dev = 0, Ino = 0;
  template <class V> void visit(V& v) {
    v("p", Path); v("by", By, kOmitEmpty); v("t", T); v("dev", Dev, kOmitEmpty); v("ino", Ino, kOmitEmpty);
  }
};

struct AlbShare {
  std::string To;
  bool Add = false;
  template <class V> void visit(V& v) { v("to", To); v("add", Add, kOmitEmpty); }
};

struct MyAlbum {
  std::string ID, Title;
  int64_t Created = 0;
  std::vector<MyItem> Items;
  std::vector<AlbShare> Shares;
  template <class V> void visit(V& v) {
    v("id", ID); v("title", Title); v("created", Created); v("items", Items); v("shares", Shares, kOmitEmpty);
  }
};

struct AlbumDB {
  std::map<std::string, AlbumSource> Sources;
  std::vector<MyAlbum> Own;
  template <class V> void visit(V& v) { v("sources", Sources); v("own", Own, kOmitEmpty); }
};

// One album in the answers of the list routes (never stored).
struct albPub {
  std::string Owner, OwnerN, Src, SrcName, ID, Title;
  std::vector<std::string> Folder;
  std::string Kind;
  int Count = 0, Missing = 0;
  std::string Cover;
  bool CoverV = false;
  std::vector<std::string> Shared;
  bool CanAdd = false, NoDl = false;
  template <class V> void visit(V& v) {
    v("owner", Owner); v("ownerName", OwnerN, kOmitEmpty); v("src", Src); v("srcName", SrcName); v("id", ID);
    v("title", Title); v("folder", Folder, kOmitEmpty); v("kind", Kind); v("count", Count); v("missing", Missing);
    v("cover", Cover, kOmitEmpty); v("coverV", CoverV, kOmitEmpty); v("shared", Shared, kOmitEmpty);
    v("canAdd", CanAdd, kOmitEmpty); v("noDl", NoDl, kOmitEmpty);
  }
};

// Requests of the companion app.
struct albIn {
  std::string Name;
  std::vector<Album> Albums;
  template <class V> void visit(V& v) { v("name", Name); v("albums", Albums); }
};
struct albMapItem {
  std::string ID, Name;
  int64_t Time = 0, Size = 0;
  bool Edit = false;
  template <class V> void visit(V& v) { v("id", ID); v("name", Name); v("time", Time); v("size", Size); v("edit", Edit); }
};

// The album lock and the in-memory state it guards.
struct AlbumMem {
  std::map<std::string, AlbumDB> cache;
  bool sharedBuilt = false;
  std::map<std::string, std::set<std::string>> shared;          // path key -> person keys
  struct SharedFile {
    int64_t dev, ino;
    std::set<std::string> persons;
  };
  std::map<std::string, std::vector<SharedFile>> sharedFiles;    // path key -> items of known identity
  std::map<std::string, std::map<std::string, std::string>> miss;  // person -> asset -> reason
  std::map<std::string, std::vector<uint64_t>> asked;            // person -> sorted hashes of asset IDs
  std::set<std::string> unsaveable;  // persons whose unreadable file could not be moved aside
};
std::mutex& albumMu();
AlbumMem& albumMem();  // only with albumMu() held
void albumsResetForTest();

std::string albFile(const std::string& person);
// The cached database of the person, read at first use. A file that cannot be read or is no
// valid database is moved aside as "<file>.broken-<Unix seconds>" (never over another file;
// logged and noticed to the owner once) and the person starts from an empty database.
AlbumDB& albLoadLocked(const std::string& person);
// "@owner" or the ID of a person in the household: the only keys a client may name.
bool albKnownPerson(const std::string& person);
void albSaveLocked(const std::string& person);  // throws on an encode or write error
// Saves the person's database without the album lock held by the caller, once for all the
// changes other callers made meanwhile: returns when a save that began after the caller's
// change has ended (its error is not reported: the change stays in the cache).
void albSaveCoalesced(const std::string& person);
// Saves written by this process (for tests and benchmarks).
int64_t albSaveCount();

std::string albPerson(const Device& d);  // throws noFolder
std::string personRoot(const std::string& person);
std::string albPersonName(const std::string& person);
std::vector<std::string> albPeople();
std::string albKey(const std::string& path);
std::string albumLink(const std::string& owner, const std::string& src, const std::string& id);

// Household services the albums use, installed by the household side when it registers its
// routes (empty ones give nothing: no recipients, no names, no folders).
struct AlbumHooks {
  std::function<Json(const Device&)> shareTargets;         // [{"id", "name"}] the device may share to
  std::function<std::string(const Device&)> nasNameOf;     // the name shown for the device's person
  std::function<std::vector<std::string>()> familyFolders;  // the persons' folders
  std::function<std::string()> baseDir;                    // the storage base, "" when none
};
AlbumHooks& albumHooks();
// The name an album log line or notice gives the device: its person's name, else its own.
std::string albActor(const Device& d);

}  // namespace th
