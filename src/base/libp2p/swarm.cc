/*
 * Keeps a table of connections per peer, fed by accept loops, by dials that race a peer's
 * addresses, and by connections handed in from elsewhere. All of them enter through addConn, which
 * records the connection, reports it and starts its serving loop; forget takes it out when that
 * loop ends. Callers dialling the same peer share one DialJob that holds the result. mu_ guards
 * the shared tables and is released before callbacks, dials or stream handlers run. Accept loops,
 * serving loops and joined dials run under life_, which close and the destructor cancel.
 */
#include "base/libp2p/swarm.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <future>
#include <set>
#include <thread>

#include "base/smallthread.h"
#include "base/clock.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/relay.h"

namespace th::libp2p {

const char* connectednessName(Connectedness c) {
  switch (c) {
    case Connectedness::Connected: return "connected";
    case Connectedness::Limited: return "limited";
    default: return "not connected";
  }
}

namespace {

bool isOpen(const ConnPtr& c) { return !c->isClosed(); }
// A relay may set no limit, so the address is checked too: such a connection is not limited, yet
// it is not direct either.
bool isRelayed(const ConnPtr& c) { return c->stat().limited || isRelayAddr(c->remoteMultiaddr()); }

}  // namespace

// Only the leading component is looked up. The lookup blocks and cannot be cancelled, so it runs
// on a detached thread while the caller waits at most `timeout`.
std::vector<Multiaddr> resolveAddr(const Multiaddr& a, std::chrono::nanoseconds timeout) {
  if (a.empty()) return {a};
  const Component& first = a.components().front();
  if (first.code == proto::dnsaddr) throw Error("cannot dial " + a.toString() + ": /dnsaddr addresses are not resolved");
  if (first.code == proto::dns6) throw Error("cannot dial " + a.toString() + ": only IPv4 is dialled");
  if (first.code != proto::dns && first.code != proto::dns4) return {a};
  std::string name = first.valueText();
  // Shared with the thread, so an answer that comes after the caller timed out still has a live
  // promise to go to.
  auto result = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = result->get_future();
  std::thread([name, result] {
    addrinfo hints{}, *res = nullptr;
    // AF_INET makes each answer a sockaddr_in, which the cast below relies on; naming one socket
    // type avoids getting every address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    std::vector<std::string> ips;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
      std::set<std::string> seen;
      // The cap counts distinct addresses, as repeats never enter `ips`.
      for (auto* p = res; p && ips.size() < 16; p = p->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) && seen.insert(buf).second) ips.push_back(buf);
      }
      freeaddrinfo(res);
    }
    // Set after a failed lookup as well, with an empty list, so the caller gets "no IPv4 address"
    // at once instead of waiting for the time-out.
    result->set_value(std::move(ips));
  }).detach();
  if (fut.wait_for(timeout) != std::future_status::ready) throw Error("resolve " + name + ": timed out");
  auto ips = fut.get();
  if (ips.empty()) throw Error("resolve " + name + ": no IPv4 address");
  // With two answers, /dns4/host/udp/4001 leaves /udp/4001 here and becomes two addresses, each
  // /ip4/<answer>/udp/4001.
  std::vector<Component> rest(a.components().begin() + 1, a.components().end());
  std::vector<Multiaddr> out;
  for (auto& ip : ips)
    out.push_back(Multiaddr::parse("/ip4/" + ip).encapsulate(Multiaddr::fromComponents(rest)));
  return out;
}

// self_ is computed from key_, so key_ must stay declared before self_ in the class: members are
// initialised in that order.
Swarm::Swarm(PrivateKey key, std::shared_ptr<Peerstore> ps, std::shared_ptr<ConnManager> cm,
             std::chrono::nanoseconds dialTimeout)
    : key_(std::move(key)),
      self_(PeerId::fromPublicKey(key_.publicKey())),
      ps_(std::move(ps)),
      cm_(std::move(cm)),
      dialTimeout_(dialTimeout),
      life_(Context::withCancel(Context::background())) {}

// The loops hold the swarm only weakly but own a copy of life_, so cancelling it still reaches
// them; each serving loop then closes its own connection.
Swarm::~Swarm() { life_->cancel(); }

void Swarm::addTransport(TransportPtr t) {
  std::lock_guard l(mu_);
  transports_.push_back(std::move(t));
}

void Swarm::setRelayDialer(RelayDialer d) {
  std::lock_guard l(mu_);
  relayDialer_ = std::move(d);
}

void Swarm::setStreamHandler(std::function<void(const StreamPtr&, const ConnPtr&)> h) {
  std::lock_guard l(mu_);
  handler_ = std::move(h);
}

