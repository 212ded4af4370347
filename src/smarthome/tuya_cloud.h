#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

// The few Tuya cloud OpenAPI requests that fetch the local keys of linked devices.
namespace th {

struct tuyaCloudDev {
  std::string Key, Name, Category, Product;
};

// One endpoint's requests within one key fetch. The secret lives only as long as this.
struct tuyaCloud {
  std::string accessID, secret, base, token;
  ~tuyaCloud();
  // One signed request; the reply object when its "success" is true, else throws.
  Json call(const std::string& method, const std::string& path) const;
};

// The message `call` signs and its signature: upper-case hex HMAC-SHA256 with the secret
// over access id + token + t + method "\n" sha256("") "\n\n" path.
std::string tuyaSign(const std::string& accessID, const std::string& secret, const std::string& token,
                     const std::string& t, const std::string& method, const std::string& path);

// The device id may stand in a cloud path: 1 to 64 letters and digits.
bool tuyaCloudID(const std::string& id);

// The local keys of the given devices, from the first endpoints that know them. Throws
// tuyaAuth when no endpoint gave a token. The secret is wiped before this returns.
std::map<std::string, tuyaCloudDev> tuyaFetchKeys(const std::string& accessID, std::string secret,
                                                  const std::vector<std::string>& ids);

}  // namespace th
