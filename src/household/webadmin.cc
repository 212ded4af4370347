/*
 * Runs the web admin's password sign-in, with the password hash kept in State and everything else
 * in memory. waAPI routes a request to login, logout or status. A login first passes the failure
 * throttle, then proves itself with the setup code while no password is set, or with the password
 * afterwards, and ends in waNewSession, which stores a token that waSessionOK looks up on later
 * requests. Sessions and failure times share waMu and the setup code has codeMu. A restart
 * therefore ends every session, and waInit has to run at start to make a code.
 */
#include "household/webadmin.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "household/firstrun.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {

namespace {

constexpr const char* kAdminCookie = "thadm";
constexpr int64_t kSessionLife = 43200;
constexpr int64_t kFailWindow = 300;
constexpr size_t kFailLimit = 5;
// Applies to new passwords only: the count is stored beside each hash, and waCheck uses the stored
// one.
constexpr int64_t kAdminIter = 200000;

// Guards the setup code.
std::mutex codeMu;
std::string code;  // guarded by codeMu

// Guards sessions and failure lists. Never held across PBKDF2 or the state lock.
std::mutex waMu;
std::map<std::string, int64_t> sessions;                 // token -> expiry; guarded by waMu
std::map<std::string, std::vector<int64_t>> loginFails;  // address -> failure times; guarded by waMu

std::string codeFile() { return joinPath(settings().dataDir, "setup-code.txt"); }

void removeCodeFile() { ::unlink(codeFile().c_str()); }

void dropAllSessions() {
  std::lock_guard lk(waMu);
  sessions.clear();
}

// HttpOnly keeps the token from page scripts, and Strict keeps browsers from sending it with
// requests that start on other sites.
void adminCookie(http::ResponseWriter& w, const std::string& value, int maxAge) {
  http::Cookie c;
  c.name = kAdminCookie;
  c.value = value;
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = http::SameSite::Strict;
  c.maxAge = maxAge;
  http::setCookie(w, c);
}

void adminLogin(http::ResponseWriter& w, http::Request& r, const std::string& address) {
  if (r.method != "POST") throw E("badMethod");
  // Tested before the body is read, so a locked address costs no PBKDF2 run.
  if (waLocked(address)) throw E("loginLocked");
  Json body = readBody(r);
  std::string pass = jstr(body, "pass");
  if (!waIsSet()) {
    if (!setupCodeMatches(typedCode(jstr(body, "code")))) {
      waFail(address);
      throw E("badCode");
    }
    // A password that is too short throws here without counting as a failure, and the setup code
    // stays usable for the next try.
    waSetPassword(pass);
    logf("已設定網頁管理密碼（%s）", address);
  } else if (!waCheck(pass)) {
    waFail(address);
    throw E("badPass");
  }
  // Has to follow waSetPassword, which drops all sessions and would drop this one too.
  waNewSession(w);
  logf("設定頁登入（%s）", address);
  writeJSON(w, Json{{"ok", true}});
}

void adminLogout(http::ResponseWriter& w, http::Request& r) {
  if (auto tok = r.cookie(kAdminCookie)) {
    std::lock_guard lk(waMu);
    sessions.erase(*tok);
  }
  adminCookie(w, "", -1);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

std::string waHash(std::string_view password, std::string_view salt, int64_t iterations) {
  return hexEncode(pbkdf2Sha256(password, salt, (int)iterations, 32));
}

bool waIsSet() {
  auto s = LoadState();
  return s->WebAdm && !s->WebAdm->Hash.empty();
}

// Upper-casing comes first so that a lower-case l is also replaced. For example, aB-0l_9Z becomes
// ABXQKY9Z.
std::string makeSetupCode() {
  std::string c = newSecret(6);
  for (auto& ch : c) {
    ch = (char)std::toupper((unsigned char)ch);
    switch (ch) {
      case '-': ch = 'X'; break;
      case '_': ch = 'Y'; break;
      case 'O': ch = 'P'; break;
      case '0': ch = 'Q'; break;
      case 'I': ch = 'J'; break;
      case 'L': ch = 'K'; break;
      case '1': ch = 'Z'; break;
      default: break;
    }
  }
  return c;
}

std::string setupCode() {
  std::lock_guard lk(codeMu);
  return code;
}

void setupCodeClear() {
  {
    std::lock_guard lk(codeMu);
    code.clear();
  }
  removeCodeFile();
}

std::string typedCode(std::string_view typed) {
  std::string c = trimSpace(typed);
  for (auto& ch : c) ch = (char)std::toupper((unsigned char)ch);
  return c;
}

bool setupCodeMatches(std::string_view offered) {
  std::string c = setupCode();
  // Without the emptiness test, an empty offer could equal a code that is already used up.
  return !c.empty() && ctEqual(c, offered);
}

void waInit() {
  if (hasAdminDevice()) {
    removeCodeFile();
    return;
  }
  // Each start without an admin device makes a new code, so one from an earlier run no longer
  // works.
  std::string c = makeSetupCode();
  {
    std::lock_guard lk(codeMu);
    code = c;
  }
  // Unlink first so that an older file with a wider mode never keeps it.
  removeCodeFile();
  try {
    writeFileDirect(codeFile(), c + "\n", 0600);
  } catch (const std::exception& e) {
    // A failed write is only logged, since the code in memory works and the banner below still
    // shows it.
    logf("錯誤：%v", e);
  }
  int port = settings().port;
  std::string bar(50, '=');
  logLine(bar);
  if (dockerMode()) {
    logf("第一次設定：在同一個網路用瀏覽器打開 http://<NAS 的 IP>:%d", port);
  } else {
    logf("第一次設定：在這台電腦用瀏覽器打開 http://localhost:%d（不用代碼）", port);
    logf("從家裡其他裝置設定時，打開 http://<這台電腦的 IP>:%d", port);
  }
  logf("設定代碼：%s", c);
  logLine("（也寫在資料夾裡的 setup-code.txt）");
  logLine(bar);
}

bool waPeerOK(const http::Request& r) {
  std::string ip = clientIP(r);
  // Comes before the address test because a guest can have a private address too.
  if (netRole(ip) == "guest") return false;
  return isPrivate(ip) || isLoopback(ip);
}

bool waSessionOK(const http::Request& r) {
  auto tok = r.cookie(kAdminCookie);
  if (!tok || tok->size() < 20) return false;
  std::lock_guard lk(waMu);
  auto it = sessions.find(*tok);
  if (it == sessions.end()) return false;
  // The expiry second itself still counts: a session opened at 1000 is good through 44200.
  if (now() > it->second) {
    sessions.erase(it);
    return false;
  }
  return true;
}

bool waAllowed(const http::Request& r) { return dockerMode() && waPeerOK(r) && waSessionOK(r); }

bool waLocked(const std::string& address) {
  int64_t t = now();
  std::lock_guard lk(waMu);
  auto& list = loginFails[address];
  // Failures at 1000, 1010, 1020, 1030 and 1040 lock the address through 1299; at 1300 the first
  // drops out and four are left.
  std::erase_if(list, [&](int64_t f) { return t - f >= kFailWindow; });
  return list.size() >= kFailLimit;
}

void waFail(const std::string& address) {
  {
    std::lock_guard lk(waMu);
    loginFails[address].push_back(now());
  }
  logf("設定頁登入失敗（%s）", address);
}

void waNewSession(http::ResponseWriter& w) {
  std::string tok = newSecret(32);
  int64_t t = now();
  {
    std::lock_guard lk(waMu);
    // Sessions whose browser never comes back are removed here, at the next sign-in.
    std::erase_if(sessions, [&](const auto& kv) { return t > kv.second; });
    sessions[tok] = t + kSessionLife;
  }
  adminCookie(w, tok, (int)kSessionLife);
}

void waSetPassword(const std::string& password) {
  if (runeCount(password) < 8) throw E("passShort");
  WebAdmin rec;
  rec.Salt = newSecret(16);
  rec.Iter = kAdminIter;
  rec.Hash = waHash(password, rec.Salt, rec.Iter);
  // The hash is ready before mutate, so PBKDF2 does not run inside it. If the save throws, the old
  // sessions and the setup code remain.
  mutate([&](State& s) { s.WebAdm = rec; });
  dropAllSessions();
  setupCodeClear();
}

bool waCheck(const std::string& password) {
  std::optional<WebAdmin> rec = LoadState()->WebAdm;
  // A record without a hash or with no positive iteration count matches no password.
  if (!rec || rec->Hash.empty() || rec->Iter <= 0) return false;
  return ctEqual(waHash(password, rec->Salt, rec->Iter), rec->Hash);
}

void waAPI(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  try {
    if (path == "/admin/login") {
      adminLogin(w, r, clientIP(r));
    } else if (path == "/admin/logout") {
      adminLogout(w, r);
    } else if (path == "/admin/status") {
      writeJSON(w, Json{{"set", waIsSet()}, {"in", waSessionOK(r)}, {"lang", getLang()}});
    } else {
      writeJSON(w, Json{{"error", "not found"}}, 404);
    }
  } catch (const http::ClientGone&) {
    // Passed on to the caller, as there is no one left to send an error reply to.
    throw;
  } catch (const std::exception& e) {
    writeErr(w, e);
  }
}

void waResetForTest() {
  {
    std::lock_guard lk(waMu);
    sessions.clear();
    loginFails.clear();
  }
  std::lock_guard lk(codeMu);
  code.clear();
}

}  // namespace th
