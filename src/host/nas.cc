/*
 * Checks logins against the NAS over SMB and finds its administrators and home folders. In
 * container mode nasAuth walks the hosts of nasHosts, probes each with dialOnce and logs in at the
 * first that accepts a connection; outside it the server's own accounts decide. After a good login
 * nasEnsureHome opens the person's share in a separate task, which reports back through a shared
 * HomeReport, and then watches for the folder with nasHome. The other lookups read the group file,
 * the mount table and the environment anew on each call.
 */
#include "host/nas.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/textfold.h"
#include "base/textspace.h"
#include "files/paths.h"
#include "household/accounts.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "storage/smb/client.h"

namespace th {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 3s;
constexpr auto kLoginTimeout = 10s;
constexpr auto kHomeWait = 8s;
constexpr auto kHomeRecheck = 500ms;
// Six checks 500 ms apart take about 3 s, which together with kHomeWait bounds the delay of a
// login at about 11 s.
constexpr int kHomeChecks = 6;
// What the SMB client can carry of a name or a password; anything longer would be cut.
constexpr size_t kMaxCred = 255;

// Octal escapes of mountinfo ("\040" for a blank) decoded.
std::string unescapeMount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // For "\040" the sum is 0*64 + 4*8 + 0 = 32, a blank. A backslash without three octal digits
    // after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "/volume1/homes" gives "homes", a text without "/" comes back whole, and one ending in "/" gives
// "".
std::string lastElem(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool sameFolded(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool unsafeCred(std::string_view name, std::string_view password) {
  // The explicit length 10 keeps the final NUL in the set of refused characters; built from the
  // bare literal, the view would end before it.
  return name.empty() || password.empty() || name.size() > kMaxCred || password.size() > kMaxCred ||
         name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) != std::string_view::npos ||
         password.find('\0') != std::string_view::npos;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Opens a TCP connection to host:port within the dial time-out and closes it again; the
// numeric address that accepted, or nullopt. A host with ":" is an IPv6 literal.
std::optional<std::string> dialOnce(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (host.find(':') != std::string::npos ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> own(res, ::freeaddrinfo);
  // Set after the name lookup and shared by all addresses: the 3 s cover the connection attempts
  // together, but not getaddrinfo.
  const auto until = std::chrono::steady_clock::now() + kDialTimeout;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int err = 0;
      socklen_t len = sizeof err;
      // poll also reports a socket as writable when its connect failed, so SO_ERROR decides. With
      // no time left poll is not called, since a negative time-out would wait without limit.
      ok = left.count() > 0 && ::poll(&p, 1, int(left.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    if (ok) {
      char buf[NI_MAXHOST];
      // The numeric form lets nasAuth log in at the very address that answered, without a second
      // lookup that might choose another.
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) return buf;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  return std::nullopt;
}

// The one report of a home-share task: nullopt when the share opened and listed, else the
// connect error or the listing error. The task may finish after its caller stopped waiting.
struct HomeReport {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional says whether the task has reported, the inner one whether it failed: an
  // outer value holding nullopt means success.
  std::optional<std::optional<std::string>> value;  // guarded by mu

  void put(std::optional<std::string> err) {
    {
      std::lock_guard l(mu);
      value = std::move(err);
    }
    cv.notify_one();
  }
  // nullopt when nothing came within `d`.
  std::optional<std::optional<std::string>> waitFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    // The predicate covers a report that came before the wait began as well as spurious wake-ups.
    cv.wait_for(l, d, [&] { return value.has_value(); });
    return value;
  }
};

// Makes sure the person's home folder exists under the base folder: opening the NAS's "home"
// share of the logged-in person makes the NAS create it. Only logs; the share task may
// outlive the wait (it holds its own reference to the session).
void nasEnsureHome(const std::shared_ptr<smb::Server>& session, const std::string& user) {
  // A home that is already visible ends the work here, so usual logins don't wait for the share.
  if (!nasHome(user).empty()) return;
  // Shared with the task, because put may run after this function has given up and returned.
  auto report = std::make_shared<HomeReport>();
  goTask("nas-home", [session, report] {
    std::optional<std::string> err;
    try {
      session->connectTree("home");
      session->readDir("home", "");
    } catch (const std::exception& e) {
      // The error travels as text in the report, so a failed share is logged by the waiting side
      // and doesn't reach nasAuth.
      err = e.what();
    }
    report->put(std::move(err));
  });
  auto got = report->waitFor(kHomeWait);
  if (!got) {
    logf("幫 %s 建立家目錄：NAS 沒有回應", user);
    return;
  }
  if (*got) {
    logf("幫 %s 建立家目錄：打不開 NAS 的個人資料夾（%v），可能 NAS 沒開啟家目錄服務", user, **got);
    return;
  }
  // The folder may show up under the base only some time after the NAS has answered, hence checks
  // at about 0, 0.5, 1, 1.5, 2 and 2.5 s.
  for (int i = 0; i < kHomeChecks; i++) {
    if (!nasHome(user).empty()) {
      logf("已幫 %s 建立家目錄", user);
      return;
    }
    sleepFor(kHomeRecheck);
  }
  logf("幫 %s 建立家目錄：NAS 有回應，但 Tarnhold 的根目錄裡看不到他的家目錄（homes 有掛進容器嗎？）", user);
}

}  // namespace

std::string nativeNAS() {
  if (!envOr("TARNHOLD_QNAP").empty()) return "qnap";
  if (!envOr("TARNHOLD_SYNO").empty()) return "syno";
  return "";
}

std::vector<std::string> nasHosts() {
  std::vector<std::string> out;
  if (std::string h = envOr("TARNHOLD_NAS_HOST"); !h.empty()) out.push_back(h);
  out.push_back("127.0.0.1");
  if (std::string h = envOr("TARNHOLD_LAN_IP"); !h.empty()) out.push_back(h);
  return out;
}

int nasPort() {
  auto p = parseInt64(envOr("TARNHOLD_NAS_SMB_PORT"));
  // Only 1 to 65535 count: "1445" gives 1445, while "0", "70000" and an unset variable give 445.
  return p && *p > 0 && *p < 65536 ? int(*p) : 445;
}

void nasAuth(std::string_view name, std::string_view password) {
  // Blanks around the name are dropped; the password is used exactly as typed.
  const std::string user = trimSpace(name);
  if (!dockerMode()) {
    acctAuth(user, password);
    return;
  }
  // Checked before any connection, since a name or password cut to fit the SMB client would not be
  // the one that was typed.
  if (unsafeCred(user, password)) throw E("badLogin");
  const int port = nasPort();
  for (const std::string& host : nasHosts()) {
    std::optional<std::string> addr = dialOnce(host, port);
    // Only a host that takes no connection passes the turn to the next. Once one has accepted, its
    // answer is final and a refused login is not tried elsewhere.
    if (!addr) continue;
    smb::Creds c{.host = *addr, .port = port, .user = user, .pass = std::string(password)};
    std::shared_ptr<smb::Server> session;
    try {
      session = smb::Server::login(c, kLoginTimeout);
    } catch (const std::exception& e) {
      logf("NAS 帳號驗證失敗：%s（%v）", user, e.what());
      throw E("badLogin");
    }
    // A server that turns unknown logins into guests would accept the login above whatever the
    // password, so that success proves nothing until this check has also passed.
    if (smb::acceptsAnyPassword(c, kLoginTimeout)) {
      session->logoff();
      logf("NAS 帳號驗證失敗：%s（%v）", user, "NAS 讓任何密碼以訪客登入");
      throw E("badLogin");
    }
    nasEnsureHome(session, user);
    session->logoff();
    return;
  }
  throw E("nasNoSMB");
}

// Reads lines of the form name:password:gid:members. With "administrators:x:101:ann,Bob" the name
// "bob" matches the second member, as members are compared folded; the group name must match
// exactly.
bool nasIsAdminIn(std::string_view name, std::string_view groupFile) {
  if (name.empty()) return false;
  const std::string want = foldCase(name);
  for (auto& line : splitString(groupFile, "\n")) {
    auto f = splitString(line, ":");
    if (f.size() < 4 || f[0] != "administrators") continue;
    for (auto& m : splitString(f[3], ","))
      if (foldCase(trimSpace(m)) == want) return true;
  }
  return false;
}

bool nasIsAdmin(std::string_view name) {
  // Decided before the file is read, so this name counts even when /etc/group is unreadable.
  if (sameFolded(name, "admin")) return true;
  ReadResult rr = readFile("/etc/group");
  return rr.ok() && nasIsAdminIn(name, rr.data);
}

std::string nasHome(std::string_view name) {
  if (!dockerMode()) return acctHome(name);
  std::string base = baseDir();
  if (base.empty() || name.empty()) return "";
  DIR* d = ::opendir(base.c_str());
  if (!d) return "";
  const std::string want = foldCase(name);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && foldCase(n) == want) names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the choice repeatable when names differ only in
  // case: "Ann" comes before "ann".
  std::sort(names.begin(), names.end());
  for (auto& n : names)
    if (std::string p = joinPath(base, n); isDirPath(p)) return p;
  return "";
}

std::string findHomesIn(std::string_view mountinfo) {
  std::set<std::string> found;
  for (auto& line : splitString(mountinfo, "\n")) {
    auto f = asciiFields(line);
    if (f.size() <= 4) continue;
    // The fifth field is the mount point: in "36 25 8:1 / /share/homes rw" that is "/share/homes".
    // It is decoded before the comparisons, because a blank in it is stored escaped.
    std::string point = unescapeMount(f[4]);
    if (!sameFolded(lastElem(point), "homes")) continue;
    if (point.find("/@") != std::string::npos || point.find("/#") != std::string::npos) continue;
    if (isDirPath(point)) found.insert(point);
  }
  return found.empty() ? "" : *found.begin();
}

std::string findHomes() {
  ReadResult rr = readFile("/proc/self/mountinfo");
  if (rr.ok())
    if (std::string h = findHomesIn(rr.data); !h.empty()) return h;
  // Reached when the mount table is unreadable or names no fitting folder, for instance when homes
  // is a plain folder inside a larger mount.
  for (const char* p : {"/nas/homes", "/share/homes", "/volume1/homes"})
    if (isDirPath(p)) return p;
  return "";
}

Json homesInfo() {
  Json m = {{"path", findHomes()}, {"users", 0}, {"access", true}, {"kind", nativeNAS()}};
  const std::string path = m["path"];
  // Without a folder, access stays true, as nothing has refused a listing.
  if (path.empty()) return m;
  try {
    int users = 0;
    for (auto& e : readDirVisible(path))
      if (e.isDir()) ++users;
    // Stored only after the whole listing succeeded; on an apiErr the count stays 0.
    m["users"] = users;
  } catch (const apiErr&) {
    m["access"] = false;
  }
  return m;
}

}  // namespace th
