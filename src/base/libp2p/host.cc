/*
 * Runs a peer on top of a swarm: an inbound stream goes through protocol negotiation to a handler
 * found by name, and an outbound one reuses or dials a connection and then selects a protocol.
 * create() installs the handlers through start() before it listens, so the first connection
 * already finds them. Identify exchanges fill the peerstore, and changes to handlers or to the
 * host's own addresses are pushed to connected peers. mu_ guards the state these paths share and
 * is released before handlers run or the network is used. Close() cancels life_, the context
 * behind the host's background work.
 */
#include "base/libp2p/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <thread>

#include "base/smallthread.h"
#include "base/clock.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/identify.h"
#include "base/libp2p/multistream.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/protobuf.h"

namespace th::libp2p {

// Returns an empty list when the interfaces cannot be read. An address carried by two interfaces
// appears once, and loopback is not filtered out.
std::vector<std::string> interfaceIPv4Addrs() {
  std::vector<std::string> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i; i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf)))
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
  }
  freeifaddrs(ifs);
  return out;
}

namespace {

// Covers one whole identify exchange, in either direction, including opening the stream when this
// side opens it.
constexpr auto kIdentifyTimeout = std::chrono::seconds(30);
constexpr auto kNegotiateTimeout = std::chrono::seconds(10);
constexpr auto kPingIdleTimeout = std::chrono::seconds(60);
constexpr auto kUpgradeTimeout = std::chrono::seconds(30);
// Addresses a peer reports about itself last longer than those supplied just to make a dial
// possible, which use kTempAddrTTL.
constexpr auto kIdentifiedAddrTTL = std::chrono::minutes(30);
constexpr auto kTempAddrTTL = std::chrono::minutes(2);

// A connection through a relay: a yamux session over a secured relay stream.
class RelayedConn : public CapableConn {
 public:
  RelayedConn(UpgradedConn up, PeerId local, Multiaddr laddr, Multiaddr raddr, Direction dir, bool limited)
      : up_(std::move(up)), local_(std::move(local)), laddr_(std::move(laddr)), raddr_(std::move(raddr)) {
    stats_.direction = dir;
    stats_.opened = clock().nowNanos();
    stats_.limited = limited;
  }
  ~RelayedConn() override { up_.mux->close(); }
  StreamPtr openStream(const Ctx& ctx) override { return up_.mux->openStream(ctx); }
  StreamPtr acceptStream(const Ctx& ctx) override { return up_.mux->acceptStream(ctx); }
  void close() override { up_.mux->close(); }
  // There is no separate closed flag: the connection counts as closed once the mux has a close
  // error.
  bool isClosed() override { return up_.mux->closeError().has_value(); }
  bool waitClosed(const Ctx& ctx) override { return up_.mux->waitClosed(ctx); }
  std::optional<std::string> closeError() override { return up_.mux->closeError(); }
  PeerId localPeer() override { return local_; }
  PeerId remotePeer() override { return up_.remote; }
  Multiaddr localMultiaddr() override { return laddr_; }
  Multiaddr remoteMultiaddr() override { return raddr_; }
  ConnStats stat() override { return stats_; }

 private:
  UpgradedConn up_;
  PeerId local_;
  Multiaddr laddr_, raddr_;
  ConnStats stats_;
};

// For a relay R reached at address A this gives A/p2p/R/p2p-circuit. The far peer's id is not part
// of it.
Multiaddr circuitVia(const ConnPtr& relayConn) {
  return relayConn->remoteMultiaddr()
      .encapsulate(Multiaddr::parse("/p2p/" + relayConn->remotePeer().toString()))
      .encapsulate(Multiaddr::parse("/p2p-circuit"));
}

// Reads until the other side ends its stream, so the caller's context has to bound the wait. The
// limit is inclusive: with 65536, exactly 65536 bytes pass and 65537 reset the stream and throw.
// The check follows the append, so the buffer can exceed the limit by at most one 16384-byte read.
std::string readToEnd(const Ctx& ctx, Stream& s, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = s.read(ctx, buf, sizeof(buf));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > limit) {
      s.reset(0);
      throw Error("identify: message over the limit");
    }
  }
}

}  // namespace

