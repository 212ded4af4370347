#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// Keeps the search index in step with the household's folders: a pass over every root 20 s
// after start and then every 15 minutes, single files as they arrive.
namespace th {

struct IdxEntry;

// The background task of the server start: a pass 20 s after start (or at the first wake-up),
// once the first USB scan is done, then one every 15 minutes and one at every wake-up.
void indexer();
// Asks the indexer task for a pass now, without waiting (for files that arrived in bulk, such
// as a phone backup). A wake-up already pending takes this one in.
void idxWake();
// Tests only: the running indexer task returns after its current wait or pass.
void idxStopTask();
// One pass over every root; returns at once when a pass is already running.
void idxUpdate();
// The folders a pass walks: the base folder (else the owner root), then the owner root and
// each person's folder that is an existing folder not inside one already listed.
std::vector<std::string> idxRoots();
// Indexes one file now (for files that arrive through a route).
void idxAddOne(const std::string& path);
// A file or a folder that arrived through a route (an upload, a restore), indexed on a task
// of its own; a large folder is left to a pass started for it.
void idxArrived(const std::string& path);
// Fills Taken, Place, Text and PdfV of a new entry from its file.
void fillEntry(IdxEntry& e, const struct stat& st, bool textWanted);

// The text of a file for the index, at most `limit` bytes of valid UTF-8; empty when the
// kind has no text or extraction fails.
std::string extractText(const std::string& path, size_t limit);
// The first `limit` bytes of a text file as clean UTF-8 (byte-order mark and a cut
// character dropped).
std::string readTextHead(const std::string& path, size_t limit);
// The text runs of a Word, PowerPoint, Excel or OpenDocument file.
std::string officeText(const std::string& path, size_t limit);
// Invalid UTF-8 removed and the five XML entities replaced in one pass.
std::string htmlUnescape(std::string_view text);
// Text order with runs of digits compared as numbers (slide2.xml before slide10.xml).
bool natLess(std::string_view a, std::string_view b);

// A pass is running.
bool idxIndexing();
// Unix seconds at which the last pass ended; 0 when none has ended since start.
int64_t idxLastPassEnd();
// The progress of the current or last pass: {"roots","walked","err","busy","neverRan",
// "start","end"}.
Json idxDiagView();

// Tests only: how long pdftotext may run (default 60 s).
void idxSetPdfDeadline(int64_t millis);

}  // namespace th
