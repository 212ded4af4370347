/*
 * Takes a request through a fixed series of checks and hands it to the first owner that matches. A
 * reverse-proxy prefix is cut off first, then come the host name and cross-site checks, the routes
 * that do their own access checks, and the network-role gate; the pages and the API lie behind
 * that gate. The order is the access control, so moving a route across a check changes who can
 * reach it. Anything that escapes the routing is logged and answered with 500 where a reply is
 * still possible.
 */
#include "server/frontdoor.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "ai/seams.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/text.h"
#include "household/netrole.h"
#include "household/webadmin.h"
#include "server/config.h"
#include "server/denied.h"
#include "server/embedded.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/local.h"
#include "server/log.h"
#include "server/oncenote.h"
#include "server/reply.h"
#include "server/router.h"
#include "server/version.h"
#include "storage/mirror.h"
#include "storage/smbserve.h"
#include "vault/seams.h"

namespace th {

namespace {

constexpr std::string_view kPrefix = "/tarnhold";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kJS = "application/javascript; charset=utf-8";

// The page's scripts are minified, which may turn either quote into the other.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRewrites{{
    {"'/rapi", "'/tarnhold/rapi"},
    {"`/rapi", "`/tarnhold/rapi"},
    {"\"/rapi", "\"/tarnhold/rapi"},
    {"\"/icon.png", "\"/tarnhold/icon.png"},
    {"\"/qrcode.js", "\"/tarnhold/qrcode.js"},
    {"\"/app/texts.js", "\"/tarnhold/app/texts.js"},
    {"\"/app/views.js", "\"/tarnhold/app/views.js"},
    {"'/health", "'/tarnhold/health"},
    {"\"/health", "\"/tarnhold/health"},
    {"href=\"/\"", "href=\"/tarnhold/\""},
    {"xu('/')", "xu('/tarnhold/')"},
    {"xu(\"/\")", "xu(\"/tarnhold/\")"},
}};

// The main page split into a page without inline scripts and the scripts' bodies.
struct ExtPage {
  std::string page;
  std::vector<std::string> bodies;
};

// Built on first use and then shared read-only; the initialisation of a function-local static is
// thread-safe. A page "A<script>x</script>B" becomes "A", a script tag for /ext/s0.js and "B",
// with "x" as bodies[0].
const ExtPage& extPage() {
  static const ExtPage built = [] {
    ExtPage e;
    std::string_view src = embedded::mainPage();
    const std::string_view open = "<script>", close = "</script>";
    size_t pos = 0;
    for (;;) {
      size_t a = src.find(open, pos);
      size_t b = a == std::string_view::npos ? a : src.find(close, a + open.size());
      // An opening tag without a closing one also ends the loop, and the text from there on is
      // kept as it is.
      if (b == std::string_view::npos) break;
      e.page.append(src.substr(pos, a - pos));
      e.bodies.emplace_back(src.substr(a + open.size(), b - a - open.size()));
      // The body has already been added, so size() - 1 is its own index, the number serveExt looks
      // up.
      e.page += sprintf("<script src=\"/ext/s%d.js\"></script>", e.bodies.size() - 1);
      pos = b + close.size();
    }
    e.page.append(src.substr(pos));
    return e;
  }();
  return built;
}

// "123", "+1", "-0", "007": a decimal integer with an optional sign.
std::optional<long long> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits stay below the long long limit of about 9.2e18, so the sum below cannot
  // overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

bool localhostWithPort(const std::string& host) {
  if (host == "localhost") return true;
  // "localhost:" is 10 characters long, so a host of exactly that size has a colon but no port.
  if (!hasPrefix(host, "localhost:") || host.size() == 10) return false;
  return host.find_first_not_of("0123456789", 10) == std::string::npos;
}