// Only builds the parts. Whatever needs a pointer to the host waits for start(), because
// shared_from_this() does not work until a shared_ptr owns the object.
Host::Host(HostConfig cfg)
    : cfg_(std::move(cfg)), life_(Context::withCancel(Context::background())), addrsFactory_(cfg_.addrsFactory) {
  ps_ = std::make_shared<Peerstore>();
  cm_ = std::make_shared<ConnManager>(cfg_.connLow, cfg_.connHigh, cfg_.connGrace);
  swarm_ = std::make_shared<Swarm>(cfg_.key, ps_, cm_, cfg_.dialTimeout);
  if (cfg_.resourceManager) swarm_->setResourceManager(cfg_.resourceManager);
  upgrader_.security = cfg_.security;
  upgrader_.yamux = cfg_.yamux;
  // The swarm is built with cm_, so a strong pointer back to it in this callback could keep both
  // alive.
  std::weak_ptr<Swarm> w = swarm_;
  cm_->setSource([w] {
    std::vector<ConnManager::ConnInfo> out;
    if (auto s = w.lock())
      for (auto& c : s->conns())
        if (!c->isClosed()) out.push_back({c->remotePeer(), c->stat().opened, [c] { c->close(); }});
    return out;
  });
}

Host::~Host() { Close(); }

// The order matters: transports must be present before listen() uses them, and handlers before a
// connection can arrive. If listening fails, the services already started are closed and the error
// goes on to the caller.
std::shared_ptr<Host> Host::create(HostConfig cfg) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<Host> h(new Host(std::move(cfg)));
  for (auto& t : h->cfg_.transports) h->swarm_->addTransport(t);
  h->start();
  try {
    h->swarm_->listen(h->cfg_.listenAddrs);
  } catch (...) {
    h->Close();
    throw;
  }
  // Mapping comes after listen() because it takes the port from the swarm's listen addresses.
  if (h->cfg_.natPortMap) h->startPortMapping();
  return h;
}

void Host::startPortMapping() {
  // The first IPv4 QUIC listen address that a router could forward to.
  for (auto& a : swarm_->listenAddresses()) {
    auto ip = a.ip4();
    if (!ip || ip->rfind("127.", 0) == 0 || !a.find(proto::quicV1) || !a.udpPort()) continue;
    std::weak_ptr<Host> w = shared_from_this();
    auto m = std::make_shared<NatManager>(cfg_.natMap, [w] {
      if (auto h = w.lock()) h->pushIdentify();
    });
    {
      // nat_ is set before m->start(), so if the callback fires early, the push it causes already
      // sees the mapping in Addrs().
      std::lock_guard l(mu_);
      nat_ = m;
    }
    m->start(*a.udpPort());
    return;
  }
}

