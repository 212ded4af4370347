/*
 * Upgrades a relayed connection to a direct one by swapping addresses over it and dialling from
 * both ends at once. connected() starts initiate() on a detached thread for an inbound relayed
 * connection, while handleStream() answers on the other end; both finish in punch(), with opposite
 * roles. Success is judged by whether the swarm holds a direct connection, not by how the dial
 * ended. mu_ guards the set of peers with a running upgrade and the observer, and is not held
 * during network work.
 */
#include "base/libp2p/holepunch.h"

#include <thread>

#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/multistream.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/publicaddr.h"
#include "base/libp2p/relay.h"

namespace th::libp2p {

std::string HolePunchMessage::encode() const {
  std::string out;
  pb::putVarint(out, 1, type);
  for (auto& a : addrs) pb::putBytes(out, 2, a.bytes());
  return out;
}

HolePunchMessage HolePunchMessage::decode(std::string_view body) {
  HolePunchMessage m;
  bool typed = false;
  pb::Reader r(body, "hole punch message");
  pb::Field f;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 0) {
      // Clamped rather than cut to 32 bits: 4294967396 would otherwise wrap to 100 and pass as
      // CONNECT, whereas the clamped value is rejected below as unknown.
      m.type = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu));
      typed = true;
    } else if (f.number == 2 && f.wire == 2 && m.addrs.size() < kMaxHolePunchAddrs) {
      try {
        m.addrs.push_back(Multiaddr::fromBytes(f.bytes));
      } catch (const Error&) {
        // An address we cannot read is left out.
      }
    }
  }
  if (!typed) throw Error("hole punch message: no type");
  if (m.type != CONNECT && m.type != SYNC) throw Error("hole punch message: unknown type " + std::to_string(m.type));
  return m;
}

std::vector<Multiaddr> holePunchAddrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (auto& a : addrs) {
    if (isRelayAddr(a) || !a.find(proto::quicV1) || !a.find(proto::udp)) continue;
    // The peer id is split off before comparing, so one address given with and without it is kept
    // once, in its first position.
    Multiaddr bare = a.splitPeerId().first;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
  }
  return out;
}

namespace {

bool relayed(const ConnPtr& c) { return isRelayAddr(c->remoteMultiaddr()); }

void send(const Ctx& ctx, Stream& s, const HolePunchMessage& m) { s.write(ctx, pb::delimited(m.encode())); }

HolePunchMessage receive(const Ctx& ctx, Stream& s, uint32_t want) {
  auto m = HolePunchMessage::decode(readDelimitedMessage(ctx, s, kMaxHolePunchMessage));
  if (m.type != want) throw Error("hole punch: unexpected message type " + std::to_string(m.type));
  return m;
}

}  // namespace

HolePuncher::HolePuncher(SwarmPtr swarm, std::function<std::vector<Multiaddr>()> ownAddrs, HolePunchOptions opts,
                         Ctx life)
    : swarm_(std::move(swarm)), ownAddrs_(std::move(ownAddrs)), opts_(opts), life_(std::move(life)) {}

void HolePuncher::setObserver(std::function<void(const HolePunchResult&)> f) {
  std::lock_guard l(mu_);
  observer_ = std::move(f);
}

void HolePuncher::report(const HolePunchResult& r) {
  std::function<void(const HolePunchResult&)> f;
  {
    std::lock_guard l(mu_);
    // Called from a copy outside the lock, so an observer may itself call setObserver without
    // deadlock.
    f = observer_;
  }
  if (f) f(r);
}

std::vector<Multiaddr> HolePuncher::publicAddrs() {
  std::vector<Multiaddr> out;
  for (auto& a : holePunchAddrs(ownAddrs_()))
    if (isPublicAddr(a)) out.push_back(a);
  return out;
}

bool HolePuncher::directlyConnected(const PeerId& p) { return swarm_->bestConn(p, false, true) != nullptr; }

