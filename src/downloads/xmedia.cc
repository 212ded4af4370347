/*
 * Turns the address of a post into media files in a work folder. xSyndication takes the post ID
 * out of the address, derives a token from it, asks the endpoint for a JSON record and has
 * parseXTweet decode that into an xTweet. It then picks an address and a name for each usable
 * medium and hands both to xFetch, which writes under a temporary name and renames at the end. A
 * record of the wrong shape throws badReply, which xSyndication turns into a job error.
 */
#include "downloads/xmedia.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "downloads/runner.h"
#include "server/errors.h"

namespace th {
namespace {

// The limit in bytes for the JSON reply. A longer body is cut here, so it no longer parses and
// ends as dlXLogin.
constexpr size_t kReplyMax = 4194304;
const char* kBrowserUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 Safari/537.36";

std::string endpoint() {
  const char* v = std::getenv("TARNHOLD_X_SYNDICATION");
  // A variable that is set but empty counts as unset. Trailing slashes go, because the caller
  // appends "/tweet-result".
  std::string base = v && *v ? v : "https://cdn.syndication.twimg.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

struct badReply : std::runtime_error {
  badReply() : std::runtime_error("bad reply") {}
};

// Absent and null keys are left as they are; a value of another type spoils the reply.
const Json* field(const Json& o, const char* key) {
  // The pointer leads into `o` and is valid only while `o` lives. Callers check that `o` is an
  // object first.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}
std::string strField(const Json& o, const char* key) {
  const Json* v = field(o, key);
  if (!v) return "";
  if (!v->is_string()) throw badReply();
  return v->get<std::string>();
}

xTweet tweetOf(const Json& o, int depth) {
  // The post itself has depth 0, so eight nested quotes still pass and a ninth spoils the whole
  // reply.
  if (!o.is_object() || depth > 8) throw badReply();
  xTweet t;
  t.typeName = strField(o, "__typename");
  t.createdAt = strField(o, "created_at");
  if (const Json* u = field(o, "user")) {
    if (!u->is_object()) throw badReply();
    t.screenName = strField(*u, "screen_name");
  }
  if (const Json* md = field(o, "mediaDetails")) {
    if (!md->is_array()) throw badReply();
    for (const Json& m : *md) {
      // Unlike a null key, a null element in an array is refused here.
      if (!m.is_object()) throw badReply();
      xMedia x;
      x.type = strField(m, "type");
      x.url = strField(m, "media_url_https");
      if (const Json* vi = field(m, "video_info")) {
        if (!vi->is_object()) throw badReply();
        if (const Json* vs = field(*vi, "variants")) {
          if (!vs->is_array()) throw badReply();
          for (const Json& v : *vs) {
            if (!v.is_object()) throw badReply();
            xMedia::Variant var;
            // A variant without a bitrate keeps 0 and so sorts behind those with a positive one.
            if (const Json* b = field(v, "bitrate")) {
              if (!b->is_number_integer()) throw badReply();
              var.bitrate = b->get<int64_t>();
            }
            var.contentType = strField(v, "content_type");
            var.url = strField(v, "url");
            x.variants.push_back(std::move(var));
          }
        }
      }
      t.media.push_back(std::move(x));
    }
  }
  if (const Json* q = field(o, "quoted_tweet")) t.quoted.push_back(tweetOf(*q, depth + 1));
  return t;
}

void setTimes(const std::string& path, int64_t secs) {
  struct timespec ts[2];
  // Sets access and modification time alike. The result is not checked: on failure the file just
  // keeps the times it had.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(secs);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace

xTweet parseXTweet(const std::string& body) {
  // With false as the last argument, broken JSON comes back as a discarded value instead of a
  // parser exception.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) throw badReply();
  return tweetOf(j, 0);
}

std::optional<int64_t> parseRFC3339(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto num = [&](size_t at, size_t n, int& out) {
    // Reads exactly n digits; a sign, a blank or the end of the text makes it fail instead of
    // reading past the end.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test stands before the first direct index. Twenty characters is the shortest full
  // form, "1970-01-01T00:00:00Z".
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    // A dot needs at least one digit after it. The fraction is checked and then dropped, so
    // 12:00:00.9Z gives the same second as 12:00:00Z.
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  int off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Seconds east of UTC: "+08:00" gives 28800, which is subtracted at the end, so
    // 1970-01-01T08:00:00+08:00 becomes 0.
    off = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Text left after the zone is refused, and so is second 60. February passes with 29 days here;
  // the leap-year test follows.
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > mdays[M - 1] || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return std::nullopt;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the server's own time zone has no influence.
  return static_cast<int64_t>(timegm(&tm)) - off;
}

std::string jsRadix36(double x) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (!(x > 0) || !std::isfinite(x)) return x == 0 ? "0" : "NaN";
  double integer = std::floor(x);
  double fraction = x - integer;
  // Half the distance to the next double. Digits stop once the rest is smaller than this, as more
  // would not tell x from its neighbours. The lower bound keeps it above zero for the tiniest
  // values.
  double delta = std::max(0.5 * (std::nextafter(x, INFINITY) - x), std::nextafter(0.0, 1.0));
  std::string frac;
  // For 0.5 the first round gives 18, written "i", and leaves nothing, so the result is "0.i".
  if (fraction >= delta) {
    do {
      fraction *= 36;
      delta *= 36;
      int digit = static_cast<int>(fraction);
      frac.push_back(kDigits[digit]);
      fraction -= digit;
      // Rounds up when the rest is above one half, or exactly half after an odd digit, and the
      // next higher digit still lies within delta.
      if ((fraction > 0.5 || (fraction == 0.5 && (digit & 1))) && fraction + delta > 1) {
        // Round up, carrying through digits that were the highest one.
        while (true) {
          // Every fraction digit was "z", so the carry goes into the integer part.
          if (frac.empty()) {
            integer += 1;
            break;
          }
          char c = frac.back();
          frac.pop_back();
          int d = c > '9' ? c - 'a' + 10 : c - '0';
          if (d + 1 < 36) {
            frac.push_back(kDigits[d + 1]);
            break;
          }
        }
        break;
      }
    } while (fraction >= delta);
  }
  std::string ip;
  // Beyond 2^53 the low digits carry no information: they are written as zeros.
  while (integer / 36 >= 9007199254740992.0) {
    integer /= 36;
    ip.push_back('0');
  }
  // Digits come lowest first and are reversed below: 37 gives "1", then "1". The loop runs at
  // least once, so a zero integer part still writes "0".
  do {
    double r = std::fmod(integer, 36.0);
    ip.push_back(kDigits[static_cast<int>(r)]);
    integer = (integer - r) / 36;
  } while (integer > 0);
  std::reverse(ip.begin(), ip.end());
  return frac.empty() ? ip : ip + "." + frac;
}

std::string xToken(const std::string& id) {
  const char* s = id.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  // The whole text must read as a finite number; trailing characters leave `end` short and give
  // the fixed token.
  if (id.empty() || end != s + id.size() || !std::isfinite(v)) return "a";
  // An ID of 1000000000000000 becomes 3.14159..., in radix 36 "3.53i...", and without the dot and
  // zeros the token begins "353i".
  v = (v / 1e15) * 3.141592653589793;
  std::string out;
  for (char c : jsRadix36(v))
    if (c != '0' && c != '.') out.push_back(c);
  return out;
}

std::string safeName(const std::string& text, const std::string& fallback) {
  std::string s = trimSpace(text);
  // The cast matters: where char is signed, the bytes of non-ASCII UTF-8 letters are negative and
  // would be replaced as control characters.
  for (char& c : s)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return s.empty() ? fallback : s;
}

void xFetch(const DlCtx& ctx, DlClient& client, const std::string& url, const std::string& path) {
  struct stat st {};
  // An empty file does not count as present and is fetched again.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return;
  const std::string part = path + ".part";
  int status = 0, fd = -1;
  bool writeFailed = false;
  try {
    client.get(
        ctx, url, {"User-Agent: Mozilla/5.0"},
        [&](const DlHead& h) {
          status = h.status;
          // Any other status stops before the temporary file is opened; the error is thrown after
          // get returns.
          if (status != 200) return false;
          fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
          if (fd < 0) throw E("noAccess");
          return true;
        },
        [&](const char* p, size_t n) {
          // write may take only part of the data, so the loop goes on with the rest, and an
          // interrupted call is repeated.
          while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              writeFailed = true;
              return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
          }
          return true;
        });
  } catch (const apiErr&) {
    // An apiErr passes unchanged, while other exceptions go through dlNetErr. The ".part" file
    // stays and is truncated by the next attempt.
    if (fd >= 0) ::close(fd);
    throw;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::rethrow_exception(dlNetErr(std::current_exception()));
  }
  if (status != 200) throw E("dlSocial", sprintf("HTTP %d", status));
  if (writeFailed) {
    ::close(fd);
    throw std::runtime_error("write " + part + ": " + std::string(strerror(errno)));
  }
  // close can still report a delayed write error, so it is checked before the file gets its final
  // name.
  if (::close(fd) != 0) throw std::runtime_error("close " + part + ": " + std::string(strerror(errno)));
  if (::rename(part.c_str(), path.c_str()) != 0)
    throw std::runtime_error("rename " + part + ": " + std::string(strerror(errno)));
}

int xSyndication(const DlCtx& ctx, const std::string& url, const std::string& work) {
  // Accepts "/status/" and "/statuses/"; of a longer run of digits the first 25 are taken.
  static const std::regex kStatus("/status(?:es)?/(\\d{5,25})");
  std::smatch m;
  if (!std::regex_search(url, m, kStatus)) throw E("dlSocialNone");
  const std::string id = m[1].str();

  DlClient client(false);
  const std::string q = "id=" + http::queryEscape(id) + "&lang=en&token=" + http::queryEscape(xToken(id));
  int status = 0;
  std::string body;
  bool cut = false;
  try {
    client.get(
        ctx, endpoint() + "/tweet-result?" + q, {std::string("User-Agent: ") + kBrowserUA},
        [&](const DlHead& h) {
          status = h.status;
          return true;
        },
        [&](const char* p, size_t n) {
          // The body never exceeds the limit, so this cannot wrap: with 4194300 bytes held and 10
          // arriving, room is 4 and the transfer stops after those.
          size_t room = kReplyMax - body.size();
          body.append(p, std::min(room, n));
          if (n >= room) {
            cut = n > room;
            return false;
          }
          return true;
        });
  } catch (...) {
    std::rethrow_exception(dlNetErr(std::current_exception()));
  }
  (void)cut;
  if (status == 404) throw E("dlXLogin");
  if (status != 200) throw E("dlSocial", sprintf("X HTTP %d", status));
  xTweet t;
  try {
    t = parseXTweet(body);
  } catch (...) {
    // Whatever fails in decoding is reported the same way, a body cut at the limit included.
    throw E("dlXLogin");
  }
  if (t.typeName == "TweetTombstone") throw E("dlXLogin");
  std::vector<xMedia> media = t.media;
  // A quoted post's media count only when the post has none of its own, and only the directly
  // quoted post is looked at.
  if (media.empty() && !t.quoted.empty()) media = t.quoted[0].media;
  if (media.empty()) throw E("dlSocialNone");
  const std::optional<int64_t> when = parseRFC3339(t.createdAt);
  const std::string who = safeName(t.screenName, "x");

  // n numbers every medium and count only the files: photo, unknown type, photo gives names with 1
  // and 3 and returns 2.
  int count = 0, n = 0;
  for (const xMedia& it : media) {
    n++;
    std::string addr, ext;
    if (it.type == "photo") {
      addr = it.url + "?name=orig";
      size_t slash = it.url.rfind('/');
      size_t dot = it.url.rfind('.');
      // Only a dot after the last slash starts an extension; one in a host or folder name does
      // not.
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = toLowerAscii(it.url.substr(dot));
      else ext = ".jpg";
      // The extension comes from outside: keep it a plain one.
      if (ext.find_first_of("/\\:") != std::string::npos || ext.size() > 16) ext = ".jpg";
    } else if (it.type == "video" || it.type == "animated_gif") {
      std::vector<xMedia::Variant> vs = it.variants;
      // Highest bitrate first, with equal ones in reply order, so the first MP4 found is the best:
      // of 256000 and 2176000 the latter is taken.
      std::stable_sort(vs.begin(), vs.end(), [](const auto& a, const auto& b) { return a.bitrate > b.bitrate; });
      auto best = std::find_if(vs.begin(), vs.end(), [](const auto& v) { return v.contentType == "video/mp4"; });
      if (best == vs.end()) continue;
      addr = best->url;
      ext = ".mp4";
    } else {
      continue;
    }
    // Author, ID and position give the same name on a repeated run in the same folder, which lets
    // xFetch skip files it already has.
    const std::string name = safeName(sprintf("%s_%s_%d%s", who, id, n, ext), "x");
    const std::string path = work + "/" + name;
    xFetch(ctx, client, addr, path);
    // Must follow xFetch, since writing the file sets its modification time. Without a readable
    // post time the file's own stays.
    if (when) setTimes(path, *when);
    count++;
  }
  if (count == 0) throw E("dlSocialNone");
  return count;
}

}  // namespace th