void Host::start() {
  std::weak_ptr<Host> w = shared_from_this();
  // The swarm keeps this callback, so it holds the host weakly; a stream that arrives after the
  // host is gone is reset.
  swarm_->setStreamHandler([w](const StreamPtr& s, const ConnPtr& c) {
    if (auto h = w.lock()) h->handleInbound(s, c);
    else s->reset(0);
  });
  SetStreamHandler(kIdentifyProtocol, [w](const Ctx& ctx, const NetStreamPtr& s) {
    if (auto h = w.lock()) h->handleIdentify(ctx, s, false);
  });
  SetStreamHandler(kIdentifyPushProtocol, [w](const Ctx& ctx, const NetStreamPtr& s) {
    if (auto h = w.lock()) h->handleIdentify(ctx, s, true);
  });
  SetStreamHandler(kPingProtocol, [](const Ctx& ctx, const NetStreamPtr& s) {
    char buf[32];
    for (;;) {
      // Each ping must arrive within its time; a silent stream is let go.
      auto round = Context::withTimeout(ctx, kPingIdleTimeout);
      size_t got = 0;
      // A ping is 32 bytes but may arrive in pieces, say 20 and then 12, and is echoed only when
      // complete. The deadline covers the whole round, echo included, and does not restart with
      // each piece. If the stream ends midway, the partial ping is dropped.
      while (got < sizeof(buf)) {
        size_t k = s->read(round, buf + got, sizeof(buf) - got);
        if (k == 0) {
          s->closeWrite();
          return;
        }
        got += k;
      }
      s->write(round, std::string_view(buf, sizeof(buf)));
    }
  });
  if (cfg_.relayClient) {
    // Lets the swarm dial circuit addresses by calling back into the host, which in turn dials the
    // relay through the swarm.
    swarm_->setRelayDialer([w](const Ctx& ctx, const Multiaddr& a, const PeerId& p) -> CapableConnPtr {
      auto h = w.lock();
      if (!h) throw Error("host closed");
      return h->dialRelayed(ctx, a, p);
    });
    SetStreamHandler(kStopProtocol, [w](const Ctx& ctx, const NetStreamPtr& s) {
      if (auto h = w.lock()) h->handleStop(ctx, s);
    });
  }
  if (cfg_.autoNATService) {
    autoNAT_ = std::make_shared<AutoNATService>(cfg_.key, cfg_.autoNAT);
    std::weak_ptr<AutoNATService> an = autoNAT_;
    SetStreamHandler(kAutoNATProtocol, [an](const Ctx& ctx, const NetStreamPtr& s) {
      if (auto a = an.lock()) a->handleStream(ctx, s);
      else s->reset(0);
    });
  }
  if (cfg_.holePunching) {
    // The puncher asks for the addresses through a callback each time, so it sees later changes to
    // them. The weak pointer avoids a cycle, since the host owns the puncher.
    holePunch_ = std::make_shared<HolePuncher>(
        swarm_,
        [w] {
          auto h = w.lock();
          return h ? h->Addrs() : std::vector<Multiaddr>{};
        },
        cfg_.holePunch, life_);
    std::weak_ptr<HolePuncher> hp = holePunch_;
    SetStreamHandler(kHolePunchProtocol, [hp](const Ctx& ctx, const NetStreamPtr& s) {
      if (auto p = hp.lock()) p->handleStream(ctx, s);
      else s->reset(0);
    });
  }
  swarm_->notify({[w](const ConnPtr& c) {
                    auto h = w.lock();
                    if (!h) return;
                    // Identify waits on the network, so it runs on its own thread and the
                    // notification returns at once. The strong pointer keeps the host alive until
                    // the exchange ends.
                    spawnSmall([h, c] { h->identifyConn(c); });
                    if (h->holePunch_) h->holePunch_->connected(c);
                  },
                  nullptr});
}

// Collects listen, observed and mapped addresses in that order, dropping duplicates, and passes
// the result to the factory. The lock is taken anew for each part, so the result is not a snapshot
// of one moment. Callers must not hold mu_, which is not recursive.
std::vector<Multiaddr> Host::Addrs() {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (auto& a : swarm_->listenAddresses()) {
    if (a.ip4() == "0.0.0.0") {
      std::vector<Component> rest(a.components().begin() + 1, a.components().end());
      for (auto& ip : interfaceIPv4Addrs())
        add(Multiaddr::parse("/ip4/" + ip).encapsulate(Multiaddr::fromComponents(rest)));
    } else {
      add(a);
    }
  }
  {
    std::lock_guard l(mu_);
    for (auto& m : observed_.confirmed()) add(m);
  }
  NatManagerPtr nat;
  {
    std::lock_guard l(mu_);
    nat = nat_;
  }
  if (nat)
    for (auto& m : nat->addrs()) add(m);
  // The factory is copied and called without the lock, so it may itself use methods that take mu_,
  // such as protocols().
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> f;
  {
    std::lock_guard l(mu_);
    f = addrsFactory_;
  }
  return f ? f(out) : out;
}

// The push must follow the unlock, because pushIdentify() takes mu_ itself.
void Host::SetAddrsFactory(std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> f) {
  {
    std::lock_guard l(mu_);
    addrsFactory_ = std::move(f);
  }
  pushIdentify();
}

