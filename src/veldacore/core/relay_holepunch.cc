/*
 * Works to replace relayed connections between paired peers with direct QUIC ones. A loop thread
 * runs passes at start, on a tick and when woken: it finds paired peers with a relayed but no
 * direct connection, publishes this node's candidates and those peer ids to the relay, and
 * schedules dials. Stream handlers take the relay's pushes and put the other side's candidates
 * into the peerstore, where the dial tasks read them. The loop, handlers and dial threads share
 * state under mu, which is not held during network calls. Stopping cancels the context first, then
 * waits for the loop and the dial tasks.
 */
#include "veldacore/core/relay_holepunch.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/json.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/publicaddr.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/host.h"

namespace velda {

using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 3s;
constexpr auto kPublishPause = 2s;
constexpr auto kPublicReuse = 30s;
// The 6 s cover connecting, opening the stream and the exchange; the 5 s start once the stream is
// open. The publish pair of 8 s and 7 s is split the same way.
constexpr auto kIdentifyTimeout = 6s;
constexpr auto kIdentifyDeadline = 5s;
constexpr auto kPublishTimeout = 8s;
constexpr auto kPublishDeadline = 7s;
constexpr auto kPushDeadline = 7s;
constexpr auto kCandidateTTL = 3min;
constexpr auto kDialPause = 6s;
constexpr auto kDialTimeout = 12s;

int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

// Reads to the end of the stream, at most `limit` bytes; `limit` reached ends the read too.
std::string readUpTo(const th::Ctx& ctx, const NetStreamPtr& s, size_t limit) {
  std::string out;
  char chunk[4096];
  // Each read is cut to what is still allowed, so the result cannot pass the limit: with a limit
  // of 65537 and 65536 bytes held, the next read asks for one byte. A read that throws loses what
  // was collected.
  while (out.size() < limit) {
    size_t n = s->read(ctx, chunk, std::min(sizeof(chunk), limit - out.size()));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

// Sorting makes the key depend on the set of addresses and not on their order, so
// scheduleDirectDial can compare two sets as strings: "b", "a" and "a", "b" both give "a|b".
std::string joinSorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  std::string key;
  for (auto& t : texts) key += (key.empty() ? "" : "|") + t;
  return key;
}

}  // namespace

// ---- the wire forms ----

std::string encodeRelayExchangeRequest(const relayExchangeRequest& r) {
  th::Json j = th::Json::object();
  // Both members are created before they are filled, so an empty set is still sent as {}.
  j["addrs"] = th::Json::object();
  for (auto& a : r.Addrs) j["addrs"][a] = true;
  j["neighborPeerId"] = th::Json::object();
  for (auto& p : r.NeighborPeerID) j["neighborPeerId"][p] = true;
  return th::dumpJson(j);
}

std::string encodeIdentificationMessage(const identificationMessage& m) {
  th::Json j = th::Json::object();
  j["type"] = m.Type;
  if (!m.Data.empty()) j["data"] = th::b64Encode(m.Data);
  if (!m.Error.empty()) j["error"] = m.Error;
  return th::dumpJson(j);
}

// The reply's own error text comes before the type check, so a refusal reaches the caller in the
// server's words. The data is base64 of a multiaddr's text; one that does not parse and one that
// is no direct candidate end in the same last throw.
Multiaddr decodeIdentificationReply(std::string_view reply) {
  identificationMessage m;
  try {
    th::Json j = th::parseJson(reply);
    if (!j.is_object()) throw Error("identification reply is not a JSON object");
    // A missing key and a JSON null both read as an empty string; any other type that is not a
    // string is an error.
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return "";
      if (!it->is_string()) throw Error(std::string("identification reply: \"") + key + "\" is not a string");
      return it->get<std::string>();
    };
    m.Type = text("type");
    m.Error = text("error");
    std::string data = text("data");
    if (!data.empty()) {
      auto raw = th::b64Decode(data);
      if (!raw) throw Error("invalid observed direct QUIC endpoint");
      m.Data = *raw;
    }
  } catch (const Error&) {
    // Passed on unchanged, so that the broader handler below does not put its decode prefix before
    // a finished message.
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("decode identification reply: ") + e.what());
  }
  if (!m.Error.empty()) throw Error(m.Error);
  if (m.Type != "GetPublicMultiAddress") throw Error("unexpected identification response");
  try {
    // The server may name the connection with our id at its end: the endpoint is the
    // transport part.
    Multiaddr a = Multiaddr::parse(m.Data).splitPeerId().first;
    if (isDirectQUICCandidate(a)) return a;
  } catch (const std::exception&) {
  }
  throw Error("invalid observed direct QUIC endpoint");
}

