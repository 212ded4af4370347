#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/libp2p/conn.h"
#include "base/libp2p/keys.h"
#include "base/quic/config.h"
#include "base/quic/endpoint.h"

// Transports of the peer stack, and the libp2p QUIC transport: "/ip4/…/udp/…/quic-v1" (and
// ip6) over the endpoints of the QUIC layer, secured by the libp2p TLS handshake.
namespace th::libp2p {

// Accepts the connections arriving at one listen address.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next secured connection; throws when `ctx` ended or the listener closed.
  virtual CapableConnPtr accept(const Ctx& ctx) = 0;
  virtual Multiaddr multiaddr() = 0;  // with the port actually bound
  virtual void close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Dials `raddr` and proves that the peer is `peer`. Throws Error or quic::Error.
  virtual CapableConnPtr dial(const Ctx& ctx, const Multiaddr& raddr, const PeerId& peer) = 0;
  virtual bool canDial(const Multiaddr& raddr) = 0;
  virtual ListenerPtr listen(const Multiaddr& laddr) = 0;
  virtual std::vector<uint32_t> protocols() = 0;  // multiaddr protocol codes it handles
  virtual bool proxy() { return false; }          // true for relays
  virtual void close() {}
};
using TransportPtr = std::shared_ptr<Transport>;

// Decides which connections may be made; every check allows by default.
class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  virtual bool interceptPeerDial(const PeerId&) { return true; }
  virtual bool interceptAddrDial(const PeerId&, const Multiaddr&) { return true; }
  virtual bool interceptAccept(const Multiaddr& local, const Multiaddr& remote) { return true; }
  virtual bool interceptSecured(Direction, const PeerId&, const Multiaddr& local, const Multiaddr& remote) {
    return true;
  }
};
using GaterPtr = std::shared_ptr<ConnectionGater>;

// What a connection holds of the resource manager: bound to its peer once that is known, with
// the memory reserved for it. Released once, by `done` or when the last reference goes,
// whichever comes first (an implementation's destructor calls `releaseAtEnd`).
class ConnScope {
 public:
  virtual ~ConnScope() = default;
  // Throws Error when the manager refuses the peer.
  virtual void setPeer(const PeerId& peer) { peer_ = peer; }
  // Reserves `bytes` at `priority` (0 lowest, 255 highest); throws Error when refused.
  virtual void reserveMemory(size_t bytes, uint8_t priority) { reserved_ += bytes; }
  void done() {
    if (!released_.exchange(true)) release();
  }
  bool released() const { return released_; }
  const std::optional<PeerId>& peer() const { return peer_; }
  size_t reserved() const { return reserved_; }

 protected:
  // Gives back what the scope holds; runs once.
  virtual void release() {}
  void releaseAtEnd() { done(); }

 private:
  std::atomic<bool> released_{false};
  std::optional<PeerId> peer_;
  size_t reserved_ = 0;
};

// The middle of the 0–255 scale of memory reservation priorities.
inline constexpr uint8_t kReservationPriorityMedium = 152;

// What a stream a peer opened holds of the resource manager (its handler's place); released
// when the last reference goes.
class StreamScope {
 public:
  virtual ~StreamScope() = default;
};

class ResourceManager {
 public:
  virtual ~ResourceManager() = default;
  // The scope of a new connection; throws when the manager refuses it.
  virtual std::shared_ptr<ConnScope> openConnection(Direction dir, bool usesFd, const Multiaddr& endpoint) = 0;
  // The scope of a stream `peer` opened; null when the manager refuses it. `trusted`: the
  // peer is protected (paired, a relay); such peers are counted apart from the others, so
  // strangers cannot crowd them out.
  virtual std::shared_ptr<StreamScope> openInboundStream(const PeerId& peer, bool trusted) = 0;
};
using ResourceManagerPtr = std::shared_ptr<ResourceManager>;

// A resource manager that refuses nothing.
ResourceManagerPtr nullResourceManager();