// A second handler for the same protocol replaces the first. Streams already handed out keep
// running with the old one.
void Host::SetStreamHandler(const std::string& protocol, StreamHandler h) {
  {
    std::lock_guard l(mu_);
    handlers_[protocol] = std::move(h);
  }
  pushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard l(mu_);
    // Removing a protocol that has no handler changes nothing, so peers are not told.
    if (!handlers_.erase(protocol)) return;
  }
  pushIdentify();
}

std::vector<std::string> Host::protocols() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

// Negotiates against a copy of the protocol names, because mu_ must not be held while waiting for
// the peer. The handler is therefore looked up again afterwards: it may have been replaced or
// removed meanwhile, and in the latter case the stream is reset.
void Host::handleInbound(const StreamPtr& s, const ConnPtr& c) {
  ProtocolHandlers known;
  {
    std::lock_guard l(mu_);
    for (auto& [p, h] : handlers_) known.add(p, nullptr);
  }
  std::string proto;
  try {
    proto = negotiateProtocol(Context::withTimeout(life_, kNegotiateTimeout), s, known).first;
  } catch (const std::exception&) {
    s->reset(0);
    return;
  }
  StreamHandler h;
  {
    std::lock_guard l(mu_);
    auto it = handlers_.find(proto);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->reset(0);
    return;
  }
  // The handler gets life_ without the negotiation deadline, so it sets its own time limits.
  // Exceptions it throws leave this function.
  h(life_, std::make_shared<NetStream>(s, c, proto));
}

// Returns without dialling when a suitable connection exists. The addresses are stored first
// because dialPeer() is given only the peer id.
void Host::Connect(const Ctx& ctx, const AddrInfo& pi) {
  if (pi.id == ID()) throw Error("dial to self attempted");
  if (!pi.addrs.empty()) ps_->addAddrs(pi.id, pi.addrs, kTempAddrTTL);
  // Forcing a direct dial wins over allowing limited connections: with both options set,
  // allowLimited is false and an existing limited connection does not satisfy the call.
  bool allowLimited = GetAllowLimitedConn(ctx).has_value() && !GetForceDirectDial(ctx);
  if (swarm_->bestConn(pi.id, allowLimited, GetForceDirectDial(ctx).has_value())) return;
  swarm_->dialPeer(ctx, pi.id);
}

NetStreamPtr Host::NewStream(const Ctx& ctx, const PeerId& p, const std::vector<std::string>& protocols) {
  bool allowLimited = GetAllowLimitedConn(ctx).has_value();
  ConnPtr c = swarm_->bestConn(p, allowLimited);
  if (!c) c = swarm_->dialPeer(ctx, p);
  // The dial may also end in a limited connection, so the result is checked again before a stream
  // is opened.
  if (c->stat().limited && !allowLimited) throw Error("limited connection");
  StreamPtr s = c->openStream(ctx);
  std::string proto;
  try {
    proto = selectProtocol(ctx, s, protocols);
  } catch (...) {
    // Only the stream is given up when no protocol is agreed; the connection stays for others.
    s->reset(0);
    throw;
  }
  return std::make_shared<NetStream>(s, c, proto);
}

// The message is built per connection, since observedAddr is the address at which this host sees
// that particular peer. It takes mu_ through Addrs() and protocols(), so callers must not hold it.
std::string Host::identifyMessage(const ConnPtr& c) {
  IdentifyMessage m;
  m.protocolVersion = cfg_.protocolVersion;
  m.agentVersion = cfg_.userAgent;
  m.publicKey = cfg_.key.publicKey();
  m.listenAddrs = Addrs();
  if (c) m.observedAddr = c->remoteMultiaddr();
  m.protocols = protocols();
  return pb::delimited(m.encode());
}

