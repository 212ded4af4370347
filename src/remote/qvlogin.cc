/*
 * Finds and calls the player's management API and turns its answers into small JSON results. A
 * call goes through qvPost, which takes its base address from qvMgmt (and so, at times, from the
 * YAML scan here), applies the trust rule and fills a QVReply. qvAuthStatus, qvLogin and qvLogout
 * then read that reply in one order: transport error first, then a 2xx status together with a
 * boolean "status" of true. The configuration cache is the state kept between calls, and cfgMu
 * guards it.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/text.h"
#include "household/netrole.h"
#include "remote/qvproxy.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"

namespace th {

namespace {

constexpr size_t kReplyLimit = 65536;
constexpr int64_t kConfigFileLimit = 1 << 20;

// The configuration cache: its own mutex, held during the file scan.
std::mutex cfgMu;
// Unset means not scanned yet; an empty string is a remembered "no port found", so a fruitless
// scan is not repeated at once either.
std::optional<std::string> cfgPort;
int64_t cfgAt = 0;  // clock nanoseconds of the scan

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) n++;
  return n;
}

// The limit of five digits keeps std::stoi in range: "65536" gets through to the range check and
// fails there, "123456" never reaches it.
bool portText(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int p = std::stoi(std::string(s));
  return p >= 1 && p <= 65535;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Sorting makes the choice independent of readdir's order: the first YAML file by name that yields
// a valid port wins. A folder that cannot be opened gives "".
std::string scanFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string low = toLowerText(n);
    if (!endsWith(low, ".yaml") && !endsWith(low, ".yml")) continue;
    std::string p = joinPath(dir, n);
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kConfigFileLimit) continue;
    ReadResult r = readFile(p);
    // The size is checked again on the data read, because the file may have grown since stat.
    if (!r.ok() || int64_t(r.data.size()) > kConfigFileLimit) continue;
    if (std::string port = yamlMgmtPort(r.data); !port.empty()) return port;
  }
  return "";
}

// An https management API elsewhere than this machine or a private network must show a
// certificate that checks out; a password goes in the clear only to those near ones.
http::PeerTrust mgmtTrust(bool https, const std::string& ip, bool secret) {
  bool near = isLoopback(ip) || isPrivate(ip);
  if (https) return near ? http::PeerTrust::Trust : http::PeerTrust::Verify;
  // Only the login carries a secret, so plain http to a public address is refused for it but
  // allowed for the status and logout calls.
  return near || !secret ? http::PeerTrust::Trust : http::PeerTrust::Refuse;
}

// A missing key, the text "true" or the number 1 all count as not true; the type test comes first
// so that get is asked only for a real boolean.
bool isTrue(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool ok2xx(int status) { return status >= 200 && status < 300; }

// The reply as JSON, or null when it does not decode (deep nesting included).
Json decoded(const std::string& raw) {
  try {
    return parseJson(raw);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string yamlMgmtPort(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r') s += c;
  // Indentation of the "mgmt:" line whose block is being read; unset outside such a block.
  std::optional<size_t> block;
  size_t i = 0;
  // With "<=" an empty text still gets one harmless pass; after the last line i is size + 1, which
  // ends the loop.
  while (i <= s.size()) {
    size_t e = s.find('\n', i);
    if (e == std::string::npos) e = s.size();
    std::string_view line = std::string_view(s).substr(i, e - i);
    i = e + 1;
    std::string t = trimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    size_t ind = indentOf(line);
    // A line indented no deeper than "mgmt:" closes the block, and this must come before the next
    // test so that such a line can open a new one. With "mgmt:" at 0, "  http_port: 18090" at 2
    // stays inside and yields "18090". Blank and comment lines were skipped above and close
    // nothing.
    if (block && ind <= *block) block.reset();
    if (t == "mgmt:") {
      block = ind;
      continue;
    }
    if (!block || t.rfind("http_port:", 0) != 0) continue;
    std::string v = trimSpace(std::string_view(t).substr(10));
    // Quotes are stripped from both ends. A value of nothing but quotes becomes "", fails
    // portText, and the search goes on with later lines.
    size_t a = v.find_first_not_of("\"'"), b = v.find_last_not_of("\"'");
    v = a == std::string::npos ? "" : v.substr(a, b - a + 1);
    if (portText(v)) return v;
  }
  return "";
}

std::string qvMgmtPortFromConfig() {
  if (dockerMode()) return "";
  // Held through the scan, so callers arriving meanwhile wait and then use the fresh result
  // instead of scanning too.
  std::lock_guard l(cfgMu);
  int64_t n = clock().nowNanos();
  if (cfgPort && n - cfgAt < int64_t(30) * 1000000000) return *cfgPort;
  std::string found;
  if (const char* pd = std::getenv("ProgramData"); pd && *pd) {
    found = scanFolder(joinPath(joinPath(pd, "Tarnlume"), "run"));
    // The parent folder is read only when "run" gave no port.
    if (found.empty()) found = scanFolder(joinPath(pd, "Tarnlume"));
  }
  cfgPort = found;
  cfgAt = n;
  return found;
}

std::string mustJSON(const Json& v) {
  try {
    return dumpJson(v);
  } catch (const std::exception&) {
    return "";
  }
}

// A failed fetch is reported in err, with status 0 and an empty object. An HTTP error status is no
// failure here: err stays empty and the caller judges the status.
QVReply qvPost(const std::string& path, const Json& body, std::chrono::milliseconds limit) {
  QVReply out;
  http::FetchRequest req;
  req.method = body.is_null() ? "GET" : "POST";
  req.url = qvMgmt() + path;
  req.timeout = scaled(limit);
  req.maxBody = kReplyLimit;
  const bool secret = path == "/api/v1/auth/login";
  req.trust = [secret](bool https, const std::string& ip) { return mgmtTrust(https, ip, secret); };
  req.header.set("Accept", "application/json");
  if (!body.is_null()) {
    req.header.set("Content-Type", "application/json");
    req.body = mustJSON(body);
  }
  try {
    http::FetchReply r = http::fetchOnce(req);
    out.status = r.status;
    out.raw = std::move(r.body);
  } catch (const std::exception& e) {
    out.err = e.what();
    return out;
  }
  Json j = decoded(out.raw);
  // An array or a bare value leaves obj as {}, so callers can look up keys without checking the
  // type.
  if (j.is_object()) out.obj = std::move(j);
  return out;
}

std::string qvErrMsg(const Json& obj, const std::string&, int status) {
  for (const char* k : {"err_message", "error", "message", "msg", "detail"}) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  // Serialising first lets numbers and strings share one path: 1007 gives "err_code 1007", and
  // "E7" loses its quotes.
  if (auto it = obj.find("err_code"); it != obj.end()) {
    std::string t = mustJSON(*it);
    size_t a = t.find_first_not_of("\" \t\r\n"), b = t.find_last_not_of("\" \t\r\n");
    return "err_code " + (a == std::string::npos ? "" : t.substr(a, b - a + 1));
  }
  if (ok2xx(status)) return "";
  return "HTTP " + std::to_string(status);
}

// Anything short of a clear answer is "unknown"; "signed_out" needs an explicit isLogin of false.
Json qvAuthStatus() {
  const Json unknown = {{"state", "unknown"}};
  QVReply r = qvPost("/api/v1/auth/login/status", nullptr, std::chrono::seconds(5));
  if (!r.err.empty() || !ok2xx(r.status) || !decoded(r.raw).is_object()) return unknown;
  if (!isTrue(r.obj, "status")) return unknown;
  auto il = r.obj.find("isLogin");
  if (il == r.obj.end() || !il->is_boolean()) return unknown;
  if (!il->get<bool>()) return Json{{"state", "signed_out"}};
  std::string name;
  if (auto u = r.obj.find("username"); u != r.obj.end() && u->is_string()) name = trimSpace(u->get<std::string>());
  if (name.empty()) return Json{{"state", "signed_in_unknown"}};
  return Json{{"state", "signed_in"}, {"username", name}};
}

Json qvLogin(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) throw E("qvNeedLogin");
  QVReply r = qvPost("/api/v1/auth/login", Json{{"password", password}, {"username", user}}, std::chrono::seconds(40));
  if (!r.err.empty()) {
    // Over plain http the password would cross the network in the clear: only this machine
    // and private networks get it that way, and nothing was sent.
    if (r.err.rfind("refused:", 0) == 0)
      return Json{{"ok", false}, {"msg", "Tarnlume 的管理介面不在這台機器或家裡的網路上，密碼不能用未加密的連線送出（請改用 https://）"}};
    // The request may have arrived before the connection failed, so the outcome is reported as
    // open, not as a failed login.
    return Json{{"ok", false}, {"uncertain", true}};
  }
  if (ok2xx(r.status) && isTrue(r.obj, "status")) {
    logf("Tarnlume 已送出登入（%s）", user);
    return Json{{"ok", true}, {"username", user}};
  }
  logf("Tarnlume 登入失敗（%d）", r.status);
  return Json{{"ok", false}, {"msg", qvErrMsg(r.obj, r.raw, r.status)}};
}

Json qvLogout() {
  QVReply r = qvPost("/api/v1/auth/logout/self", Json{{"local_logout", false}}, std::chrono::seconds(30));
  if (!r.err.empty()) return Json{{"ok", false}, {"uncertain", true}};
  if (ok2xx(r.status) && isTrue(r.obj, "status")) {
    // The reply can have "status" true and still ask for confirmation, so this is tested before
    // success is logged and returned.
    if (isTrue(r.obj, "ask_logout")) return Json{{"ok", false}, {"ask", true}};
    logf("Tarnlume 已登出");
    return Json{{"ok", true}};
  }
  return Json{{"ok", false}, {"msg", qvErrMsg(r.obj, r.raw, r.status)}};
}

// Clearing the port is enough: cfgAt is looked at only when cfgPort is set.
void qvResetConfigForTest() {
  std::lock_guard l(cfgMu);
  cfgPort.reset();
}

}  // namespace th
