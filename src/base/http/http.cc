/*
 * Provides the shared HTTP pieces: header lists, cookies, URL escaping, query parsing, dates,
 * request bodies and small reply helpers. A request body is a chain of readers in which a read of
 * 0 means the end, and limitBody wraps whatever reader is there. Query and cookie lookups parse
 * the raw text again on each call, so they follow changes to rawQuery and header. Reply helpers
 * set their headers before calling writeHeader, because the header is fixed at that point, as
 * Recorder shows.
 */
#include "base/http/http.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/http/cookies.h"

namespace th::http {
namespace {

// The casts matter: tolower on a negative char is undefined, and header bytes can be above 127.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// Passes on at most `limit` bytes from the reader it owns and throws BodyTooLarge only if more
// follow. With a limit of 10, a 10-byte body ends normally on the probe, while the 11th byte of a
// longer one throws.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> in, int64_t limit) : in_(std::move(in)), left_(limit) {}
  size_t read(char* buf, size_t n) override {
    if (left_ <= 0) {
      // Probe one byte: a body of exactly the limit is fine.
      char c;
      if (in_->read(&c, 1) == 0) return 0;
      throw BodyTooLarge();
    }
    size_t k = in_->read(buf, std::min<size_t>(n, (size_t)left_));
    left_ -= (int64_t)k;
    return k;
  }

 private:
  std::unique_ptr<BodyReader> in_;
  int64_t left_;
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is incomplete or not hex is kept as it stands: "%zz" and a final "%4" come out
// unchanged. With plus set, "%41+b" gives "A b".
std::string unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int a = hexVal(s[i + 1]), b = hexVal(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += (char)(a << 4 | b);
        i += 2;
        continue;
      }
    }
    out += (plus && c == '+') ? ' ' : c;
  }
  return out;
}

// "a b/c" becomes "a+b%2Fc" for a query and "a%20b/c" for a path. The loop variable is unsigned so
// that c >> 4 stays a valid index for bytes above 127.
std::string escape(std::string_view s, bool query) {
  static const char* hx = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && (c == '/' || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ','))
      keep = true;
    if (keep) out += (char)c;
    else if (query && c == ' ') out += '+';
    else {
      out += '%';
      out += hx[c >> 4];
      out += hx[c & 15];
    }
  }
  return out;
}

// Indexed by tm_wday and tm_mon, both counted from 0. Fixed English names keep dates independent
// of the locale.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Returns the first match, and "" both for an absent header and for an empty one; has tells them
// apart.
std::string Headers::get(std::string_view name) const {
  for (auto& [k, v] : items_)
    if (ieq(k, name)) return v;
  return "";
}
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_)
    if (ieq(k, name)) out.push_back(v);
  return out;
}
bool Headers::has(std::string_view name) const {
  for (auto& kv : items_)
    if (ieq(kv.first, name)) return true;
  return false;
}
// Removes every entry of that name and appends the new one at the end. Neither argument may point
// into this list, since del can free the text before it is copied.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  items_.emplace_back(std::string(name), std::string(value));
}
void Headers::add(std::string_view name, std::string_view value) { items_.emplace_back(std::string(name), std::string(value)); }
void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](auto& kv) { return ieq(kv.first, name); });
}

std::string Cookie::toHeader() const {
  std::string s = name + "=" + value;
  if (!path.empty()) s += "; Path=" + path;
  if (!domain.empty()) s += "; Domain=" + domain;
  if (expires > 0) s += "; Expires=" + httpDate(expires);
  // maxAge 0 means no attribute at all, while a negative value writes "Max-Age=0", which tells the
  // browser to drop the cookie.
  if (maxAge > 0) s += "; Max-Age=" + std::to_string(maxAge);
  else if (maxAge < 0) s += "; Max-Age=0";
  if (httpOnly) s += "; HttpOnly";
  if (secure) s += "; Secure";
  switch (sameSite) {
    case SameSite::Lax: s += "; SameSite=Lax"; break;
    case SameSite::Strict: s += "; SameSite=Strict"; break;
    case SameSite::None: s += "; SameSite=None"; break;
    default: break;
  }
  return s;
}

// Starts with an empty body, so reading a fresh request needs no null check.
Request::Request() : body(std::make_unique<StringBody>("")) {}

std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return v;
  return "";
}
std::vector<std::pair<std::string, std::string>> Request::queryValues() const { return parseQuery(rawQuery); }

