// The driver of the fuzz targets in the ordinary build: `fuzz_regress NAME PATH...` feeds every
// file of the folders (or the files) named after the target's name to that target's entry point
// once, so that its seed corpus runs as a regression test. A crash or an assertion fails the
// run; the file being fed is named first on the error stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct FuzzTarget {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};
extern const FuzzTarget kFuzzTargets[];

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_regress NAME [FOLDER|FILE]...\n");
    return 2;
  }
  int (*target)(const uint8_t*, size_t) = nullptr;
  for (const FuzzTarget* t = kFuzzTargets; t->name; ++t)
    if (std::string(t->name) == argv[1]) target = t->run;
  if (!target) {
    std::fprintf(stderr, "%s: no such fuzz target\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (auto& e : fs::recursive_directory_iterator(argv[i]))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  // The empty input first: every target must take it.
  target(nullptr, 0);
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot be read\n", f.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s\n", f.c_str());
    // A copy of its own, so that a read past the end is a read past the buffer.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    target(copy.data(), copy.size());
  }
  std::printf("%zu inputs\n", files.size() + 1);
  return 0;
}
