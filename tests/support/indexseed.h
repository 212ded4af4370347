#pragma once
#include <string>
#include <vector>

#include "base/json.h"

// Search index files written before the real binary starts.
namespace th::test {

struct Seed {
  std::string path, caption;
  std::string from = "";  // the file whose size and time the entry takes, when not at `path`
  Json more = nullptr;    // fields that replace the entry's defaults ({"CapRedo": "mac"}, ...)
};

// Writes <data>/index/index.gob with one captioned image entry per seed, matching the file
// on disk (python3 with msgpack). Fails the test when a file or the tool is missing.
void seedIndex(const std::string& data, const std::vector<Seed>& seeds);

}  // namespace th::test
