#pragma once
#include <random>
#include <string>

namespace th::test {

// n bytes of seeded noise: file contents that no compression or coincidence makes alike.
inline std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

}  // namespace th::test
