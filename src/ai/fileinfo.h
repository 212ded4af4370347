#pragma once
#include <string>

#include "base/json.h"
#include "household/records.h"

// The file view's caption side: the details of one file with its caption state, a person's
// hand edit, another try of one file, and describing it again at once with the household key.
// Paths are the device's view of a path; errors are thrown as apiErr.
namespace th {

// The file view: name, kind, size, time, the caption fields and the caption state "ai". A
// document without an up-to-date index entry is indexed first.
Json fileInfo(const Device& d, const std::string& path);
// A person's caption and tags (at most 300 and 400 code points once trimmed); both left empty
// hand the file back to the captioners.
Json fileCaptionEdit(const Device& d, const std::string& path, const std::string& caption, const std::string& tags);
// Clears the file's failed try and refusal; the next captioner pass takes it.
Json fileAIRetry(const Device& d, const std::string& path);
// Describes the file now with the household key (up to the 120 s of one caption request),
// replacing any caption, also one made by hand. The cost is counted whatever the outcome.
Json fileRedescribe(const Device& d, const std::string& path);

// Some device writer (a phone or a PC, not the cloud or the on-box model) stored a caption
// within 30 days; for a document, a phone does not count.
bool aiDevActive(bool doc);

}  // namespace th
