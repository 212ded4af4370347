#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/text.h"

// Document previews: which preview a file gets, the head of a text file, office files
// turned into PDF by headless LibreOffice with a private profile (CJK fonts substituted,
// macros and outside links off), a cache of those renderings, and /rapi/preview.
namespace th {

// The plain-text extensions (lower case, with the dot), shown as their source text.
const std::vector<std::string>& textPreviewExts();
// Office extensions and whether they can be previewed (".pages" cannot).
const std::map<std::string, bool>& officePreviewExts();

// "pdf", "text", "office", "needOffice" (office file, no LibreOffice) or "".
std::string previewKind(std::string_view path);
// The office suite's program, looked up at every call; "" when there is none.
std::string findSoffice();

struct TextPreview {
  std::string text;  // valid UTF-8: byte-order mark and a cut character dropped, bad bytes U+FFFD
  bool more = false;  // the file is longer than what was read
};
// The first MiB of a text file; throws noFile when it cannot be opened.
TextPreview readTextPreview(const std::string& path);

struct Rendering {
  std::string file, contentType;
};
// The cached rendering of an office file, made when missing (one conversion at a time).
// Throws noFile, previewFail, previewPart (with the missing part of the suite, see
// officePartMissing) or needOffice, or a plain error when no work folder can be made.
Rendering officePreview(const std::string& path);
// Serves a rendering: its type, a sandbox policy for HTML, nosniff, "private, no-cache", ranges.
void sendPreview(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& contentType);

// The part of the office suite ("Writer", "Calc" or "Impress") that opens files of this path's
// extension when the suite's program folder (beside `soffice`, links followed) lacks it; ""
// when it is there, the extension needs none of them, or the folder is not the suite's.
std::string officePartMissing(const std::string& soffice, std::string_view path);

// The private LibreOffice profile "<data>/lo-profile-3", written once; callers may copy it.
std::string loProfile();
// The family name of the CJK font that stands in for the fonts documents name; "" when none.
std::string cjkTarget();
// "file://" and the path with each segment escaped.
std::string fileURL(const std::string& path);

struct SofficeRun {
  std::string output;  // standard output and error together
  std::string error;   // "" when the program exited with status 0
};
// Runs the office suite with a deadline (180 s), its whole process group killed at the end;
// "LANG=C.UTF-8" is added when LANG and LC_ALL are both unset or empty, and "LC_ALL=C.UTF-8"
// when the locale they name is not installed on this machine. `env` ("NAME=value") is added
// to the environment.
SofficeRun runSoffice(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});
// Held for a whole office conversion: one at a time in the server.
std::mutex& officeConvertLock();
// The first "*.pdf" (any case) of the folder in name order, joined to it; "" when none.
std::string findPDF(const std::string& folder);

// Answers the preview "as" asks for of a local file of this kind: "doc" (the rendering) and
// "prep" ({"ok", "rev"}) of an office file, else needOffice; "text" ({"text", "more"}) of a text
// file, else noPreview. False, with nothing written, for any other "as".
bool previewAs(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& kind,
               const std::string& as);

void registerPreviewRoutes();

// Tests only: the deadline of runSoffice.
void previewSetSofficeDeadline(std::chrono::milliseconds d);

}  // namespace th
