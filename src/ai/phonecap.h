#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Captions written by the companion app's own model for the photos it backed up: the app
// names its photos by asset id; the server finds the backed-up file, lets the app claim the
// photos it is about to describe and stores what it sends under the label "iphone[:model]".
namespace th {

struct aiCapItem {
  std::string ID;       // the phone's asset id
  std::string Name;     // file name of the unedited photo
  int64_t Size = 0;
  std::string EName;    // file name of the edited version, "" when none
  int64_t ESize = 0;
  int64_t Time = 0;     // capture time, Unix seconds
  std::string Caption;  // caption route only
  std::string Tags;
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("size", Size); v("ename", EName); v("esize", ESize); v("time", Time);
    v("caption", Caption); v("tags", Tags);
  }
};

// The backed-up file of an item, or "": the album record's path when it stays inside the
// root and is a regular file; else by name in the phone backup's month folders (the month of
// the capture time in local time, one day earlier, one day later), the edited version first.
// A file found by name is recorded in the album record. Takes the album mutex itself.
std::string aiBackupFind(const Device& d, const std::string& person, const std::string& root, const aiCapItem& item);
// /rapi/app/aicap: {"saved", "kept", "missing"}. Throws noFolder or badAction.
Json aiBackupSave(const Device& d, const std::vector<aiCapItem>& items, const std::string& by);
// /rapi/app/aiclaim: {"ok", "done"}; "ok" photos are leased to the device for 20 minutes.
// Throws noFolder or badAction.
Json aiClaim(const Device& d, const std::vector<aiCapItem>& items);
// Ends the path's lease when this device holds it.
void aiClaimRelease(const Device& d, const std::string& path);

}  // namespace th
