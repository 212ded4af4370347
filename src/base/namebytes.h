#pragma once
#include <string>
#include <string_view>

// File names that are not UTF-8 (Big5 names from an old disk, say) in a text form that
// goes to a client and comes back unchanged: every byte that is not part of valid UTF-8
// becomes U+0001 followed by the byte's two upper-case hex digits. New names refuse control
// characters, so a name a client gives never takes this form by chance.
namespace th {

bool validUtf8Bytes(std::string_view s);
// `s` itself when it is valid UTF-8.
std::string escapeNameBytes(std::string_view s);
// The text with every byte that is not part of valid UTF-8 as U+FFFD (for text shown, not
// for names that must come back).
std::string replaceBadUtf8(std::string_view s);
// Every U+0001 followed by two upper-case hex digits back to its byte.
std::string unescapeNameBytes(std::string_view s);

}  // namespace th
