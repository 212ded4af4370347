#include "host/nas.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/accounts.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"

namespace th {

namespace {

struct MountEntry {
  std::string point, fsType;
};

// Octal escapes of mountinfo ("\040" for a blank) decoded.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<MountEntry> mounts() {
  std::vector<MountEntry> out;
  ReadResult rr = readFile("/proc/self/mountinfo");
  if (!rr.ok()) return out;
  for (auto& line : splitString(rr.data, "\n")) {
    auto f = splitString(line, " ");
    if (f.size() < 5) continue;
    MountEntry m;
    m.point = unescapeMount(f[4]);
    auto sep = std::find(f.begin(), f.end(), "-");
    if (sep != f.end() && sep + 1 != f.end()) m.fsType = *(sep + 1);
    out.push_back(std::move(m));
  }
  return out;
}

std::string lastElem(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool unsafeName(std::string_view n) { return n.find_first_of("/\\:*?\"<>|") != std::string_view::npos; }

}  // namespace

std::string nativeNAS() {
  const char* q = std::getenv("TARNHOLD_QNAP");
  if (q && *q) return "qnap";
  const char* s = std::getenv("TARNHOLD_SYNO");
  if (s && *s) return "syno";
  return "";
}

void nasAuth(std::string_view name, std::string_view password) {
  if (!dockerMode()) {
    acctAuth(trimSpace(name), password);
    return;
  }
  if (name.empty() || password.empty() || unsafeName(name)) throw E("badLogin");
  // No NAS file service is reachable from this build: the SMB login lands with the
  // network-folder client.
  throw E("nasNoSMB");
}

bool nasIsAdminIn(std::string_view name, std::string_view groupFile) {
  for (auto& line : splitString(groupFile, "\n")) {
    auto f = splitString(line, ":");
    if (f.size() < 4 || f[0] != "administrators") continue;
    for (auto& m : splitString(f[3], ","))
      if (toLowerAscii(trimSpace(m)) == toLowerAscii(name)) return true;
  }
  return false;
}

bool nasIsAdmin(std::string_view name) {
  if (toLowerAscii(name) == "admin") return true;
  ReadResult rr = readFile("/etc/group");
  return rr.ok() && nasIsAdminIn(name, rr.data);
}

std::string nasHome(std::string_view name) {
  if (!dockerMode()) return acctHome(name);
  std::string base = baseDir();
  if (base.empty() || name.empty()) return "";
  DIR* d = ::opendir(base.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || !sameName(n, name)) continue;
    std::string p = joinPath(base, n);
    if (isDirPath(p)) {
      found = p;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string findHomes() {
  std::set<std::string> found;
  for (auto& m : mounts()) {
    if (toLowerAscii(lastElem(m.point)) != "homes") continue;
    if (m.point.find("/@") != std::string::npos || m.point.find("/#") != std::string::npos) continue;
    if (isDirPath(m.point)) found.insert(m.point);
  }
  if (!found.empty()) return *found.begin();
  for (const char* p : {"/nas/homes", "/share/homes", "/volume1/homes"})
    if (isDirPath(p)) return p;
  return "";
}

Json homesInfo() {
  Json m = {{"path", findHomes()}, {"users", 0}, {"access", true}, {"kind", nativeNAS()}};
  const std::string path = m["path"];
  if (path.empty()) return m;
  try {
    int users = 0;
    for (auto& e : readDirVisible(path))
      if (e.isDir()) ++users;
    m["users"] = users;
  } catch (const apiErr&) {
    m["access"] = false;
  }
  return m;
}

std::string userHome() {
  ReadResult rr = readFile(joinPath(settings().dataDir, "owner-home.txt"));
  if (rr.ok()) {
    std::string h = trimSpace(rr.data);
    if (!h.empty()) return h;
  }
  // The process's own HOME first: a service run as root with HOME set elsewhere means that folder.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace th