bool isDirectQUICCandidate(const Multiaddr& a) {
  std::string text = a.toString();
  if (text.find("/quic-v1") == std::string::npos || text.find("/p2p-circuit") != std::string::npos) return false;
  auto ip = a.ip4();
  auto* udp = a.find(proto::udp);
  if (!ip || !udp) return false;
  std::string port = udp->valueText();
  if (port.empty() || port == "0") return false;
  in_addr in{};
  if (inet_pton(AF_INET, ip->c_str(), &in) != 1) return false;
  // In host byte order the first octet is on top, so the shifts compare prefixes: 169 is 0xa9 and
  // 254 is 0xfe, and first octets 224 to 239 share the top four bits 1110, which is 0xe.
  uint32_t v = ntohl(in.s_addr);
  if (v == 0 || v == 0xffffffffu) return false;  // unspecified, broadcast
  if ((v >> 24) == 127) return false;            // loopback
  if ((v >> 16) == 0xa9fe) return false;         // 169.254/16 link-local
  if ((v >> 28) == 0xe) return false;            // 224/4 multicast
  return true;
}

bool isDirectQUICCandidate(const std::string& text) {
  try {
    return isDirectQUICCandidate(Multiaddr::parse(text));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::map<PeerId, std::vector<Multiaddr>>> parseRelayAddressUpdate(
    std::string_view body, const PeerId& self, const std::function<bool(const PeerId&)>& paired) {
  th::Json j;
  try {
    j = th::parseJson(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || j.size() > kRelayPushMaxKeys) return std::nullopt;
  std::map<PeerId, std::vector<Multiaddr>> out;
  // The keys carry the data, so a key with the value false counts like one with true. A key that
  // fails a check is skipped and the rest of the push still counts.
  for (auto& [key, value] : j.items()) {
    (void)value;
    Multiaddr transport;
    std::optional<PeerId> id;
    try {
      std::tie(transport, id) = Multiaddr::parse(key).splitPeerId();
    } catch (const std::exception&) {
      continue;
    }
    if (!id || transport.empty() || *id == self) continue;
    if (!isDirectQUICCandidate(transport)) continue;
    // The entry is made after the checks and its first transport is kept, so no peer in the result
    // has an empty list. A repeated transport is dropped, and so is a 33rd.
    auto& kept = out[*id];
    if (kept.size() >= kRelayPushMaxPerPeer || std::find(kept.begin(), kept.end(), transport) != kept.end()) continue;
    kept.push_back(transport);
  }
  // The store is asked once per peer, not once per key.
  for (auto it = out.begin(); it != out.end();)
    it = paired(it->first) ? std::next(it) : out.erase(it);
  return out;
}

// ---- start and stop ----

std::shared_ptr<relayHolePunch> Node::holePunching() {
  // The caller gets a reference of its own, so the object stays alive even if release() drops the
  // node's meanwhile.
  std::lock_guard l(hpMu);
  return hp;
}

void Node::onPaired(const std::string& peerID) {
  if (!tryDecode(peerID)) return;
  if (auto h = holePunching()) h->wake.wake();
}

// An invalid identAddr throws before anything is registered; an empty one is allowed and means
// that publications carry no observed public endpoint. The returned function blocks until the loop
// and the dial tasks have ended.
std::function<void()> Node::StartRelayHolePunch(const th::Ctx& ctx, const std::string& relayAddr,
                                                const std::string& identAddr) {
  // 1.-2. The addresses.
  RelayAddr relay = parseRelayAddr(*this, relayAddr);
  if (!identAddr.empty()) {
    Multiaddr m;
    try {
      m = Multiaddr::parse(identAddr);
    } catch (const std::exception& e) {
      throw Error(std::string("invalid identification multiaddr: ") + e.what());
    }
    auto id = m.peerId();
    if (!id || *id == Host->ID()) throw Error("identification address requires a remote /p2p/<peer-id>");
    if (identAddr.find("/quic-v1") == std::string::npos) throw Error("identification address must be QUIC v1");
  }
  // 3. One at a time.
  auto h = std::make_shared<relayHolePunch>();
  {
    std::lock_guard l(hpMu);
    if (hp) throw Error("relay hole punching already started");
    h->node = this;
    h->ctx = th::Context::withCancel(ctx ? ctx : th::Context::background());
    h->stop = [c = h->ctx] { c->cancel(); };
    h->relay = relay;
    h->identification = identAddr;
    // The reference is weak because the object stores this function itself; a shared one would
    // form a cycle and keep it alive for good.
    h->dialer = [w = std::weak_ptr<relayHolePunch>(h)](const PeerId& p) {
      auto self = w.lock();
      return self && self->tryDirectDial(p);
    };
    // Stored after the fields above are filled, so that onPaired cannot find a half-built object.
    hp = h;
  }
  // 4. The relay's pushes; the relay kept.
  std::weak_ptr<relayHolePunch> weak = h;
  for (const char* proto : {kAddressExchangeProtocol, kAddressExchangeProtocolV100})
    Host->SetStreamHandler(proto, [weak](const th::Ctx&, const NetStreamPtr& s) {
      if (auto self = weak.lock()) self->handleRelayAddressUpdate(s);
      else resetStream(s);
    });
  h->unprotect = protectRelayPeers(Host, {relay.id.toString()}, kTagRelayHolePunch);
  // 5. Connections of the relay or of a paired peer wake the loop.
  auto onChange = [weak](const ConnPtr& c) {
    auto self = weak.lock();
    if (!self || !c) return;
    if (c->remotePeer() == self->relay.id || self->isPaired(c->remotePeer())) self->wake.wake();
  };
  h->notifiee = Host->Network().notify({onChange, onChange});
  // 7. The loop; 6. the stop function the caller gets.
  {
    // The thread starts after unprotect and notifiee are set, because the loop reads both through
    // release() when it ends.
    std::lock_guard l(h->joinMu);
    h->loopThread = std::thread([h] { h->loop(); });
  }
  return [h] { h->shutdown(); };
}

// Called by shutdown() and by the loop at its end; the once flag lets the first of them do the
// work. Clearing the node's slot is what allows StartRelayHolePunch to succeed again.
void relayHolePunch::release() {
  std::call_once(released, [&] {
    ctx->cancel();
    node->Host->Network().stopNotify(notifiee);
    node->Host->RemoveStreamHandler(kAddressExchangeProtocol);
    node->Host->RemoveStreamHandler(kAddressExchangeProtocolV100);
    if (unprotect) unprotect();
    std::lock_guard l(node->hpMu);
    if (node->hp.get() == this) node->hp.reset();
  });
}

void relayHolePunch::shutdown() {
  release();
  {
    std::lock_guard l(joinMu);
    // A thread cannot join itself, hence the id check. After a join the thread is no longer
    // joinable, so a second shutdown() passes through.
    if (loopThread.joinable() && loopThread.get_id() != std::this_thread::get_id()) loopThread.join();
  }
  // Dial tasks end with the context.
  std::unique_lock l(mu);
  tasksCv.wait(l, [&] { return tasks == 0; });
}

void relayHolePunch::loop() {
  int64_t nextTick = th::clock().nowNanos() + nanos(kTick);
  auto pass = [&] {
    publishAndPunch();
    std::lock_guard l(mu);
    passes++;
  };
  pass();
  // The context's end wakes the loop, which otherwise sleeps until its next tick.
  uint64_t endHook = ctx->onDone([w = weak_from_this()] {
    if (auto me = w.lock()) me->wake.wake();
  });
  while (!ctx->done()) {
    bool woken = wake.wait(th::waitSlice(nextTick));
    if (ctx->done()) break;
    int64_t now = th::clock().nowNanos();
    if (!woken && now < nextTick) continue;
    // A wake before the tick leaves nextTick alone: with a tick due at 3 s, a wake at 1 s adds a
    // pass and the one at 3 s still comes. A late tick counts from now, so missed ticks are not
    // made up.
    if (now >= nextTick) nextTick = now + nanos(kTick);
    pass();
  }
  ctx->removeOnDone(endHook);
  // The node keeps its reference until the last dial task is done with it.
  {
    std::unique_lock l(mu);
    tasksCv.wait(l, [&] { return tasks == 0; });
  }
  release();
}

// Destroying a joinable std::thread would terminate the process, so a loop thread that nobody
// joined is detached.
relayHolePunch::~relayHolePunch() {
  // The last reference may be the loop's own.
  if (loopThread.joinable()) loopThread.detach();
}

// ---- one pass ----

bool relayHolePunch::isPaired(const PeerId& p) { return node->Peers->Get(p.toString()).has_value(); }

bool relayHolePunch::directQUICConnected(const PeerId& p) {
  for (auto& c : node->Host->Network().connsToPeer(p))
    if (isDirectConn(c)) return true;
  return false;
}

// Keeps the time a peer was first seen with a relayed connection and no direct one. try_emplace
// does not overwrite: seen at 0 s, 3 s and 6 s, the entry stays at 0 s, so the wait in
// scheduleDirectDial can run out.
void relayHolePunch::observePeerState(const PeerId& p, bool direct, bool relayed) {
  std::lock_guard l(mu);
  if (direct || !relayed) {
    peerRelaySince.erase(p);
    return;
  }
  peerRelaySince.try_emplace(p, th::clock().nowNanos());
}

void relayHolePunch::publishAndPunch() {
  // 1.
  if (ctx->done()) return;
  // 2. Paired peers in id order.
  std::vector<PeerId> need;
  for (auto& r : node->Peers->List()) {
    auto id = tryDecode(r.PeerID);
    if (!id) continue;
    bool direct = directQUICConnected(*id), relayed = false;
    for (auto& c : node->Host->Network().connsToPeer(*id))
      if (!c->isClosed() && c->remoteMultiaddr().toString().find("/p2p-circuit") != std::string::npos) relayed = true;
    observePeerState(*id, direct, relayed);
    if (relayed && !direct) need.push_back(*id);
  }
  // 3.
  if (need.empty()) return;
  // 4. Whatever happens below, each of them gets its dial scheduled.
  struct Schedule {
    relayHolePunch* self;
    const std::vector<PeerId>& peers;
    // Runs on every way out below, early returns included. By then the inner blocks have let go of
    // mu, which scheduleDirectDial locks itself, and need still exists because it was declared
    // earlier.
    ~Schedule() {
      for (auto& p : peers) self->scheduleDirectDial(p);
    }
  } schedule{this, need};
  // 5. One publication per pause.
  int64_t now = th::clock().nowNanos();
  {
    std::lock_guard l(mu);
    // Zero means nothing was published yet. The time is set before the attempt, so a failed one
    // counts too; a pass 1 s later returns here but still schedules its dials.
    if (lastPublish && now - lastPublish < nanos(kPublishPause)) return;
    lastPublish = now;
  }
  // 6. Own candidates.
  relayExchangeRequest req;
  for (auto& a : node->Host->Addrs())
    if (isDirectQUICCandidate(a)) req.Addrs.insert(a.toString());
  // 7. The public endpoint.
  if (!identification.empty()) {
    std::string pub;
    bool fresh = false;
    {
      std::lock_guard l(mu);
      if (!lastPublic.empty() && th::clock().nowNanos() - publicUpdated < nanos(kPublicReuse)) {
        pub = lastPublic;
        fresh = true;
      }
    }
    if (!fresh) {
      try {
        pub = identifyPublicEndpoint(th::Context::withTimeout(ctx, kIdentifyTimeout)).toString();
      } catch (const std::exception&) {
        pub.clear();
      }
      std::lock_guard l(mu);
      // After a failure this is empty, which the freshness test turns down, so the next
      // publication asks again instead of waiting out the 30 s.
      lastPublic = pub;
      publicUpdated = th::clock().nowNanos();
    }
    if (!pub.empty()) req.Addrs.insert(pub);
  }
  for (auto& p : need) req.NeighborPeerID.insert(p.toString());
  // 8. The stream to the relay.
  th::Ctx sctx = th::Context::withTimeout(ctx, kPublishTimeout);
  NetStreamPtr s;
  try {
    s = node->Host->NewStream(sctx, relay.id, {kAddressExchangeProtocol});
  } catch (const std::exception&) {
    return;
  }
  // 9.-10.
  th::Ctx dctx = th::Context::withTimeout(sctx, kPublishDeadline);
  try {
    s->write(dctx, encodeRelayExchangeRequest(req) + "\n");
  } catch (const std::exception&) {
    resetStream(s);
    return;
  }
  try {
    s->closeWrite();
    // The answer is thrown away, and a failure here is ignored because the request has already
    // been written.
    readUpTo(dctx, s, kPublishAnswerLimit);
  } catch (const std::exception&) {
  }
  closeStream(s);
}

Multiaddr relayHolePunch::identifyPublicEndpoint(const th::Ctx& c) {
  // 1.
  Multiaddr m = Multiaddr::parse(identification);
  auto [transport, id] = m.splitPeerId();
  if (!id) throw Error("identification address requires a remote /p2p/<peer-id>");
  AddrInfo info{*id, {}};
  if (!transport.empty()) info.addrs.push_back(transport);
  node->Host->Connect(c, info);
  // 2.
  NetStreamPtr s = node->Host->NewStream(c, *id, {kIdentificationProtocol});
  // Closes the stream whether the reply decodes or something throws. It is declared after s and so
  // destroyed before it.
  struct Closer {
    const NetStreamPtr& s;
    ~Closer() { closeStream(s); }
  } closer{s};
  th::Ctx dctx = th::Context::withTimeout(c, kIdentifyDeadline);
  s->write(dctx, encodeIdentificationMessage({"GetPublicMultiAddress", "", ""}) + "\n");
  s->closeWrite();
  // 3.-6.
  return decodeIdentificationReply(readUpTo(dctx, s, kIdentificationReplyLimit));
}

// ---- the relay's pushes ----

void relayHolePunch::handleRelayAddressUpdate(const NetStreamPtr& s) {
  // 1.
  if (ctx->done() || s->conn()->remotePeer() != relay.id) {
    // Pushes are taken from the configured relay alone; a stream from another peer is reset
    // unread.
    resetStream(s);
    return;
  }
  // 2.
  std::string body;
  try {
    // One byte more than the limit is asked for, to tell a full body from one that is too long:
    // 65536 bytes pass, 65537 are reset.
    body = readUpTo(th::Context::withTimeout(ctx, kPushDeadline), s, kRelayPushLimit + 1);
  } catch (const std::exception&) {
    resetStream(s);
    return;
  }
  if (body.empty() || body.size() > kRelayPushLimit) {
    resetStream(s);
    return;
  }
  // 3.-4.
  try {
    auto found = parseRelayAddressUpdate(body, node->Host->ID(), [&](const PeerId& p) { return isPaired(p); });
    if (found) {
      // 5.
      for (auto& entry : *found) {
        // The candidates go in first because scheduleDirectDial reads them back from the
        // peerstore.
        updateRelayCandidates(entry.first, entry.second);
        scheduleDirectDial(entry.first);
      }
    }
  } catch (const std::exception&) {
    // No thread for a dial, say: the stream is closed all the same.
  }
  closeStream(s);
}

// Puts the new push in place of the peer's last one. With A and B before and B and C now, A is up
// for removal unless the peer's own record lists it. A peer that a push does not name keeps what
// it had.
void relayHolePunch::updateRelayCandidates(const PeerId& p, const std::vector<Multiaddr>& addrs) {
  std::set<std::string> next, prev;
  for (auto& a : addrs) next.insert(a.toString());
  {
    std::lock_guard l(mu);
    prev = std::move(relayLearned[p]);
    relayLearned[p] = next;
  }
  std::set<std::string> configured;
  if (auto rec = node->Peers->Get(p.toString()))
    for (auto& text : rec->Addrs) {
      try {
        // A configured address may end in the peer id; with that split off and the rest printed by
        // the same parser, it compares as text with the relay's.
        configured.insert(Multiaddr::parse(text).splitPeerId().first.toString());
      } catch (const std::exception&) {
      }
    }
  auto& ps = node->Host->peerstore();
  for (auto& old : prev) {
    if (next.count(old) || configured.count(old)) continue;
    try {
      Multiaddr m = Multiaddr::parse(old);
      // A public address the relay no longer names gets a lifetime of zero; others are left to the
      // TTL they were added with.
      if (isPublicAddr(m)) ps.setAddr(p, m, 0ns);
    } catch (const std::exception&) {
    }
  }
  ps.addAddrs(p, addrs, kCandidateTTL);
}

// ---- direct dials ----

std::vector<Multiaddr> relayHolePunch::candidatesOf(const PeerId& p) {
  std::vector<Multiaddr> out;
  for (auto& a : node->Host->peerstore().addrs(p))
    if (isDirectQUICCandidate(a)) out.push_back(a);
  return out;
}

bool relayHolePunch::scheduleDirectDial(const PeerId& p) {
  // 1.
  if (ctx->done() || !isPaired(p) || directQUICConnected(p)) return false;
  // 2.-3.
  auto cands = candidatesOf(p);
  if (cands.empty()) return false;
  bool anyPublic = false;
  std::vector<std::string> texts;
  for (auto& a : cands) {
    anyPublic = anyPublic || isPublicAddr(a);
    texts.push_back(a.toString());
  }
  std::string key = joinSorted(texts);
  // 4.-5.
  std::function<bool(const PeerId&)> dial;
  std::function<void(const PeerId&)> told;
  {
    std::lock_guard l(mu);
    int64_t now = th::clock().nowNanos();
    auto since = peerRelaySince.find(p);
    // With no public candidate, the dial waits until the peer has been seen on the relay alone for
    // 6 s. One public candidate lifts this wait.
    if (!anyPublic && since != peerRelaySince.end() && now - since->second < nanos(kDialPause)) return false;
    if (auto f = inFlight.find(p); f != inFlight.end() && f->second) return false;
    auto last = lastAttempt.find(p);
    // An unchanged set is refused 3 s after the last attempt and let through at 6 s; a new
    // candidate changes the key and skips this pause.
    if (lastCandidates[p] == key && last != lastAttempt.end() && now - last->second < nanos(kDialPause)) return false;
    // Marked under the same lock as the checks, so the loop and a push handler cannot both start a
    // dial to one peer.
    inFlight[p] = true;
    lastAttempt[p] = now;
    lastCandidates[p] = key;
    tasks++;
    // Copied under mu but called without it, because tryDirectDial locks mu itself and std::mutex
    // is not recursive.
    dial = dialer;
    told = onDial;
  }
  if (told) told(p);
  std::thread([self = shared_from_this(), p, dial] {
    try {
      if (dial) dial(p);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard l(self->mu);
      self->inFlight.erase(p);
      self->tasks--;
    }
    self->tasksCv.notify_all();
    // Lets the loop look at the peer again at once. After a failed dial with unchanged candidates,
    // the 6 s pause keeps this from becoming a tight circle.
    self->wake.wake();
  }).detach();
  return true;
}

// Repeats the scheduler's checks because things may have changed before the thread ran. The peer's
// backoff is cleared before dialing, since an earlier failure could otherwise block the attempt. A
// connection that turns out not to be direct counts as a failure.
bool relayHolePunch::tryDirectDial(const PeerId& p) {
  // 1.
  if (ctx->done() || directQUICConnected(p) || !isPaired(p) || candidatesOf(p).empty()) return false;
  // 2.
  th::Ctx d = WithForceDirectDial(ctx, "relay-address-exchange");
  d = WithSimultaneousConnect(d, true, "relay-holepunch");
  d = WithAllowLimitedConn(d, "relay-holepunch");
  d = WithDialPeerTimeout(d, kDialTimeout);
  d = th::Context::withTimeout(d, kDialTimeout);
  // 3.
  clearPeerBackoff(node->Host, p.toString());
  ConnPtr c;
  try {
    c = node->Host->Network().dialPeer(d, p);
  } catch (const std::exception&) {
    return false;
  }
  // 4.
  if (!isDirectConn(c)) return false;
  // Forgets the relay time, so a peer that later falls back to the relay starts a new 6 s wait.
  std::lock_guard l(mu);
  peerRelaySince.erase(p);
  return true;
}

}  // namespace velda