// A plain request is answered with this host's own message; a push carries the peer's message,
// which is read and stored.
void Host::handleIdentify(const Ctx& ctx, const NetStreamPtr& s, bool push) {
  if (!push) {
    s->write(Context::withTimeout(ctx, kIdentifyTimeout), identifyMessage(s->conn()));
    s->closeWrite();
    return;
  }
  auto c = Context::withTimeout(ctx, kIdentifyTimeout);
  IdentifyMessage m = decodeIdentifyStream(readToEnd(c, *s, kMaxIdentifySize));
  PeerId from = s->conn()->remotePeer();
  // Checked before anything is stored, so a push with a foreign key leaves the peerstore
  // untouched. A push without a key is accepted under the id of the connection.
  if (m.publicKey && !from.matches(*m.publicKey)) {
    s->reset(0);
    throw Error("identify push: the key is not the peer's");
  }
  // A push may carry only what changed; a list that was not sent leaves the stored one alone.
  if (m.hasProtocols) ps_->setProtocols(from, m.protocols);
  if (m.hasListenAddrs) ps_->addAddrs(from, m.listenAddrs, kIdentifiedAddrTTL);
  if (m.agentVersion) ps_->setAgent(from, *m.agentVersion);
  s->closeWrite();
}

// Asks the peer at the other end of a new connection who it is. Unlike a push, the answer is taken
// as complete, so its protocol list is stored even when empty.
void Host::identifyConn(const ConnPtr& c) {
  try {
    auto ctx = Context::withTimeout(life_, kIdentifyTimeout);
    StreamPtr s = c->openStream(ctx);
    try {
      selectProtocol(ctx, s, {kIdentifyProtocol});
      // This side has nothing to send; the peer's answer is then read until the peer closes its
      // end.
      s->closeWrite();
      IdentifyMessage m = decodeIdentifyStream(readToEnd(ctx, *s, kMaxIdentifySize));
      PeerId from = c->remotePeer();
      if (m.publicKey) {
        if (!from.matches(*m.publicKey)) throw Error("identify: the key is not the peer's");
        ps_->setPublicKey(from, *m.publicKey);
      }
      ps_->setProtocols(from, m.protocols);
      if (m.agentVersion) ps_->setAgent(from, *m.agentVersion);
      if (!m.listenAddrs.empty()) ps_->addAddrs(from, m.listenAddrs, kIdentifiedAddrTTL);
      if (m.observedAddr) noteObserved(c, *m.observedAddr);
    } catch (...) {
      s->reset(0);
      throw;
    }
  } catch (const std::exception&) {
    // A peer that does not identify keeps its connection; it only stays unknown.
  }
}

void Host::noteObserved(const ConnPtr& c, const Multiaddr& observed) {
  // Only direct QUIC addresses count here; a circuit address tells nothing about where this host
  // itself can be reached.
  if (isRelayAddr(observed) || !observed.find(proto::quicV1)) return;
  // Peer ids cost nothing: only peers we trust (paired, our relay) may vouch for an address.
  PeerId from = c->remotePeer();
  if (!cm_->isProtected(from) || isRelayAddr(c->remoteMultiaddr())) return;
  // The observation must not keep the connection alive. Once it is closed or destroyed, the
  // callback answers false.
  std::weak_ptr<Conn> wc = c;
  bool changed = false;
  {
    std::lock_guard l(mu_);
    changed = observed_.note(from, c->remoteMultiaddr(), observed, [wc] {
      auto c = wc.lock();
      return c && !c->isClosed();
    });
  }
  if (changed) pushIdentify();
}

// Returns at once and does the sending on another thread. Callers must have released mu_.
void Host::pushIdentify() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  std::weak_ptr<Host> w = weak_from_this();
  if (w.expired()) return;  // still being built
  spawnSmall([w] {
    auto h = w.lock();
    if (!h) return;
    // Peers are served one after another, each with its own 30-second limit, so a slow one delays
    // those behind it but a failing one does not stop the loop. Limited connections are used too,
    // as the true argument allows.
    for (auto& p : h->swarm_->peers()) {
      ConnPtr c = h->swarm_->bestConn(p, true);
      if (!c) continue;
      try {
        auto ctx = Context::withTimeout(h->life_, kIdentifyTimeout);
        StreamPtr s = c->openStream(ctx);
        selectProtocol(ctx, s, {kIdentifyPushProtocol});
        s->write(ctx, h->identifyMessage(c));
        s->closeWrite();
      } catch (const std::exception&) {
      }
    }
  });
}

