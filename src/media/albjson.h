#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "media/albums.h"

// Streaming reads and writes of album records. Phone libraries are large (a sync may carry
// 2,000,000 asset IDs), so neither the request bodies nor the database files ever pass
// through a general JSON tree: the parser's events go straight into the records, and the
// records are written out as they are walked.
namespace th {

// The map request {"items": [albMapItem]}.
struct albMapBody {
  std::vector<albMapItem> Items;
  template <class V> void visit(V& v) { v("items", Items); }
};

// Rules a decoder applies to one list while reading it.
struct AlbListRule {
  size_t keep = SIZE_MAX;     // entries past this many are dropped (or refused with failOver)
  bool failOver = false;      // an entry past `keep` fails the whole read
  bool nullFails = false;     // a null entry fails the whole read (else a null record is dropped)
  size_t* budget = nullptr;   // shared count of entries still allowed; reaching 0 fails the read
};

// The phone's album list: at most `limit` bytes, at most 5000 albums, at most 2,000,000 asset
// IDs in all (checked while reading, so a hostile body costs no more than the records it
// may hold), folder paths cut to 20 names. False for anything that does not decode.
bool decodeAlbIn(http::BodyReader& body, int64_t limit, albIn& out);
// The map request: at most `limit` bytes and 2000 items. False when it does not decode.
bool decodeAlbMap(http::BodyReader& body, int64_t limit, albMapBody& out);
// A stored database. False when the text is not a valid database (`out` is then undefined).
bool decodeAlbumDB(http::BodyReader& in, AlbumDB& out);

// The compact JSON of a database, exactly as toJson/dumpJson would write it, handed to
// `sink` in pieces of about 1 MiB.
void encodeAlbumDB(const AlbumDB& db, const std::function<void(std::string_view)>& sink);
std::string encodeAlbumDB(const AlbumDB& db);
// Appends s as a JSON string, with the escapes and the U+FFFD replacement of dumpJson.
void appendJsonStr(std::string& out, std::string_view s);

// writeFileSync for a body produced in pieces: "<path>.tmp" with `mode`, flushed, renamed over
// `path`, folder flushed; the temporary file is removed on failure. Throws std::system_error.
void writeFileSyncWith(const std::string& path, mode_t mode,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce);

constexpr size_t kAlbMaxAlbums = 5000;
constexpr size_t kAlbMaxItems = 2000000;
constexpr size_t kAlbMaxFolder = 20;
constexpr size_t kAlbMaxMap = 2000;

}  // namespace th
