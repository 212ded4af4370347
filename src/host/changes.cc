/*
 * Reads release notes into version entries and hands them out as JSON, on standard output or over
 * an admin route. Both ways run through changesSince, which has the built-in text parsed, entries
 * outside the wanted range dropped and the rest sorted, before toJson turns them into a list. No
 * state is kept between calls, so each one parses the whole text again.
 */
#include "host/changes.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "server/api.h"
#include "server/reply.h"
#include "server/version.h"
#include "ver/ver.h"

namespace th::embedded {
std::string_view changesMd();
}  // namespace th::embedded

namespace th {

namespace {

// The title loses blanks and the dashes that frame it: "—", "–" and "-".
std::string trimTitle(std::string t) {
  // The long dashes take several bytes in UTF-8, so they are cut as whole strings. "— Faster scans
  // —" loses both dashes and then both blanks in one pass; a second pass finds nothing and ends
  // the loop.
  static const std::string_view cuts[] = {"—", "–", "-", " "};
  bool again = true;
  while (again && !t.empty()) {
    again = false;
    for (std::string_view c : cuts) {
      if (hasPrefix(t, c)) t.erase(0, c.size()), again = true;
      if (hasSuffix(t, c)) t.erase(t.size() - c.size()), again = true;
    }
  }
  return t;
}

}  // namespace

Json toJson(const ChangeEntry& e) {
  Json j = {{"version", validUtf8(e.Version)}};
  if (!e.Title.empty()) j["title"] = validUtf8(e.Title);
  Json items = Json::array();
  for (auto& i : e.Items) items.push_back(validUtf8(i));
  j["items"] = std::move(items);
  return j;
}

Json toJson(const std::vector<ChangeEntry>& list) {
  Json a = Json::array();
  for (auto& e : list) a.push_back(toJson(e));
  return a;
}

std::vector<ChangeEntry> parseChanges(std::string_view text) {
  std::vector<ChangeEntry> out;
  bool current = false;
  size_t pos = 0;
  // Position text.size() is still visited, as the empty rest after a final line feed; size + 1
  // marks the end.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // CR LF line ends count as LF; a lone CR stays part of its line.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    std::string t = trimSpace(line);
    if (hasPrefix(t, "## ")) {
      std::string rest = trimSpace(std::string_view(t).substr(3));
      size_t sp = rest.find(' ');
      std::string v = rest.substr(0, sp);
      std::string title = sp == std::string::npos ? "" : rest.substr(sp + 1);
      // A heading that names no version closes the entry before it, so the items below it are
      // dropped.
      current = isVersionText(v);
      if (current) out.push_back({v, trimTitle(trimSpace(title)), {}});
    } else if (current && (hasPrefix(t, "- ") || hasPrefix(t, "* "))) {
      out.back().Items.push_back(trimSpace(std::string_view(t).substr(2)));
    } else if (current && !out.back().Items.empty() && !t.empty() && hasPrefix(line, "  ")) {
      // The raw line is tested for the indentation, since t has lost it.
      out.back().Items.back() += " " + t;
    }
  }
  return out;
}

std::vector<ChangeEntry> changesBetween(std::string_view notes, std::string_view since, std::string_view running) {
  std::vector<ChangeEntry> kept;
  for (auto& e : parseChanges(notes)) {
    if (verCmp(e.Version, running) > 0) continue;
    if (!since.empty() && verCmp(e.Version, since) <= 0) continue;
    kept.push_back(std::move(e));
  }
  // Sorting comes before the cut to 30, so the oldest versions go, wherever they stand in the
  // text.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ChangeEntry& a, const ChangeEntry& b) { return verCmp(a.Version, b.Version) > 0; });
  if (kept.size() > 30) kept.resize(30);
  return kept;
}

std::vector<ChangeEntry> changesSince(std::string_view since) {
  return changesBetween(embedded::changesMd(), since, Version());
}

void printChanges(const std::string& since) {
  std::string s = dumpJson(toJson(changesSince(since))) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void registerChangesRoutes() {
  apiRoute("/rapi/admin/changes", [](http::ResponseWriter& w, http::Request&, const Device&) {
    writeJSON(w, toJson(changesSince("")));
  });
}

}  // namespace th
