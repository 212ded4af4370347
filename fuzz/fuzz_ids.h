#pragma once
#include <string>

#include "base/libp2p/peerid.h"

// Helpers of the fuzz targets whose inputs name peers by placeholder words.
namespace fuzzids {

// A peer id from an identity multihash of an Ed25519 public key protobuf filled with `fill`.
inline th::libp2p::PeerId idOf(char fill) {
  std::string mh = std::string("\x00\x24\x08\x01\x12\x20", 6) + std::string(32, fill);
  return th::libp2p::PeerId::fromBytes(mh);
}

inline void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace fuzzids
