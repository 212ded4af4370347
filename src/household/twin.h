#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Twin identities: one physical device (a phone) carrying several household identities,
// each an ordinary Device sharing the group id in Device.Twin. The session cookie names
// the active one. Functions ending in Locked run inside mutate; the others read or change
// the state themselves and must be called outside mutate.
namespace th {

struct State;

struct PublicTwin {
  std::string ID, Name, Role;
  bool Me = false, Bk = false;
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("role", Role); v("me", Me, kOmitEmpty); v("bk", Bk, kOmitEmpty);
  }
};

// The identities of d's group in list order (d alone when it has none).
std::vector<PublicTwin> twinList(const Device& d);
// Adds or finds the identity of the person (role, user) on d's group, giving d a group id
// first when it has none. Throws noDevice, twinSelf or noUser.
Device twinAddLocked(State& s, const Device& d, const std::string& role, const std::string& user);
// The role and user ID of an account name (the owner's NAS account or a person's name,
// ignoring case). Throws twinNoPerson.
std::pair<std::string, std::string> twinWhoByAcct(const std::string& name);
// Makes the target identity the device's session (new cookie) and locks both.
void twinSwitch(http::ResponseWriter& w, const Device& d, const std::string& targetID);

// /rapi/twin and /rapi/twin/switch (served before the PIN lock).
void twinOpenAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);
// Every other /rapi/twin/... route.
void twinAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

// Another identity of d's group whose backup key is `key`.
std::optional<Device> appBackupTwin(const Device& d, const std::string& key);
// `key` is the app unlock key of another identity of d's group.
bool appKeyIsTwins(const Device& d, const std::string& key);
// The identity of d's group that holds the backup key, else d.
Device twinBackupDev(const Device& d);
// The error is a wrong-password error (badLogin or acctBadLogin with no parameter).
bool isBadLogin(const std::exception* e);

}  // namespace th