void Swarm::setResourceManager(ResourceManagerPtr rm) {
  std::lock_guard l(mu_);
  rcmgr_ = std::move(rm);
}

ResourceManagerPtr Swarm::resourceManager() {
  std::lock_guard l(mu_);
  return rcmgr_ ? rcmgr_ : nullResourceManager();
}

Swarm::StreamCounts Swarm::streamCounts() { return {refusedStreams_.load(), threadlessStreams_.load()}; }

// Addresses are taken in order, and listeners already started stay up when a later address throws.
void Swarm::listen(const std::vector<Multiaddr>& addrs) {
  for (auto& a : addrs) {
    TransportPtr t;
    {
      std::lock_guard l(mu_);
      for (auto& cand : transports_) {
        auto codes = cand->protocols();
        // One matching component anywhere in the address is enough, and the transport added first
        // wins.
        for (auto& c : a.components())
          if (std::find(codes.begin(), codes.end(), c.code) != codes.end()) t = cand;
        if (t) break;
      }
    }
    if (!t) throw Error("no transport for listen address " + a.toString());
    ListenerPtr ln = t->listen(a);
    {
      std::lock_guard l(mu_);
      listeners_.push_back(ln);
    }
    // Held weakly, since a strong pointer in the loop would keep the swarm alive for as long as it
    // listens.
    std::weak_ptr<Swarm> w = shared_from_this();
    Ctx life = life_;
    std::thread([w, ln, life] {
      for (;;) {
        CapableConnPtr c;
        try {
          c = ln->accept(life);
        } catch (const std::exception&) {
          if (life->done()) return;
          auto s = w.lock();
          if (!s) return;
          {
            std::lock_guard l(s->mu_);
            if (s->closed_) return;
          }
          // A listener that ended on its own stops; one bad handshake does not.
          if (ln->multiaddr().empty()) return;
          // Keeps an accept that fails again and again from spinning: at most about 100 tries a
          // second.
          sleepFor(std::chrono::milliseconds(10));
          continue;
        }
        auto s = w.lock();
        if (!s) {
          c->close();
          return;
        }
        // addConn throws once the swarm is closed, having closed the connection itself. Nothing
        // may escape here, as an exception leaving a thread's function ends the process.
        try {
          s->addConn(c);
        } catch (const std::exception&) {
        }
      }
    }).detach();
  }
}

std::vector<Multiaddr> Swarm::listenAddresses() {
  std::lock_guard l(mu_);
  std::vector<Multiaddr> out;
  for (auto& ln : listeners_) out.push_back(ln->multiaddr());
  return out;
}

std::vector<ConnPtr> Swarm::conns() {
  std::lock_guard l(mu_);
  std::vector<ConnPtr> out;
  for (auto& [p, cs] : conns_) out.insert(out.end(), cs.begin(), cs.end());
  return out;
}

// Returns a copy, so callers can walk it without mu_. It may still hold closed connections that
// forget has not reached yet, hence the isOpen checks in the callers.
std::vector<ConnPtr> Swarm::connsToPeer(const PeerId& p) {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  return it == conns_.end() ? std::vector<ConnPtr>{} : it->second;
}

std::vector<PeerId> Swarm::peers() {
  std::lock_guard l(mu_);
  std::vector<PeerId> out;
  for (auto& [p, cs] : conns_)
    if (!cs.empty()) out.push_back(p);
  return out;
}

Connectedness Swarm::connectedness(const PeerId& p) {
  bool limited = false;
  for (auto& c : connsToPeer(p)) {
    if (!isOpen(c)) continue;
    if (!c->stat().limited) return Connectedness::Connected;
    limited = true;
  }
  return limited ? Connectedness::Limited : Connectedness::NotConnected;
}

// Leaves the table alone: an entry goes when the connection's serving loop ends and calls forget.
void Swarm::closePeer(const PeerId& p) {
  for (auto& c : connsToPeer(p)) c->close();
}

// Later entries overwrite earlier ones, so the newest open connection wins, and an unlimited one
// beats any limited one. `directOnly` also drops relayed connections without a limit, which
// otherwise count as full ones.
ConnPtr Swarm::bestConn(const PeerId& p, bool allowLimited, bool directOnly) {
  ConnPtr best, limited;
  for (auto& c : connsToPeer(p)) {
    if (!isOpen(c)) continue;
    if (directOnly && isRelayed(c)) continue;
    if (c->stat().limited) {
      limited = c;  // the newest of them
      continue;
    }
    best = c;
  }
  if (best) return best;
  return allowLimited ? limited : nullptr;
}

