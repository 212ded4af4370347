#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/libp2p/backoff.h"
#include "base/libp2p/conn.h"
#include "base/libp2p/connmgr.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/peerstore.h"
#include "base/libp2p/transport.h"

// The swarm: the host's connections per peer, its listeners, dialling (joined per peer, with
// backoff and a time-out), and notifications of connections opened and closed. Callbacks run
// on the swarm's own tasks and never under its lock, so they may call back into it.
namespace th::libp2p {

enum class Connectedness { NotConnected, Connected, Limited };
const char* connectednessName(Connectedness c);  // "not connected", "connected", "limited"

// A stream of one of the host's connections, with the protocol it speaks.
class NetStream : public Stream {
 public:
  NetStream(StreamPtr s, ConnPtr c, std::string protocol)
      : s_(std::move(s)), c_(std::move(c)), protocol_(std::move(protocol)) {}
  int64_t id() const override { return s_->id(); }
  size_t read(const Ctx& ctx, void* buf, size_t n) override { return s_->read(ctx, buf, n); }
  void write(const Ctx& ctx, std::string_view data) override { s_->write(ctx, data); }
  void closeWrite() override { s_->closeWrite(); }
  void reset(uint64_t code) override { s_->reset(code); }
  void stopSending(uint64_t code) override { s_->stopSending(code); }
  const ConnPtr& conn() const { return c_; }
  const std::string& protocol() const { return protocol_; }
  void setProtocol(std::string p) { protocol_ = std::move(p); }
  const StreamPtr& inner() const { return s_; }

 private:
  StreamPtr s_;
  ConnPtr c_;
  std::string protocol_;
};
using NetStreamPtr = std::shared_ptr<NetStream>;

// Called for connections opened and closed; registered and unregistered as one bundle.
struct Notifiee {
  std::function<void(const ConnPtr&)> connected;
  std::function<void(const ConnPtr&)> disconnected;
};

// Dials a relayed address (…/p2p/<relay>/p2p-circuit/p2p/<peer>); set by the relay client.
using RelayDialer = std::function<CapableConnPtr(const Ctx&, const Multiaddr&, const PeerId&)>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  Swarm(PrivateKey key, std::shared_ptr<Peerstore> ps, std::shared_ptr<ConnManager> cm,
        std::chrono::nanoseconds dialTimeout);
  ~Swarm();

  const PeerId& localPeer() const { return self_; }
  const PrivateKey& privateKey() const { return key_; }
  Peerstore& peerstore() { return *ps_; }
  ConnManager& connManager() { return *cm_; }
  DialBackoff& backoff() { return backoff_; }

  void addTransport(TransportPtr t);
  void setRelayDialer(RelayDialer d);
  // Listens on every address; the first that fails throws.
  void listen(const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> listenAddresses();

  std::vector<ConnPtr> conns();
  // In the order they were opened.
  std::vector<ConnPtr> connsToPeer(const PeerId& p);
  std::vector<PeerId> peers();
  Connectedness connectedness(const PeerId& p);
  void closePeer(const PeerId& p);

  // Dials the peer at its peerstore addresses, unless a usable connection exists; concurrent
  // dials to one peer are one attempt. Honours the dial options of `ctx`. Throws Error.
  ConnPtr dialPeer(const Ctx& ctx, const PeerId& p);

  // Dials the peer at exactly `addrs` (relayed ones left out), all at once, outside the
  // joined dials and the backoff; the first connection wins. Honours the dial options of
  // `ctx`, whose deadline bounds it. Throws Error.
  ConnPtr dialAddrs(const Ctx& ctx, const PeerId& p, const std::vector<Multiaddr>& addrs);

  // A connection made elsewhere (the relay's stop handler) joins the swarm.
  ConnPtr addConn(const CapableConnPtr& c);

  uint64_t notify(Notifiee n);
  void stopNotify(uint64_t id);

  // Every stream a peer opens goes here, on a small thread of its own, once the resource
  // manager admitted it; a stream refused or without a thread is reset and counted.
  void setStreamHandler(std::function<void(const StreamPtr&, const ConnPtr&)> h);
  // Admits the streams peers open (none set: every stream).
  void setResourceManager(ResourceManagerPtr rm);
  // The one set, else the null manager.
  ResourceManagerPtr resourceManager();
  struct StreamCounts {
    uint64_t refused = 0;      // reset because the resource manager refused them
    uint64_t noThread = 0;     // reset because no thread could be started
  };
  StreamCounts streamCounts();
  void close();

  // Usable connection for new streams: open, not limited unless `allowLimited`.
  ConnPtr bestConn(const PeerId& p, bool allowLimited, bool directOnly = false);

 private:
  struct DialJob {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ConnPtr conn;
    std::string err;
  };
  // The dial's context carries the caller's direct and simultaneous-connect options to the
  // transports.
  void runDial(const std::shared_ptr<DialJob>& job, const PeerId& p, bool forceDirect,
               std::chrono::nanoseconds timeout, std::optional<SimConnect> sim);
  CapableConnPtr dialAddr(const Ctx& ctx, const Multiaddr& a, const PeerId& p);
  // Dials every address at once: the first connection and "", or null and the errors.
  std::pair<ConnPtr, std::string> dialRace(const Ctx& ctx, const PeerId& p, const std::vector<Multiaddr>& todo,
                                           bool backoff);
  void serve(const ConnPtr& c);
  // Drops a closed connection from the table and reports it once.
  void forget(const ConnPtr& c);
  void emit(bool opened, const ConnPtr& c);

  const PrivateKey key_;
  const PeerId self_;
  std::shared_ptr<Peerstore> ps_;
  std::shared_ptr<ConnManager> cm_;
  const std::chrono::nanoseconds dialTimeout_;
  DialBackoff backoff_;

  std::mutex mu_;
  std::vector<TransportPtr> transports_;                             // guarded by mu_
  RelayDialer relayDialer_;                                          // guarded by mu_
  std::vector<ListenerPtr> listeners_;                               // guarded by mu_
  std::map<PeerId, std::vector<ConnPtr>> conns_;                     // guarded by mu_
  std::map<std::pair<PeerId, bool>, std::shared_ptr<DialJob>> dials_;  // guarded by mu_
  std::map<uint64_t, Notifiee> notifiees_;                           // guarded by mu_
  uint64_t nextNotifiee_ = 1;                                        // guarded by mu_
  std::function<void(const StreamPtr&, const ConnPtr&)> handler_;    // guarded by mu_
  ResourceManagerPtr rcmgr_;                                         // guarded by mu_
  std::atomic<uint64_t> refusedStreams_{0}, threadlessStreams_{0};
  bool closed_ = false;                                              // guarded by mu_
  Ctx life_;
};
using SwarmPtr = std::shared_ptr<Swarm>;

// /dns and /dns4 names to IPv4 through the system resolver (at most 16 answers, within
// `timeout`); other addresses come back as they are; /dnsaddr throws Error.
std::vector<Multiaddr> resolveAddr(const Multiaddr& a, std::chrono::nanoseconds timeout);

}  // namespace th::libp2p
