#pragma once
#include <cstddef>
#include <string_view>

namespace th::test {

// How many times `part` appears in `text`, not overlapping (log lines, markup, playlists).
inline size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

}  // namespace th::test
