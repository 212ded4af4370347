#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/albums.h"

// Phone-album sync: the phone sends its whole album list, learns which assets the server
// cannot place yet, and asks the server to match them by name, capture time and size
// against the files already backed up; each match goes into the phone's asset map.
namespace th {

// The answer of a sync, the compact JSON {"missing": [...], "needShared": [...], "ok": true}.
// It names its asset IDs by their places in the album lists it shares with the stored
// albums, so a whole library's answer costs a few bits an asset and can be written out
// after the album lock is released.
class AlbSyncReply {
 public:
  // Hands the JSON to sink in pieces of about 64 KiB.
  void write(const std::function<void(std::string_view)>& sink) const;
  std::string text() const;

 private:
  friend AlbSyncReply albumsSyncReply(const Device&, const std::string&, std::vector<Album>&);
  // Calls fn on the asset ID of each place whose bit is set, in order.
  template <class Fn> void each(const std::vector<uint64_t>& bits, Fn&& fn) const;
  std::vector<StrList> lists_;                  // the items of each album
  std::vector<size_t> first_;                   // the place of each album's first item
  std::vector<uint64_t> missing_, needShared_;  // one bit a place
  size_t nMissing_ = 0, nNeedShared_ = 0;
};

// Stores the phone's album list (normalised in place) and answers which of its assets the
// server wants. Throws noFolder or badAction; a failed save throws after the change stayed
// in the cache.
AlbSyncReply albumsSyncReply(const Device& d, const std::string& name, std::vector<Album>& albums);
// The same answer as one text.
std::string albumsSync(const Device& d, const std::string& name, std::vector<Album>& albums);
// Matches assets to backed-up files; {"found": n}. Throws noFolder or badAction.
Json albumsMap(const Device& d, const std::vector<albMapItem>& items);

// t moved by whole calendar days in the local time zone.
int64_t addLocalDays(int64_t t, int days);
// The last element of a file name the phone sent, "\\" read as "/".
std::string phoneFileName(std::string name);
// The backed-up file for a phone file name in folder: the name, then "<stem>-2<ext>" up to
// "-999", stopping at the first that does not exist; with size > 0 only an exact size
// matches. Empty when none.
std::string bkFind(const std::string& folder, const std::string& name, int64_t size);
// Why no backup of the file was found in the month folder of t (the reason texts).
std::string albMissWhy(const std::string& backupDir, int64_t t, const std::string& name, int64_t size);
// Records that the file at path holds the asset; kind "" (not said), "o" (original) or
// "e" (edited). An original never replaces an "-edited" mapping. Never fails.
void albumNoteBackup(const Device& d, const std::string& assetID, const std::string& kind, const std::string& path);
// A plain-text report of every person's albums for the diagnostics download.
std::string albumsDiag();

// A sync answered the asset as missing since the start (album lock held).
bool albAskedLocked(const std::string& person, std::string_view id);
// The code of a miss reason's case ("noMonth", "size", "name", "noFile"; "" for another).
std::string albMissCode(std::string_view caseText);

}  // namespace th
