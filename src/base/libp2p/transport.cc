/*
 * Runs libp2p connections over shared QUIC endpoints and limits the streams that peers open. A
 * dial or a listener gets a connection from an endpoint of QuicConnManager, and adopt turns it
 * into a QuicConn after asking the gater and the resource manager. Accepted connections are first
 * offered to claim, which hands them to a dial waiting in awaitSimultaneous, and otherwise
 * returned to the accept caller. The endpoint list, the waiters and the stream counts each have
 * their own mutex.
 */
#include "base/libp2p/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/tls.h"

namespace th::libp2p {
namespace {

// Refuses nothing and holds nothing.
struct NullScope : ConnScope {
  // The release must start in the derived destructor: once ~ConnScope runs, a virtual call no
  // longer reaches an override.
  ~NullScope() override { releaseAtEnd(); }
};
// Returns real scopes even though nothing is counted, because a null stream scope means refusal.
struct NullManager : ResourceManager {
  std::shared_ptr<ConnScope> openConnection(Direction, bool, const Multiaddr&) override {
    return std::make_shared<NullScope>();
  }
  std::shared_ptr<StreamScope> openInboundStream(const PeerId&, bool) override {
    return std::make_shared<StreamScope>();
  }
};

// The host, port and family of "/ip4|ip6/<a>/udp/<p>/quic-v1[/p2p/<id>]"; nullopt for any
// other address.
struct QuicAddr {
  std::string host;
  uint16_t port = 0;
  int family = AF_INET;
  std::optional<PeerId> peer;
};
// A trailing /p2p/<id> is split off first, so "/ip4/<a>/udp/4001/quic-v1/p2p/<id>" leaves three
// components and yields port 4001 and the peer.
std::optional<QuicAddr> quicAddr(const Multiaddr& m) {
  auto [bare, peer] = m.splitPeerId();
  const auto& c = bare.components();
  if (c.size() != 3 || c[1].code != proto::udp || c[2].code != proto::quicV1) return std::nullopt;
  QuicAddr a;
  if (c[0].code == proto::ip4)
    a.family = AF_INET;
  else if (c[0].code == proto::ip6)
    a.family = AF_INET6;
  else
    return std::nullopt;
  a.host = c[0].valueText();
  // udpPort is dereferenced unchecked because c[1] was found to be udp above.
  a.port = *bare.udpPort();
  a.peer = peer;
  return a;
}

}  // namespace

ResourceManagerPtr nullResourceManager() { return std::make_shared<NullManager>(); }

// Holds one place in the manager's counts; its destructor gives the place back. The owning mgr
// pointer keeps the manager alive while streams still run.
struct LimitedResourceManager::Scope : StreamScope {
  std::shared_ptr<LimitedResourceManager> mgr;
  std::pair<bool, PeerId> key;
  ~Scope() override {
    // mu_ is not recursive, so the last reference to a Scope must not be dropped while holding it.
    // The guard unlocks before the mgr member is destroyed, which matters when that was the
    // manager's last reference.
    std::lock_guard l(mgr->mu_);
    auto it = mgr->perPeer_.find(key);
    // Entries are erased at zero, so the map holds just the peers with streams open.
    if (it != mgr->perPeer_.end() && --it->second <= 0) mgr->perPeer_.erase(it);
    (key.first ? mgr->counts_.trustedInboundStreams : mgr->counts_.inboundStreams)--;
  }
};

// Connections are not limited here, only the streams opened on them.
std::shared_ptr<ConnScope> LimitedResourceManager::openConnection(Direction, bool, const Multiaddr&) {
  return std::make_shared<NullScope>();
}

std::shared_ptr<StreamScope> LimitedResourceManager::openInboundStream(const PeerId& peer, bool trusted) {
  auto self = shared_from_this();
  std::lock_guard l(mu_);
  int& total = trusted ? counts_.trustedInboundStreams : counts_.inboundStreams;
  int totalCap = trusted ? limits_.trustedInboundStreams : limits_.inboundStreams;
  int peerCap = trusted ? limits_.trustedInboundStreamsPerPeer : limits_.inboundStreamsPerPeer;
  auto key = std::make_pair(trusted, peer);
  auto it = perPeer_.find(key);
  // Limits are tested before anything is counted, so a refusal leaves no map entry. With the
  // defaults, a peer's 33rd simultaneous untrusted stream is refused, and eight peers with 32 each
  // fill the 256 places; trusted streams use separate counts and still get in.
  if (total >= totalCap || (it != perPeer_.end() && it->second >= peerCap)) {
    counts_.refusedStreams++;
    return nullptr;
  }
  perPeer_[key]++;
  total++;
  auto sc = std::make_shared<Scope>();
  sc->mgr = self;
  sc->key = key;
  return sc;
}

ResourceCounts LimitedResourceManager::counts() {
  std::lock_guard l(mu_);
  return counts_;
}

// Ports are in network order in the socket address, hence ntohs. hostPort later derives the text
// that claim compares from this form.
Multiaddr quicMultiaddr(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &s.sin6_addr, buf, sizeof(buf));
    return Multiaddr::parse(std::string("/ip6/") + buf + "/udp/" + std::to_string(ntohs(s.sin6_port)) + "/quic-v1");
  }
  auto& s = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &s.sin_addr, buf, sizeof(buf));
  return Multiaddr::parse(std::string("/ip4/") + buf + "/udp/" + std::to_string(ntohs(s.sin_port)) + "/quic-v1");
}

