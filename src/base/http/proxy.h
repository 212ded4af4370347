#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"

// A single-host reverse proxy: every request goes to one upstream (http:// or https://) with
// the upstream's path prefix joined in front of its own path. Bodies stream both ways without
// being held whole; connections to the upstream are kept open and reused.
namespace th::http {

// An absolute http:// or https:// address taken apart.
struct ProxyURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // the default of the scheme when the address names none
  std::string hostPort;  // as written in the address ("[::1]:8443", "host")
  std::string path;      // "" or beginning with "/"
  std::string rawQuery;
};
// Throws std::invalid_argument with the reason when `url` is not such an address.
ProxyURL parseProxyURL(const std::string& url);

struct ProxyOptions {
  std::string upstream;
  // From the request sent to the time the reply's headers are in.
  std::chrono::milliseconds headerTimeout{60000};
  std::chrono::milliseconds dialTimeout{10000};
  // Over https: given the address the connection reached, whether the upstream's
  // certificate may go unchecked. Null: always checked.
  std::function<bool(const std::string& peerIP)> skipVerify;
  // The trust store for checked certificates: a CA file, else $SSL_CERT_FILE, else the system's.
  std::string caFile;
  // Runs after the standard rewrite on the headers about to be sent upstream (Host among them).
  std::function<void(const Request& in, Headers& out)> rewrite;
  // Runs on the upstream's reply headers before they are sent on.
  std::function<void(int status, Headers& h)> modifyResponse;
  // Answers a request that got no reply from the upstream (nothing has been written yet).
  // Null: 502 with a short text.
  std::function<void(ResponseWriter& w, Request& r, const std::string& err)> onError;
  size_t maxIdle = 32;  // idle upstream connections kept
};

class ReverseProxy {
 public:
  // Throws std::invalid_argument when the upstream address does not parse, std::runtime_error
  // when the TLS client cannot be set up.
  explicit ReverseProxy(ProxyOptions o);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Forwards one request and streams the reply back. A failure before the reply's headers goes
  // to onError; one after them throws ClientGone, so that the client's connection ends rather
  // than the body looking complete. Safe from many threads at once.
  void serve(ResponseWriter& w, Request& r);

  const ProxyURL& target() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace th::http
