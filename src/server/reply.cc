#include "server/reply.h"

#include <sstream>

#include "base/codec.h"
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

Json jsonDecode(http::BodyReader& body) {
  std::string text = CappedReader(body).take(kBodyLimit);
  // The stream reader stops after the first complete value and ignores what follows.
  std::istringstream in(text);
  Json out;
  in >> out;
  return out;
}

Json readBody(http::Request& r) {
  try {
    Json v = jsonDecode(*r.body);
    if (v.is_object()) return v;
  } catch (...) {
  }
  return Json::object();
}

void writeJSON(http::ResponseWriter& w, Json v, int status) {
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
  w.writeHeader(status);
  if (!body.empty()) w.write(body);
}

void writeJSONz(http::ResponseWriter& w, const http::Request& r, const Json& v) {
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
