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

// The hosts a NAS login tries, in order: TARNHOLD_NAS_HOST (when set), 127.0.0.1,
// TARNHOLD_LAN_IP (when set). Read on every call.
std::vector<std::string> nasHosts();
// The NAS's SMB port: TARNHOLD_NAS_SMB_PORT when it is a port number, else 445.
int nasPort();

// Proves a login. Outside container mode: the login account of this server (acctBadLogin).
// In container mode: an SMB login to the first host of nasHosts() that takes a TCP connection;
// badLogin for an empty or unsafe name or password, a refused login or a server that lets
// anyone in under that name (guest), nasNoSMB when no host answers. A good login also makes
// sure the person's home folder exists (up to about 11 s more; never changes the outcome).
// The SMB error text goes to the log only. Throws apiErr.
void nasAuth(std::string_view name, std::string_view password);

// The name is "admin" (ignoring case, Unicode simple folding) or a member of the
// "administrators" group in /etc/group.
bool nasIsAdmin(std::string_view name);
// The same test against the given /etc/group text.
bool nasIsAdminIn(std::string_view name, std::string_view groupFile);

// In container mode the first folder directly under the base, in name order, whose name
// equals the account name ignoring case (Unicode simple folding), with its name as stored;
// never creates one. Outside it the login account's home folder. "" when none.
std::string nasHome(std::string_view name);

// The NAS's folder of home folders, or "": the first (in byte order) mount point of
// /proc/self/mountinfo named "homes" ignoring case, outside snapshot and system trees ("/@",
// "/#"), that is a folder; else the first folder of /nas/homes, /share/homes, /volume1/homes.
std::string findHomes();
// The mountinfo part of findHomes over the given text ("" when no line qualifies).
std::string findHomesIn(std::string_view mountinfo);

// The state of the NAS's home folders for the manage tab: `path` (findHomes), `users` (the
// visible sub-folders), `access` (false only when the folder exists but cannot be listed), `kind`.
Json homesInfo();

}  // namespace th
