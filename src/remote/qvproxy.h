#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"

namespace th::http {
class ReverseProxy;
}

// The companion player's web interface behind our own TLS proxy, entered with one-time
// tickets issued to admin devices and kept open by a 12-hour session cookie; and the login
// bridge that signs the player in or out through its management API. The player's own login
// is never handed out, and its password passes through without being kept.
namespace th {

// Starts the proxy once at server start; nothing outside container mode.
void startQVProxy();

// TARNHOLD_QV_URL without a trailing "/", else "https://127.0.0.1:18443".
std::string qvUpstream();
// TARNHOLD_QV_PORT when an integer 1..65535, else the server's port + 1.
int qvPort();
// TARNHOLD_QV_MGMT without a trailing "/", else "http://127.0.0.1:" + the port of the
// player's configuration, else "http://127.0.0.1:18081".
std::string qvMgmt();

// The upstream (container mode) or the management API answers a TCP connect within 800 ms.
bool qvRunning();
// {"running", "auth", "ip", "port", "drop", "ownerNas", "lanOff"}.
Json qvStatus();

// 24 random bytes as unpadded base64url (32 characters).
std::string qvRand();
// Issues an entry ticket for the device, valid 60 s; expired tickets are dropped first.
std::string qvTicket(const std::string& dev);
// The client address has the role "admin" or "lan" and an admin device of that ID exists.
bool qvAllowed(const std::string& dev, const std::string& ip);

// The proxy's certificate pair in the data folder, made (ECDSA P-256, CN "Tarnhold") when the
// pair does not load. Null config and the reason on failure.
struct QVCert {
  std::shared_ptr<http::TlsConfig> config;
  std::string err;
};
QVCert qvCert();

// The proxy's handler: "/__th/enter?t=" turns a ticket into a session; every other path is
// forwarded through `proxy` for a live session of an allowed device, else refused (403).
void qvHandle(http::ResponseWriter& w, http::Request& r, http::ReverseProxy& proxy);
// The reverse proxy towards the upstream with the rewrites of the player's interface. Throws
// std::invalid_argument on a bad upstream address.
std::unique_ptr<http::ReverseProxy> qvMakeProxy(const std::string& upstream);
// The refusal page with the given heading.
std::string qvPage(std::string_view heading);
// The Cookie header as the player gets it: every cookie but "th" and "thp", "" when none.
std::string qvCookies(const http::Request& r);
// A Set-Cookie value without its Domain attributes.
std::string qvDropDomain(std::string_view setCookie);

// The management API's port in the player's configuration files (outside container mode,
// kept 30 s); "" when none.
std::string qvMgmtPortFromConfig();
// The "http_port:" of the "mgmt:" block of one configuration text; "" when none.
std::string yamlMgmtPort(std::string_view text);

// ---- the management API ----
struct QVReply {
  Json obj = Json::object();  // the decoded reply; {} when it does not decode
  std::string raw;            // at most 65,536 bytes
  int status = 0;
  std::string err;  // transport failure; empty when a reply came
};
// GET (null body) or POST with a JSON body to qvMgmt() + path within the limit.
QVReply qvPost(const std::string& path, const Json& body, std::chrono::milliseconds limit);
std::string qvErrMsg(const Json& obj, const std::string& raw, int status);
std::string mustJSON(const Json& v);
Json qvAuthStatus();
// Throws qvNeedLogin when either is empty.
Json qvLogin(const std::string& user, const std::string& password);
Json qvLogout();

// Forgets tickets, sessions and the configuration cache (tests).
void qvResetForTest();

}  // namespace th
