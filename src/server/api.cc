#include "server/api.h"

#include <map>
#include <mutex>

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

}  // namespace th
