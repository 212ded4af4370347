#include "downloads/names.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace th {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StrFree {
  void operator()(char* s) const { curl_free(s); }
};

std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, flags) != CURLUE_OK || !s) return "";
  std::unique_ptr<char, StrFree> keep(s);
  return s;
}

std::string cleanName(std::string n) {
  for (char& c : n)
    if (c == '\\') c = '/';
  if (auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  for (char& c : n)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  n = trimSpace(n);
  if (n.find_first_not_of('.') == std::string::npos) return "download";
  if (runeCount(n) <= 150) return n;
  std::string ext;
  if (auto dot = n.rfind('.'); dot != std::string::npos) ext = n.substr(dot);
  size_t extLen = runeCount(ext);
  if (extLen >= 150) return cutRunes(n, 150);
  return cutRunes(n, 150 - extLen) + ext;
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

std::string guessName(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  std::string path;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
    path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  return cleanName(path);
}

}  // namespace th
