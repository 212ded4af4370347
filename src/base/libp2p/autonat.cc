/*
 * Turns one request on a stream into a set of dial-backs and one reply. handleStream reads and
 * decodes the message, answer takes it through the throttle, the checks and autoNATDialable, then
 * dials the addresses left in parallel, and the result goes back encoded on the same stream. The
 * throttle's queues are shared by all requests and guarded by mu_, while each request has a race
 * state of its own.
 */
#include "base/libp2p/autonat.h"

#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "base/libp2p/error.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/relay.h"

namespace th::libp2p {

// Nested messages are built inside out, since each goes into its parent as a byte field: the peer
// (id 1, addresses 2) into field 1 of the dial, and the dial into field 2 of the message.
std::string AutoNATMessage::encode() const {
  std::string out;
  if (type) pb::putVarint(out, 1, *type);
  if (dial) {
    std::string peer;
    if (dial->peerId) pb::putBytes(peer, 1, *dial->peerId);
    for (auto& a : dial->addrs) pb::putBytes(peer, 2, a.bytes());
    std::string d;
    pb::putBytes(d, 1, peer);
    pb::putBytes(out, 2, d);
  }
  if (response) {
    std::string r;
    pb::putVarint(r, 1, response->status);
    if (!response->statusText.empty()) pb::putBytes(r, 2, response->statusText);
    if (response->addr) pb::putBytes(r, 3, response->addr->bytes());
    pb::putBytes(out, 3, r);
  }
  return out;
}

AutoNATMessage AutoNATMessage::decode(std::string_view body) {
  AutoNATMessage m;
  pb::Reader r(body, "autonat message");
  pb::Field f;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 0) {
      // Clamped rather than cut to 32 bits: 0x100000000 would otherwise become 0 and pass for
      // DIAL.
      m.type = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu));
    } else if (f.number == 2 && f.wire == 2) {
      // Starts afresh for each dial field, so a repeated one replaces the earlier, while several
      // peer fields within one dial add to the same address list.
      Dial d;
      pb::Reader dr(f.bytes, "autonat dial");
      pb::Field df;
      while (dr.next(df)) {
        if (df.number != 1 || df.wire != 2) continue;
        pb::Reader pr(df.bytes, "autonat peer");
        pb::Field pf;
        while (pr.next(pf)) {
          if (pf.number == 1 && pf.wire == 2) d.peerId = std::string(pf.bytes);
          if (pf.number == 2 && pf.wire == 2 && d.addrs.size() < kMaxAutoNATAddrs) {
            try {
              d.addrs.push_back(Multiaddr::fromBytes(pf.bytes));
            } catch (const Error&) {
            }
          }
        }
      }
      m.dial = std::move(d);
    } else if (f.number == 3 && f.wire == 2) {
      Response resp;
      pb::Reader rr(f.bytes, "autonat response");
      pb::Field rf;
      while (rr.next(rf)) {
        if (rf.number == 1 && rf.wire == 0) resp.status = uint32_t(std::min<uint64_t>(rf.varint, 0xffffffffu));
        // Keeps at most 256 bytes of the sender's text.
        if (rf.number == 2 && rf.wire == 2) resp.statusText = std::string(rf.bytes.substr(0, 256));
        if (rf.number == 3 && rf.wire == 2) {
          try {
            resp.addr = Multiaddr::fromBytes(rf.bytes);
          } catch (const Error&) {
          }
        }
      }
      m.response = std::move(resp);
    }
  }
  return m;
}

std::vector<Multiaddr> autoNATDialable(const std::vector<Multiaddr>& requested, const Multiaddr& observed) {
  std::vector<Multiaddr> out;
  // The empty check has to come before front() below.
  if (observed.empty() || isRelayAddr(observed)) return out;
  const Component& ip = observed.components().front();
  if (ip.code != proto::ip4 && ip.code != proto::ip6) return out;
  for (auto& a : requested) {
    if (a.empty() || isRelayAddr(a)) continue;
    // Without the peer id, the same address given with and without it counts as one duplicate, and
    // the component count below holds.
    Multiaddr bare = a.splitPeerId().first;
    const auto& c = bare.components();
    // Only the IP is compared with the observed one, not the port: a peer seen from port 5000 may
    // ask for port 4001 on the same IP.
    if (c.size() != 3 || !(c[0] == ip) || c[1].code != proto::udp || c[2].code != proto::quicV1) continue;
    if (!bare.udpPort() || *bare.udpPort() == 0) continue;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
  }
  return out;
}

AutoNATService::AutoNATService(const PrivateKey& key, AutoNATOptions opts)
    : opts_(opts), dialer_(NewTransport(key, std::make_shared<QuicConnManager>(), "", nullptr, nullptr)) {}

AutoNATService::~AutoNATService() { close(); }

void AutoNATService::close() { dialer_->connManager()->close(); }

