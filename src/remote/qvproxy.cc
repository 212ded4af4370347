/*
 * Puts a TLS proxy in front of the player's web interface and serves the admin routes that report
 * on the player, open it and sign it in or out. openRoute issues a ticket, qvHandle swaps it for a
 * session token in the cookie "thp", and later requests with that cookie pass to the reverse
 * proxy, which rewrites headers both ways. Tickets and sessions live in memory under qvMu, so a
 * restart ends them. Device role and client network are checked again on each proxied request.
 * startQVProxy prepares the proxy and certificate before it opens the port.
 */
#include "remote/qvproxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/cookies.h"
#include "base/http/proxy.h"
#include "base/http/stream.h"
#include "base/selfcert.h"
#include "base/text.h"
#include "household/netrole.h"
#include "remote/netinfo.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/seamnote.h"
#include "server/state.h"
#include "storage/qvdrop.h"

namespace th {

namespace {

constexpr int64_t kTicketLife = 60;
constexpr int64_t kSessionLife = 12 * 3600;

// Serves for tickets and sessions alike. It keeps the device's ID and not its role, so the role is
// looked up afresh at each use.
struct qvSess {
  std::string dev;
  int64_t exp = 0;  // Unix seconds
};

// The proxy mutex: guards both maps; held only for one lookup, removal or insertion.
std::mutex qvMu;
std::map<std::string, qvSess> tickets, sessions;

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The port of an address ("" when it names none).
std::string portOf(const http::ProxyURL& u) { return u.port; }

bool loopbackOrPrivate(const std::string& ip) { return isLoopback(ip) || isPrivate(ip); }

void refuse(http::ResponseWriter& w, int status, std::string_view heading) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // Keeps the browser from showing a stored refusal once a ticket has opened a session.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(qvPage(heading));
}

}  // namespace

std::string qvUpstream() {
  std::string s = envTrimmed("TARNHOLD_QV_URL");
  return s.empty() ? "https://127.0.0.1:18443" : s;
}

int qvPort() {
  const char* v = std::getenv("TARNHOLD_QV_PORT");
  if (v && *v) {
    std::string s = v;
    // At most five digits reach std::stoi, so it cannot overflow. A value such as "70000" or "80a"
    // is passed over and the server's port + 1 is used.
    bool digits = s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      int p = std::stoi(s);
      if (p >= 1 && p <= 65535) return p;
    }
  }
  return settings().port + 1;
}

std::string qvMgmt() {
  std::string s = envTrimmed("TARNHOLD_QV_MGMT");
  if (!s.empty()) return s;
  if (std::string p = qvMgmtPortFromConfig(); !p.empty()) return "http://127.0.0.1:" + p;
  return "http://127.0.0.1:18081";
}

