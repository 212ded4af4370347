// The node's relay reservation: the first one made by UseRelay, then a keeper task that
// renews it before it lapses and makes a new one when the connection to the relay changes;
// RelayStatus reports how the relay serves the node.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/context.h"
#include "base/libp2p/swarm.h"
#include "base/text.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"

namespace velda {

using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayConnectTimeout = 5s;
constexpr auto kKeeperTick = 5s;
constexpr auto kKeeperDebounce = 100ms;
constexpr auto kKeeperAttemptTimeout = 12s;

std::string rfc3339(int64_t nanos) {
  if (nanos == 0) return "0001-01-01T00:00:00Z";
  time_t secs = time_t(nanos / 1'000'000'000);
  int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

}  // namespace

th::Json relayHealthJson(const RelayHealth& h) {
  th::Json j = th::Json::object();
  j["connected"] = h.Connected;
  j["reservation_active"] = h.ReservationActive;
  j["reservation_expires"] = rfc3339(h.ReservationExpires);
  j["last_reserved_at"] = rfc3339(h.LastReservedAt);
  if (!h.LastError.empty()) j["last_error"] = h.LastError;
  return j;
}

RelayAddr parseRelayAddr(const PeerId& self, const std::string& text) {
  Multiaddr m;
  try {
    m = Multiaddr::parse(text);
  } catch (const std::exception& e) {
    throw Error(std::string("invalid relay multiaddr: ") + e.what());
  }
  auto [transport, id] = m.splitPeerId();
  if (!id) throw Error("relay multiaddr needs /p2p/<relay-id>: address does not end in /p2p/<peer id>");
  if (*id == self) throw Error("relay cannot be self");
  if (text.find("/quic-v1") == std::string::npos) throw Error("relay address must use QUIC v1");
  RelayAddr out{*id, {}};
  if (!transport.empty()) out.addrs.push_back(transport);
  return out;
}

RelayAddr parseRelayAddr(const Node& node, const std::string& text) { return parseRelayAddr(node.Host->ID(), text); }

ConnPtr newestRelayConnection(const std::vector<ConnPtr>& conns) {
  ConnPtr best;
  for (auto& c : conns) {
    if (!isDirectConn(c)) continue;
    if (!best || c->stat().opened > best->stat().opened) best = c;
  }
  return best;
}

std::chrono::nanoseconds relayRenewalDelay(std::chrono::nanoseconds remaining) {
  auto d = 4 * (remaining / 5);
  d = std::min<std::chrono::nanoseconds>(d, 300s);
  if (remaining > 120s) d = std::min<std::chrono::nanoseconds>(d, remaining - 60s);
  if (d <= 0ns) d = remaining;
  return d;
}

void Node::ensureRelayReservationWithReserve(const th::Ctx& ctx, const PeerId& relay,
                                             const std::vector<Multiaddr>& relayAddrs, relayReservationState& state,
                                             const std::string& relayAddr, const ReserveFn& reserve) {
  auto fail = [&](const std::string& text) {
    state.reset();
    throw Error(text);
  };
  // 1.-2. A direct connection to the relay, made when there is none.
  ConnPtr conn = newestRelayConnection(Host->Network().connsToPeer(relay));
  if (!conn) {
    if (!relayAddrs.empty()) Host->peerstore().addAddrs(relay, relayAddrs, kPermanentAddrTTL);
    clearPeerBackoff(Host, relay.toString());
    try {
      Host->Connect(th::Context::withTimeout(ctx, kRelayConnectTimeout), {relay, relayAddrs});
    } catch (const std::exception& e) {
      fail(std::string("connect relay: ") + e.what());
    }
    conn = newestRelayConnection(Host->Network().connsToPeer(relay));
    if (!conn) fail("relay connected without an active connection");
  }
  // 3. The reservation on this connection holds and is not due.
  int64_t now = th::clock().nowNanos();
  if (state.conn == conn && !conn->isClosed() && now < state.expires && now < state.renewAt) return;
  // 4.-5. Reserve.
  Reservation r;
  try {
    r = reserve(ctx, Host, {relay, relayAddrs});
  } catch (const std::exception& e) {
    fail(std::string("reserve relay: ") + e.what());
  }
  now = th::clock().nowNanos();
  // An expiry beyond what the clock can hold counts as the latest time it can.
  int64_t expires = r.expiration > INT64_MAX / 1'000'000'000 ? INT64_MAX : r.expiration * 1'000'000'000;
  if (r.expiration <= 0 || expires <= now) fail("relay reservation expired");
  // 6. The connection must still be the one it was made on.
  ConnPtr after = newestRelayConnection(Host->Network().connsToPeer(relay));
  if (after != conn || conn->isClosed()) fail("relay transport changed during reservation");
  // 7. When to renew.
  auto delay = relayRenewalDelay(std::chrono::nanoseconds(expires - now));
  // 8. The own circuit address.
  std::string circuit = relayAddr + "/p2p-circuit/p2p/" + Host->ID().toString();
  try {
    ValidatePeerRecord({1, Host->ID().toString(), {circuit}});
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // 9. Held.
  state.conn = conn;
  state.expires = expires;
  state.renewAt = delay.count() > INT64_MAX - now ? INT64_MAX : now + delay.count();
  std::unique_lock l(relayMu);
  relayAddresses = {circuit};
}

void Node::recordRelayHealth(const relayReservationState& state, const std::string& error) {
  std::unique_lock l(relayMu);
  if (!error.empty()) {
    relayHealth.LastError = error;
    relayHealth.ReservationActive = false;
    relayHealth.conn.reset();
    return;
  }
  relayHealth.LastError.clear();
  int64_t now = th::clock().nowNanos();
  if (state.conn && state.expires > now) {
    if (state.conn != relayHealth.conn || state.expires != relayHealth.ReservationExpires)
      relayHealth.LastReservedAt = now;
    relayHealth.conn = state.conn;
    relayHealth.ReservationExpires = state.expires;
    relayHealth.ReservationActive = true;
  }
}

// One keeper's wake-up and what it has done; its notifiee and its task share it.
struct relayKeeper {
  th::WakeChan wake;
  std::atomic<int64_t> lastEvent{0};  // when the newest event was posted
  std::atomic<uint64_t> posts{0}, passes{0};
  std::atomic<int64_t> debounceDue{0}, nextTick{0};
};

void Node::UseRelay(const th::Ctx& ctx, const std::string& relayAddr) {
  // 1. The address.
  RelayAddr relay = parseRelayAddr(*this, relayAddr);
  // 2. Fresh state; the relay is protected while the reservation is kept.
  auto state = std::make_shared<relayReservationState>();
  auto release = protectRelayPeers(Host, {relay.id.toString()}, kTagRelayTransport);
  // 3. Direct connections of the relay opening or closing wake the keeper. The callbacks run
  // on the stack's tasks: they look at the connection and post, never waiting.
  auto keeper = std::make_shared<relayKeeper>();
  PeerId rid = relay.id;
  auto onChange = [keeper, rid](const ConnPtr& c) {
    if (!c || c->remotePeer() != rid || isCircuitConn(c)) return;
    keeper->lastEvent = th::clock().nowNanos();
    keeper->posts++;
    keeper->wake.wake();
  };
  uint64_t notifiee = Host->Network().notify({onChange, onChange});
  // 4. The first attempt, in the caller, bounded like the keeper's: a relay that never
  // answers must not hold the caller.
  try {
    ensureRelayReservationWithReserve(th::Context::withTimeout(ctx, kKeeperAttemptTimeout), relay.id, relay.addrs, *state, relayAddr, Reserve);
  } catch (const std::exception& e) {
    Host->Network().stopNotify(notifiee);
    release();
    recordRelayHealth(*state, e.what());
    throw;
  }
  // 5. Recorded, and kept from now on.
  recordRelayHealth(*state, "");
  std::unique_lock l(keepersMu);
  if (keepersClosed_) {
    // Close() has already joined the keepers: a new one would never be joined.
    l.unlock();
    Host->Network().stopNotify(notifiee);
    release();
    throw Error("node closed");
  }
  th::Ctx kctx = th::Context::withCancel(ctx);
  // The node's end stops the keeper too.
  uint64_t lifeHook = life_->onDone([kctx] { kctx->cancel(); });
  keeper->nextTick = th::clock().nowNanos() + std::chrono::nanoseconds(kKeeperTick).count();
  keeper_ = keeper;
  keepers_.emplace_back([this, kctx, relay, relayAddr, state, keeper, notifiee, release, lifeHook] {
    keepRelay(kctx, relay.id, relay.addrs, relayAddr, state, keeper, notifiee, release, lifeHook);
  });
}

void Node::keepRelay(const th::Ctx& ctx, PeerId relay, std::vector<Multiaddr> addrs, std::string relayAddr,
                     std::shared_ptr<relayReservationState> state, std::shared_ptr<relayKeeper> k,
                     uint64_t notifiee, std::function<void()> release, uint64_t lifeHook) {
  const int64_t tick = std::chrono::nanoseconds(kKeeperTick).count();
  const int64_t debounce = std::chrono::nanoseconds(kKeeperDebounce).count();
  auto keepPass = [&] {
    std::string err;
    try {
      ensureRelayReservationWithReserve(th::Context::withTimeout(ctx, kKeeperAttemptTimeout), relay, addrs, *state,
                                        relayAddr, Reserve);
    } catch (const std::exception& e) {
      err = e.what();
      if (err.empty()) err = "relay attempt failed";
    }
    recordRelayHealth(*state, err);
    k->passes++;
  };
  // A held reservation is renewed when its renewal falls due, not at the tick after that: with
  // short reservations a tick's lateness would eat the margin before it lapses.
  auto renewalDue = [&] { return state->conn && th::clock().nowNanos() >= state->renewAt; };
  // The context's end wakes the keeper, which otherwise sleeps until its next time.
  uint64_t endHook = ctx->onDone([k] { k->wake.wake(); });
  while (!ctx->done()) {
    // Until the tick, the debounce or a held reservation's renewal, on the replaceable clock
    // (read in short slices while a test's clock stands in).
    int64_t until = k->nextTick;
    if (int64_t d = k->debounceDue) until = std::min(until, d);
    if (state->conn) until = std::min(until, state->renewAt);
    if (k->wake.wait(th::waitSlice(until))) {
      if (ctx->done()) break;
      // 100 ms of quiet after the newest event: a burst closer together than that is one pass.
      k->debounceDue = k->lastEvent + debounce;
      continue;
    }
    if (ctx->done()) break;
    int64_t now = th::clock().nowNanos();
    if (int64_t d = k->debounceDue; d && now >= d) {
      k->debounceDue = 0;
      keepPass();
    } else if (now >= k->nextTick || renewalDue()) {
      // A tick leaves an armed debounce as it is; ticks missed during a pass are dropped.
      int64_t next = k->nextTick;
      while (next <= now) next += tick;
      k->nextTick = next;
      keepPass();
    }
  }
  k->debounceDue = 0;
  ctx->removeOnDone(endHook);
  life_->removeOnDone(lifeHook);
  Host->Network().stopNotify(notifiee);
  release();
}

RelayKeeperCounts Node::relayKeeperCounts() {
  std::shared_ptr<relayKeeper> k;
  {
    std::lock_guard l(keepersMu);
    k = keeper_;
  }
  if (!k) return {};
  return {k->posts, k->passes, k->debounceDue, k->nextTick};
}

RelayHealth Node::RelayStatus(const std::string& relayAddr) {
  RelayHealth out;
  if (relayAddr.empty()) return out;
  Multiaddr m;
  try {
    m = Multiaddr::parse(relayAddr);
  } catch (const std::exception&) {
    out.LastError = "invalid configured relay address";
    return out;
  }
  auto id = m.peerId();
  if (!id) {
    out.LastError = "invalid configured relay peer";
    return out;
  }
  out.Connected = Host->Network().connectedness(*id) == Connectedness::Connected;
  std::shared_lock l(relayMu);
  out.LastError = relayHealth.LastError;
  out.LastReservedAt = relayHealth.LastReservedAt;
  out.ReservationExpires = relayHealth.ReservationExpires;
  out.ReservationActive = relayHealth.ReservationActive && relayHealth.conn && !relayHealth.conn->isClosed() &&
                          th::clock().nowNanos() < relayHealth.ReservationExpires;
  return out;
}

}  // namespace velda
