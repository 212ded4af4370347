#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/libp2p/multiaddr.h"

// Port mapping on the household's router, so that peers outside reach our QUIC port without
// any punching: a UPnP Internet Gateway Device (found by SSDP through miniupnpc, its
// description read by miniupnpc's parser, its control calls made here) or a NAT-PMP gateway
// (libnatpmp). Every reply is read through a fixed limit and a deadline.
namespace th::libp2p {

// The longest device description and control reply read.
constexpr size_t kMaxUpnpReply = 64 * 1024;

struct NatMapOptions {
  std::chrono::nanoseconds discoveryTimeout = std::chrono::seconds(2);
  std::chrono::seconds lifetime = std::chrono::hours(1);  // renewed at half of it
  std::chrono::nanoseconds callTimeout = std::chrono::seconds(5);  // one control call
  std::chrono::seconds retry = std::chrono::minutes(1);    // after a failed renewal
  std::string description = "tarnhold";
};

// One gateway that maps ports. Every call throws Error on failure.
class NatGateway {
 public:
  virtual ~NatGateway() = default;
  virtual std::string kind() = 0;  // "upnp" or "natpmp"
  virtual std::string externalIP(const Ctx& ctx) = 0;
  // Maps UDP `internalPort`, asking for `wanted` outside first; the external port granted.
  virtual uint16_t mapUDP(const Ctx& ctx, uint16_t internalPort, uint16_t wanted, std::chrono::seconds lifetime) = 0;
  virtual void unmapUDP(const Ctx& ctx, uint16_t internalPort, uint16_t externalPort) = 0;
};
using NatGatewayPtr = std::shared_ptr<NatGateway>;

// Looks for a gateway, waiting the discovery time-out for answers (each call after that has
// its own time-out; the context ends it all); null when none answers.
NatGatewayPtr discoverUPnP(const Ctx& ctx, const NatMapOptions& opts);
NatGatewayPtr discoverNatPMP(const Ctx& ctx, const NatMapOptions& opts);

// The control URL and service type of a device description (the WAN IP or PPP connection);
// nullopt when it has none or is over kMaxUpnpReply.
struct IgdControl {
  std::string controlURL, serviceType;
};
std::optional<IgdControl> parseIgdDescription(std::string_view xml, const std::string& descURL);
// The text of the first <element> (any namespace prefix) of a control reply; nullopt when
// absent, unterminated or over kMaxUpnpReply. The UPnP error code of a fault reply, else 0.
std::optional<std::string> soapValue(std::string_view reply, const std::string& element);
int soapErrorCode(std::string_view reply);
// A NAT-PMP answer as libnatpmp read it (its fixed-size reply), and the check every answer
// passes: a success of the type asked for ("public address" 0, "UDP mapping" 1) that names
// an address, or a port and a lifetime. Throws Error otherwise.
struct NatPmpReply {
  uint16_t type = 0, result = 0;
  uint32_t publicAddr = 0;  // network order
  uint16_t privatePort = 0, mappedPort = 0;
  uint32_t lifetime = 0;
};
void checkNatPmpReply(const NatPmpReply& r, int type);

// The IPv4 default gateway of the calling thread's network namespace; nullopt when none.
std::optional<std::string> defaultGatewayIPv4();

class NatManager : public std::enable_shared_from_this<NatManager> {
 public:
  // `changed` runs (on the manager's task) whenever addrs() changes.
  NatManager(NatMapOptions opts, std::function<void()> changed);
  ~NatManager();

  // Finds a gateway in the background and maps the UDP port, then keeps the mapping.
  void start(uint16_t udpPort);
  // The same with a gateway at hand (no discovery).
  void startWith(NatGatewayPtr gw, uint16_t udpPort);
  // True until discovery ended (with or without a gateway).
  bool discovering();
  // "/ip4/<external>/udp/<port>/quic-v1" while a confirmed mapping holds with a public
  // external address; empty otherwise.
  std::vector<Multiaddr> addrs();
  // The gateway kind in use ("upnp", "natpmp"), empty before one answered.
  std::string gatewayKind();
  // Removes the mapping and ends the task. Idempotent.
  void close();

 private:
  void run(uint16_t port, NatGatewayPtr gw);
  bool mapOnce(const NatGatewayPtr& gw, uint16_t port);
  void setMapped(std::optional<Multiaddr> a);

  NatMapOptions opts_;
  std::function<void()> changed_;
  Ctx life_;
  std::thread task_;
  std::mutex mu_;
  std::optional<Multiaddr> mapped_;  // guarded by mu_
  NatGatewayPtr gw_;                 // guarded by mu_
  uint16_t internal_ = 0, external_ = 0;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool discovered_ = false;          // guarded by mu_
};
using NatManagerPtr = std::shared_ptr<NatManager>;

}  // namespace th::libp2p
