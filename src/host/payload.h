#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The launcher and the versioned payloads in the data folder:
//   bin/tarnhold               the launcher the autostart entry starts with `run`
//   app/<version>/tarnhold     one version of the program (0755)
//   app/current, app/previous  version texts (no line end; read trimmed)
//   app/<version>.bad          empty marker: that version failed to start three times in a row
//   app/.staged/, app/.new*, app/.dl-*.zip   staging and download files; names beginning with
//                              "." are never versions
//   service.log                output of a service started in the background
namespace th {

constexpr const char* kProgramName = "tarnhold";

// The running executable as the system reports it; else the first word of the command line.
std::string selfExe();
void setProgramArg0(const std::string& arg0);  // the fall-back of selfExe, set by main
// "run", then "-port N" unless 8867, "-listen all" for exactly "all", "-tarnlume-ip X" when
// set, "-data DIR" when it differs from the default data folder.
std::vector<std::string> runArgs();
std::string launcherPath();  // <data>/bin/tarnhold
// The launcher when it is a regular file, else this executable.
std::string autostartExe();
// Both paths can be examined (links followed) and have the same device and inode.
bool sameFile(const std::string& a, const std::string& b);
// Puts this executable at the launcher path unless a launcher is there already (an installed
// launcher is never replaced). Returns the path, or "" with *err set.
std::string installLauncher(std::string* err);
// Puts this executable into app/ as a payload of its own version and makes it current.
std::string installPayload();  // "" on success, else the error text
// Makes a version current: the old current becomes previous when it differs, the version's
// .bad marker goes. Only the write of app/current is reported ("" on success).
std::string setCurrent(const std::string& version);
// The payload the supervisor starts next: app/current, then app/previous, when it names a
// valid version not older than this program whose folder holds a regular file and that has
// no .bad marker; else this executable with its own version.
std::pair<std::string, std::string> pickPayload();
// Removes every app/ folder not beginning with "." other than this program's own version,
// current and previous. Files (markers included) stay.
void cleanupVersions();
// Starts autostartExe() with runArgs() in a new session, output appended to service.log;
// does not wait and reports nothing.
void startBackground();

std::string appDir();  // <data>/app
// The trimmed content of app/<name>; nullopt when it cannot be read.
std::optional<std::string> readAppText(const std::string& name);

}  // namespace th
