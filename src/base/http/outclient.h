#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTPS (and HTTP) client for outside services, on libcurl: certificates verified
// against the system's CA store (or a CA file), one time bound per transfer, a bounded
// reply body, and no redirect followed unless asked.
namespace th::http {

struct OutRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};  // the whole transfer, connect included; 0: none
  size_t maxBody = 1 << 20;                  // reply bytes kept; the rest is not read
  std::string caFile;                        // empty: $SSL_CERT_FILE when set, else the system store
  bool followRedirects = false;  // only to https addresses, at most 10
  // When set, the reply body goes here piece by piece instead of into `body` (maxBody does
  // not apply), with the status of the final reply; false stops the transfer, which then
  // throws OutError.
  std::function<bool(int status, std::string_view piece)> sink;
  // With a sink: called once before the first piece, with the final reply's status and its
  // Content-Length (-1 when not given).
  std::function<void(int status, int64_t length)> onHead;
  // When above 0: the largest piece asked of the transport at a time.
  long bufferBytes = 0;
  // Asked now and then during the transfer (at least once a second); true stops it.
  std::function<bool()> stop;
  // When above 0: a transfer that moves no byte for this long fails.
  std::chrono::seconds stallLimit{0};
};

struct OutResponse {
  int status = 0;
  std::string body;  // at most maxBody bytes
  bool truncated = false;
};

struct OutError : std::runtime_error {
  using std::runtime_error::runtime_error;
  bool cutShort = false;  // the reply ended before the length it announced
};

// Performs the request; throws OutError on any transport or TLS failure and on a time-out.
OutResponse outFetch(const OutRequest& req);

// The same for a series of requests that reuse their open connections (verified as for a new
// one). One request at a time: not for use by several threads at once.
class OutSession {
 public:
  OutSession();
  ~OutSession();
  OutSession(const OutSession&) = delete;
  OutSession& operator=(const OutSession&) = delete;
  OutResponse fetch(const OutRequest& req);

 private:
  void* handle_;
};

}  // namespace th::http
