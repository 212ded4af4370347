#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The host NAS as the household sees it: whether the program runs as a NAS's own package,
// NAS logins and administrators, the NAS's home folders and the owner's home folder.
namespace th {

// "qnap" when TARNHOLD_QNAP is set, else "syno" when TARNHOLD_SYNO is, else "".
std::string nativeNAS();

// Proves a login. Outside container mode: the login account of this server (acctBadLogin).
// In container mode: the host NAS; badLogin for an empty or unsafe name or password or a
// refused login, nasNoSMB when no NAS answers. Throws apiErr.
void nasAuth(std::string_view name, std::string_view password);

// The name is "admin" (ignoring case) or a member of the "administrators" group in /etc/group.
bool nasIsAdmin(std::string_view name);
// The same test against the given /etc/group text.
bool nasIsAdminIn(std::string_view name, std::string_view groupFile);

// In container mode the folder directly under the base whose name equals the account name
// ignoring case; outside it the login account's home folder; "" when none.
std::string nasHome(std::string_view name);

// The NAS's folder of home folders, or "".
std::string findHomes();

// The state of the NAS's home folders for the manage tab: `path` (findHomes), `users` (the
// visible sub-folders), `access` (false only when the folder exists but cannot be listed), `kind`.
Json homesInfo();

// The home folder of the owner (owner-home.txt of the data folder when set, else the
// process's user); "" when none is known.
std::string userHome();

}  // namespace th
