#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"

// Dial backoff: after a failed dial an address of a peer is left alone for 5 s plus 1 s times
// the square of the earlier failures, at most 5 minutes, on the replaceable clock.
namespace th::libp2p {

class DialBackoff {
 public:
  bool backedOff(const PeerId& p, const Multiaddr& a);
  void addBackoff(const PeerId& p, const Multiaddr& a);
  void clear(const PeerId& p);

 private:
  struct Entry {
    int tries = 0;
    int64_t until = 0;
  };
  std::mutex mu_;
  std::map<PeerId, std::map<std::string, Entry>> entries_;  // by address bytes; guarded by mu_
};

}  // namespace th::libp2p
