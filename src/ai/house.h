#pragma once
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "ai/houseai.h"
#include "server/state.h"

// The household captioning settings and the cloud captioner's caption store.
namespace th {

// The current month in the machine's local time: "YYYY-MM".
std::string thisMonth();
// A copy of the settings: CapUSD 5 and this month when none are stored; a stored record of an
// earlier month reads as this month with nothing spent or done and a "cap" error cleared. A
// read never writes the state.
HouseAI houseGet();
// Changes the settings inside one state change: creates them (CapUSD 5, this month) when
// absent and stores the month's roll-over first. Throws as mutate does. Call outside mutate.
void houseMutate(const std::function<void(HouseAI&)>& change);
// Once per household: marks the owner migrated and, when the old settings had folders chosen,
// turns the owner's consent on (with a log line). Does nothing when it ran before or there is
// no owner record. Call outside mutate.
void houseMigrateOwner();

// The cloud captioner's store: the caption and tags (or, with failed, a failed try now) of the
// file's index entry, with the dirty flag; nothing when the index has no entry. A stored
// caption is noted for the writer "claude"; every call counts towards the every-25th save.
// Takes the index write lock itself.
void houseSaveCaption(const std::string& path, const std::string& caption, const std::string& tags, bool failed);
// Puts every failed file in scope back in line (its failed try cleared) and wakes both caption
// workers, even when nothing changed; the number put back.
int houseRetryFailed();

}  // namespace th
