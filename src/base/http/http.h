#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP types every handler is written against: a Request with a streaming body and a
// ResponseWriter with a header map, a status and streaming writes. The server behind them
// (server.h) runs one thread per connection, so handlers are plain blocking code.
namespace th::http {

// Header map with case-insensitive names; keeps several values per name in order.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value, or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name, value, path, domain;
  int64_t expires = 0;  // Unix seconds; 0 = session cookie
  int maxAge = 0;       // 0 = not sent; < 0 = "Max-Age=0" (delete now)
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Default;
  std::string toHeader() const;  // the Set-Cookie value
};

// Thrown by a body reader that passes its size limit.
struct BodyTooLarge : std::runtime_error {
  BodyTooLarge() : std::runtime_error("http: request body too large") {}
};
// Thrown by ResponseWriter writes when the client has gone away. The front door lets it
// pass without logging; the server then closes the connection.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("http: client went away") {}
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes; 0 means the end of the body. Throws on a broken connection.
  virtual size_t read(char* buf, size_t n) = 0;
  // Body bytes that have arrived but were not read yet (as far as the server can tell).
  virtual size_t buffered() const { return 0; }
  // From another thread: makes a read that waits for the client fail at once, so a handler
  // can give up on a stalled body; the reply can still be written.
  virtual void abort() {}
};

class Request {
 public:
  std::string method;      // "GET", "POST", ...
  std::string target;      // the raw request target ("/a%20b?x=1")
  std::string path;        // percent-decoded path ("/a b")
  std::string rawQuery;    // after '?', undecoded
  std::string proto = "HTTP/1.1";
  std::string host;        // the Host header
  std::string remoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"
  bool tls = false;        // arrived over TLS
  Headers header;
  int64_t contentLength = -1;  // -1 unknown (chunked or absent)
  std::unique_ptr<BodyReader> body;  // never null: an empty body reads 0 at once

  Request();
  std::string query(std::string_view name) const;  // first value, decoded, or ""
  std::vector<std::pair<std::string, std::string>> queryValues() const;
  std::optional<std::string> cookie(std::string_view name) const;
  // Wraps the body so that reading past `limit` bytes throws BodyTooLarge.
  void limitBody(int64_t limit);
  // Reads the whole body, throwing BodyTooLarge past `limit` bytes.
  std::string readAll(int64_t limit);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes, with writeHeader(200) first when no status was sent. Without a
  // Content-Length header the body goes out chunked (or until close on HTTP/1.0).
  virtual void write(std::string_view data) = 0;
  virtual void flush() = 0;
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;  // the status sent, or 0
  // Sends `len` bytes of `fd` from `offset` (sendfile on plain connections).
  virtual void sendFile(int fd, int64_t offset, int64_t len);
  // The client has closed the connection (asked without blocking), so a handler that waits
  // for slow work can give up before it writes anything.
  virtual bool clientGone() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

void setCookie(ResponseWriter& w, const Cookie& c);
// Writes a plain-text reply "<text>\n" with the status.
void error(ResponseWriter& w, std::string_view text, int status);
void redirect(ResponseWriter& w, std::string_view location, int status);
std::string statusText(int status);

std::string pathUnescape(std::string_view s);   // "%41" -> "A"; '+' stays
std::string queryUnescape(std::string_view s);  // also '+' -> ' '
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
std::string httpDate(int64_t unixSeconds);             // "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<int64_t> parseHttpDate(std::string_view s);

// ---- in-memory request and response, for tests and in-process calls ----
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  size_t read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Builds a request as the server would hand it to a handler.
std::unique_ptr<Request> makeRequest(std::string_view method, std::string_view target, std::string body = "",
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string remoteAddr = "127.0.0.1:40000");

// Records everything a handler writes.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void flush() override { flushed = true; }
  bool wroteHeader() const override { return code != 0; }
  int status() const override { return code; }

  int code = 0;
  Headers sent;  // the headers as they were when the status was written
  std::string body;
  bool flushed = false;

 private:
  Headers pending_;
};

}  // namespace th::http