// Limits on the streams peers open whose handlers are running: in all and per peer, for
// untrusted and for trusted peers apart.
struct ResourceLimits {
  int inboundStreams = 256;
  int inboundStreamsPerPeer = 32;
  int trustedInboundStreams = 2048;
  int trustedInboundStreamsPerPeer = 1024;
};
struct ResourceCounts {
  int inboundStreams = 0, trustedInboundStreams = 0;
  uint64_t refusedStreams = 0;
};
class LimitedResourceManager : public ResourceManager,
                               public std::enable_shared_from_this<LimitedResourceManager> {
 public:
  explicit LimitedResourceManager(ResourceLimits l) : limits_(l) {}
  std::shared_ptr<ConnScope> openConnection(Direction dir, bool usesFd, const Multiaddr& endpoint) override;
  std::shared_ptr<StreamScope> openInboundStream(const PeerId& peer, bool trusted) override;
  ResourceCounts counts();

 private:
  struct Scope;
  const ResourceLimits limits_;
  std::mutex mu_;
  std::map<std::pair<bool, PeerId>, int> perPeer_;  // guarded by mu_
  ResourceCounts counts_;                           // guarded by mu_
};

// The QUIC endpoints of a host, shared by its QUIC transports: one per listen address, each
// serving its accepted and dialled connections; dials leave from a listening endpoint of the
// same address family, so peers see our listen port, else from one of our own on a free port.
// Every connection gets a copy of the manager's QUIC configuration.
class QuicConnManager {
 public:
  explicit QuicConnManager(const quic::Config& cfg = quic::sharedConfig()) : cfg_(cfg) {}
  ~QuicConnManager() { close(); }
  const quic::Config& config() const { return cfg_; }

  // For the transports: the endpoint bound to host:port for the identity `owner` (a new one,
  // made with `tls`, when none is bound there yet).
  quic::EndpointPtr listenEndpoint(const std::string& owner, const std::string& host, uint16_t port,
                                   const quic::TlsIdentity& tls);
  // An endpoint of `owner` for dialling an address of family `family` (AF_INET, AF_INET6).
  quic::EndpointPtr dialEndpoint(const std::string& owner, int family, const quic::TlsIdentity& tls);
  // Closes the endpoint (its connections end) and forgets it.
  void release(const quic::EndpointPtr& ep);
  void close();

 private:
  struct Bound {
    std::string owner;
    int family;
    bool listening;
    quic::EndpointPtr ep;
  };
  quic::Config cfg_;
  std::mutex mu_;
  std::vector<Bound> eps_;  // guarded by mu_
};
using QuicConnManagerPtr = std::shared_ptr<QuicConnManager>;

// A pre-shared key of a private network; empty for none.
using PSK = std::string;

class QuicTransport;
// A transport option: applied to the finished transport; throws when it cannot be.
using TransportOption = std::function<void(QuicTransport&)>;

// Asks the QUIC transport for datagrams on every connection it dials or accepts.
TransportOption WithDatagrams();

class QuicConn;

// A dial whose context asks for a simultaneous connect (dialopts.h) as the client dials as any
// other does, from the listening socket. As the server it dials nothing: it sends small random
// datagrams to the address from the listening socket about every kSimProbeInterval until the
// context ends, and its result is the first connection arriving from that address that proves
// to be the expected peer (that connection is not handed to the listener).
constexpr auto kSimProbeInterval = std::chrono::milliseconds(10);

class QuicTransport : public Transport, public std::enable_shared_from_this<QuicTransport> {
 public:
  CapableConnPtr dial(const Ctx& ctx, const Multiaddr& raddr, const PeerId& peer) override;
  bool canDial(const Multiaddr& raddr) override;
  ListenerPtr listen(const Multiaddr& laddr) override;
  std::vector<uint32_t> protocols() override { return {proto::quicV1}; }
  void close() override;

  const PeerId& localPeer() const { return self_; }
  const QuicConnManagerPtr& connManager() const { return mgr_; }

  bool datagramsRequested = false;  // set by WithDatagrams
  bool datagramsSupported = false;  // set at the end of construction; connections read this one