bool HolePuncher::punch(const PeerId& p, const std::vector<Multiaddr>& addrs, bool client, std::string& err) {
  // The time limit derives from life_, not from the exchange's context, so time spent on the
  // messages does not shorten the dial.
  Ctx ctx = Context::withTimeout(life_, opts_.dialTimeout);
  ctx = WithForceDirectDial(ctx, "hole punch");
  ctx = WithSimultaneousConnect(ctx, client, "hole punch");
  try {
    swarm_->dialAddrs(ctx, p, addrs);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // The peer's own dial may have succeeded while ours threw, so this can be true with err set;
  // callers clear the error on success.
  return directlyConnected(p);
}

void HolePuncher::connected(const ConnPtr& c) {
  // Just the accepting end starts. If both ends did, both would dial in the server role.
  if (!relayed(c) || c->stat().direction != Direction::Inbound) return;
  PeerId p = c->remotePeer();
  if (directlyConnected(p)) return;
  {
    std::lock_guard l(mu_);
    // A second relayed connection from a peer whose upgrade is still running starts nothing.
    if (!active_.insert(p).second) return;
  }
  // The thread does nothing if the puncher is gone before it starts; once locked, the pointer
  // keeps it alive until the thread ends.
  std::weak_ptr<HolePuncher> w = weak_from_this();
  std::thread([w, c, p] {
    auto self = w.lock();
    if (!self) return;
    self->report(self->initiate(c));
    // Locked only after report(), which takes mu_ itself and would deadlock otherwise.
    std::lock_guard l(self->mu_);
    self->active_.erase(p);
  }).detach();
}

HolePunchResult HolePuncher::initiate(const ConnPtr& relayedConn) {
  HolePunchResult r;
  r.peer = relayedConn->remotePeer();
  r.initiator = true;
  auto ours = publicAddrs();
  if (ours.empty()) {
    r.error = "no public addresses to offer";
    return r;
  }
  for (int i = 0; i < opts_.attempts && !life_->done(); i++) {
    // Checked anew each round, since the peer's dial may have landed after the previous punch()
    // gave up.
    if (directlyConnected(r.peer)) {
      r.success = true;
      r.error.clear();
      return r;
    }
    if (relayedConn->isClosed()) {
      r.error = "relayed connection closed";
      return r;
    }
    r.attempts = i + 1;
    std::vector<Multiaddr> theirs;
    std::chrono::nanoseconds rtt{};
    StreamPtr s;
    try {
      Ctx ctx = Context::withTimeout(life_, opts_.exchangeTimeout);
      s = relayedConn->openStream(ctx);
      selectProtocol(ctx, s, {kHolePunchProtocol});
      // Timing starts after the protocol is agreed, so negotiation does not inflate the round
      // trip. If CONNECT and its reply take 80 ms, SYNC needs about 40 ms to arrive, and waiting
      // 40 ms makes both ends dial together.
      auto t0 = std::chrono::steady_clock::now();
      send(ctx, *s, {HolePunchMessage::CONNECT, ours});
      theirs = holePunchAddrs(receive(ctx, *s, HolePunchMessage::CONNECT).addrs);
      rtt = std::chrono::steady_clock::now() - t0;
      send(ctx, *s, {HolePunchMessage::SYNC, {}});
      s->closeWrite();
    } catch (const std::exception& e) {
      if (s) s->reset(0);
      r.error = std::string("hole punch exchange: ") + e.what();
      return r;  // a peer that does not speak the protocol gets no second try
    }
    if (theirs.empty()) {
      r.error = "the peer offered no addresses";
      return r;
    }
    // The other side dials when SYNC arrives, half a round trip from now.
    if (life_->waitDone(rtt / 2)) break;
    if (punch(r.peer, theirs, false, r.error)) {
      r.success = true;
      r.error.clear();
      return r;
    }
  }
  // A failure left by the last dial is kept; the general text covers a stop that came before one
  // was recorded.
  if (r.error.empty()) r.error = "hole punch stopped";
  return r;
}

void HolePuncher::handleStream(const Ctx& ctx, const NetStreamPtr& s) {
  HolePunchResult r;
  r.peer = s->conn()->remotePeer();
  if (!relayed(s->conn())) {
    s->reset(0);
    return;
  }
  std::vector<Multiaddr> theirs;
  try {
    Ctx c = Context::withTimeout(ctx, opts_.exchangeTimeout);
    theirs = holePunchAddrs(receive(c, *s, HolePunchMessage::CONNECT).addrs);
    // Sent even when publicAddrs() is empty: the starting side still completes the exchange with
    // SYNC and then ends with its own error.
    send(c, *s, {HolePunchMessage::CONNECT, publicAddrs()});
    receive(c, *s, HolePunchMessage::SYNC);
    s->closeWrite();
  } catch (const std::exception& e) {
    s->reset(0);
    r.error = std::string("hole punch exchange: ") + e.what();
    report(r);
    return;
  }
  // One stream is one round here. The starting side opens a new stream per attempt, so three
  // failed rounds give three reports on this end and one on the other.
  r.attempts = 1;
  if (theirs.empty()) {
    r.error = "the peer offered no addresses";
  } else if (punch(r.peer, theirs, true, r.error)) {
    r.success = true;
    r.error.clear();
  }
  report(r);
}

}  // namespace th::libp2p
