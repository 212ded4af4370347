#include "server/reply.h"

#include "base/codec.h"
#include "base/namebytes.h"
#include "server/errors.h"
#include "server/log.h"

namespace th {
namespace {

class CappedReader {
 public:
  explicit CappedReader(http::BodyReader& b) : b_(b) {}
  // Reads everything up to the cap; the rest of the body is left unread.
  std::string take(int64_t cap) {
    std::string out;
    char buf[16384];
    while ((int64_t)out.size() < cap) {
      size_t want = std::min<size_t>(sizeof buf, (size_t)(cap - (int64_t)out.size()));
      size_t n = b_.read(buf, want);
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  http::BodyReader& b_;
};

void jsonHeaders(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
}

}  // namespace

Json jsonDecode(http::BodyReader& body) { return parseJsonFirst(CappedReader(body).take(kBodyLimit)); }

Json decodeBody(http::Request& r, int64_t limit, const char* badCode) {
  if (r.contentLength > limit) throw E("tooBig", "", 413);
  std::string text;
  try {
    text = CappedReader(*r.body).take(limit + 1);
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    throw E(badCode);  // cut short or broken on the way
  }
  if ((int64_t)text.size() > limit) throw E("tooBig", "", 413);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    return parseJsonFirst(text);
  } catch (const std::exception&) {
    throw E(badCode);
  }
}

Json readBody(http::Request& r, const char* badCode) {
  Json v = decodeBody(r, kBodyLimit, badCode);
  if (!v.is_object()) throw E(badCode);
  return v;
}

namespace {

// File names that are not UTF-8 leave in their reversible form (base/namebytes.h) rather
// than with replacement characters, so that a listed path can be given back to any route.
bool hasBadNames(const Json& v, int depth = 0) {
  if (v.is_string()) return !validUtf8Bytes(v.get_ref<const std::string&>());
  if (!v.is_structured() || depth >= kJsonMaxDepth) return false;
  for (auto& x : v)
    if (hasBadNames(x, depth + 1)) return true;
  return false;
}

void escapeBadNames(Json& v, int depth = 0) {
  if (v.is_string()) {
    if (!validUtf8Bytes(v.get_ref<const std::string&>())) v = escapeNameBytes(v.get_ref<const std::string&>());
  } else if (v.is_structured() && depth < kJsonMaxDepth) {
    for (auto& x : v) escapeBadNames(x, depth + 1);
  }
}

}  // namespace

void writeJSON(http::ResponseWriter& w, Json v, int status) {
  escapeBadNames(v);
  if (v.is_object()) {
    auto it = v.find("_status");
    if (it != v.end() && it->is_number_integer()) {
      status = it->get<int>();
      v.erase("_status");
    }
  }
  std::string body;
  try {
    body = dumpJson(v);
  } catch (...) {
    body.clear();
  }
  jsonHeaders(w);
  // The rest of a body refused for its size is not read: the connection ends after the reply.
  if (status == 413) w.header().set("Connection", "close");
  w.writeHeader(status);
  if (!body.empty()) w.write(body);
}

void writeJSONz(http::ResponseWriter& w, const http::Request& r, const Json& in) {
  Json copy;
  if (hasBadNames(in)) {
    copy = in;
    escapeBadNames(copy);
  }
  const Json& v = copy.is_null() ? in : copy;
  std::string body = dumpJson(v);
  if (body.size() < 32768 || !acceptsGzip(r)) {
    writeJSON(w, v, 200);
    return;
  }
  std::string z = gzipEncode(body, 1);
  jsonHeaders(w);
  w.header().set("Content-Encoding", "gzip");
  w.header().set("Vary", "Accept-Encoding");
  w.writeHeader(200);
  w.write(z);
}

bool acceptsGzip(const http::Request& r) { return r.header.get("Accept-Encoding").find("gzip") != std::string::npos; }

void writeErr(http::ResponseWriter& w, const std::exception& e) {
  if (const apiErr* a = findApiErr(e)) {
    writeJSON(w, Json{{"error", a->what()}}, errStatus(e));
    return;
  }
  logf("錯誤：%v", e.what());
  writeJSON(w, Json{{"error", e.what()}}, 500);
}

}  // namespace th
