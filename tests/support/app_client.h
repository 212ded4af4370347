#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/curl.h"

// A scripted companion app: pairs from a code, keeps its unlock and backup keys, and
// backs up files in chunk or offset mode the way the phone does.
namespace th::test {

struct AppReply {
  long status = 0;
  Json body;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

class AppClient {
 public:
  explicit AppClient(const std::string& base, std::string userAgent = "TarnholdApp/3.1 (iPhone; iOS 18)");

  // POST with a JSON body.
  AppReply post(const std::string& path, const Json& body = Json::object());
  // POST of raw bytes to /rapi/app/backup with the query; sends the backup key when set.
  AppReply backup(const std::string& query, const std::string& bytes);

  // Claims a pairing payload "tarnhold://pair?...&s=<secret>&..." under `name`.
  AppReply claim(const std::string& qr, const std::string& name);
  // Asks for the unlock key / backup key and keeps it.
  AppReply askKey();
  AppReply askBackupKey();

  // Sends `bytes` in chunks of `cs` in the given chunk order (all when empty); returns the
  // reply of the last request.
  AppReply sendChunks(const std::string& id, const std::string& name, const std::string& bytes, int64_t cs,
                      int64_t time, std::vector<int64_t> order = {}, const std::string& extra = "");
  // Sends `bytes` from `offset` in pieces of at most `piece`; returns the last reply.
  AppReply sendOffset(const std::string& id, const std::string& name, const std::string& bytes, int64_t offset,
                      int64_t piece, int64_t time);

  Client http;
  std::string unlockKey, backupKey;
};

// The value of query key `k` in a "scheme://host?a=b&..." payload, decoded.
std::string payloadParam(const std::string& payload, const std::string& k);

}  // namespace th::test