// ---- the endpoints ----

quic::EndpointPtr QuicConnManager::listenEndpoint(const std::string& owner, const std::string& host, uint16_t port,
                                                  const quic::TlsIdentity& tls) {
  socklen_t len = 0;
  // Resolved before the lock is taken, so a bad host fails early; the family is also recorded for
  // dialEndpoint to match on.
  auto addr = quic::socketAddress(host, port, &len);
  if (!addr) throw Error("quic: bad listen address " + host);
  std::lock_guard l(mu_);
  auto ep = quic::Endpoint::listen(host, port, cfg_, tls);
  eps_.push_back({owner, addr->ss_family, true, ep});
  return ep;
}

quic::EndpointPtr QuicConnManager::dialEndpoint(const std::string& owner, int family, const quic::TlsIdentity& tls) {
  // The lock covers both the search and the creation, so two concurrent dials cannot each open an
  // endpoint for the same owner and family.
  std::lock_guard l(mu_);
  // Listening endpoints get a full pass of their own, so one is preferred even when a dial-only
  // endpoint stands earlier in the list.
  for (auto& b : eps_)
    if (b.owner == owner && b.family == family && b.listening) return b.ep;
  for (auto& b : eps_)
    if (b.owner == owner && b.family == family) return b.ep;
  // Port 0 lets the system choose a free port. The endpoint is stored as not listening, and later
  // dials reuse it.
  auto ep = quic::Endpoint::listen(family == AF_INET6 ? "::" : "0.0.0.0", 0, cfg_, tls);
  eps_.push_back({owner, family, false, ep});
  return ep;
}

void QuicConnManager::release(const quic::EndpointPtr& ep) {
  {
    // Once removed from the list the endpoint cannot be handed to a new dial. It is closed outside
    // mu_, so other callers do not wait for that.
    std::lock_guard l(mu_);
    std::erase_if(eps_, [&](const Bound& b) { return b.ep == ep; });
  }
  ep->close();
}

void QuicConnManager::close() {
  std::vector<Bound> all;
  {
    std::lock_guard l(mu_);
    // The swap leaves the list empty, so a second close, such as the destructor's, finds nothing
    // to do.
    all.swap(eps_);
  }
  for (auto& b : all) b.ep->close();
}

// ---- the transport ----

TransportOption WithDatagrams() {
  // Only records the request; NewTransport turns it into datagramsSupported after all options have
  // run.
  return [](QuicTransport& t) { t.datagramsRequested = true; };
}

QuicTransportPtr NewTransport(const PrivateKey& key, QuicConnManagerPtr connManager, const PSK& psk, GaterPtr gater,
                              ResourceManagerPtr rcmgr, const std::vector<TransportOption>& options) {
  if (!psk.empty()) throw Error("QUIC doesn't support private networks yet");
  // The constructor is private, so make_shared cannot be used. The transport must still be owned
  // by a shared_ptr, since adopt and listen call shared_from_this.
  QuicTransportPtr t(new QuicTransport());
  t->self_ = PeerId::fromPublicKey(key.publicKey());
  // Built once, so the endpoints this transport opens share one certificate.
  t->tls_ = tlsIdentity(key);
  t->mgr_ = connManager ? std::move(connManager) : std::make_shared<QuicConnManager>();
  t->gater_ = std::move(gater);
  t->rcmgr_ = rcmgr ? std::move(rcmgr) : nullResourceManager();
  for (auto& o : options)
    if (o) o(*t);
  if (t->datagramsRequested) t->datagramsSupported = true;
  return t;
}

