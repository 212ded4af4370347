#pragma once
#include <string>
#include <string_view>

// White-space helpers over UTF-8 text (the white space trimSpace of base/text.h removes).
namespace th {

// The text without white space at either end, as a view into it.
std::string_view trimSpaceView(std::string_view s);
// Runs of white space become one blank; none is left at either end.
std::string collapseSpace(std::string_view s);

}  // namespace th