// "[::1]" with an optional port: like an IPv4 address, an address cannot be rebound.
bool ipv6Loopback(std::string_view host) {
  if (!hasPrefix(host, "[::1]")) return false;
  std::string_view rest = host.substr(5);
  if (rest.empty()) return true;
  return rest.size() > 1 && rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Guards against DNS rebinding, where a foreign name is made to resolve to this machine. Literal
// addresses pass because they cannot be rebound; names pass only when they are local ones, and the
// localhost forms also depend on where the request comes from.
bool hostAccepted(const http::Request& r, const std::string& address) {
  const std::string& host = r.host;
  if (RE2::FullMatch(host, pat().hostIPv4) || ipv6Loopback(host)) return true;
  if (isLocalRequest(r) && localhostWithPort(toLowerAscii(host))) return true;
  if (address == kTunnelIP && loopbackName(host)) return true;
  return myMDNSName(host);
}

OncePer nfNotes(600, 200);

// A file as it is, or its gzip form when the client takes gzip.
void sendMaybeGz(http::ResponseWriter& w, const http::Request& r, std::string_view type, std::string_view body,
                 std::string_view gz) {
  // Set for both forms, so that a cache does not hand the gzip body to a client that cannot read
  // it.
  w.header().set("Vary", "Accept-Encoding");
  if (!acceptsGzip(r)) return sendStatic(w, type, body);
  w.header().set("Content-Encoding", "gzip");
  sendStatic(w, type, gz);
}
// A text beside its gzip form.
std::pair<std::string, std::string> withGz(std::string s) {
  // Compression has to come before the move below, which gives the text away.
  std::string gz = gzipEncode(s, 9);
  return {std::move(s), std::move(gz)};
}
void sendPage(http::ResponseWriter& w, const http::Request& r, std::string_view page, std::string_view gz) {
  sendMaybeGz(w, r, kHTML, page, gz);
}

void route(http::ResponseWriter& w, http::Request& r) {
  // Must run before the path is copied, because it cuts the prefix off r.path.
  std::string prefix = dsmPrefix(r);
  std::string path = r.path;
  std::string address = clientIP(r);

  auto& h = w.header();
  h.set("X-Tarnhold", "nas");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");

  // Answered ahead of the host check and the role gate, so a probe gets its reply under any host
  // name and from any address.
  if (path == "/health") {
    h.set("X-Tarnhold-Version", Version());
    h.set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    w.write("ok");
    return;
  }
  // A non-empty prefix means that a loopback peer announced itself as the proxy; the host check is
  // skipped for it.
  if (prefix.empty() && !hostAccepted(r, address)) return writeJSON(w, Json{{"error", "bad host"}}, 403);
  notePublicAccess(r.host, address);
  // A page of another site cannot add a custom header without a CORS preflight, so requiring X-TH
  // on everything but GET and HEAD stops cross-site writes. GET handlers get no such protection
  // here.
  if (r.method != "GET" && r.method != "HEAD" && r.header.get("X-TH") != "1")
    return writeJSON(w, Json{{"error", "bad request"}}, 403);

  if (dockerMode() && hasPrefix(path, "/admin/")) {
    if (!waPeerOK(r)) return writeJSON(w, Json{{"error", "lan only"}}, 403);
    return waAPI(w, r, path);
  }
  // The prefix goes into the redirect so that a browser behind the proxy stays under it.
  if (path == "/setup" && !dockerMode()) return http::redirect(w, prefix + "/", 302);
  if (path == "/setup" || hasPrefix(path, "/local/")) {
    if (isLocalRequest(r) || waAllowed(r)) return handleLocal(w, r, path);
    // Under Docker a peer that passes waPeerOK but not waAllowed is sent to the main page instead
    // of being refused.
    if (dockerMode() && path == "/setup" && waPeerOK(r)) return http::redirect(w, prefix + "/", 302);
    return writeJSON(w, Json{{"error", "local only"}}, 403);
  }
  if (hasPrefix(path, "/vaultin/")) return serveVaultIn(w, r);
  if (hasPrefix(path, "/smbin/")) return serveSMBIn(w, r);
  // These files are served before the role gate, so an address without a role can load them too.
  if (path == "/icon.png") return sendStatic(w, "image/png", embedded::iconPNG());
  if (path == "/licenses.txt") return sendStatic(w, "text/plain; charset=utf-8", embedded::licensesTxt());
  if (path == "/qrcode.js") return sendStatic(w, kJS, embedded::qrcodeJS());

  std::string role = netRole(address);
  if (role.empty()) {
    noteDenied(address, path);
    // Someone opening a page in a browser gets a readable explanation; other clients get the JSON
    // error with its code, which errCodeStatus maps to 403.
    if (path == "/" || path == "/remote.html" || r.header.get("Accept").find("text/html") != std::string::npos)
      return sendStatic(w, kHTML, deniedPage(address));
    return writeErr(w, E("notTarnlume"));
  }
  if (path == "/" || path == "/remote.html") {
    if (prefix.empty()) return sendPage(w, r, embedded::mainPage(), embedded::mainPageGz());
    // Rewritten and compressed once, on the first request behind the prefix, then reused for the
    // life of the process.
    static const std::string rewritten = prefixRewrite(embedded::mainPage());
    static const std::string rewrittenGz = gzipEncode(rewritten, 9);
    return sendPage(w, r, rewritten, rewrittenGz);
  }
  // The page's scripts of their own, rewritten like the page behind the prefix.
  if (path == "/app/texts.js" || path == "/app/views.js") {
    // The index picks the file: 0 is texts.js, 1 is views.js, the same order as in the array
    // below.
    int n = path == "/app/texts.js" ? 0 : 1;
    if (prefix.empty())
      return sendMaybeGz(w, r, kJS, n ? embedded::viewsJS() : embedded::textsJS(),
                         n ? embedded::viewsJSGz() : embedded::textsJSGz());
    static const std::array<std::pair<std::string, std::string>, 2> rewritten{
        withGz(prefixRewrite(embedded::textsJS())), withGz(prefixRewrite(embedded::viewsJS()))};
    return sendMaybeGz(w, r, kJS, rewritten[n].first, rewritten[n].second);
  }
  if (serveExt(w, path)) return;
  if (hasPrefix(path, "/rapi/")) {
    try {
      handleAPI(w, r, path, address, role);
    } catch (const http::ClientGone&) {
      throw;
    } catch (const std::exception& e) {
      // Only errors meant for the client are answered here; any other goes up to handle, which
      // logs it and hides its text behind "internal".
      if (!findApiErr(e)) throw;
      // Once the header is out, a second reply would corrupt the one already begun.
      if (!w.wroteHeader()) writeErr(w, e);
    }
    return;
  }
  nfNote(r.method, path);
  writeNotFound(w, path);
}

}  // namespace

