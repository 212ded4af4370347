#pragma once
#include <string>
#include <string_view>
#include <vector>

// White-space helpers over UTF-8 text (the white space trimSpace of base/text.h removes).
namespace th {

// The text without white space at either end, as a view into it.
std::string_view trimSpaceView(std::string_view s);
// Runs of white space become one blank; none is left at either end.
std::string collapseSpace(std::string_view s);
// The pieces between runs of ASCII blanks, tabs and line ends, as views into the text.
std::vector<std::string_view> asciiFields(std::string_view s);

}  // namespace th