// A sliding window of 60 s. With 3 a minute per peer, requests admitted at 0, 10 and 20 s make one
// at 30 s fail; at 60 s the first has expired and another is admitted. Refused requests are not
// recorded, so they don't prolong the wait.
bool AutoNATService::admit(const PeerId& p) {
  int64_t now = clock().nowNanos(), since = now - int64_t(60) * 1000000000;
  std::lock_guard l(mu_);
  auto trim = [&](std::deque<int64_t>& q) {
    while (!q.empty() && q.front() <= since) q.pop_front();
  };
  trim(all_);
  // Trims every peer, not just this one, so that peers who stopped asking don't stay in the map.
  for (auto it = perPeer_.begin(); it != perPeer_.end();) {
    trim(it->second);
    it = it->second.empty() ? perPeer_.erase(it) : std::next(it);
  }
  auto& mine = perPeer_[p];
  if (int(all_.size()) >= opts_.globalPerMinute || int(mine.size()) >= opts_.peerPerMinute) {
    // The lookup above may have created this entry; a refusal must not leave it behind empty.
    if (mine.empty()) perPeer_.erase(p);
    return false;
  }
  all_.push_back(now);
  mine.push_back(now);
  return true;
}

AutoNATMessage::Response AutoNATService::answer(const Ctx& ctx, const PeerId& from, const Multiaddr& observed,
                                                bool relayed, const AutoNATMessage& req) {
  using namespace autonatstatus;
  // Comes before the other checks, so malformed and relayed requests use up the allowance too.
  if (!admit(from)) return {E_DIAL_REFUSED, "too many requests", std::nullopt};
  if (relayed) return {E_DIAL_REFUSED, "refusing to dial back over a relay", std::nullopt};
  if (!req.type || *req.type != AutoNATMessage::DIAL || !req.dial) return {E_BAD_REQUEST, "expected a dial message", std::nullopt};
  // A missing id is accepted, as the dial below goes to `from` in either case.
  if (req.dial->peerId && *req.dial->peerId != from.bytes())
    return {E_BAD_REQUEST, "peer id mismatch", std::nullopt};
  auto addrs = autoNATDialable(req.dial->addrs, observed);
  if (addrs.empty()) return {E_DIAL_REFUSED, "no dialable addresses", std::nullopt};

  // Every address at once; the first that connects answers.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::optional<Multiaddr> won;
    std::string err;
  };
  auto race = std::make_shared<Race>();
  race->pending = addrs.size();
  // A child context, so that the winner's cancel stops the other dials but not the caller's ctx,
  // which still has to carry the reply.
  Ctx dctx = Context::withCancel(Context::withTimeout(ctx, opts_.dialTimeout));
  std::vector<std::thread> ts;
  for (auto& a : addrs)
    ts.emplace_back([this, race, dctx, a, from] {
      std::string err;
      try {
        auto c = dialer_->dial(dctx, a, from);
        c->close();
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process, so a failed dial becomes
        // text here.
        err = e.what();
      }
      std::lock_guard l(race->mu);
      race->pending--;
      if (err.empty() && !race->won) {
        race->won = a;
        dctx->cancel();  // the others need not go on
      }
      if (!err.empty() && race->err.empty()) race->err = err;
      race->cv.notify_all();
    });
  // After the joins no thread touches the race, so it is read without the lock. The answer
  // therefore waits for the losing dials to return as well.
  for (auto& t : ts) t.join();
  if (race->won) return {OK, "", race->won};
  return {E_DIAL_ERROR, "dial failed", std::nullopt};
}

void AutoNATService::handleStream(const Ctx& ctx, const NetStreamPtr& s) {
  // Covers reading, dialing and replying: 30 s by default, 15 s more than the dials may take.
  Ctx c = Context::withTimeout(ctx, opts_.dialTimeout + std::chrono::seconds(15));
  AutoNATMessage req;
  AutoNATMessage::Response resp;
  try {
    std::string body = readDelimitedMessage(c, *s, kMaxAutoNATMessage);
    // A message that was read but can't be decoded still gets a reply; a failed read resets the
    // stream.
    try {
      req = AutoNATMessage::decode(body);
    } catch (const Error&) {
      req = {};  // answered as a bad request below
    }
  } catch (const std::exception&) {
    s->reset(0);
    return;
  }
  const ConnPtr& conn = s->conn();
  // A connection marked limited counts as relayed even when its address doesn't show a relay.
  resp = answer(c, conn->remotePeer(), conn->remoteMultiaddr(), isRelayAddr(conn->remoteMultiaddr()) || conn->stat().limited,
                req);
  AutoNATMessage out;
  out.type = AutoNATMessage::DIAL_RESPONSE;
  out.response = resp;
  try {
    s->write(c, pb::delimited(out.encode()));
    s->closeWrite();
  } catch (const std::exception&) {
    s->reset(0);
  }
}

}  // namespace th::libp2p
