#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/nattopo.h"

// A household router's port mapping, as the test's stand-in for the device outside this
// machine: a UPnP Internet Gateway Device (SSDP answers on the LAN, its description and the
// WANIPConnection control calls over HTTP) and a NAT-PMP gateway, both on the router's LAN
// address of a NatTopology site. A granted mapping becomes a real port forward in the
// router's nftables, so that peers on the wan reach the mapped port.
namespace th::test {

class FakeGateway {
 public:
  enum Description { Good, Oversized, Broken };
  struct Options {
    bool upnp = true, natpmp = true;
    std::string externalIP;  // the router's wan address when empty
    Description description = Good;
  };
  struct Mapping {
    uint16_t external = 0, internal = 0;
    std::string client;
    uint32_t lease = 0;
    std::string via;  // "upnp", "natpmp"
  };

  FakeGateway(const NatTopology& topo, NatTopology::Site site, Options opts);
  ~FakeGateway();

  std::vector<Mapping> mappings();
  int adds() const { return adds_; }
  int deletes() const { return deletes_; }
  int descriptionReads() const { return descReads_; }

 private:
  void ssdpLoop();
  void httpLoop();
  void pmpLoop();
  std::string handleHttp(const std::string& req);
  void add(Mapping m);
  void remove(uint16_t external);

  const NatTopology& topo_;
  NatTopology::Site site_;
  Options opts_;
  std::string lan_;
  int ssdp_ = -1, http_ = -1, pmp_ = -1, stop_[2] = {-1, -1};
  uint16_t httpPort_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> adds_{0}, deletes_{0}, descReads_{0};
  std::mutex mu_;
  std::vector<Mapping> maps_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace th::test
