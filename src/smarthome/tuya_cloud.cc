/*
 * Fetches the local keys of devices from the Tuya cloud, trying the configured endpoints in turn.
 * For each one tuyaFetchKeys first asks for a token, puts it into the tuyaCloud object and then
 * asks for the devices still missing. Each request goes through tuyaCloud::call, which signs it
 * with tuyaSign and turns a reply without success into an exception. What one endpoint finds is
 * kept while the next is asked.
 */
#include "smarthome/tuya_cloud.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/http/outclient.h"
#include "base/text.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "smarthome/tuya_beacon.h"

namespace th {
namespace {

std::string upperHex(std::string_view bytes) {
  std::string h = hexEncode(bytes);
  for (auto& c : h)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return h;
}

// The bytes are overwritten before the clear, since clear alone only sets the length and leaves
// them in memory.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string str(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

tuyaCloud::~tuyaCloud() {
  wipe(secret);
  wipe(token);
}

std::string tuyaSign(const std::string& accessID, const std::string& secret, const std::string& token,
                     const std::string& t, const std::string& method, const std::string& path) {
  std::string toSign = method + "\n" + sha256Hex("") + "\n\n" + path;
  // The token is empty for the token request itself, so the same formula serves both kinds of
  // request.
  std::string msg = accessID + token + t + toSign;
  std::string mac = hmacSha256(secret, msg);
  std::string out = upperHex(mac);
  wipe(mac);
  return out;
}

bool tuyaCloudID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Json tuyaCloud::call(const std::string& method, const std::string& path) const {
  // The signed time and the T header must be the same text, so it is taken once here.
  std::string t = std::to_string(nowMs());
  http::OutRequest req;
  req.method = method;
  req.url = base + path;
  req.timeout = std::chrono::seconds(10);
  req.maxBody = 1 << 20;
  req.headers = {{"Client_id", accessID}, {"Sign", tuyaSign(accessID, secret, token, t, method, path)},
                 {"T", t}, {"Sign_method", "HMAC-SHA256"}};
  if (!token.empty()) req.headers.emplace_back("Access_token", token);
  http::OutResponse resp = http::outFetch(req);
  Json obj;
  // A truncated, too deeply nested or unparsable body leaves obj null and ends as "bad reply"
  // below.
  if (!resp.truncated && jsonDepthOK(resp.body)) {
    try {
      obj = parseJson(resp.body);
    } catch (const std::exception&) {
    }
  }
  if (!obj.is_object()) throw std::runtime_error("bad reply");
  auto ok = obj.find("success");
  if (ok != obj.end() && ok->is_boolean() && ok->get<bool>()) return obj;
  auto text = [&](const char* k) {
    auto it = obj.find(k);
    return tuyaText(it == obj.end() ? nullptr : &*it);
  };
  throw std::runtime_error(sprintf("tuya %v: %v", text("code"), text("msg")));
}

// The secret comes by value so that this copy can be wiped; ids that tuyaCloudID refuses are left
// out and never reach a path.
std::map<std::string, tuyaCloudDev> tuyaFetchKeys(const std::string& accessID, std::string secret,
                                                  const std::vector<std::string>& ids) {
  std::map<std::string, tuyaCloudDev> found;
  std::vector<std::string> wanted;
  for (auto& id : ids)
    if (tuyaCloudID(id)) wanted.push_back(id);
  bool anyToken = false;
  std::string lastErr;
  for (auto& base : tuyaSettings().cloudBases) {
    tuyaCloud c{accessID, secret, base, ""};
    Json tok;
    try {
      tok = c.call("GET", "/v1.0/token?grant_type=1");
    } catch (const std::exception& e) {
      lastErr = e.what();
      continue;
    }
    // From here on the result is whatever was found, even nothing; tuyaAuth is thrown only if each
    // endpoint failed at the token.
    anyToken = true;
    if (auto r = tok.find("result"); r != tok.end() && r->is_object()) c.token = str(*r, "access_token");
    for (auto& id : wanted) {
      if (found.count(id)) continue;
      for (auto path : {"/v1.0/devices/", "/v1.1/iot-03/devices/"}) {
        try {
          Json reply = c.call("GET", path + id);
          auto r = reply.find("result");
          // A reply without a local key counts as a miss, and the second path is tried.
          if (r == reply.end() || !r->is_object() || str(*r, "local_key").empty()) continue;
          found[id] = {str(*r, "local_key"), str(*r, "name"), str(*r, "category"), str(*r, "product_name")};
          break;
        } catch (const std::exception&) {
        }
      }
    }
    // With no wanted ids this stays true, and the first endpoint that gives a token ends the
    // search.
    bool all = true;
    for (auto& id : wanted) all &= found.count(id) > 0;
    if (all) {
      wipe(secret);
      return found;
    }
  }
  wipe(secret);
  if (anyToken) return found;
  logf("Tuya 連結失敗：%v", lastErr);
  throw E("tuyaAuth");
}

}  // namespace th