// Ids only grow, and the map is walked in id order, so callbacks run in the order they were
// registered.
uint64_t Swarm::notify(Notifiee n) {
  std::lock_guard l(mu_);
  uint64_t id = nextNotifiee_++;
  notifiees_[id] = std::move(n);
  return id;
}

void Swarm::stopNotify(uint64_t id) {
  std::lock_guard l(mu_);
  notifiees_.erase(id);
}

// Works on a copy of the callbacks, so they may call notify or stopNotify; one removed meanwhile
// can still get this event. A callback that throws does not keep the others from being told.
void Swarm::emit(bool opened, const ConnPtr& c) {
  std::vector<Notifiee> ns;
  {
    std::lock_guard l(mu_);
    for (auto& [id, n] : notifiees_) ns.push_back(n);
  }
  for (auto& n : ns) {
    try {
      if (opened && n.connected) n.connected(c);
      if (!opened && n.disconnected) n.disconnected(c);
    } catch (const std::exception&) {
    }
  }
}

// The order matters: the connection is in the table before `connected` runs, so callbacks can find
// it, and serving starts only afterwards, so `disconnected` cannot come first.
ConnPtr Swarm::addConn(const CapableConnPtr& cc) {
  auto c = std::make_shared<Conn>(cc);
  PeerId remote = c->remotePeer();
  size_t total = 0;
  {
    std::lock_guard l(mu_);
    // Checked under the same lock as the insertion. close sets closed_ and copies the table in one
    // step, so a connection is either in that copy or refused here.
    if (closed_) {
      cc->close();
      throw Error("swarm closed");
    }
    conns_[remote].push_back(c);
    for (auto& [p, cs] : conns_) total += cs.size();
  }
  emit(true, c);
  serve(c);
  // The total includes the new connection: with a high water of 100, the 101st starts a trim. It
  // runs on its own thread, so the caller does not wait for it.
  if (int(total) > cm_->highWater()) spawnSmall([cm = cm_] { cm->trimOpenConns(); });
  return c;
}

void Swarm::serve(const ConnPtr& c) {
  std::weak_ptr<Swarm> w = shared_from_this();
  Ctx life = life_;
  // Without a thread to serve it the connection cannot be used: it closes, and the closing
  // is reported as for any other.
  bool started = spawnSmall([w, c, life] {
    for (;;) {
      StreamPtr s;
      // Any failure ends the loop, whether the connection closed or life_ was cancelled.
      try {
        s = c->acceptStream(life);
      } catch (const std::exception&) {
        break;
      }
      auto sw = w.lock();
      if (!sw) break;
      std::function<void(const StreamPtr&, const ConnPtr&)> h;
      ResourceManagerPtr rm;
      {
        // Read anew for each stream, so a handler or manager set later also applies to connections
        // already open.
        std::lock_guard l(sw->mu_);
        h = sw->handler_;
        rm = sw->rcmgr_;
      }
      if (!h) {
        s->reset(0);
        continue;
      }
      std::shared_ptr<StreamScope> scope;
      if (rm) {
        PeerId peer = c->remotePeer();
        scope = rm->openInboundStream(peer, sw->cm_->isProtected(peer));
        if (!scope) {
          sw->refusedStreams_++;
          s->reset(0);
          continue;
        }
      }
      // The closure holds `scope`, so the admission lasts at least until the handler has returned.
      bool started = spawnSmall([h, s, c, scope] {
        try {
          h(s, c);
        } catch (const std::exception&) {
          s->reset(0);
        }
      });
      if (!started) {
        sw->threadlessStreams_++;
        s->reset(0);
      }
    }
    // Closed before it is forgotten, so `disconnected` callbacks see a closed connection. If the
    // swarm is gone, there is no table left to update.
    c->close();
    if (auto sw = w.lock()) sw->forget(c);
  });
  if (started) return;
  c->close();
  forget(c);
}

// Only the call that really removes the entry reports it. A peer's last connection takes its key
// along, and the report waits until mu_ is released.
void Swarm::forget(const ConnPtr& c) {
  bool removed = false;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(c->remotePeer());
    if (it != conns_.end()) {
      auto& v = it->second;
      auto pos = std::find(v.begin(), v.end(), c);
      if (pos != v.end()) v.erase(pos), removed = true;
      if (v.empty()) conns_.erase(it);
    }
  }
  if (removed) emit(false, c);
}

