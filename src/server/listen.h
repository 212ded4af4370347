#pragma once
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/text.h"
#include "household/netrole.h"
#include "server/config.h"

// The listeners: plain HTTP and TLS on one port, on the loopback addresses (or every
// address), plus one listener per private LAN address while LAN-direct access is on at home.
// Also where a request came from at the TCP level: the peer, the address a reverse proxy on
// this machine forwarded, and whether the request is one of this machine itself.
namespace th {

namespace listen_detail {
// The normal text form of an IP address (IPv4 dotted, also for IPv4-mapped IPv6), or "".
inline std::string canonicalIP(std::string_view text) {
  std::string s(text);
  in6_addr a6{};
  in_addr a4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return inet_ntop(AF_INET, &a4, buf, sizeof buf);
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &a6, buf, sizeof buf);
}
}  // namespace listen_detail

// The host part of the remote address; IPv4-mapped addresses in dotted IPv4 form.
inline std::string peerIP(const http::Request& r) {
  std::string_view a = r.remoteAddr;
  std::string host(a);
  if (!a.empty() && a.front() == '[') {
    size_t e = a.find(']');
    if (e != std::string_view::npos) host = std::string(a.substr(1, e - 1));
  } else if (size_t c = a.rfind(':'); c != std::string_view::npos && a.find(':') == c) {
    host = std::string(a.substr(0, c));
  }
  std::string ip = listen_detail::canonicalIP(host);
  return ip.empty() ? host : ip;
}

// The last X-Forwarded-For entry when it is an IP address, else X-Real-IP when it is one,
// in normal form; else "".
inline std::string forwardedIP(const http::Request& r) {
  std::string xff = r.header.get("X-Forwarded-For");
  if (!xff.empty()) {
    size_t c = xff.rfind(',');
    std::string ip = listen_detail::canonicalIP(trimSpace(c == std::string::npos ? xff : xff.substr(c + 1)));
    if (!ip.empty()) return ip;
  }
  return listen_detail::canonicalIP(trimSpace(r.header.get("X-Real-IP")));
}

// A loopback address; outside container mode also any address of this machine's interfaces.
inline bool isThisMachine(std::string_view ip) {
  if (isLoopback(ip)) return true;
  if (dockerMode()) return false;
  std::string c = listen_detail::canonicalIP(ip);
  if (c.empty()) return false;
  for (const IfAddr& a : interfaceAddrs())
    if (listen_detail::canonicalIP(a.ip) == c) return true;
  return false;
}

// The request comes from this machine itself and carries no forwarding header. A request
// that names the path prefix of a reverse proxy came through that proxy, whatever its
// address: any web page can send the header to a name that points at 127.0.0.1.
inline bool isLocalRequest(const http::Request& r) {
  if (devMode() && !r.header.get("X-Dev-IP").empty()) return false;
  if (r.header.has("X-TH-Prefix")) return false;
  if (!isThisMachine(peerIP(r))) return false;
  if (!forwardedIP(r).empty()) return false;
  return r.header.get("Forwarded").empty();
}

// "<host>:<port>", "[<host>]:<port>" for an IPv6 host, ":<port>" for every address.
std::string listenAddr(std::string_view host);

// Opens the main listeners and starts serving; returns the error text of the main
// listener ("" on success). Called once by the serve command.
std::string startListeners();

// Brings the LAN listeners in line with the wanted LAN addresses. Safe from any thread.
void syncLanListeners();

// The TLS settings of this process (made on the first call) and the lower-case hex SHA-256
// fingerprint of the certificate ("" when there are no settings).
struct TlsInfo {
  std::shared_ptr<http::TlsConfig> config;  // null: plain HTTP only
  std::string fingerprint;
};
const TlsInfo& tlsSetup();

// <data>/tls-cert.pem and <data>/tls-key.pem.
std::pair<std::string, std::string> tlsPaths();

// Makes a new ECDSA P-256 key and self-signed certificate and writes both files (key
// first, mode 0600; certificate 0644). Returns the error text, "" on success.
std::string tlsGenerate(const std::string& certPath, const std::string& keyPath);

// Loads the pair: the TLS settings and fingerprint, or the reason it failed and whether a
// new pair may replace it (only a missing or unparsable pair may be replaced; one that
// cannot be read for a passing reason, such as permissions or I/O errors, must not).
struct TlsLoad {
  TlsInfo info;
  std::string err;
  bool replaceable = false;
};
TlsLoad tlsLoad(const std::string& certPath, const std::string& keyPath);

}  // namespace th
