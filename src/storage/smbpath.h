#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "household/records.h"
#include "storage/mounts.h"
#include "storage/smb/client.h"

// smb:// paths: "smb://<id>/<share>/<path>", or "smb://<id>/<path>" for a network folder
// registered for one share (and maybe a folder of it). They are parsed for the calling
// device only; every operation runs on the folder's pooled session (smbDo). Failures are
// apiErr.
namespace th {

struct smbRef {
  Mount M;            // the caller's record (a copy)
  std::string Share;  // the record's fixed Share as stored, else the first element ("" at the server level)
  std::string Rel;    // below the share (or its fixed folder): elements joined by "/", "" at the top

  bool fixed() const { return !M.Share.empty(); }
  // The server level of a folder without a fixed share: its content is the share list.
  bool atHost() const { return M.Share.empty() && Share.empty(); }
  std::string vpath() const;
  std::string name() const;
  // The containing level's smb:// path, or null at the top.
  Json parent() const;
  // The share to connect.
  std::string shareName() const;
  // The path inside shareName() the client is given ("" is the share root).
  std::string real() const;
  smbRef child(const std::string& n) const;
};

// Throws badAction without "smb://", smbGone for an ID not among the device's records,
// badName for "..", a control character or one of \ : * ? " < > | in an element.
smbRef parseSMBPath(const Device& d, const std::string& path);
// The network-folder ID of an smb:// path; badAction without "smb://".
std::string smbPathID(const std::string& path);
// The path parsed for the record of its ID (the caller looked it up).
smbRef parseSMBPathWith(const Mount& m, const std::string& path);
// The server's share names without administrative ones ("$" at the end), in byte order.
// One attempt: a failure does not drop the pooled session.
std::vector<std::string> smbShares(const Mount& m);
// {"path", "name", "parent", "items", "writable", "noDl", "smb"}: folders then files, each
// sorted by lower-cased name, without the NAS's and desktops' clutter.
Json smbList(const Device& d, const std::string& path);
smb::Info smbStat(const smbRef& ref);
// The new folder's smb:// path.
std::string smbMkdir(const Device& d, const std::string& path, const std::string& name);
// The smb:// path after the rename. Nothing is ever replaced: a taken name is exists (also
// a change of letter case only, as case-blind shares cannot tell the two apart).
std::string smbRename(const Device& d, const std::string& path, const std::string& newName);
// Removes the item with everything below it (no trash); protected for a share or the top.
void smbDelete(const Device& d, const std::string& path);

constexpr int kSmbListFolders = 1500, kSmbListFiles = 3000;

// Called after smbRename has found the target name free (tests only).
std::function<void()>& smbRenameCheckedHook();

}  // namespace th
