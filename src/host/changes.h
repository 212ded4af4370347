#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The release notes built into the program, newest entry first, in this format:
//
//   ## 2026.11.09-370 — a short title
//   - one change
//     a line indented by two blanks continues the item above
//   * another change (items may be indented)
//
// Every other line is ignored.
namespace th {

struct ChangeEntry {
  std::string Version;
  std::string Title;  // left out of the JSON when empty
  std::vector<std::string> Items;
};
Json toJson(const ChangeEntry& e);
Json toJson(const std::vector<ChangeEntry>& list);  // always a list, [] when empty

// The entries of a notes text in text order. Takes any bytes and never throws.
std::vector<ChangeEntry> parseChanges(std::string_view text);
// The entries of `notes` not newer than `running` and, when `since` is not empty, newer than
// `since`: newest first, at most 30.
std::vector<ChangeEntry> changesBetween(std::string_view notes, std::string_view since, std::string_view running);
// changesBetween over the built-in notes and the running version.
std::vector<ChangeEntry> changesSince(std::string_view since);
// The command `changes [version]`: changesSince as compact JSON and a line feed on standard output.
void printChanges(const std::string& since);

}  // namespace th
