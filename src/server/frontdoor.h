#pragma once
#include <string>
#include <string_view>

#include "base/http/http.h"

// The front door: every request of every listener, and of the peer-to-peer web entry,
// passes through here. It sets the headers common to every reply, answers the health
// probe, refuses foreign host names and cross-site writes, hands the web admin, the local
// control routes and the loopback feeds to their owners, serves the embedded files and
// pages, applies the network-role gate, passes /rapi/ to the API router and answers the rest
// with a logged "not found". Never throws, except ClientGone for a client that went away.
namespace th {

void handle(http::ResponseWriter& w, http::Request& r);

// The path prefix "/tarnhold" that a reverse proxy on this machine announces with
// "X-TH-Prefix", or "". When a prefix is returned the request's path has been cut to the
// rest ("/" for nothing).
std::string dsmPrefix(http::Request& r);
// The host is "localhost" or a name under it, with an optional port (any letter case).
bool loopbackName(std::string_view host);
// The host is this machine's name followed by ".local", with an optional port.
bool myMDNSName(std::string_view host);
// The same against a given machine name (the operating system's in myMDNSName).
bool mdnsNameMatches(std::string_view host, std::string_view machineName);

// Answers 200 with the body, the content type and "Cache-Control: no-cache".
void sendStatic(http::ResponseWriter& w, std::string_view contentType, std::string_view body);
// Answers "/ext.html" and "/ext/s<N>.js" (the main page with its inline scripts served as
// separate files); false, having written nothing, for any other path.
bool serveExt(http::ResponseWriter& w, const std::string& path);
// The main page as served under a reverse-proxy prefix.
std::string prefixRewrite(std::string_view page);

// Logs an unknown address ("找不到這個網址：<method> <path>"), at most once per 10 minutes
// for one method and path. Safe from any thread.
void nfNote(const std::string& method, const std::string& path);
// The reply to an unknown address: 404 {"error":"not found: <path>"}.
void writeNotFound(http::ResponseWriter& w, const std::string& path);
// Forgets the not-found table (tests only).
void nfResetForTest();

}  // namespace th
