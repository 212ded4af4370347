#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"

// A libcurl client for end-to-end tests. One Client keeps one connection pool and one
// cookie jar for its lifetime, like a browser profile. TLS certificates are never verified.
namespace th::test {

struct Response {
  long status = 0;           // 0 when the transfer failed
  std::string error;         // curl's message when it failed
  http::Headers headers;     // of the last response (after redirects when followed)
  std::string body;
  long httpVersion = 0;      // 10, 11, 20 (negotiated)
  std::string certPem;       // the server's leaf certificate over TLS, when asked for
  double totalSeconds = 0;
  std::string header(std::string_view name) const { return headers.get(name); }
  bool ok() const { return status > 0; }
};

struct RequestOpts {
  std::vector<std::pair<std::string, std::string>> headers;  // "Name", "value"; empty value removes a default
  std::string contentType;  // sets Content-Type when not empty
  bool noBody = false;      // HEAD-like: do not wait for a body
  int timeoutMs = -1;       // -1: the client's default
  // Streams the response body here instead of keeping it in Response::body.
  std::function<void(std::string_view)> onData = {};
};

class Client {
 public:
  // `base` is prefixed to paths that do not start with "http" ("http://127.0.0.1:8867").
  explicit Client(std::string base = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response get(const std::string& path, const RequestOpts& o = {});
  Response head(const std::string& path, const RequestOpts& o = {});
  Response post(const std::string& path, const std::string& body, const RequestOpts& o = {});
  // POST with Content-Type application/json.
  Response postJSON(const std::string& path, const std::string& json, RequestOpts o = {});
  Response request(const std::string& method, const std::string& path, const std::string& body = "",
                   const RequestOpts& o = {});

  // ---- options that stay for later requests ----
  std::string base;
  int timeoutMs = 30000;
  bool followRedirects = false;
  bool offerH2 = false;        // ALPN offers h2 and http/1.1 (else http/1.1 only)
  bool noAlpn = false;         // no ALPN extension at all
  bool wantCert = false;       // fill Response::certPem
  bool freshConnect = false;   // a new connection for every request
  std::string localAddress;    // bind to this address/interface (CURLOPT_INTERFACE)
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries "host:port:addr"
  std::vector<std::pair<std::string, std::string>> defaultHeaders;

  // ---- cookie jar ----
  // Netscape-format lines, as curl keeps them.
  std::vector<std::string> cookieLines();
  // The value of the named cookie in the jar, or "" (the first match across domains).
  std::string cookie(const std::string& name);
  // Adds a cookie for the host of `base` ("name=value").
  void setCookie(const std::string& name, const std::string& value);
  void clearCookies();

 private:
  void* curl_;
};

// One-shot GET without keeping a client.
Response httpGet(const std::string& url, int timeoutMs = 20000);

// SHA-256 of the DER form of a PEM certificate, as lowercase hex.
std::string certFingerprint(const std::string& pem);

// A plain TCP connection to 127.0.0.1 (or ::1 when host is "::1"), for raw protocol tests.
class RawConn {
 public:
  RawConn(const std::string& host, int port);
  ~RawConn();
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view data);
  // Reads what arrives within timeoutMs (until close or until `until` appears when given).
  std::string recv(int timeoutMs, const std::string& until = "");
  // Waits for the peer to close; true when it did within timeoutMs.
  bool waitClosed(int timeoutMs);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace th::test
