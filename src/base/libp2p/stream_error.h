#pragma once
#include <cstdint>
#include <string>

#include "base/libp2p/error.h"

namespace th::libp2p {

// A stream ended by a reset of either direction: the 32-bit application code that came with it
// and whether the peer (rather than this side) sent it. Callers that catch Error still do.
struct StreamError : Error {
  StreamError(uint32_t code, bool remote)
      : Error(std::string("stream reset (") + (remote ? "remote" : "local") + "): code " + std::to_string(code)),
        code(code),
        remote(remote) {}
  uint32_t code;
  bool remote;
};

}  // namespace th::libp2p
