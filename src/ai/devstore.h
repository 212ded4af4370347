#pragma once
#include <string>
#include <string_view>

// The caption store shared by the device writers (PC clients, the companion app, the on-box
// model): one store operation with its precedence rule, and the two marks for results that
// carry no caption. Writer labels are "kind" or "kind:model".
namespace th {

// The model part of a writer label: trimmed and lowered; "" unless 1 to 40 characters of
// a-z, 0-9, "." and "-".
std::string capModelClean(std::string_view text);

// Stores a device-written caption and tags in the file's search-index entry (adding an entry
// with the indexer's fields for a file the index does not know yet) and marks the index
// changed; the caller starts the index save. 1 when stored, 0 when the entry keeps a caption
// written by a person or by the server, -1 when the path is not a regular file. Takes the
// index read lock for the lookup and the write lock for the change, never both.
int aiBackupSet(const std::string& path, const std::string& caption, const std::string& tags,
                const std::string& label);
// A device's failed try now, on an existing entry without a caption (index write lock).
void aiMarkTry(const std::string& path);
// The device's model refused the file, on an existing entry without a caption; device writers
// are not offered it again (index write lock).
void aiMarkRefused(const std::string& path);

}  // namespace th
