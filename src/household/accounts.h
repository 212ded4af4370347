#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Login accounts: one name and password per household person, for the moments a person
// must prove who they are (first run, join requests, PIN reset, twin sign-in). Not used in
// container mode, where the host NAS checks logins instead.
//
// Passwords are kept as PBKDF2-HMAC-SHA256 with the stored iteration count; the key
// derivation always runs outside the state lock. None of these may be called inside
// mutate. Failures are apiErr.
namespace th {

constexpr int64_t kAcctIter = 210000;

// What the owner's account list shows.
struct PublicAcct {
  std::string Name;
  bool Owner = false;
  std::string Folder;
  int64_t Devices = 0, Created = 0;
  template <class V> void visit(V& v) {
    v("name", Name); v("owner", Owner, kOmitEmpty); v("folder", Folder, kOmitEmpty); v("devices", Devices);
    v("created", Created);
  }
};

// Trimmed, 1..32 code points, none of / \ : * ? " < > |, not beginning with a dot.
bool validAcctName(std::string_view name);
bool acctExists(std::string_view name);
// Verifies a login; throws acctBadLogin. An unknown name costs the same key derivation
// as a wrong password.
void acctAuth(std::string_view name, std::string_view password);
// Creates an account (acctExists with the stored name when taken) or gives an existing
// one a new password (acctNone). Throws acctBadName, passShort, passLong.
void acctSet(std::string_view name, std::string_view password, bool create);
// Removes an account; never the owner's (acctOwner). The person and its devices stay.
void acctDelete(std::string_view name);
// The account's folder directly under the base (an existing one whose name matches
// ignoring case, else made); "" without a base, for a bad name or when it cannot be made.
std::string acctHome(std::string_view name);
std::vector<PublicAcct> listAccts();
// A person changes their own password; throws acctNone, acctOldWrong and acctSet's errors.
void acctChangeOwn(const Device& d, std::string_view oldPass, std::string_view newPass);
// The device's person's account name when such an account exists, else "".
std::string acctNameIfAny(const Device& d);
// The account name of a person when such an account exists, else "".
std::string acctOfUser(std::string_view personID);

// The account side of an invite: makes sure the invited person has a person record and an
// account. `madeAcct` is the name of an account made now ("" when none was made).
struct InviteAcct {
  std::string personID, madeAcct;
};
InviteAcct inviteEnsureAcct(std::string_view personID, std::string_view name, std::string_view password,
                            bool canUpload, std::string_view callerName);

// LAN access is off (container mode: State.LanOff; else not State.LanDirect).
bool lanOffNow();
// Display name of the device's person: the owner's account name (else the device name)
// for admin devices, else the person's name, else the device name.
std::string personName(const Device& d);
// /rapi/admin/accounts, /rapi/admin/account/{add,pass,remove} and /rapi/me/password.
void registerAccountRoutes();

// Key derivations made so far and their total iterations (tests compare the work).
struct AcctWork {
  int64_t derivations = 0, iterations = 0;
};
AcctWork acctWork();

}  // namespace th