bool QuicTransport::canDial(const Multiaddr& raddr) { return quicAddr(raddr).has_value(); }

// A refusal by any of the three checks closes c before throwing, so dial and accept have nothing
// to clean up.
std::shared_ptr<QuicConn> QuicTransport::adopt(const quic::ConnPtr& c, const quic::EndpointPtr& ep, Direction dir) {
  PeerId remote;
  try {
    // These bytes are the id that the verify callback of tls_ returned for the peer's certificate.
    remote = PeerId::fromBytes(c->peerIdentity());
  } catch (const std::exception& e) {
    c->close(0, "bad peer identity");
    throw Error(std::string("quic: peer identity: ") + e.what());
  }
  Multiaddr laddr = quicMultiaddr(c->localAddr()), raddr = quicMultiaddr(c->remoteAddr());
  if (gater_ && !gater_->interceptSecured(dir, remote, laddr, raddr)) {
    c->close(0, "gated");
    throw Error("secured connection gated");
  }
  std::shared_ptr<ConnScope> scope;
  try {
    // `false` because the connection uses the endpoint's socket and opens no descriptor of its
    // own.
    scope = rcmgr_->openConnection(dir, false, raddr);
  } catch (...) {
    c->close(0, "resource limit");
    throw;
  }
  return std::make_shared<QuicConn>(c, ep, shared_from_this(), dir, self_, remote, laddr, raddr, std::move(scope));
}

CapableConnPtr QuicTransport::dial(const Ctx& ctx, const Multiaddr& raddr, const PeerId& peer) {
  auto a = quicAddr(raddr);
  if (!a) throw Error("quic: cannot dial " + raddr.toString());
  // An address without /p2p is accepted as it is; one that names a peer must agree with the `peer`
  // argument.
  if (a->peer && !(*a->peer == peer))
    throw Error("quic: the address names peer " + a->peer->toString() + ", not " + peer.toString());
  auto sim = GetSimultaneousConnect(ctx);
  if (sim && !sim->isClient) return awaitSimultaneous(ctx, a->host, a->port, a->family, peer);
  auto ep = mgr_->dialEndpoint(self_.bytes(), a->family, tls_);
  // The expected id goes into the dial, so the certificate check rejects any other peer.
  auto c = ep->dial(ctx, a->host, a->port, peer.bytes());
  return adopt(c, ep, Direction::Outbound);
}

namespace {
// The remote address of a connection in the form a waiter names it.
std::string hostPort(const Multiaddr& m) {
  const auto& c = m.components();
  return c.size() >= 2 ? c[0].valueText() + ":" + c[1].valueText() : "";
}
}  // namespace

CapableConnPtr QuicTransport::awaitSimultaneous(const Ctx& ctx, const std::string& host, uint16_t port, int family,
                                                const PeerId& peer) {
  // Uses the endpoint dialEndpoint prefers, the listening one, so the probes leave from the port
  // the peer will connect to.
  auto ep = mgr_->dialEndpoint(self_.bytes(), family, tls_);
  auto w = std::make_shared<SimWaiter>();
  // The address goes through a Multiaddr and hostPort just like an accepted one, so claim can
  // compare plain strings.
  w->remote = hostPort(Multiaddr::parse((family == AF_INET6 ? "/ip6/" : "/ip4/") + host + "/udp/" +
                                        std::to_string(port)));
  w->peer = peer;
  {
    std::lock_guard l(simMu_);
    // Registered before the first probe, so a connection that arrives at once already finds its
    // waiter.
    simWaiters_.push_back(w);
  }
  std::unique_lock l(simMu_);
  while (!w->conn && !ctx->done()) {
    // simMu_ is released while sending so that claim can deliver a connection meanwhile.
    l.unlock();
    // A datagram no QUIC endpoint takes for one of its own: short, fixed bit clear.
    std::string probe = randomBytes(8 + size_t(uint8_t(randomBytes(1)[0]) % 24));
    probe[0] = char(uint8_t(probe[0]) & 0x3f);
    try {
      ep->sendProbe(host, port, probe);
    } catch (const std::exception&) {
    }
    l.lock();
    // A claim ends the wait early. The end of ctx does not, so it is noticed only after the
    // current interval of up to 10 ms.
    simCv_.wait_for(l, kSimProbeInterval, [&] { return w->conn != nullptr; });
  }
  // Runs with simMu_ held, so no claim can fill the waiter afterwards. conn is tested before the
  // error, so a connection that came just as the context ended is still returned.
  std::erase(simWaiters_, w);
  if (w->conn) return w->conn;
  throw Error("quic: no connection from " + host + ":" + std::to_string(port) + ": " + ctx->err().value_or(""));
}