// Relayed addresses go to the relay dialer, the others to the first non-proxy transport that can
// dial them. Either is copied out under mu_ and called without it.
CapableConnPtr Swarm::dialAddr(const Ctx& ctx, const Multiaddr& a, const PeerId& p) {
  if (isRelayAddr(a)) {
    RelayDialer d;
    {
      std::lock_guard l(mu_);
      d = relayDialer_;
    }
    if (!d) throw Error("no relay client for " + a.toString());
    return d(ctx, a, p);
  }
  TransportPtr t;
  {
    std::lock_guard l(mu_);
    for (auto& cand : transports_)
      if (!cand->proxy() && cand->canDial(a)) {
        t = cand;
        break;
      }
  }
  if (!t) throw Error("no transport for " + a.toString());
  return t->dial(ctx, a, p);
}

// The context comes from life_, not from the caller who started the dial, because others may have
// joined: one caller giving up must not end it for the rest. The caller's options therefore have
// to be put on again here.
void Swarm::runDial(const std::shared_ptr<DialJob>& job, const PeerId& p, bool forceDirect,
                    std::chrono::nanoseconds timeout, std::optional<SimConnect> sim) {
  Ctx ctx = Context::withTimeout(life_, timeout);
  if (forceDirect) ctx = WithForceDirectDial(ctx, "direct dial");
  if (sim) ctx = WithSimultaneousConnect(ctx, sim->isClient, sim->reason);
  // Takes the job out of dials_ before marking it done, so later callers start afresh. The key may
  // already hold a newer job if the starter gave up, hence the comparison.
  auto finish = [&](ConnPtr c, std::string err) {
    {
      std::lock_guard l(mu_);
      auto it = dials_.find({p, forceDirect});
      if (it != dials_.end() && it->second == job) dials_.erase(it);
    }
    std::lock_guard l(job->mu);
    job->done = true;
    job->conn = std::move(c);
    job->err = std::move(err);
    job->cv.notify_all();
  };
  std::vector<Multiaddr> addrs;
  std::vector<std::string> errs;
  for (auto& a : ps_->addrs(p)) {
    if (forceDirect && isRelayAddr(a)) continue;
    try {
      // Per address, with names looked up one after another: a 60 s dial allows each 5 s, a 2 s
      // dial 2 s. This time counts against the dial's own time-out, which is already running.
      auto ttl = std::min<std::chrono::nanoseconds>(std::chrono::seconds(5), timeout);
      for (auto& r : resolveAddr(a, ttl)) addrs.push_back(r);
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
  if (addrs.empty()) {
    finish(nullptr, errs.empty() ? "no addresses" : errs.front());
    return;
  }
  std::vector<Multiaddr> todo;
  // Tested on resolved addresses, the same ones dialRace records, so one address of a name can be
  // skipped while another is dialled.
  for (auto& a : addrs)
    if (!backoff_.backedOff(p, a)) todo.push_back(a);
  if (todo.empty()) {
    finish(nullptr, "dial backoff");
    return;
  }
  auto [c, err] = dialRace(ctx, p, todo, true);
  finish(c, err);
}

std::pair<ConnPtr, std::string> Swarm::dialRace(const Ctx& ctx, const PeerId& p, const std::vector<Multiaddr>& todo,
                                                bool backoff) {
  // Every address at once; the first connection wins, later ones join the swarm as well.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending;
    ConnPtr won;
    std::vector<std::string> errs;
  };
  // Shared because the slower attempts go on after this function has returned with the winner.
  auto race = std::make_shared<Race>();
  // Set in full before the first thread starts, or an early failure could bring it to zero while
  // other addresses are still to be tried.
  race->pending = todo.size();
  auto self = shared_from_this();
  for (auto& a : todo) {
    bool started = spawnSmall([self, race, ctx, a, p, backoff] {
      ConnPtr c;
      std::string err;
      try {
        c = self->addConn(self->dialAddr(ctx, a, p));
      } catch (const std::exception& e) {
        err = a.toString() + ": " + e.what();
        if (backoff) self->backoff_.addBackoff(p, a);
      }
      std::lock_guard l(race->mu);
      race->pending--;
      if (c && !race->won) race->won = c;
      if (!err.empty()) race->errs.push_back(err);
      race->cv.notify_all();
    });
    // Counted as a failed attempt; otherwise `pending` would never reach zero and the wait below
    // would not end.
    if (!started) {
      std::lock_guard l(race->mu);
      race->pending--;
      race->errs.push_back(a.toString() + ": no thread for the dial");
    }
  }
  std::unique_lock l(race->mu);
  // Of three addresses, the first to connect ends the wait even with two pending; if all fail,
  // `pending` goes from 3 to 0 and the errors are joined. There is no deadline here: it relies on
  // the dials ending with ctx.
  race->cv.wait(l, [&] { return race->won || race->pending == 0; });
  if (race->won) return {race->won, ""};
  std::string all;
  for (auto& e : race->errs) all += (all.empty() ? "" : "; ") + e;
  return {nullptr, "all dials failed: " + all};
}

// Does not look for an existing connection, so it can open a direct one beside a relayed one.
// Names are passed to the transports unresolved.
ConnPtr Swarm::dialAddrs(const Ctx& ctx, const PeerId& p, const std::vector<Multiaddr>& addrs) {
  if (p == self_) throw Error("dial to self attempted");
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("swarm closed");
  }
  std::vector<Multiaddr> todo;
  for (auto& a : addrs)
    if (!isRelayAddr(a)) todo.push_back(a);
  if (todo.empty()) throw Error("failed to dial " + p.toString() + ": no addresses");
  auto [c, err] = dialRace(ctx, p, todo, false);
  if (!c) throw Error("failed to dial " + p.toString() + ": " + err);
  return c;
}

