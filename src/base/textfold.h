#pragma once
#include <string>
#include <string_view>

// Case folding over UTF-8 text (ICU).
namespace th {

// Unicode simple case folding of every code point; each byte that is not part of valid UTF-8
// becomes U+FFFD. Two names are the same ignoring case when their foldings are equal.
std::string foldCase(std::string_view s);

}  // namespace th