// From `a="x"; b; c=1=2` come a with x and c with 1=2: b has no "=", and only the first "="
// splits. Blanks are trimmed before the quotes are looked for, as they would hide them.
std::vector<std::pair<std::string, std::string>> requestCookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& line : r.header.values("Cookie")) {
    std::string_view s = line;
    while (!s.empty()) {
      size_t semi = s.find(';');
      std::string_view part = s.substr(0, semi);
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(v));
    }
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& [k, v] : requestCookies(*this))
    if (k == name) return v;
  return std::nullopt;
}

// The old reader moves into the new one, so a second call nests and the smaller limit takes
// effect.
void Request::limitBody(int64_t limit) { body = std::make_unique<LimitedBody>(std::move(body), limit); }

std::string Request::readAll(int64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = body->read(buf, sizeof buf);
    if (n == 0) break;
    // Checked before appending, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if ((int64_t)(out.size() + n) > limit) throw BodyTooLarge();
    out.append(buf, n);
  }
  return out;
}

// Uses pread, which leaves the descriptor's own position alone. If the file ends before len bytes,
// it throws with EIO, because returning quietly would leave the reply shorter than asked for.
void ResponseWriter::sendFile(int fd, int64_t offset, int64_t len) {
  char buf[65536];
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, (size_t)std::min<int64_t>(len, sizeof buf), offset);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw std::runtime_error("read file: " + std::string(strerror(n < 0 ? errno : EIO)));
    }
    write(std::string_view(buf, (size_t)n));
    offset += n;
    len -= n;
  }
}

// Adds and does not set, since each cookie needs a Set-Cookie line of its own.
void setCookie(ResponseWriter& w, const Cookie& c) { w.header().add("Set-Cookie", c.toHeader()); }

void error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match the error text.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

void redirect(ResponseWriter& w, std::string_view location, int status) {
  w.header().set("Location", location);
  w.writeHeader(status);
}

std::string statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

std::string pathUnescape(std::string_view s) { return unescape(s, false); }
std::string queryUnescape(std::string_view s) { return unescape(s, true); }
std::string queryEscape(std::string_view s) { return escape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, false); }

// Splits before unescaping, so an escaped "%26" stays inside its value. "a=1&b&c=2;d=3" gives a
// with 1 and b with an empty value; the part holding ";" is dropped whole. Repeated names are kept
// in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string k = queryUnescape(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : queryUnescape(part.substr(eq + 1));
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string httpDate(int64_t t) {
  time_t tt = (time_t)t;
  struct tm g{};
  gmtime_r(&tt, &g);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// Tries the three date forms in turn and accepts one only if it uses up the whole string. g is
// cleared each time because a failed attempt may have filled some fields. timegm reads the fields
// as UTC, where mktime would apply the local zone.
std::optional<int64_t> parseHttpDate(std::string_view s) {
  struct tm g{};
  std::string str(s);
  const char* fmts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : fmts) {
    memset(&g, 0, sizeof g);
    const char* end = strptime(str.c_str(), f, &g);
    if (end && *end == '\0') return (int64_t)timegm(&g);
  }
  return std::nullopt;
}

size_t StringBody::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Only the path is unescaped; rawQuery stays raw because parseQuery unescapes each part after
// splitting.
std::unique_ptr<Request> makeRequest(std::string_view method, std::string_view target, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers, std::string remote) {
  auto r = std::make_unique<Request>();
  r->method = std::string(method);
  r->target = std::string(target);
  size_t q = target.find('?');
  r->path = pathUnescape(target.substr(0, q));
  if (q != std::string_view::npos) r->rawQuery = std::string(target.substr(q + 1));
  for (auto& [k, v] : headers) r->header.add(k, v);
  r->host = r->header.get("Host");
  r->remoteAddr = std::move(remote);
  // Must come before the body is moved into its reader on the next line.
  r->contentLength = (int64_t)body.size();
  r->body = std::make_unique<StringBody>(std::move(body));
  return r;
}

// The first status wins and later calls do nothing. sent is a copy taken now, so later changes to
// pending_ do not reach it.
void Recorder::writeHeader(int status) {
  if (code) return;
  code = status;
  sent = pending_;
}
void Recorder::write(std::string_view data) {
  // Writing without a status implies 200, which also fixes the header.
  if (!code) writeHeader(200);
  body.append(data);
}

}  // namespace th::http
