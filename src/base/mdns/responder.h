#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A multicast DNS responder (RFC 6762) for DNS-SD service instances (RFC 6763) on UDP 5353,
// joined to 224.0.0.251 on every IPv4 interface that is up and multicast-capable (not
// loopback). A registered instance is probed (renamed "Name (2)", "Name (3)", ... when
// another host holds the name) and then announced; PTR, SRV, TXT and A questions are
// answered, by unicast when asked so; a TXT change is announced at once; a removed instance
// is withdrawn with goodbyes. One responder per process: use `shared()`.
namespace th::mdns {

struct Service {
  std::string instance;  // "Tarnhold"
  std::string type;      // "_hap._tcp"
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value"
};

class Responder {
 public:
  static Responder& shared();
  Responder();
  ~Responder();  // withdraws everything still registered
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Registers and starts probing; throws std::runtime_error when the socket cannot be opened.
  uint64_t add(const Service& s);
  void updateTxt(uint64_t id, std::vector<std::string> txt);
  void remove(uint64_t id);
  // The instance name in force (after renames).
  std::string instanceName(uint64_t id) const;
  // True once the instance has been probed and announced at least once.
  bool announced(uint64_t id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace th::mdns
