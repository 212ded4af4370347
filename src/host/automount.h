#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// USB automount: partitions of USB disks are mounted under /media/<label> (nosuid, nodev; FAT,
// exFAT and NTFS owned by the server with umask 022), pulled disks are detached lazily, and
// files written into an empty mount-point folder while its disk was away are set aside under
// /media/.tarnhold-stray/ and copied onto the disk where it has no file of that name.
namespace th {

// Device (first field of /proc/mounts) → mount point (kernel escapes decoded); a later line
// for the same device wins.
using MountTable = std::map<std::string, std::string>;
MountTable parseMounts(std::string_view text);
// /proc/mounts, read fresh; empty when it cannot be read.
MountTable procMounts();

// TARNHOLD_AUTOMOUNT is "1", or the server runs as root outside container mode from the
// system-wide installation (/opt/tarnhold/tarnhold). Read on every call.
bool automountOn();
// The scanning task: one scan every 5 s, the first-scan signal raised after the first.
// Returns at once when automount is off.
void automountLoop();
// Blocks until the first scan has finished or `limit` passed (at once when automount is off).
void automountWait(std::chrono::milliseconds limit = std::chrono::seconds(30));
// The path lies under /media/<name> and nothing is mounted at /media/<name> while automount
// is on.
bool mediaNotMounted(const std::string& path);
// Something is mounted exactly at `path`, or something other than an empty folder is there.
bool isMountpointUsed(const std::string& path);

// Device path → time of its last failed mount (nanoseconds on the replaceable clock).
using MountFailures = std::map<std::string, int64_t>;
// One scan of /sys/block: mounts what is new, detaches what was pulled out.
void automountScan(MountFailures& failures);
// Mounts one device; "" on success (or when its type has no rule), else the error text.
std::string automountOne(const std::string& device);
// Moves a mount-point folder holding files of the system disk aside; its new path, or "".
std::string automountStrayAside(const std::string& mountPoint);
// Copies the regular files of `aside` that the disk lacks into the mount point; returns the
// count (also logged).
int automountMergeStray(const std::string& aside, const std::string& mountPoint);

// ---- the pieces of a mount, for tests ----
// `blkid -o export` output: KEY=VALUE lines (split at the first "=", key not empty), with the
// shell escapes of the value undone.
std::map<std::string, std::string> parseBlkidExport(std::string_view out);
// The folder name under /media: the label, else the UUID, else the device's own name, each
// with every run of characters other than letters, digits, ".", "_" and "-" made one "_".
std::string automountName(std::string_view label, std::string_view uuid, std::string_view device);
struct MountRule {
  std::vector<std::string> types;  // tried in order with mount -t
  std::string options;             // -o
};
// The rule for blkid's TYPE; nothing for a type that is not mounted (swap, none, ...).
std::optional<MountRule> mountRuleFor(std::string_view type);

}  // namespace th
