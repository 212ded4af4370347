#pragma once
#include <cstdint>
#include <functional>
#include <string>

// How each caption writer changes the caption fields of a search-index entry: one function per
// writer, so that no writer sets the fields by hand. A row changes `e`, a fresh copy of the
// entry that capChangeLocked swaps in (entries are shared with readers that hold no lock).
namespace th {

struct IdxEntry;
struct IdxTable;

// The cloud captioner's caption: new caption and tags, no failed try, not a device caption,
// writer "claude", no queued rewrite, not refused. Whether it was made by hand stays.
void capRowCloud(IdxEntry& e, const std::string& caption, const std::string& tags);
// A failed try at `at` (Unix seconds); nothing else changes.
void capRowFailed(IdxEntry& e, int64_t at);
// A re-description asked for from the file view: new caption and tags, no writer label.
void capRowRedescribed(IdxEntry& e, const std::string& caption, const std::string& tags);
// A person's edit: caption and tags trimmed; made by hand when either is left non-empty.
void capRowHandEdit(IdxEntry& e, const std::string& caption, const std::string& tags);
// A person asks for another try of one file: no failed try, not refused.
void capRowRetry(IdxEntry& e);
// The owner puts failed files back: no failed try (a refusal stays).
void capRowPutBack(IdxEntry& e);
// A device or the on-box model stores a caption under its writer label. A caption written by
// hand or by the server stays (false, nothing changed); otherwise the caption and tags are
// replaced (an empty caption too) and the entry becomes a device caption.
bool capRowDevice(IdxEntry& e, const std::string& caption, const std::string& tags, const std::string& label);
// A device's failed try at `at`, only on an entry without a caption.
bool capRowMarkTry(IdxEntry& e, int64_t at);
// A device's model refused the file, only on an entry without a caption.
bool capRowMarkRefused(IdxEntry& e);
// A caption made in a person's browser: new caption and tags of a photo; other kinds are
// left alone (false).
bool capRowBrowser(IdxEntry& e, const std::string& caption, const std::string& tags);

// With the index write lock held: applies `row` to a copy of path's entry and swaps it in, and
// sets the dirty flag, when `row` returns true. False when there is no entry or `row` declined.
bool capChangeLocked(IdxTable& t, const std::string& path, const std::function<bool(IdxEntry&)>& row);

// Counts one caption store of the cloud captioner or a browser; every 25th starts a background
// index save. The counter is shared by those writers for the life of the process.
void capStoreCounted();
// Tests only: index saves capStoreCounted started so far, and a fresh counter.
uint64_t capStoreSavesStarted();
void capStoreResetForTest();

}  // namespace th
