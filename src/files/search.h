#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/query.h"
#include "household/privacy.h"
#include "household/records.h"

// The household's search: which folders a device searches, and the ranking of the index's
// entries against a parsed query.
namespace th {

struct Hit {
  std::string Path, Name, Kind;
  int64_t Size = 0;
  std::string MTime;  // "2024-05-01 09:30", local time
  std::string Dir;    // the scope's name joined with the file's folder below it
  std::string Snippet;
  std::vector<std::string> Why;
  std::string Caption;
  double score = 0;   // not sent
  int64_t when = 0;   // not sent: the date the range and the score use

  template <class V> void visit(V& v) {
    v("path", Path); v("name", Name); v("kind", Kind); v("size", Size); v("mtime", MTime); v("dir", Dir);
    v("snippet", Snippet, kOmitEmpty); v("why", Why, kOmitEmpty); v("caption", Caption, kOmitEmpty);
  }
};

// The folders a device searches, in order: for admins the owner root (else the base), the
// shares to the owner and the persons' folders the household lets the owner see; for others
// the device's folder and the shares to its person.
std::vector<std::string> searchScopes(const Device& d);

// The device's hits for `query` (limit 0: all), with the parsed query.
std::pair<std::vector<Hit>, parsedQuery> searchIndexFor(const Device& d, std::string_view query, size_t limit);
std::pair<std::vector<Hit>, parsedQuery> searchIndexSkip(std::string_view query, const std::vector<std::string>& scopes,
                                                          size_t limit, const PathTest& isPrivate);

// One page of the device's hits: every match is scored and sorted, but hits are made only
// for the `n` from `off` (an offset below 0 or past the total becomes the total).
struct SearchPage {
  std::vector<Hit> hits;
  int64_t total = 0, off = 0;
  parsedQuery parsed;
};
SearchPage searchPageFor(const Device& d, std::string_view query, int64_t off, int64_t n);
SearchPage searchPageSkip(std::string_view query, const std::vector<std::string>& scopes, const PathTest& isPrivate,
                          int64_t off, int64_t n);

// Case-blind containment; `term` is lower case. A CJK term of three or more characters also
// matches when 70 % of its adjacent character pairs occur.
bool fuzzyHas(std::string_view haystack, std::string_view term);
// 30 characters before the first match of `term` and 70 from it, white space collapsed,
// "…" where cut in front and always at the end; empty when the term does not occur.
std::string snippetAround(std::string_view text, std::string_view term);
// The same for a match already found at byte `at` of `text`.
std::string snippetAt(std::string_view text, size_t at);

// Case-blind search for a lower-case term: the byte offset of the first match in `hay`, or npos.
size_t foldFind(std::string_view hay, std::string_view term);

void registerSearchRoutes();

}  // namespace th
