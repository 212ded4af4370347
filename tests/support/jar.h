#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "server/errors.h"

namespace th::test {

// Runs fn and returns the code of the apiErr it throws, or "ok".
template <class F>
std::string errCode(F&& fn) {
  try {
    fn();
    return "ok";
  } catch (const apiErr& e) {
    return e.code;
  }
}

// One browser calling handlers in-process: it sends its cookies with every request and
// keeps what the replies set (an empty value removes a cookie).
struct Jar {
  std::string ip = "192.168.1.20";
  std::string userAgent = "TestBrowser/1";
  std::map<std::string, std::string> cookies;
  std::vector<std::string> lastSet;  // the Set-Cookie headers of the last kept reply

  std::unique_ptr<http::Request> req(const std::string& path, const Json& body = Json::object()) const {
    std::string cookie;
    for (auto& [k, v] : cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    std::vector<std::pair<std::string, std::string>> h{{"User-Agent", userAgent}};
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    return http::makeRequest("POST", path, dumpJson(body), h, ip + ":5000");
  }
  void keep(http::ResponseWriter& w) {
    lastSet = w.header().values("Set-Cookie");
    for (auto& c : lastSet) {
      std::string nv = c.substr(0, c.find(';'));
      auto eq = nv.find('=');
      std::string k = nv.substr(0, eq), v = nv.substr(eq + 1);
      if (v.empty()) cookies.erase(k);
      else cookies[k] = v;
    }
  }
  std::string cookie(const std::string& name) const {
    auto it = cookies.find(name);
    return it == cookies.end() ? "" : it->second;
  }
};

}  // namespace th::test
