#pragma once
#include <string>
#include <vector>

// The per-user service: the systemd user unit (or, without a working systemd, the desktop
// session's autostart entry) that starts the launcher with `run`, the command-line helpers
// that find, stop and start a running server over loopback HTTP, and "system mode" (the
// server starts at boot without anybody logging in).
//
// Outside programs are found on PATH: "systemctl" (its presence decides between the unit and
// the desktop entry), "loginctl" and, for the settings page, "xdg-open".
namespace th {

constexpr const char* kServiceName = "tarnhold-nas.service";

// The user configuration folder: $XDG_CONFIG_HOME when it is an absolute path without a ".."
// element, else <home>/.config, where home is $HOME when absolute, else the password
// database's home of the process's user; "" when no home is known.
std::string userConfigDir();
// <config>/systemd/user/tarnhold-nas.service; "" when no home is known.
std::string unitPath();
// <config>/autostart/tarnhold-nas.desktop; "" when no home is known.
std::string autostartPath();

// The start line's program and arguments as systemd and the desktop session read them back.
// Each throws std::runtime_error (nothing written yet) for what cannot be written safely: a
// control character anywhere, or a double quote, single quote or backslash in the program
// path (systemd refuses those in a program path however they are quoted).
std::string unitExecLine(const std::string& exe, const std::vector<std::string>& args);
std::string desktopExecLine(const std::string& exe, const std::vector<std::string>& args);
// The whole unit file (11 lines) and desktop entry (6 lines), each ending in a line feed.
std::string unitText(const std::string& exe, const std::vector<std::string>& args);
std::string desktopText(const std::string& exe, const std::vector<std::string>& args);

// Writes the unit and enables it with systemctl (asking for lingering when that works), else
// the desktop entry. Returns the error text, "" on success.
std::string installAutostart();
// Disables and removes the unit and removes the desktop entry; always "".
std::string uninstallAutostart();

// A server answers GET /health on 127.0.0.1:<port> within 0.8 s with 200 and X-Tarnhold: nas.
bool isRunning();
// The X-Tarnhold-Version of that health reply; "" on any error.
std::string runningVersion();
// Asks a running server to quit (POST /local/quit) and waits up to 4 s for it to stop answering.
void stopRunning();
// Waits up to 2 s for a server; without one starts the service in the background and waits
// up to 10 s more. Never fails.
void ensureStarted();
// Installs or upgrades the service: stops it, installs the launcher and this version's payload,
// writes the autostart and starts it. The autostart's error text, "" on success.
std::string setupInstall();

// `loginctl show-user <login> --property=Linger` says "Linger=yes".
bool lingerOn();
// Container mode, root, no installation at all, or a unit with lingering on. A desktop entry
// alone starts the server only at a graphical login: not system mode.
bool systemMode();
// Turns lingering on so the service starts at boot; throws apiErr lingerNeedSudo (with the
// login name) when it stays off.
void convertToSystem();

// The installed launcher when it is a regular file, else "".
std::string appLocation();
// The owner's home folder: in system mode owner-home.txt of the data folder (trimmed, when not
// empty); else $HOME, then the password database; "" when none is known.
std::string userHome();

// Service commands of another platform: each is the text "只有 Windows 有這個指令".
std::string serviceInstall();
std::string serviceUninstall();
std::string svcStart();
std::string runElevated();

// /rapi/admin/sysmode.
void registerServiceRoutes();

}  // namespace th
