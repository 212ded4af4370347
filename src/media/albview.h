#pragma once
#include <string>
#include <vector>

#include "media/albums.h"

// What a device sees of albums: the list of every album its person may open, the items of
// one album, the sharing of phone albums and their download switch, and whether a file may
// be opened because it is an item of an album shared with the device's person.
namespace th {

Json albumsList(const Device& d);
// The summary of a phone album (album lock held: it stats up to 60 mapped assets).
albPub albPubOf(const std::string& owner, const std::string& devID, const AlbumSource& src, const Album& a,
                const std::string& root);
Json albumItems(const Device& d, const std::string& owner, const std::string& src, const std::string& id);
Json albumShare(const Device& d, const std::string& src, const std::string& id, const std::vector<std::string>& to,
                const std::vector<std::string>& add);
Json albumSharedDl(const Device& d, const std::string& src, const std::string& id, bool on);
// Takes the album lock: never call it with the album lock or the state lock held.
bool albumAllowed(const Device& d, const std::string& path);
int albumCount(const Device& d);

// The album routes: /rapi/albums, /rapi/albums/items, /rapi/albums/share,
// /rapi/albums/shareddl and the editing routes; installs albumAllowed into the path rules.
void registerAlbumRoutes();

}  // namespace th
