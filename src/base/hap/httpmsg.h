#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The small HTTP/1.1 of the accessory protocol, on both sides of the session: a start line,
// headers, a body of Content-Length bytes (no chunking), requests and replies alike, and the
// "EVENT/1.0" notifications.
namespace th::hap {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

struct HttpBad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpMessage {
  std::string method, target;  // requests: "PUT", "/characteristics"
  int status = 0;              // replies and events
  std::string version;         // "HTTP/1.1" or "EVENT/1.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
};

// Takes one whole message off the front of `buf`; nullopt while it is incomplete. Throws
// HttpBad for a head over kMaxHead, a bad start line, a bad or too large Content-Length.
std::optional<HttpMessage> takeMessage(std::string& buf);

std::string reply(int status, std::string_view contentType, std::string_view body);
std::string request(std::string_view method, std::string_view target, std::string_view contentType,
                    std::string_view body);
std::string statusText(int status);

}  // namespace th::hap
