#include "server/api.h"

#include <map>
#include <mutex>
#include <vector>

namespace th {
namespace {

std::map<std::string, ApiFn, std::less<>>& table() {
  static std::map<std::string, ApiFn, std::less<>> t;
  return t;
}

}  // namespace

void apiRoute(std::string path, ApiFn fn) { table()[std::move(path)] = std::move(fn); }

const ApiFn* apiLookup(std::string_view path) {
  auto& t = table();
  auto it = t.find(path);
  return it == t.end() ? nullptr : &it->second;
}

// Every registered path, in order (declared where it is used: the route-table tests).
std::vector<std::string> apiPaths() {
  std::vector<std::string> out;
  for (auto& [path, fn] : table()) out.push_back(path);
  return out;
}

}  // namespace th
