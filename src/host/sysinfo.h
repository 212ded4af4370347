#pragma once
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// What the host is: processor, memory, volumes, temperatures, uptime and system name for the
// status card and for subsystems that need the volume list; the load sampler other
// subsystems read to hold back heavy work; and the small host helpers child processes and
// listings use.
namespace th {

struct CPUInfo {
  std::string name;
  int cores = 0, threads = 0;
  std::optional<int64_t> load;  // percent; absent until sampled
  int mhz = 0;
};

struct MemInfo {
  uint64_t total = 0;
  uint64_t free = 0;  // available for new work, not idle
};

struct Drive {
  std::string name, label, path;
  uint64_t total = 0, free = 0;
  bool removable = false;
};

struct TempInfo {
  std::string name;
  double c = 0;
};

struct SysInfo {
  CPUInfo cpu;
  std::optional<MemInfo> mem;
  std::vector<Drive> disks;
  std::optional<int64_t> diskBusy;
  std::vector<TempInfo> temps;
  std::optional<int64_t> uptimeSec;
  std::string os, pc, version;
  bool ffmpeg = false;
};
Json toJson(const SysInfo& s);
Json toJson(const Drive& d);

// The file-system types that count as volumes.
extern const std::array<std::string_view, 18> knownFsTypes;

// Processor load and disk activity in whole percent, -1 until the sampler has measured
// them; written only by cpuSampler.
extern std::atomic<int64_t> cpuLoadPct;
extern std::atomic<int64_t> diskBusyPct;

// A fresh record: volumes, host name, version, ffmpeg, fillSysInfo and the two samples.
SysInfo getSysInfo();
// Fills cpu, mem, uptimeSec and os, and appends to temps; nothing else is touched.
void fillSysInfo(SysInfo& s);

// The host's files as fillSysInfo reads them; an absent text is an unreadable file.
struct HostTexts {
  std::optional<std::string> cpuinfo, meminfo, uptime, osRelease;
  int threads = 0;            // logical processors the process may use
  std::string sysClass = "/sys/class";  // holds thermal/ and hwmon/
};
HostTexts readHostTexts();
void fillSysInfoFrom(SysInfo& s, const HostTexts& t);

// The root "/" labelled "系統", then each qualifying volume of /proc/mounts once.
std::vector<Drive> listDrives();
// The same over a given mounts text (absent: the root alone).
std::vector<Drive> listDrivesFrom(const std::optional<std::string>& mounts);
// A /proc/mounts field with its kernel escapes (\040 \011 \012 \134) decoded.
std::string unescapeMountField(std::string_view s);

struct DiskSpace {
  uint64_t total = 0, free = 0;  // free: available to unprivileged users
};
// Total and free bytes of the file system holding the path; (0, 0) when the query fails.
// For a network file system type (nfs, nfs4, cifs, smb3) the query runs in a helper thread
// for at most 2 s; one that does not answer gives (0, 0), and that path is not asked again
// for 60 s (nor while its earlier query is still stuck).
DiskSpace diskSize(const std::string& path, std::string_view fsType = {});
// The raw file-system query diskSize makes; replaceable for tests (false on failure).
std::function<bool(const std::string& path, DiskSpace& out)>& statFsFn();

struct SameVolume {
  bool same = false;
  std::string err;  // set when either path cannot be examined
};
// Whether two paths, symbolic links followed, lie on one device.
SameVolume sameVolume(const std::string& a, const std::string& b);
// The function the mirror calls for it (sameVolume unless a test replaces it).
std::function<SameVolume(const std::string&, const std::string&)>& sameVolumeFn();

// Differences of /proc/stat and /proc/diskstats between passes. Absent texts are unreadable.
class LoadSampler {
 public:
  void pass(const std::optional<std::string>& stat, const std::optional<std::string>& diskstats, int64_t nowMs);

 private:
  bool haveCpu_ = false, haveDisk_ = false;
  uint64_t total_ = 0, idle_ = 0, diskMs_ = 0;
  int64_t at_ = 0;
};
// The sampling task: one pass, then 2 s of sleep, for the life of the process.
void cpuSampler();

// The first of LC_ALL, LC_MESSAGES, LANG that is set and is not "C" or "POSIX", as
// "zh-TW", "ja" or "en"; "zh-TW" when none qualifies.
std::string systemLang();
// Starts xdg-open with the address; does not wait, and ignores a failure to start.
void openBrowser(const std::string& url);
// Names listings leave out on every system: a leading ".", "lost+found", "$RECYCLE.BIN",
// "System Volume Information". The folder is not consulted.
bool isHidden(std::string_view folder, std::string_view entry);
// Rewrites a prepared command line (program first) to run as "nice -n 10 <program> <args>"
// when "nice" is on the search path (looked up once per process); otherwise leaves it.
void toolLowPrio(std::vector<std::string>& argv);
// Keeping the machine awake does nothing here: the release it hands back does nothing too.
std::function<void()> sysKeepAwake();

void registerSysinfoRoutes();

}  // namespace th
