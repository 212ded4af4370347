#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

// A scripted mDNS responder for discovery tests, inside one side of a VethPair: a UDP socket
// on port 5353 joined to 224.0.0.251 on that side's link. Every query that arrives is
// answered to its sender with the scripted datagrams, one after another.
namespace th::test {

class MdnsResponder {
 public:
  MdnsResponder(const VethPair& net, VethPair::Side side, std::vector<std::string> replies);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;
  // Queries received so far.
  int queries() const { return queries_; }
  // The last query's bytes.
  std::string lastQuery() const;

 private:
  int fd_ = -1;
  std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::string last_;
  mutable std::mutex mu_;  // guards last_
  std::thread th_;
};

}  // namespace th::test
