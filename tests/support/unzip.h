#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// What `unzip` reads in a zip file: the entry names in order and one entry's bytes.
namespace th::test {

inline std::string unzipRun(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::vector<std::string> zipNames(const std::string& zip) {
  std::vector<std::string> names;
  std::string all = unzipRun("unzip -Z1 '" + zip + "'");
  size_t at = 0;
  for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) names.push_back(all.substr(at, nl - at));
  return names;
}

inline std::string zipEntry(const std::string& zip, const std::string& name) {
  return unzipRun("unzip -p '" + zip + "' '" + name + "'");
}

// unzip's own test of every entry passes.
inline bool zipIntact(const std::string& zip) { return std::system(("unzip -tq '" + zip + "' >/dev/null").c_str()) == 0; }

}  // namespace th::test
