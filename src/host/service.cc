/*
 * Makes the program start by itself for the current user, through a systemd user unit or, when
 * that cannot be enabled, a desktop autostart entry, and probes, stops and starts the server over
 * local HTTP. setupInstall runs the whole sequence: check the command line, stop the server, copy
 * the programs, set the autostart, wait for the server. Both file texts pass checkExec first and
 * are then quoted for their own reader. The install functions return "" for success and otherwise
 * a message for the user.
 */
#include "host/service.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/text.h"
#include "host/payload.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"

namespace th {

namespace {

using namespace std::chrono_literals;

constexpr const char* kOtherPlatform = "只有 Windows 有這個指令";

// Gives "" for a variable that is unset, relative or has a ".." element, so callers move on to
// their next source: "/home/a/../b" counts as not set.
std::string envAbs(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return "";
  std::string s = v;
  // A ".." element makes the folder depend on what the elements before it link to.
  for (size_t i = 0; i <= s.size();) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (s.compare(i, j - i, "..") == 0) return "";
    i = j + 1;
  }
  return s;
}

// The record is static storage that a later lookup may overwrite, so callers copy the field they
// need at once. It is null when the user has no entry.
passwd* self() { return ::getpwuid(::getuid()); }

std::string loginName() {
  passwd* pw = self();
  return pw && pw->pw_name ? pw->pw_name : "";
}

// $HOME when absolute, else the password database's home; "" when neither is known.
std::string homeDir() {
  if (std::string h = envAbs("HOME"); !h.empty()) return h;
  if (passwd* pw = self(); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "";
}

std::string localURL(const char* path) { return "http://127.0.0.1:" + std::to_string(settings().port) + path; }

http::ClientResponse health() { return http::fetch("GET", localURL("/health"), "", {}, 800); }

// Gives a visible name for a character that would not show in the message; byte 27 becomes
// "U+001B".
std::string controlName(unsigned char c) {
  switch (c) {
    case '\n': return "換行（line feed）";
    case '\r': return "歸位（carriage return）";
    case '\t': return "定位（tab）";
    case 0: return "NUL";
    default: return fmt::format("U+{:04X}", unsigned(c));
  }
}

// Throws for what no quoting carries through both readers.
void checkExec(const std::string& exe, const std::vector<std::string>& args) {
  // The optional tells a NUL that was found, whose value is 0, from no control character at all.
  auto control = [](const std::string& s) -> std::optional<unsigned char> {
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) return c;
    return std::nullopt;
  };
  if (auto c = control(exe))
    throw std::runtime_error(fmt::format("程式路徑 {} 含有控制字元 {}，無法寫進自動啟動設定；請把資料夾搬到名稱沒有這個字元的地方",
                                         quoteGo(exe), controlName(*c)));
  for (auto& a : args)
    if (auto c = control(a))
      throw std::runtime_error(
          fmt::format("啟動參數 {} 含有控制字元 {}，無法寫進自動啟動設定", quoteGo(a), controlName(*c)));
  // Refused in the program path only; in arguments unitWord and desktopWord escape these
  // characters.
  for (char c : {'"', '\'', '\\'})
    if (exe.find(c) != std::string::npos)
      throw std::runtime_error(fmt::format("程式路徑 {} 含有 systemd 不接受的字元 {}；請把資料夾 {} 搬到路徑沒有這個字元的地方",
                                           quoteGo(exe), std::string(1, c), settings().dataDir));
}

// A single pass over the input, so inserted text is not replaced again: "50%" with "%%" gives
// "50%%", not an endless growth.
std::string replaceAll(std::string s, char from, const std::string& to) {
  std::string out;
  for (char c : s) out += c == from ? to : std::string(1, c);
  return out;
}

// One argument of ExecStart: specifiers and variables doubled; quoted when it holds a blank or
// a quoting character, with the quote and backslash escaped inside.
std::string unitWord(const std::string& a) {
  if (a == ";") return "\\;";  // a lone ";" would end the command
  std::string s = replaceAll(replaceAll(a, '%', "%%"), '$', "$$");
  // An empty argument must go on to the quoting below and become "", or it would vanish from the
  // command line.
  if (!a.empty() && a.find_first_of(" \"\\'") == std::string::npos) return s;
  std::string q = "\"";
  // For example, say "hi" becomes "say \"hi\"".
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

// One argument of a desktop entry's Exec: quoted when it holds a reserved character, with `"`,
// "`", "$" and "\" escaped inside; "%" doubled (field codes).
std::string desktopWord(const std::string& a, bool alwaysQuote) {
  // An empty argument is quoted as well, so that it still counts as an argument.
  bool quote = alwaysQuote || a.empty() || a.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string s;
  for (char c : a) {
    if (c == '%') {
      s += "%%";
      continue;
    }
    // Backslashes are added only inside quotes; a$b% becomes "a\$b%%".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) s += '\\';
    s += c;
  }
  return quote ? "\"" + s + "\"" : s;
}

// For steps whose failure does not change what the caller does next: the result is dropped.
void runQuiet(std::vector<std::string> argv) {
  ProcSpec p;
  p.argv = std::move(argv);
  runProcess(p);
}

}  // namespace

// An empty result carries through unitPath and autostartPath, which then return "" instead of a
// path relative to the working directory.
std::string userConfigDir() {
  if (std::string x = envAbs("XDG_CONFIG_HOME"); !x.empty()) return x;
  std::string h = homeDir();
  return h.empty() ? "" : joinPath(h, ".config");
}

std::string unitPath() {
  std::string c = userConfigDir();
  return c.empty() ? "" : joinPath(c, std::string("systemd/user/") + kServiceName);
}

std::string autostartPath() {
  std::string c = userConfigDir();
  return c.empty() ? "" : joinPath(c, "autostart/tarnhold-nas.desktop");
}

std::string unitExecLine(const std::string& exe, const std::vector<std::string>& args) {
  checkExec(exe, args);
  // Quotes and backslashes need no escaping here because checkExec has refused them in exe.
  std::string s = "\"" + replaceAll(exe, '%', "%%") + "\"";
  for (auto& a : args) s += " " + unitWord(a);
  return s;
}

std::string desktopExecLine(const std::string& exe, const std::vector<std::string>& args) {
  checkExec(exe, args);
  std::string s = desktopWord(exe, true);
  for (auto& a : args) s += " " + desktopWord(a, false);
  // The file's own escaping of string values comes on top of the Exec quoting.
  return replaceAll(s, '\\', "\\\\");
}

// With Restart=on-failure systemd starts the program again 5 s after a crash, but not after a
// clean exit.
std::string unitText(const std::string& exe, const std::vector<std::string>& args) {
  return "[Unit]\n"
         "Description=Tarnhold NAS（潭赫匯所 NAS 版）\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         unitExecLine(exe, args) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string desktopText(const std::string& exe, const std::vector<std::string>& args) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarnhold NAS\n"
         "Exec=" +
         desktopExecLine(exe, args) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

std::string installAutostart() {
  const std::string exe = autostartExe();
  const std::vector<std::string> args = runArgs();
  const std::string unit = unitPath(), entry = autostartPath();
  // Both paths come from userConfigDir, so this test covers the desktop entry too.
  if (unit.empty()) return "找不到使用者的家目錄（HOME），無法設定自動啟動";
  std::string unitBody, entryBody;
  try {
    // Both texts are built before anything is written, so a refused path or argument leaves the
    // present setup as it was.
    unitBody = unitText(exe, args);
    entryBody = desktopText(exe, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (std::string sc = lookPath("systemctl"); !sc.empty()) {
    try {
      mkdirAll(dirOf(unit), 0755);
      writeFileSync(unit, unitBody, 0644);
    } catch (const std::exception& e) {
      // A failed write ends the installation with its message; only a failed enable leads to the
      // desktop entry.
      return e.what();
    }
    // systemd has to read the new unit file before it can enable it.
    runQuiet({sc, "--user", "daemon-reload"});
    ProcSpec en;
    en.argv = {sc, "--user", "enable", "--now", kServiceName};
    en.captureOut = en.mergeErr = true;
    ProcResult r = runProcess(en);
    if (r.ok()) {
      // Linger lets the user's units run from boot without a login. A failure here is ignored;
      // lingerOn tells later whether it took effect.
      runQuiet({"loginctl", "enable-linger"});
      return "";
    }
    logf("systemctl 失敗，改用桌面自動啟動：%s", trimSpace(r.out));
    // The unit is taken back before the fallback, because systemMode looks at the unit file first
    // and would overlook the desktop entry.
    runQuiet({sc, "--user", "disable", kServiceName});
    ::unlink(unit.c_str());
    ::unlink(joinPath(dirOf(unit), std::string("default.target.wants/") + kServiceName).c_str());
  }
  try {
    mkdirAll(dirOf(entry), 0755);
    writeFileSync(entry, entryBody, 0644);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string uninstallAutostart() {
  const std::string unit = unitPath(), entry = autostartPath();
  // Disabling comes before the unlink, while systemd can still find the unit and stop it.
  if (std::string sc = lookPath("systemctl"); !sc.empty() && !unit.empty() && isRegularPath(unit)) {
    runQuiet({sc, "--user", "disable", "--now", kServiceName});
    ::unlink(unit.c_str());
    runQuiet({sc, "--user", "daemon-reload"});
  }
  if (!entry.empty()) ::unlink(entry.c_str());
  return "";
}

bool isRunning() {
  try {
    auto r = health();
    // The header is needed besides the status, since another program on this port could also
    // answer 200.
    return r.status == 200 && r.header.get("X-Tarnhold") == "nas";
  } catch (const std::exception&) {
    return false;
  }
}

std::string runningVersion() {
  try {
    return health().header.get("X-Tarnhold-Version");
  } catch (const std::exception&) {
    return "";
  }
}

void stopRunning() {
  if (!isRunning()) return;
  http::Headers h;
  h.set("X-TH", "1");
  // The server may go down before its answer arrives, so an exception says nothing; the polling
  // below decides.
  try {
    http::fetch("POST", localURL("/local/quit"), "", h, 2000);
  } catch (const std::exception&) {
  }
  // Up to 20 pauses of 200 ms, 4 s plus the time of the probes. It returns without an error even
  // if the server still answers.
  for (int i = 0; i < 20 && isRunning(); i++) sleepFor(200ms);
}

void ensureStarted() {
  // Allows 8 pauses of 250 ms, 2 s, for the autostart to bring the server up, so that a second
  // copy is not started beside it. After startBackground the wait is up to 10 s.
  for (int i = 0; i < 8; i++) {
    if (isRunning()) return;
    sleepFor(250ms);
  }
  if (isRunning()) return;
  startBackground();
  for (int i = 0; i < 40 && !isRunning(); i++) sleepFor(250ms);
}

std::string setupInstall() {
  // What the autostart will start: refused before anything is stopped or copied.
  try {
    checkExec(launcherPath(), runArgs());
  } catch (const std::exception& e) {
    return e.what();
  }
  stopRunning();
  std::string err;
  // Failed copies are only logged and the setup goes on; the caller hears of the check above and
  // of installAutostart.
  if (installLauncher(&err).empty()) logf("無法安裝啟動程式：%v", err);
  if (!sameFile(selfExe(), launcherPath())) {
    if (std::string e = installPayload(); !e.empty()) logf("無法安裝服務程式：%v", e);
  }
  // An instance that came up during the copying would otherwise keep running the earlier program.
  stopRunning();
  std::string r = installAutostart();
  ensureStarted();
  return r;
}

bool lingerOn() {
  std::string name = loginName();
  if (name.empty()) return false;
  ProcSpec p;
  p.argv = {"loginctl", "show-user", name, "--property=Linger"};
  p.captureOut = true;
  // Anything but this exact line counts as off, including no output at all.
  return trimSpace(runProcess(p).out) == "Linger=yes";
}

// The order matters: a unit file is judged by linger even if a desktop entry exists too. A desktop
// entry alone gives false, as it needs a login; with neither the answer is true.
bool systemMode() {
  if (dockerMode() || ::geteuid() == 0) return true;
  if (std::string u = unitPath(); !u.empty() && isRegularPath(u)) return lingerOn();
  if (std::string d = autostartPath(); !d.empty() && isRegularPath(d)) return false;
  return true;
}

void convertToSystem() {
  if (systemMode()) return;
  runQuiet({"loginctl", "enable-linger"});
  // The state is asked for again because runQuiet drops the command's result.
  if (!lingerOn()) throw E("lingerNeedSudo", loginName());
  logf("已打開 linger：開機就啟動（不用登入）");
}

std::string appLocation() {
  std::string p = launcherPath();
  return isRegularPath(p) ? p : "";
}

std::string userHome() {
  if (systemMode()) {
    // In system mode the process may run as another user, such as root, whose own home is not the
    // owner's. A missing or blank file falls back to homeDir.
    ReadResult rr = readFile(joinPath(settings().dataDir, "owner-home.txt"));
    if (rr.ok()) {
      if (std::string h = trimSpace(rr.data); !h.empty()) return h;
    }
  }
  return homeDir();
}

std::string serviceInstall() { return kOtherPlatform; }
std::string serviceUninstall() { return kOtherPlatform; }
std::string svcStart() { return kOtherPlatform; }
std::string runElevated() { return kOtherPlatform; }

void registerServiceRoutes() {
  apiRoute("/rapi/admin/sysmode", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    if (!isLocalRequest(r)) throw E("localOnly");
    try {
      convertToSystem();
    } catch (const std::exception& e) {
      logf("改成開機就啟動：%v", e.what());
      // Thrown on after logging, so that the request does not end with the ok reply.
      throw;
    }
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
