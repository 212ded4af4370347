/*
 * Plays the companion app's side of the HTTP API: it claims a pairing secret, asks for keys and
 * sends files in pieces, giving each answer back as a status with JSON. JSON calls go through
 * post() and file bytes through backup(), both over one Client, so cookies and default headers
 * carry over. Call askBackupKey() before sending when the key is needed, since backup() adds it
 * only once it is stored.
 */
#include "support/app_client.h"

#include "base/http/http.h"

namespace th::test {
namespace {

AppReply toReply(const Response& r) {
  AppReply a{r.status, Json()};
  if (!r.body.empty()) {
    try {
      a.body = parseJson(r.body);
    } catch (const std::exception&) {
      // Text that is not JSON is kept as a JSON string, so a test can still print it; error() then
      // gives "".
      a.body = r.body;
    }
  }
  return a;
}

std::string q(const std::string& s) { return http::queryEscape(s); }

}  // namespace

AppClient::AppClient(const std::string& base, std::string userAgent) : http(base) {
  http.defaultHeaders = {{"X-TH", "1"}, {"User-Agent", std::move(userAgent)}};
}

AppReply AppClient::post(const std::string& path, const Json& body) {
  return toReply(http.postJSON(path, body.dump()));
}

AppReply AppClient::backup(const std::string& query, const std::string& bytes) {
  RequestOpts o;
  o.contentType = "application/octet-stream";
  if (!backupKey.empty()) o.headers.emplace_back("X-TH-Backup", backupKey);
  return toReply(http.post("/rapi/app/backup?" + query, bytes, o));
}

AppReply AppClient::claim(const std::string& qr, const std::string& name) {
  return post("/rapi/app/claim", {{"secret", payloadParam(qr, "s")}, {"name", name}});
}

AppReply AppClient::askKey() {
  AppReply r = post("/rapi/app/key");
  // A failed request leaves the earlier key in place.
  if (r.status == 200) unlockKey = r.body.value("key", "");
  return r;
}

AppReply AppClient::askBackupKey() {
  AppReply r = post("/rapi/app/bkey");
  if (r.status == 200) backupKey = r.body.value("key", "");
  return r;
}

AppReply AppClient::sendChunks(const std::string& id, const std::string& name, const std::string& bytes, int64_t cs,
                               int64_t time, std::vector<int64_t> order, const std::string& extra) {
  // Rounds up: 10 bytes with cs 4 give (10 + 3) / 4 = 3 chunks, the last of 2 bytes. An empty file
  // still counts as one chunk, so one request is sent. cs must not be 0.
  const int64_t total = int64_t(bytes.size()), n = total == 0 ? 1 : (total + cs - 1) / cs;
  if (order.empty())
    for (int64_t i = 0; i < n; ++i) order.push_back(i);
  AppReply last;
  for (int64_t i : order) {
    std::string query = "id=" + q(id) + "&name=" + q(name) + "&total=" + std::to_string(total) +
                        "&time=" + std::to_string(time) + "&idx=" + std::to_string(i) + "&n=" + std::to_string(n) +
                        "&cs=" + std::to_string(cs) + extra;
    // A refused chunk does not stop the loop. An index that starts past the end of `bytes` makes
    // substr throw.
    last = backup(query, bytes.substr(size_t(i * cs), size_t(cs)));
  }
  return last;
}

AppReply AppClient::sendOffset(const std::string& id, const std::string& name, const std::string& bytes,
                               int64_t offset, int64_t piece, int64_t time) {
  AppReply last;
  const int64_t total = int64_t(bytes.size());
  // Sends at least once, even for an empty file. The offset advances by `piece` whatever the
  // server reports: 10 bytes in pieces of 4 go out at 0, 4 and 8.
  do {
    std::string query = "id=" + q(id) + "&name=" + q(name) + "&total=" + std::to_string(total) +
                        "&time=" + std::to_string(time) + "&offset=" + std::to_string(offset);
    last = backup(query, bytes.substr(size_t(offset), size_t(piece)));
    offset += piece;
  } while (last.status == 200 && last.body.value("ok", false) && offset < total);
  return last;
}

std::string payloadParam(const std::string& payload, const std::string& k) {
  size_t qm = payload.find('?');
  for (auto& [key, v] : http::parseQuery(qm == std::string::npos ? "" : payload.substr(qm + 1)))
    if (key == k) return v;
  return "";
}

}  // namespace th::test
