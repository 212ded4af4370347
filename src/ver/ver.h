#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// Internal version texts ("2026.11.09-370": release date, "-", build number) and their order.
namespace th {

// The text without surrounding white space, cut at its last "-": the part before it and the
// build after it (0 when that is not an integer). Without a "-": the whole text and 0.
std::pair<std::string, int64_t> splitVer(std::string_view v);
// -1, 0 or 1: the parts before the last "-" decide as byte-wise text, then the builds as numbers.
// Takes any text and never throws.
int verCmp(std::string_view a, std::string_view b);
// The text matches "^\d{4}\.\d{2}\.\d{2}-\d+$" (nothing trimmed).
bool isVersionText(std::string_view v);

}  // namespace th

// Display labels of builds: the marketing table and release list built into the program, and
// the release lists learnt from the update feed (process-wide, under one read-write lock).
namespace th::ver {

// The build after the last "-", white space removed; 0 without a "-" or when not an integer.
int64_t Build(std::string_view v);
// 1 to 16 characters, every "."-separated part a decimal integer.
bool validVersion(std::string_view m);
// The marketing version of the table row with the highest first build not above `build`, or "".
std::string marketingTable(int64_t build);
std::string majorMinor(std::string_view m);
// "1" -> "1.0.1", "1.0.1" -> "1.0.2", "1.2.3.4" -> "1.2.4".
std::string bumpPatch(std::string_view m);
// Part by part as integers (missing or non-numeric parts count as 0).
bool verLess(std::string_view a, std::string_view b);
// The marketing version shown for a build ("" when neither table nor releases cover it).
std::string Marketing(int64_t build);
// "stable", "beta", "alpha" or "" (a build older than the first stable release).
std::string Channel(int64_t build);
// "1.0", "1.0 (367) Beta", "1.0.1 (370) Alpha", "1.0 (300)", or v unchanged when no
// marketing version covers its build.
std::string Label(std::string_view v);

// The marketing table as [first build, marketing version] pairs, in table order.
Json Map();
// Adds stable releases (build > 0, version passing validVersion; an existing build is
// replaced) and beta builds (> 0). Entries are never removed while the program runs.
void Learn(const std::map<int64_t, std::string>& stable, const std::vector<int64_t>& beta);
struct ReleaseLists {
  std::map<int64_t, std::string> stable;
  std::vector<int64_t> beta;  // ascending
};
ReleaseLists Releases();
// The release lists for the page: {"s": [[build, version], ...], "b": [beta builds, ascending]}.
Json relView();

// Rows of a table text: exactly two blank-separated fields, the first not beginning with "#".
std::vector<std::pair<std::string, std::string>> tableRows(std::string_view text);
// Replaces the lists with the given ones, or with the built-in release list (tests).
void resetReleases(const ReleaseLists* to = nullptr);

}  // namespace th::ver
