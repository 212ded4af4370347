#pragma once
#include <stdexcept>
#include <string>

namespace th::libp2p {

// Every decoder here throws this for malformed input; the text is lower-case English and
// names the part that failed.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace th::libp2p
