#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "household/records.h"
#include "server/state.h"

// How devices are shown to clients: never their hashes, keys or peer identifiers.
namespace th {

struct PublicDevice {
  std::string ID, Name, Role, IP;
  int64_t LastSeen = 0, Created = 0;
  std::string Folder, User;
  bool CanRemote = false, CanUpload = false, Me = false;
  std::string Net, Who, WhoName, WhoKind;
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("role", Role); v("ip", IP); v("lastSeen", LastSeen); v("created", Created);
    v("folder", Folder); v("user", User, kOmitEmpty); v("canRemote", CanRemote); v("canUpload", CanUpload);
    v("me", Me); v("net", Net); v("who", Who, kOmitEmpty); v("whoName", WhoName, kOmitEmpty);
    v("whoKind", WhoKind, kOmitEmpty);
  }
};

// The person behind a device: "owner" / the owner's account name / "owner" for admin
// devices; "guest" / "" / "guest" without a person; else the person's ID and name with
// kind "demo" for the demo person and "user" otherwise.
struct DevPerson {
  std::string who, whoName, whoKind;
};
DevPerson devPerson(const State& s, const Device& d);

// The client's view of a device, with the newest last-seen time and address this process
// knows; `askingID` is the ID of the device that asks. Reads the state (netRole): call
// outside mutate.
PublicDevice publicDevice(const Device& d, std::string_view askingID);

}  // namespace th
