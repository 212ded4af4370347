#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/libp2p/peerid.h"

// The connection manager: protection tags per peer, and trimming of connections down to a
// low water mark once their number passes the high one. Connections younger than the grace
// period and every connection of a protected peer are never trimmed.
namespace th::libp2p {

class ConnManager {
 public:
  // One open connection as the trimmer sees it; `close` must not call back into the manager
  // under a lock of the caller's.
  struct ConnInfo {
    PeerId peer;
    int64_t openedNanos = 0;  // on the replaceable clock
    std::function<void()> close;
  };
  using Source = std::function<std::vector<ConnInfo>()>;

  explicit ConnManager(int low = 160, int high = 192, std::chrono::nanoseconds grace = std::chrono::minutes(1));

  // A peer is protected while it holds any tag; a tag is held once however often it is set.
  void protect(const PeerId& p, const std::string& tag);
  // Releases one tag; true when the peer is still protected by another.
  bool unprotect(const PeerId& p, const std::string& tag);
  // With an empty tag: protected by any tag.
  bool isProtected(const PeerId& p, const std::string& tag = "");

  // Where the open connections come from (the swarm sets it).
  void setSource(Source s);
  // Closes the newest unprotected connections beyond the grace period until at most `low`
  // remain, when more than `high` are open. Returns how many it closed. Runs without any
  // lock of the manager held while closing.
  int trimOpenConns();
  int lowWater() const { return low_; }
  int highWater() const { return high_; }

 private:
  const int low_, high_;
  const std::chrono::nanoseconds grace_;
  std::mutex mu_;
  std::map<PeerId, std::set<std::string>> tags_;  // guarded by mu_
  Source source_;                                 // guarded by mu_
  std::mutex trimMu_;                             // one trim at a time; taken before mu_
};

}  // namespace th::libp2p