// The last catch for a request: its reply names no cause, the log does. ClientGone passes through,
// since nobody is left to answer.
void handle(http::ResponseWriter& w, http::Request& r) {
  std::string failure;
  try {
    route(w, r);
    return;
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logf("內部錯誤：%v", failure);
  if (w.wroteHeader()) return;
  // Whatever the failed handler had prepared no longer describes the body.
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  writeJSON(w, Json{{"error", "internal"}}, 500);
}

std::string dsmPrefix(http::Request& r) {
  // The header counts only from a loopback peer; sent from elsewhere it is ignored, which keeps
  // other machines from using it to skip the host check.
  if (r.header.get("X-TH-Prefix") != kPrefix || !isLoopback(peerIP(r))) return "";
  if (r.path != kPrefix && !hasPrefix(r.path, std::string(kPrefix) + "/")) return "";
  // "/tarnhold" becomes "/", and "/tarnhold/rapi/me/lang" becomes "/rapi/me/lang".
  r.path = r.path.size() == kPrefix.size() ? "/" : r.path.substr(kPrefix.size());
  // The target is rebuilt so that it agrees with the shortened path.
  r.target = http::pathEscape(r.path) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return std::string(kPrefix);
}

bool loopbackName(std::string_view host) { return RE2::FullMatch(toLowerAscii(host), pat().hostLocalhost); }

bool mdnsNameMatches(std::string_view hostIn, std::string_view machineName) {
  std::string host = toLowerAscii(hostIn);
  size_t c = host.rfind(':');
  // Cuts a port: "nas.local:8080" becomes "nas.local". A colon with a "]" after it belongs to an
  // IPv6 literal and stays.
  if (c != std::string::npos && c != 0 && host.find(']', c) == std::string::npos) host.resize(c);
  if (host.size() < 6 || !hasSuffix(host, ".local")) return false;
  std::string name = toLowerAscii(machineName);
  if (name.empty()) return false;
  if (name.back() == '.') name.pop_back();
  // The system may report its name with the suffix already on it. "nas.local." has lost its dot
  // above and becomes "nas" here, so ".local" is not doubled below.
  if (hasSuffix(name, ".local") && name.size() > 5) name.resize(name.size() - 6);
  return host == name + ".local";
}

bool myMDNSName(std::string_view host) {
  // Zeroed and passed one byte short, so the text is terminated even if the name is truncated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return false;
  return mdnsNameMatches(host, buf);
}

void sendStatic(http::ResponseWriter& w, std::string_view contentType, std::string_view body) {
  w.header().set("Content-Type", contentType);
  w.header().set("Cache-Control", "no-cache");
  // The length is that of the bytes sent, which for a compressed reply is the gzip size.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

bool serveExt(http::ResponseWriter& w, const std::string& path) {
  if (path != "/ext.html" && !hasPrefix(path, "/ext/s")) return false;
  const ExtPage& e = extPage();
  if (path == "/ext.html") {
    sendStatic(w, kHTML, e.page);
    return true;
  }
  std::string_view num = std::string_view(path).substr(6);
  // The suffix is optional: "/ext/s0.js" and "/ext/s0" both give script 0.
  if (hasSuffix(num, ".js")) num.remove_suffix(3);
  auto n = parseDecimal(num);
  // A bad number still returns true, because the 404 has been written and the caller must not
  // answer again.
  if (!n || *n < 0 || *n >= static_cast<long long>(e.bodies.size())) {
    writeJSON(w, Json{{"error", "not found"}}, 404);
    return true;
  }
  sendStatic(w, kJS, e.bodies[*n]);
  return true;
}

// A single pass from left to right. At each position the first matching pair wins, and the
// replacement is not scanned again, so an inserted "/tarnhold/rapi" cannot gain a second prefix.
std::string prefixRewrite(std::string_view page) {
  std::string out;
  out.reserve(page.size() + 4096);
  size_t i = 0;
  while (i < page.size()) {
    bool hit = false;
    for (const auto& [from, to] : kRewrites) {
      if (page.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += page[i++];
  }
  return out;
}

void nfNote(const std::string& method, const std::string& path) {
  // Cutting the path bounds the size of a key and of a log line; long paths that share their first
  // 200 bytes count as one.
  std::string key = method + " " + path.substr(0, 200);
  if (nfNotes.due(key, now())) logf("找不到這個網址：%s", key);
}

void writeNotFound(http::ResponseWriter& w, const std::string& path) {
  writeJSON(w, Json{{"error", "not found: " + path}}, 404);
}

void nfResetForTest() { nfNotes.reset(); }

}  // namespace th