 private:
  friend std::shared_ptr<QuicTransport> NewTransport(const PrivateKey&, QuicConnManagerPtr, const PSK&, GaterPtr,
                                                     ResourceManagerPtr, const std::vector<TransportOption>&);
  friend class QuicListener;
  QuicTransport() = default;
  // A connection of ours once it is secured (gater and resource manager asked); throws.
  std::shared_ptr<QuicConn> adopt(const quic::ConnPtr& c, const quic::EndpointPtr& ep, Direction dir);
  // The server's side of a simultaneous connect.
  CapableConnPtr awaitSimultaneous(const Ctx& ctx, const std::string& host, uint16_t port, int family,
                                   const PeerId& peer);
  // An accepted connection a simultaneous connect waits for goes to it; true when taken.
  bool claim(const std::shared_ptr<QuicConn>& c);

  struct SimWaiter {
    std::string remote;  // "host:port" as quicMultiaddr writes it
    PeerId peer;
    std::shared_ptr<QuicConn> conn;
  };
  std::mutex simMu_;
  std::condition_variable simCv_;
  std::vector<std::shared_ptr<SimWaiter>> simWaiters_;  // guarded by simMu_

  PeerId self_;
  quic::TlsIdentity tls_;
  QuicConnManagerPtr mgr_;
  GaterPtr gater_;
  ResourceManagerPtr rcmgr_;
};
using QuicTransportPtr = std::shared_ptr<QuicTransport>;

// Builds the QUIC transport for the host key `key` over `connManager` (a new one with the
// shared configuration when null), then applies `options` in order; the first that throws
// ends it with its error. A pre-shared key is refused with "QUIC doesn't support private
// networks yet". Datagrams are marked supported last when an option requested them.
QuicTransportPtr NewTransport(const PrivateKey& key, QuicConnManagerPtr connManager, const PSK& psk, GaterPtr gater,
                              ResourceManagerPtr rcmgr, const std::vector<TransportOption>& options = {});

// A connection of the QUIC transport.
class QuicConn : public CapableConn, public DatagramCapableConn {
 public:
  QuicConn(quic::ConnPtr c, quic::EndpointPtr ep, QuicTransportPtr t, Direction dir, PeerId local, PeerId remote,
           Multiaddr laddr, Multiaddr raddr, std::shared_ptr<ConnScope> scope);
  ~QuicConn() override = default;

  StreamPtr openStream(const Ctx& ctx) override { return c_->openStream(ctx); }
  StreamPtr acceptStream(const Ctx& ctx) override { return c_->acceptStream(ctx); }
  void close() override { c_->close(); }
  bool isClosed() override { return c_->closeError().has_value(); }
  bool waitClosed(const Ctx& ctx) override { return c_->waitClosed(ctx); }
  std::optional<std::string> closeError() override { return c_->closeError(); }
  PeerId localPeer() override { return local_; }
  PeerId remotePeer() override { return remote_; }
  Multiaddr localMultiaddr() override { return laddr_; }
  Multiaddr remoteMultiaddr() override { return raddr_; }
  ConnStats stat() override { return stats_; }

  // With a transport that supports datagrams: 1280 (a fixed figure; the path may take less,
  // see quic::DatagramTooLarge), and the operations of the QUIC connection. Without: 0, and
  // "datagrams not supported".
  size_t MaxDatagramSize() override;
  void SendDatagram(std::string_view data) override;
  std::string ReceiveDatagram(const Ctx& ctx) override;
  void AcceptDatagrams(bool on) override { c_->acceptDatagrams(on); }

  const quic::ConnPtr& quicConn() const { return c_; }

 private:
  quic::ConnPtr c_;
  quic::EndpointPtr ep_;  // kept while the connection lives
  QuicTransportPtr t_;
  PeerId local_, remote_;
  Multiaddr laddr_, raddr_;
  ConnStats stats_;
  std::shared_ptr<ConnScope> scope_;
};

// The figure MaxDatagramSize reports on a QUIC connection with datagrams.
constexpr size_t kQuicMaxDatagramSize = 1280;

// "/ip4/<a>/udp/<p>/quic-v1" (or ip6) for a socket address.
Multiaddr quicMultiaddr(const sockaddr_storage& a);

}  // namespace th::libp2p
