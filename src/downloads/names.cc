/*
 * Turns the addresses and response headers of downloads into normalised URLs, usable file names,
 * extensions and lengths. guessName prefers the name that dispositionName finds in the header and
 * falls back to the last element of the URL path; either candidate passes through cleanName, which
 * makes it fit for the file system. A failed parse is reported as an empty string, false or -1.
 * Apart from the extension table, which extForType builds once, nothing is kept between calls.
 */
#include "downloads/names.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/http/serve.h"
#include "base/json.h"
#include "base/text.h"

namespace th {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StrFree {
  void operator()(char* s) const { curl_free(s); }
};

// Copies the string that libcurl allocated before keep frees it; a part that is absent or cannot
// be read gives an empty string.
std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, flags) != CURLUE_OK || !s) return "";
  std::unique_ptr<char, StrFree> keep(s);
  return s;
}

std::string cleanName(std::string n) {
  n = validUtf8(n);
  for (char& c : n)
    if (c == '\\') c = '/';
  // Backslashes have become slashes by now, so a Windows path is cut down too: "C:\dir\a.txt"
  // gives "a.txt".
  if (auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  // The cast keeps bytes of multi-byte characters, 0x80 and above, from comparing as negative and
  // being replaced.
  for (char& c : n)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  n = trimSpace(n);
  // Also catches the empty name, "." and "..", the last two of which name directories.
  if (n.find_first_not_of('.') == std::string::npos) return "download";
  if (runeCount(n) <= 150) return n;
  std::string ext;
  if (auto dot = n.rfind('.'); dot != std::string::npos) ext = n.substr(dot);
  size_t extLen = runeCount(ext);
  // An extension this long leaves no room for a stem, and 150 - extLen would wrap around as size_t
  // for a longer one.
  if (extLen >= 150) return cutRunes(n, 150);
  // The extension is kept whole and the stem gives way: 200 code points ending in ".jpeg" become
  // the first 145 plus those 5.
  return cutRunes(n, 150 - extLen) + ext;
}

bool isToken(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: a "%" not followed by two hex digits fails.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" at the end fails, while "%41" gives "A".
    if (i + 2 >= s.size()) return false;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// charset'language'value with the value percent-encoded; UTF-8 and ISO-8859-1 only.
bool decodeExtended(std::string_view v, std::string& out) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string cs = toLowerAscii(v.substr(0, q1));
  std::string bytes;
  if (!unescape(v.substr(q2 + 1), bytes)) return false;
  if (cs == "utf-8") {
    // Bytes that are not valid UTF-8 are refused, which sends dispositionName on to the plain
    // filename.
    if (validUtf8(bytes) != bytes) return false;
    out = bytes;
    return true;
  }
  if (cs == "iso-8859-1") {
    out.clear();
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Each Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

bool parseDLAddr(const std::string& text, DLAddr& out) {
  // The scheme must be written exactly in lower case; the parser would accept "HTTP".
  if (!hasPrefix(text, "http://") && !hasPrefix(text, "https://")) return false;
  // "https:///path" names no host; the parser would take "path" for one.
  if (text[text.find("://") + 3] == '/') return false;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  out.host = part(u.get(), CURLUPART_HOST);
  if (out.host.empty()) return false;
  out.url = part(u.get(), CURLUPART_URL);
  return !out.url.empty();
}

std::string fitName(std::string name) { return cleanName(std::move(name)); }

std::string guessName(const std::string& url, const std::string& disposition) {
  std::string cand = disposition.empty() ? "" : dispositionName(disposition);
  if (cand.empty() && !url.empty()) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    std::string raw;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) raw = part(u.get(), CURLUPART_PATH);
    std::string path;
    // Decoding comes before the split, so an encoded slash (%2F) separates elements as well; a
    // path that fails to decode leaves cand empty.
    if (unescape(raw, path)) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      if (auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
      cand = path;
    }
  }
  return cleanName(cand);
}

std::string dispositionName(std::string_view v) {
  // The disposition type: a token.
  size_t i = 0;
  auto skipWS = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
  };
  skipWS();
  size_t t0 = i;
  while (i < v.size() && isToken(v[i])) i++;
  if (i == t0) return "";
  std::map<std::string, std::string> params;
  while (true) {
    skipWS();
    if (i >= v.size()) break;
    // Only ";" may follow the type or a parameter; anything else voids the whole value, even
    // parameters already read.
    if (v[i] != ';') return "";
    i++;
    skipWS();
    if (i >= v.size()) break;  // a trailing ";"
    size_t n0 = i;
    while (i < v.size() && isToken(v[i])) i++;
    if (i == n0) return "";
    std::string name = toLowerAscii(v.substr(n0, i - n0));
    skipWS();
    if (i >= v.size() || v[i] != '=') return "";
    i++;
    skipWS();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash quotes only a special character; before any other it is kept.
        if (c == '\\' && i < v.size() && std::string_view("()<>@,;:\\\"/[]?=").find(v[i]) != std::string_view::npos)
          c = v[i++];
        value += c;
      }
      if (!closed) return "";
    } else {
      size_t v0 = i;
      while (i < v.size() && isToken(v[i])) i++;
      if (i == v0) return "";
      value = std::string(v.substr(v0, i - v0));
    }
    if (params.count(name)) return "";  // a parameter twice
    params[name] = value;
  }
  // The extended form wins when both are present; one that does not decode falls through to the
  // plain filename.
  if (auto it = params.find("filename*"); it != params.end()) {
    std::string decoded;
    if (decodeExtended(it->second, decoded)) return decoded;
  }
  auto it = params.find("filename");
  return it == params.end() ? "" : it->second;
}

bool hasExt(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot + 1 < name.size();
}

std::string extForType(std::string_view mediaType) {
  static std::once_flag once;
  static std::map<std::string, std::set<std::string>> byType;
  // Runs on the first call only; afterwards the table is only read, so lookups from several
  // threads need no lock.
  std::call_once(once, [] {
    for (auto& [ext, type] : http::mimeExtTable()) {
      std::string t = toLowerAscii(trimSpace(type.substr(0, type.find(';'))));
      byType[t].insert(ext);
    }
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream in(line);
      std::string type, ext;
      if (!(in >> type)) continue;
      type = toLowerAscii(type);
      while (in >> ext) byType[type].insert("." + toLowerAscii(ext));
    }
  });
  auto it = byType.find(toLowerAscii(trimSpace(mediaType)));
  // A std::set is sorted, so the result does not depend on which source listed an extension first.
  return it == byType.end() || it->second.empty() ? "" : *it->second.begin();
}

int64_t contentRangeTotal(std::string_view v) {
  auto slash = v.rfind('/');
  if (slash == std::string_view::npos) return -1;
  std::string_view n = v.substr(slash + 1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
  // Eighteen digits always fit in int64_t, so stoll cannot overflow; signs and "*" fail the digit
  // test.
  if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(n));
}

}  // namespace th
