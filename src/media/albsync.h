#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "media/albums.h"

// Phone-album sync: the phone sends its whole album list, learns which assets the server
// cannot place yet, and asks the server to match them by name, capture time and size
// against the files already backed up; each match goes into the phone's asset map.
namespace th {

// Stores the phone's album list (normalised in place) and answers the compact JSON
// {"ok": true, "missing": [...], "needShared": [...]}. Throws noFolder or badAction; a
// failed save throws after the change stayed in the cache.
std::string albumsSync(const Device& d, const std::string& name, std::vector<Album>& albums);
// Matches assets to backed-up files; {"found": n}. Throws noFolder or badAction.
Json albumsMap(const Device& d, const std::vector<albMapItem>& items);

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