// Called only from QuicListener::accept, so a simultaneous connect completes only while someone is
// accepting on a listener of this transport.
bool QuicTransport::claim(const std::shared_ptr<QuicConn>& c) {
  std::string from = hostPort(c->remoteMultiaddr());
  std::lock_guard l(simMu_);
  // A waiter takes one connection, so two waits for the same peer and address need two. Waiters
  // share simCv_, hence notify_all; each rechecks its own conn.
  for (auto& w : simWaiters_)
    if (!w->conn && w->remote == from && w->peer == c->remotePeer()) {
      w->conn = c;
      simCv_.notify_all();
      return true;
    }
  return false;
}

class QuicListener : public Listener {
 public:
  QuicListener(QuicTransportPtr t, quic::EndpointPtr ep, Multiaddr addr)
      : t_(std::move(t)), ep_(std::move(ep)), addr_(std::move(addr)) {}
  ~QuicListener() override { close(); }

  // Gated, refused and claimed connections are passed over and the loop continues. An error from
  // the endpoint's accept, such as an ended context, leaves the loop and reaches the caller.
  CapableConnPtr accept(const Ctx& ctx) override {
    for (;;) {
      auto c = ep_->accept(ctx);
      Multiaddr laddr = quicMultiaddr(c->localAddr()), raddr = quicMultiaddr(c->remoteAddr());
      if (t_->gater_ && !t_->gater_->interceptAccept(laddr, raddr)) {
        c->close(0, "gated");
        continue;
      }
      std::shared_ptr<QuicConn> qc;
      try {
        qc = t_->adopt(c, ep_, Direction::Inbound);
      } catch (const std::exception&) {
        continue;  // refused: the connection is closed, the listener goes on
      }
      if (!t_->claim(qc)) return qc;
    }
  }
  Multiaddr multiaddr() override { return addr_; }
  void close() override {
    std::lock_guard l(mu_);
    // The destructor calls close again, so the flag keeps the endpoint from being released twice.
    // Releasing it also ends connections dialled from it.
    if (closed_) return;
    closed_ = true;
    t_->connManager()->release(ep_);
  }

 private:
  QuicTransportPtr t_;
  quic::EndpointPtr ep_;
  Multiaddr addr_;
  std::mutex mu_;
  bool closed_ = false;
};

ListenerPtr QuicTransport::listen(const Multiaddr& laddr) {
  auto a = quicAddr(laddr);
  if (!a || a->peer) throw Error("quic: cannot listen on " + laddr.toString());
  auto ep = mgr_->listenEndpoint(self_.bytes(), a->host, a->port, tls_);
  std::string fam = a->family == AF_INET6 ? "/ip6/" : "/ip4/";
  // Built from ep->port(), so listening on port 0 reports the port the system chose.
  Multiaddr bound = Multiaddr::parse(fam + a->host + "/udp/" + std::to_string(ep->port()) + "/quic-v1");
  return std::make_shared<QuicListener>(shared_from_this(), ep, bound);
}

// The endpoints belong to the connection manager, which other transports may share, so they stay
// open.
void QuicTransport::close() {}

// ---- its connections ----

QuicConn::QuicConn(quic::ConnPtr c, quic::EndpointPtr ep, QuicTransportPtr t, Direction dir, PeerId local,
                   PeerId remote, Multiaddr laddr, Multiaddr raddr, std::shared_ptr<ConnScope> scope)
    : c_(std::move(c)),
      ep_(std::move(ep)),
      t_(std::move(t)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      laddr_(std::move(laddr)),
      raddr_(std::move(raddr)),
      scope_(std::move(scope)) {
  // Construction follows the handshake and the checks in adopt, so `opened` marks when the
  // connection became usable, not when dialling began.
  stats_.direction = dir;
  stats_.opened = clock().nowNanos();
}

// The flag is read through t_, which the connection keeps alive; NewTransport has settled it
// before any connection exists.
size_t QuicConn::MaxDatagramSize() { return t_->datagramsSupported ? kQuicMaxDatagramSize : 0; }

void QuicConn::SendDatagram(std::string_view data) {
  if (!t_->datagramsSupported) throw Error("datagrams not supported");
  c_->sendDatagram(data);
}

std::string QuicConn::ReceiveDatagram(const Ctx& ctx) {
  if (!t_->datagramsSupported) throw Error("datagrams not supported");
  return c_->receiveDatagram(ctx);
}

}  // namespace th::libp2p
