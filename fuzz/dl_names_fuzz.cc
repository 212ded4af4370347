#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "downloads/names.h"

// Download names and Content-Range values take any bytes: a name is never empty, never more
// than 150 code points, valid text, and holds nothing that leaves its folder; a total is -1
// or a whole length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string url = cut == std::string::npos ? in : in.substr(0, cut);
  std::string cd = cut == std::string::npos ? in : in.substr(cut + 1);
  for (const std::string& name : {th::guessName(url, cd), th::guessName("", cd), th::guessName(url),
                                  th::fitName(in), th::guessName("", th::dispositionName(cd))}) {
    if (name.empty() || th::runeCount(name) > 150 || th::validUtf8(name) != name) std::abort();
    if (name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) std::abort();
    for (unsigned char c : name)
      if (c < 0x20) std::abort();
  }
  int64_t t = th::contentRangeTotal(in);
  if (t < -1) std::abort();
  th::extForType(in);
  return 0;
}