ConnPtr Swarm::dialPeer(const Ctx& ctx, const PeerId& p) {
  if (p == self_) throw Error("dial to self attempted");
  bool forceDirect = GetForceDirectDial(ctx).has_value();
  bool allowLimited = GetAllowLimitedConn(ctx).has_value();
  // Forcing a direct dial overrides leave to use a limited connection.
  if (auto c = bestConn(p, allowLimited && !forceDirect, forceDirect)) return c;
  // With a limited connection in hand and no leave to use it, only a direct one can help:
  // another relayed one would be limited as well.
  bool heldLimited = !forceDirect && !allowLimited && bestConn(p, true);
  if (heldLimited) forceDirect = true;
  std::shared_ptr<DialJob> job;
  bool start = false;
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("swarm closed");
    // The key includes forceDirect, so a caller who needs a direct connection never joins an
    // attempt that may end up relayed. A new slot is null, which marks this caller as the starter.
    auto& slot = dials_[{p, forceDirect}];
    if (!slot) {
      slot = std::make_shared<DialJob>();
      start = true;
    }
    job = slot;
  }
  if (start) {
    // The starter's time-out and simultaneous-connect option hold for the whole attempt; those who
    // join only bound their own wait with their ctx.
    auto timeout = GetDialPeerTimeout(ctx).value_or(dialTimeout_);
    auto sim = GetSimultaneousConnect(ctx);
    auto self = shared_from_this();
    if (!spawnSmall([self, job, p, forceDirect, timeout, sim] { self->runDial(job, p, forceDirect, timeout, sim); })) {
      {
        std::lock_guard l(mu_);
        auto it = dials_.find({p, forceDirect});
        if (it != dials_.end() && it->second == job) dials_.erase(it);
      }
      std::lock_guard l(job->mu);
      job->done = true;
      job->err = "no thread for the dial";
    }
  }
  std::unique_lock l(job->mu);
  if (!ctx->wait(job->cv, l, [&] { return job->done; })) {
    // Released before mu_ is taken: the two locks are never held together, so they cannot
    // deadlock.
    l.unlock();
    // Its starter gave up: the attempt runs out by itself, and a caller from now on starts a
    // fresh one instead of joining one that is ending.
    if (start) {
      std::lock_guard g(mu_);
      auto it = dials_.find({p, forceDirect});
      if (it != dials_.end() && it->second == job) dials_.erase(it);
    }
    throw Error("failed to dial " + p.toString() + ": " + *ctx->err());
  }
  if (!job->conn) {
    // The peer is reachable, only not in a way this caller accepts, so that is reported rather
    // than the dial's errors.
    if (heldLimited) throw Error("limited connection");
    throw Error("failed to dial " + p.toString() + ": " + job->err);
  }
  ConnPtr c = job->conn;
  l.unlock();
  if (c->stat().limited && !allowLimited) {
    // Another (direct) connection may have come up meanwhile.
    if (auto d = bestConn(p, false)) return d;
    throw Error("limited connection");
  }
  return c;
}

// Works on copies outside mu_, because ending connections makes their serving loops call forget,
// which takes that lock. life_ is cancelled first, so an accept loop whose listener closes sees it
// and leaves instead of retrying. A second call does nothing.
void Swarm::close() {
  std::vector<ListenerPtr> lns;
  std::vector<ConnPtr> cs;
  std::vector<TransportPtr> ts;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    lns = listeners_;
    for (auto& [p, v] : conns_) cs.insert(cs.end(), v.begin(), v.end());
    ts = transports_;
  }
  life_->cancel();
  for (auto& ln : lns) ln->close();
  for (auto& c : cs) c->close();
  for (auto& t : ts) t->close();
}

}  // namespace th::libp2p