// Only connects and closes again, so true means that something listens there, not that it is the
// player or works. An address that does not parse also gives false.
bool qvRunning() {
  try {
    http::ProxyURL u = http::parseProxyURL(dockerMode() ? qvUpstream() : qvMgmt());
    int fd = http::dialTcp(u.host, portOf(u), std::chrono::steady_clock::now() + std::chrono::milliseconds(800));
    ::close(fd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json qvStatus() {
  bool running = qvRunning();
  StatePtr st = LoadState();
  return Json{{"running", running},
              {"auth", running ? qvAuthStatus() : Json{{"state", "unknown"}}},
              {"ip", tarnlumeIP()},
              {"port", qvPort()},
              {"drop", qvDropDest().empty() ? "" : "home"},
              {"ownerNas", st->OwnerNAS},
              {"lanOff", st->LanOff}};
}

// 24 bytes are a multiple of three, so base64url gives 24 / 3 * 4 = 32 characters without padding,
// fit for a query and a cookie as they stand.
std::string qvRand() { return b64UrlEncode(randomBytes(24)); }

std::string qvTicket(const std::string& dev) {
  std::string t = qvRand();
  int64_t n = now();
  std::lock_guard l(qvMu);
  // The last second still counts: a ticket issued at 1000 expires at 1060, is accepted at 1060 and
  // is dropped from 1061 on. qvHandle compares the same way.
  std::erase_if(tickets, [&](const auto& kv) { return n > kv.second.exp; });
  tickets[t] = {dev, n + kTicketLife};
  return t;
}

// Reads the current state on each call, so a device that was removed or lost its admin role is
// refused at its next request, even with a live session.
bool qvAllowed(const std::string& dev, const std::string& ip) {
  std::string role = netRole(ip);
  if (role != "admin" && role != "lan") return false;
  StatePtr st = LoadState();
  for (const Device& d : st->Devices)
    if (d.ID == dev) return d.Role == "admin";
  return false;
}

std::string qvPage(std::string_view heading) {
  std::string h = htmlEsc(heading);
  return "<!doctype html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Tarnlume</title><style>html,body{height:100%;margin:0}"
         "body{display:flex;align-items:center;justify-content:center;background:#15171c;color:#e8e8ea;"
         "font:16px/1.6 system-ui,-apple-system,\"Segoe UI\",sans-serif;text-align:center;padding:0 1.5em;"
         "box-sizing:border-box}h1{font-size:1.4em;margin:0 0 .6em}p{margin:0;color:#b8bac2}</style></head>"
         "<body><main><h1>" +
         h +
         "</h1><p>到潭赫匯所的「管理」，按「開啟 Tarnlume」。<br>"
         "Open this from Tarnhold › Admin › Open Tarnlume.</p></main></body></html>\n";
}

std::string qvCookies(const http::Request& r) {
  std::string out;
  for (auto& [name, value] : http::requestCookies(r)) {
    // An empty name, or one with white space or separators in it, is no cookie name: dropped.
    if (name.empty() || name.find_first_of(" \t\"(),/:<=>?@[\\]{}") != std::string::npos) continue;
    // Browsers do not separate cookies by port, so cookies set by other services on this host
    // arrive here too. These two names are held back so that the player never receives them.
    if (name == "th" || name == "thp") continue;
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

// Without Domain the browser ties the cookie to the host it actually asked, instead of rejecting
// one made for another name. "sid=1; Domain=x; Path=/" becomes "sid=1; Path=/"; the kept parts
// retain their spacing.
std::string qvDropDomain(std::string_view setCookie) {
  std::string out;
  bool first = true;
  size_t i = 0;
  while (i <= setCookie.size()) {
    size_t e = setCookie.find(';', i);
    if (e == std::string_view::npos) e = setCookie.size();
    std::string_view part = setCookie.substr(i, e - i);
    i = e + 1;
    if (toLowerText(trimSpace(part)).rfind("domain=", 0) == 0) continue;
    // The flag is needed because an empty first part leaves `out` empty and must still be followed
    // by its separator.
    if (!first) out += ";";
    out += part;
    first = false;
  }
  return out;
}

std::unique_ptr<http::ReverseProxy> qvMakeProxy(const std::string& upstream) {
  http::ProxyOptions o;
  o.upstream = upstream;
  o.headerTimeout = std::chrono::seconds(60);
  // The player's own self-signed certificate beside us, or on a container network, is taken as
  // it is; an upstream anywhere else must prove itself.
  o.skipVerify = loopbackOrPrivate;
  // Parsed here so that a bad address fails when the proxy is made, not at each request. The
  // callbacks below hold copies, since they outlive this function.
  http::ProxyURL u = http::parseProxyURL(upstream);
  std::string prefix = u.scheme + "://" + u.hostPort;
  o.rewrite = [u](const http::Request& in, http::Headers& out) {
    out.set("Host", u.hostPort);
    std::string c = qvCookies(in);
    if (c.empty()) {
      out.del("Cookie");
    } else {
      out.set("Cookie", c);
    }
  };
  o.modifyResponse = [prefix](int, http::Headers& h) {
    std::string loc = h.get("Location");
    if (!loc.empty() && loc.rfind(prefix, 0) == 0) h.set("Location", loc.substr(prefix.size()));
    std::vector<std::string> cookies = h.values("Set-Cookie");
    if (cookies.empty()) return;
    // The values were copied out first; the header is then removed and rebuilt with one entry per
    // cookie, because Set-Cookie values cannot be joined into one.
    h.del("Set-Cookie");
    for (const std::string& c : cookies) h.add("Set-Cookie", qvDropDomain(c));
  };
  o.onError = [](http::ResponseWriter& w, http::Request&, const std::string&) {
    refuse(w, 502, "Tarnlume 沒有在執行");
  };
  return std::make_unique<http::ReverseProxy>(std::move(o));
}

// Handles a request in a fixed order: TLS, then the entry path, then the session. Nothing reaches
// the player before a live session and qvAllowed have both agreed.
void qvHandle(http::ResponseWriter& w, http::Request& r, http::ReverseProxy& proxy) {
  if (!r.tls) {
    w.header().set("Connection", "close");
    http::error(w, "Client sent an HTTP request to an HTTPS server.", 400);
    return;
  }
  const std::string ip = clientIP(r);
  if (r.path == "/__th/enter") {
    std::string t;
    for (auto& [k, v] : r.queryValues())
      if (k == "t") {
        t = v;
        break;
      }
    std::optional<qvSess> found;
    {
      // Lookup and removal share one lock, so two requests with the same ticket cannot both
      // succeed. The ticket is used up even when it turns out to be expired or the device is
      // refused. The copy lets qvAllowed run without the mutex.
      std::lock_guard l(qvMu);
      if (auto it = tickets.find(t); it != tickets.end()) {
        found = it->second;
        tickets.erase(it);
      }
    }
    if (found && now() <= found->exp && qvAllowed(found->dev, ip)) {
      std::string token = qvRand();
      {
        std::lock_guard l(qvMu);
        sessions[token] = {found->dev, now() + kSessionLife};
      }
      // The cookie lasts as long as the session entry. Scripts cannot read it, and it is sent over
      // https only.
      http::setCookie(w, {.name = "thp", .value = token, .path = "/", .maxAge = int(kSessionLife), .secure = true,
                          .httpOnly = true, .sameSite = http::SameSite::Lax});
      w.header().set("Cache-Control", "no-store");
      // Leads away from the entry address, so a reload does not present the spent ticket again.
      http::redirect(w, "/", 302);
      return;
    }
    refuse(w, 403, "請從潭赫匯所開啟");
    return;
  }
  std::optional<std::string> token = r.cookie("thp");
  std::optional<qvSess> live;
  if (token) {
    std::lock_guard l(qvMu);
    if (auto it = sessions.find(*token); it != sessions.end()) {
      if (now() > it->second.exp) {
        sessions.erase(it);
      } else {
        // Use does not extend a session: exp stays as set at entry, and after 12 hours a new
        // ticket is needed.
        live = it->second;
      }
    }
  }
  if (!live || !qvAllowed(live->dev, ip)) {
    refuse(w, 403, "請從潭赫匯所開啟");
    return;
  }
  proxy.serve(w, r);
}

// A stored pair is reused while it loads, so browsers see the same certificate after a restart. If
// either file is missing or the two do not load together, both are made anew.
QVCert qvCert() {
  const std::string dir = settings().dataDir;
  const std::string certPath = joinPath(dir, "qv-proxy.crt"), keyPath = joinPath(dir, "qv-proxy.key");
  QVCert out;
  ReadResult c = readFile(certPath), k = readFile(keyPath);
  if (c.ok() && k.ok()) {
    out.config = http::makeTlsConfig(c.data, k.data, &out.err);
    if (out.config) return out;
  }
  int64_t t = now();
  SelfCert made = makeSelfCert({.subject = {{"CN", "Tarnhold"}},
                                .serialBits = 62,
                                .notBefore = t - 3600,
                                .notAfter = addYears(t, 10),
                                .markNotCA = false,
                                .altNames = "DNS:tarnhold,DNS:localhost"});
  if (!made.err.empty()) {
    out.err = made.err;
    return out;
  }
  try {
    // Written in place; an old file goes first, so the new key is private from its first byte.
    ::unlink(keyPath.c_str());
    writeFileDirect(keyPath, made.keyPem, 0600);
    ::unlink(certPath.c_str());
    writeFileDirect(certPath, made.certPem, 0600);
  } catch (const std::exception& e) {
    // A failed write returns no config even though the pair exists in memory, so the proxy does
    // not start with a certificate that was not stored.
    out.err = e.what();
    return out;
  }
  out.config = http::makeTlsConfig(made.certPem, made.keyPem, &out.err);
  return out;
}

// A failure at any step is logged and ends only the proxy's start; the rest of the server goes on.
void startQVProxy() {
  seamNote("startQVProxy");  // the start-order check sees it run in its place
  if (!dockerMode()) return;
  std::shared_ptr<http::ReverseProxy> proxy;
  try {
    proxy = qvMakeProxy(qvUpstream());
  } catch (const std::exception& e) {
    logf("Tarnlume 網址設定錯誤：%v", e.what());
    return;
  }
  QVCert cert = qvCert();
  if (!cert.config) {
    logf("Tarnlume 轉送無法建立憑證：%v", cert.err);
    return;
  }
  const int port = qvPort();
  // The task holds its own references to the proxy and the certificate, since this function
  // returns while it serves.
  goTask("qv-proxy", [proxy, cert, port] {
    std::shared_ptr<http::Listener> l;
    try {
      l = http::Listener::open(":" + std::to_string(port));
    } catch (const std::exception& e) {
      logf("Tarnlume 轉送連接埠 %d 無法開啟：%v", port, e.what());
      return;
    }
    // Static, so the server object outlives this task. It is built on the first pass only, with
    // that pass's proxy.
    static http::Server server([proxy](http::ResponseWriter& w, http::Request& r) { qvHandle(w, r, *proxy); });
    server.serve(l, cert.config);
  });
}

void qvResetConfigForTest();  // qvlogin.cc

void qvResetForTest() {
  // Runs before qvMu is taken, so the two mutexes are never held together here.
  qvResetConfigForTest();
  std::lock_guard l(qvMu);
  tickets.clear();
  sessions.clear();
}

namespace {

void tarnlumeRoute(http::ResponseWriter& w, http::Request&, const Device&) { writeJSON(w, qvStatus()); }

// The request's Host without its port; an IPv6 address in brackets.
std::string hostOnly(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t e = host.find(']');
    return e == std::string::npos ? host : host.substr(0, e + 1);
  }
  size_t c = host.find(':');
  if (c != std::string::npos && host.find(':', c + 1) != std::string::npos) return "[" + host + "]";
  return host.substr(0, c);
}

void openRoute(http::ResponseWriter& w, http::Request& r, const Device& d) {
  if (!dockerMode()) throw E("badAction");
  if (!qvRunning()) throw E("qvNotRunning");
  // Reuses the host name by which the browser reached this server, so the link works from the same
  // network. The ticket is made only after both checks have passed.
  writeJSON(w, Json{{"url", "https://" + hostOnly(r.host) + ":" + std::to_string(qvPort()) + "/__th/enter?t=" +
                                qvTicket(d.ID)}});
}

void loginRoute(http::ResponseWriter& w, http::Request& r, const Device&) {
  Json b = readBody(r);
  // Only the user name is trimmed; spaces in a password may belong to it.
  writeJSON(w, qvLogin(trimSpace(jstr(b, "username")), jstr(b, "password")));
}

void logoutRoute(http::ResponseWriter& w, http::Request& r, const Device&) {
  if (LoadState()->LanOff) throw E("qvLogoutLanOff");
  // Stricter than qvAllowed: the role "admin" may open the interface but not sign the player out,
  // which needs "lan".
  if (netRole(clientIP(r)) != "lan") throw E("qvLogoutRemote");
  writeJSON(w, qvLogout());
}

}  // namespace

void registerQVRoutes() {
  apiRoute("/rapi/admin/tarnlume", tarnlumeRoute);
  apiRoute("/rapi/admin/tarnlume/open", openRoute);
  apiRoute("/rapi/admin/tarnlume/login", loginRoute);
  apiRoute("/rapi/admin/tarnlume/logout", logoutRoute);
}

}  // namespace th