// Reaches p in three steps: a direct connection to the relay, a hop request on one of its streams,
// and a security and yamux upgrade with p over that same stream.
CapableConnPtr Host::dialRelayed(const Ctx& ctx, const Multiaddr& a, const PeerId& p) {
  auto ca = parseCircuitAddr(a);
  if (!ca) throw Error("relay: cannot read circuit address " + a.toString());
  // An address that names no destination is accepted, and p is taken as the target.
  if (ca->dest && !(*ca->dest == p)) throw Error("relay: the address names another peer");
  if (ca->relay == p) throw Error("relay: a peer cannot be its own relay");
  if (!ca->relayAddr.empty()) ps_->addAddr(ca->relay, ca->relayAddr, kTempAddrTTL);
  // Forcing a direct dial keeps the relay from being reached through another relay, which would
  // lead back into this function.
  ConnPtr relayConn = swarm_->dialPeer(WithForceDirectDial(ctx, "relay connection"), ca->relay);
  StreamPtr s = relayConn->openStream(ctx);
  std::optional<RelayLimit> limit;
  try {
    selectProtocol(ctx, s, {kHopProtocol});
    limit = connectOnStream(ctx, *s, p);
  } catch (...) {
    s->reset(0);
    throw;
  }
  // The relay merely forwards bytes from here on; the handshake is with p itself, which is passed
  // as the expected peer.
  UpgradedConn up = upgradeOutbound(ctx, upgrader_, s, p);
  return std::make_shared<RelayedConn>(std::move(up), ID(), Multiaddr::parse("/p2p-circuit"), circuitVia(relayConn),
                                       Direction::Outbound, limit.has_value());
}

// Accepts a connection that a relay passes on. A single 30-second deadline covers both the relay's
// request and the handshake with the far peer.
void Host::handleStop(const Ctx& ctx, const NetStreamPtr& s) {
  auto c = Context::withTimeout(ctx, kUpgradeTimeout);
  StopRequest req = acceptStop(c, *s);
  UpgradedConn up = upgradeInbound(c, upgrader_, s);
  // req.peer is the relay's word, while up.remote is what the handshake established. The
  // connection joins the swarm only when they agree.
  if (!(up.remote == req.peer)) {
    up.mux->close();
    throw Error("relay stop: the peer proved to be another one");
  }
  swarm_->addConn(std::make_shared<RelayedConn>(std::move(up), ID(), Multiaddr::parse("/p2p-circuit"),
                                                circuitVia(s->conn()), Direction::Inbound, req.limit.has_value()));
}

// The relay is dialled directly, since a reservation belongs to the connection between this host
// and the relay. Any failure after the stream is open resets it and is rethrown.
Reservation Host::Reserve(const Ctx& ctx, const AddrInfo& relay) {
  if (!relay.addrs.empty()) ps_->addAddrs(relay.id, relay.addrs, kTempAddrTTL);
  ConnPtr c = swarm_->dialPeer(WithForceDirectDial(ctx, "relay reservation"), relay.id);
  StreamPtr s = c->openStream(ctx);
  try {
    selectProtocol(ctx, s, {kHopProtocol});
    Reservation r = reserveOnStream(ctx, *s, relay.id, ID());
    s->closeWrite();
    return r;
  } catch (...) {
    s->reset(0);
    throw;
  }
}

Reservation Reserve(const Ctx& ctx, const HostPtr& host, const AddrInfo& relay) {
  if (!host) throw Error("reserve: no host");
  return host->Reserve(ctx, relay);
}

// May be called repeatedly, and the destructor calls it too: closed_ is tested and set under one
// lock, so one caller does the work. A second caller returns at once, possibly before the first
// has finished.
void Host::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Cancelling comes first, so that work waiting on life_ can give up before the services and the
  // swarm are closed.
  life_->cancel();
  NatManagerPtr nat;
  {
    std::lock_guard l(mu_);
    nat = nat_;
  }
  if (nat) nat->close();
  if (autoNAT_) autoNAT_->close();
  swarm_->close();
}

}  // namespace th::libp2p
