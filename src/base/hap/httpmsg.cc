/*
 * Parses HTTP messages out of a growing receive buffer and builds outgoing ones. takeMessage finds
 * the end of the head, splits start line and headers, and removes the message from the buffer once
 * its whole body is there; until then it returns nullopt and leaves the buffer alone, so the
 * caller appends more bytes and calls again. Requests, replies and event messages go through the
 * same parser.
 */
#include "base/hap/httpmsg.h"

#include <charconv>

namespace th::hap {
namespace {

std::string lowerOf(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(tolower((unsigned char)c));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names match in any letter case and the first match wins. An absent header and an empty one look
// the same.
std::string HttpMessage::header(std::string_view name) const {
  std::string n = lowerOf(name);
  for (auto& [k, v] : headers)
    if (lowerOf(k) == n) return v;
  return "";
}

std::optional<HttpMessage> takeMessage(std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Limits how far the buffer can grow while the end of the head has not come.
    if (buf.size() > kMaxHead) throw HttpBad("header too large");
    return std::nullopt;
  }
  if (end > kMaxHead) throw HttpBad("header too large");
  std::string_view head(buf.data(), end);
  HttpMessage m;
  size_t lineEnd = head.find("\r\n");
  std::string_view start = head.substr(0, lineEnd);
  size_t s1 = start.find(' ');
  if (s1 == std::string_view::npos) throw HttpBad("bad start line");
  size_t s2 = start.find(' ', s1 + 1);
  // For "GET /x HTTP/1.1" `a` is GET and `b` is /x; for "HTTP/1.1 200 OK" `b` is 200. Without a
  // second space `b` runs to the end of the line.
  std::string_view a = start.substr(0, s1),
                   b = start.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1);
  if (a.starts_with("HTTP/") || a.starts_with("EVENT/")) {
    m.version = a;
    auto r = std::from_chars(b.data(), b.data() + b.size(), m.status);
    if (r.ec != std::errc() || b.size() != 3) throw HttpBad("bad status line");
  } else {
    if (s2 == std::string_view::npos || !start.substr(s2 + 1).starts_with("HTTP/1.")) throw HttpBad("bad request line");
    m.method = a;
    m.target = b;
    m.version = start.substr(s2 + 1);
  }
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw HttpBad("bad header line");
    // Split at the first colon, so "Host: a:80" keeps a:80 as its value.
    m.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    pos = e + 2;
  }
  size_t len = 0;
  std::string cl = m.header("Content-Length");
  if (!cl.empty()) {
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    // The pointer test refuses trailing text: from_chars alone would read 12x as 12.
    if (r.ec != std::errc() || r.ptr != cl.data() + cl.size()) throw HttpBad("bad Content-Length");
    if (len > kMaxBody) throw HttpBad("body too large");
  } else if (!m.header("Transfer-Encoding").empty()) {
    throw HttpBad("chunked bodies are not supported");
  }
  // The subtraction cannot wrap, since the 4 bytes of the blank line were found at `end`.
  if (buf.size() - end - 4 < len) return std::nullopt;
  m.body = buf.substr(end + 4, len);
  // Bytes of a following message stay for the next call. The views into the buffer must not be
  // used after this.
  buf.erase(0, end + 4 + len);
  return m;
}

std::string statusText(int s) {
  switch (s) {
    case 200: return "OK";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 470: return "Connection Authorization Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Status";
}

std::string reply(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  // Written as 0 for an empty body too, so the receiver knows where the message ends.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string request(std::string_view method, std::string_view target, std::string_view type, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: accessory\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace th::hap
