#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/libp2p/autonat.h"
#include "base/libp2p/config.h"
#include "base/libp2p/holepunch.h"
#include "base/libp2p/natmap.h"
#include "base/libp2p/observed.h"
#include "base/libp2p/relay.h"
#include "base/libp2p/swarm.h"
#include "base/libp2p/upgrade.h"

// The peer host: a swarm with its transports, the protocol handlers behind multistream-select,
// identify and its push, the circuit relay v2 client (dialling through relays, accepting
// connections that arrive through them, reservations), and the host's own addresses.
namespace th::libp2p {

using StreamHandler = std::function<void(const Ctx&, const NetStreamPtr&)>;

struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct HostConfig {
  PrivateKey key;
  std::vector<Multiaddr> listenAddrs;
  std::vector<TransportPtr> transports;
  std::vector<SecurityTransport> security;  // for connections that are not QUIC, in order
  YamuxConfig yamux;
  ResourceManagerPtr resourceManager;
  NodeConfig node;
  std::string userAgent;
  std::string protocolVersion = "ipfs/0.1.0";
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(15);
  bool relayClient = false;
  // Upgrades relayed connections to direct ones ("/libp2p/dcutr", holepunch.h).
  bool holePunching = false;
  HolePunchOptions holePunch;
  // Maps the QUIC port on the household's router (natmap.h) when it listens on an address
  // other than loopback; the mapped address joins Addrs() while the mapping holds.
  bool natPortMap = false;
  NatMapOptions natMap;
  // Answers other peers' AutoNAT dial requests (autonat.h).
  bool autoNATService = false;
  AutoNATOptions autoNAT;
  int connLow = 160, connHigh = 192;
  std::chrono::nanoseconds connGrace = std::chrono::minutes(1);
  // Replaces the host's current addresses (given the ones it would use).
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrsFactory;
};


class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds, listens and starts the services. Throws Error.
  static std::shared_ptr<Host> create(HostConfig cfg);
  ~Host();

  const PeerId& ID() const { return swarm_->localPeer(); }
  // The listen addresses with 0.0.0.0 expanded to the addresses of the interfaces that are
  // up, and observed addresses confirmed by trusted peers on enough distinct networks
  // (observed.h), through the address factory.
  std::vector<Multiaddr> Addrs();
  std::vector<Multiaddr> listenAddrs() { return swarm_->listenAddresses(); }
  // Replaces the address factory (null restores the host's own addresses).
  void SetAddrsFactory(std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> f);
  Swarm& Network() { return *swarm_; }
  const SwarmPtr& swarm() const { return swarm_; }
  Peerstore& peerstore() { return *ps_; }
  ConnManager& connManager() { return *cm_; }
  const NodeConfig& nodeConfig() const { return cfg_.node; }
  const std::string& userAgent() const { return cfg_.userAgent; }

  // Adds the addresses for a while and dials the peer unless it is connected already.
  void Connect(const Ctx& ctx, const AddrInfo& pi);
  // Opens a stream speaking the first of `protocols` the peer accepts, dialling when needed.
  // A limited connection is used only with the allow-limited dial option.
  NetStreamPtr NewStream(const Ctx& ctx, const PeerId& p, const std::vector<std::string>& protocols);
  void SetStreamHandler(const std::string& protocol, StreamHandler h);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols();

  // The circuit relay v2 reservation with `relay` (connected directly first). Throws Error.
  Reservation Reserve(const Ctx& ctx, const AddrInfo& relay);

  // The hole-punching service; null unless the configuration turned it on.
  const HolePuncherPtr& holePuncher() const { return holePunch_; }
  // The port mapping; null unless the configuration turned it on and a port qualified.
  NatManagerPtr natManager() {
    std::lock_guard l(mu_);
    return nat_;
  }

  void Close();

 private:
  explicit Host(HostConfig cfg);
  void start();
  void startPortMapping();
  void handleInbound(const StreamPtr& s, const ConnPtr& c);
  void identifyConn(const ConnPtr& c);
  void handleIdentify(const Ctx& ctx, const NetStreamPtr& s, bool push);
  std::string identifyMessage(const ConnPtr& c);
  void pushIdentify();
  void noteObserved(const ConnPtr& c, const Multiaddr& observed);
  CapableConnPtr dialRelayed(const Ctx& ctx, const Multiaddr& a, const PeerId& p);
  void handleStop(const Ctx& ctx, const NetStreamPtr& s);

  HostConfig cfg_;
  std::shared_ptr<Peerstore> ps_;
  std::shared_ptr<ConnManager> cm_;
  SwarmPtr swarm_;
  Upgrader upgrader_;
  Ctx life_;
  HolePuncherPtr holePunch_;
  AutoNATServicePtr autoNAT_;
  NatManagerPtr nat_;  // guarded by mu_

  std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;               // guarded by mu_
  ObservedAddrs observed_;                                      // guarded by mu_
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrsFactory_;  // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
};
using HostPtr = std::shared_ptr<Host>;

// The reserve operation as callers pass it around: `host`'s reservation with `relay`.
Reservation Reserve(const Ctx& ctx, const HostPtr& host, const AddrInfo& relay);

// The IPv4 addresses of the interfaces that are up.
std::vector<std::string> interfaceIPv4Addrs();

}  // namespace th::libp2p
