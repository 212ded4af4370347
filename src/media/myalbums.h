#pragma once
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/albums.h"

// Person-made albums: named lists of photos and videos already in the household's folders,
// kept in their maker's album database and shared with other persons to view or to fill
// together. An album copies, moves and deletes no file.
namespace th {

constexpr size_t kMyAlbTitle = 80;       // characters
constexpr size_t kMyAlbMax = 2000;       // albums per person
constexpr size_t kMyAlbPaths = 5000;     // paths per request
constexpr size_t kMyAlbItems = 50000;    // items per album

// The cleaned title: line breaks become blanks, trimmed, cut to 80 characters. Throws
// albumNoTitle when nothing is left.
std::string myAlbTitle(const std::string& title);
// The device may put this (resolved) file into an album: a photo or video of its own
// folder (for the owner: the base or the owner's root, never a person's folder), never in a
// trash.
bool albCanContribute(const Device& d, const std::string& path);

// The editing operations; each throws noFolder, albumNoTitle, albumTooMany, albumGone,
// albumNoAdd or badAction, and a failed save after the change stayed in the cache.
Json albumCreate(const Device& d, const std::string& title, const std::vector<std::string>& paths);
Json albumRename(const Device& d, const std::string& id, const std::string& title);
Json albumDelete(const Device& d, const std::string& id);
Json albumAdd(const Device& d, const std::string& owner, const std::string& id, const std::vector<std::string>& paths);
Json albumRemove(const Device& d, const std::string& owner, const std::string& id,
                 const std::vector<std::string>& paths);
Json myAlbumShare(const Device& d, const std::string& person, const std::string& id, const std::vector<std::string>& to,
                  const std::vector<std::string>& add);

// The summary of one album as `viewer` sees it (album lock held: it stats up to 40 items).
albPub myAlbPub(const std::string& viewer, const std::string& owner, const MyAlbum& a);
// The person's own albums sorted by title, and the albums other persons shared with it.
std::pair<std::vector<albPub>, std::vector<albPub>> myAlbumsFor(const std::string& person);
// The item view of one album. Throws albumGone.
Json myAlbumItems(const std::string& viewer, const std::string& owner, const std::string& id);
// Adds the person's albums to the shared-items index: path key -> persons who may open it;
// items whose file identity was recorded go to `files` instead, and open only that file.
void myAlbIndexLocked(const std::string& person, std::map<std::string, std::set<std::string>>& index,
                      std::map<std::string, std::vector<AlbumMem::SharedFile>>& files);

// A file or folder moved from oldPath to newPath: every person's album items at or below it
// follow. Save errors are logged.
void albumsMoved(const std::string& oldPath, const std::string& newPath);
// A file or folder was deleted: the person-made album items at or below it and the phone
// asset-map entries that point there are removed (saved per changed person, errors logged).
void albumsDeleted(const std::string& path);

}  // namespace th
