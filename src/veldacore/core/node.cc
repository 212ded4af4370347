#include "veldacore/core/node.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/publicaddr.h"
#include "base/text.h"
#include "veldacore/core/addresses.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/relay_holepunch.h"

namespace velda {

using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kPairDialTimeout = 3s;
constexpr auto kReconnectEvery = 5s;
constexpr auto kReconnectDialTimeout = 5s;
constexpr auto kManualDeadline = 10s;
constexpr size_t kMaxPairingAddrs = 32;
// How long an unpaired peer's connections and addresses are refused: longer than a dial (15 s)
// and an identify (30 s) begun before the unpairing can still run.
constexpr auto kUnpairedHold = 2min;

PeerId decodePeer(const std::string& text) {
  try {
    return PeerId::parse(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// The leading IPv4 address of an address text ("/ip4/a.b.c.d/…"), if it has one.
std::optional<std::string> leadingIPv4(const std::string& text) {
  static const std::string prefix = "/ip4/";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto end = text.find('/', prefix.size());
  return text.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

bool inNet(const std::string& ip, const char* prefix) { return ip.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

std::string encodeWireMessage(const wireMessage& m) {
  std::string out = "{\"type\":" + th::dumpJson(m.Type);
  if (!m.Text.empty()) out += ",\"text\":" + th::dumpJson(m.Text);
  return out + "}";
}

std::vector<std::string> choosePairingAddrs(const std::vector<std::string>& collected) {
  std::vector<std::string> circuit, pub, priv;
  std::vector<std::string> seen;
  for (auto& a : collected) {
    if (a.rfind("/ip4/0.0.0.0/", 0) == 0 || a.find("/webrtc") != std::string::npos) continue;
    bool isCircuit = a.find("/p2p-circuit") != std::string::npos;
    if (!isCircuit && a.find("/quic-v1") == std::string::npos) continue;
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    // A circuit is reached through its relay, whatever the relay's own address looks like.
    if (isCircuit) {
      circuit.push_back(a);
      continue;
    }
    auto ip = leadingIPv4(a);
    if (!ip) {
      pub.push_back(a);  // a name or an IPv6 address: advertised as given
      continue;
    }
    if (inNet(*ip, "127.") || inNet(*ip, "169.254.")) continue;
    (isPublicIPv4(*ip) ? pub : priv).push_back(a);
  }
  std::vector<std::string> out;
  for (auto* cls : {&circuit, &pub, &priv})
    for (auto& a : *cls)
      if (out.size() < kMaxPairingAddrs) out.push_back(a);
  return out;
}

// ---- the manual protocol's request ----

ManualRequest ManualRequestReader::feed(std::string_view more, bool ended) {
  ManualRequest r;
  buf_.append(more.substr(0, room()));
  size_t end = 0;
  for (; scanned_ < buf_.size() && !end; scanned_++) {
    char c = buf_[scanned_];
    if (start_ == std::string::npos) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // A request is one object; anything else cannot become a message.
      if (c != '{') {
        r.state = ManualRequest::Bad;
        return r;
      }
      start_ = scanned_;
    }
    if (inString_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) end = scanned_ + 1;
    }
  }
  if (!end) {
    r.state = (ended || room() == 0) ? ManualRequest::Bad : ManualRequest::NeedMore;
    return r;
  }
  r.state = ManualRequest::Bad;
  th::Json j;
  try {
    j = th::parseJson(std::string_view(buf_).substr(start_, end - start_));
  } catch (const std::exception&) {
    return r;
  }
  if (!j.is_object()) return r;
  for (auto [key, field] : {std::pair{"type", &r.msg.Type}, std::pair{"text", &r.msg.Text}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return r;
    *field = it->get<std::string>();
  }
  r.state = ManualRequest::Done;
  return r;
}

ManualRequest decodeManualRequest(std::string_view bytes, bool ended) {
  ManualRequestReader reader;
  return reader.feed(bytes, ended);
}

std::optional<std::string> manualReply(const wireMessage& m, const std::string& ownID) {
  wireMessage reply;
  if (m.Type == "ping") {
    reply = {"pong", "from " + ownID};
  } else if (m.Type == "message") {
    if (m.Text.size() > kManualMessageLimit) return std::nullopt;
    reply = {"ack", ""};
  } else {
    reply = {"error", ""};
  }
  return encodeWireMessage(reply) + "\n";
}

// ---- the node ----

NodePtr NewNode(const th::Ctx& ctx, const std::string& stateDir, const std::vector<std::string>& extras,
                const HostOptions& opts) {
  if (!ctx) throw Error("context is nil");
  // 1. Identity, store, host.
  PrivateKey key = LoadOrCreateIdentity(stateDir);
  auto store = OpenPeerStore(stateDir);
  HostPtr host = NewHost(ctx, key, opts);
  // 2. The node with its own copy of the extras.
  NodePtr n(new Node);
  n->Host = host;
  n->Peers = std::move(store);
  n->stateDir = stateDir;
  n->extras = extras;
  // 3. Every paired peer is protected (ids that do not decode are passed over).
  for (auto& r : n->Peers->List()) protectConfiguredPeer(host, r.PeerID, true);
  // 4. The stream handlers: the manual protocol and the connectivity protocol.
  std::weak_ptr<Node> weak = n;
  host->SetStreamHandler(kManualProtocol, [weak](const th::Ctx& c, const NetStreamPtr& s) {
    if (auto node = weak.lock()) node->handleStream(c, s);
    else resetStream(s);
  });
  host->SetStreamHandler(kConnectivityProtocol, [weak](const th::Ctx&, const NetStreamPtr& s) {
    if (auto node = weak.lock()) node->handlePeerAddress(s);
    else resetStream(s);
  });
  // 5. A connection of ours that comes up for a peer just unpaired (a dial's losing branch,
  // a late handshake) closes at once. One the peer opens is served as a stranger's is.
  n->unpairedNotifiee_ = host->Network().notify({[weak](const ConnPtr& c) {
                                                   auto node = weak.lock();
                                                   if (node && c->stat().direction == Direction::Outbound &&
                                                       node->justUnpaired(c->remotePeer()))
                                                     c->close();
                                                 },
                                                 nullptr});
  // 6. The tasks, bound to the context: re-dialling and the address refresh.
  n->life_ = th::Context::withCancel(ctx);
  Node* raw = n.get();
  n->reconnect_ = std::thread([raw] { raw->reconnect(); });
  n->refreshDue_ = th::clock().nowNanos() + std::chrono::nanoseconds(kAddressRefreshEvery).count();
  n->refresh_ = std::thread([raw] { raw->refreshAddressLoop(); });
  return n;
}

Node::~Node() { Close(); }

void Node::Close() {
  std::call_once(closed_, [&] {
    if (auto h = holePunching()) h->shutdown();
    if (life_) life_->cancel();
    if (reconnect_.joinable()) reconnect_.join();
    if (refresh_.joinable()) refresh_.join();
    std::vector<std::thread> keepers;
    {
      std::lock_guard l(keepersMu);
      keepersClosed_ = true;
      keepers.swap(keepers_);
    }
    for (auto& t : keepers) t.join();
    if (Host) {
      Host->Network().stopNotify(unpairedNotifiee_);
      Host->RemoveStreamHandler(kManualProtocol);
      Host->RemoveStreamHandler(kConnectivityProtocol);
      Host->Close();
    }
  });
}

PeerRecord Node::PairingInfo() {
  const std::string own = Host->ID().toString();
  std::vector<std::string> collected;
  for (auto& a : Host->Addrs()) collected.push_back(a.toString() + "/p2p/" + own);
  {
    std::shared_lock l(extrasMu);
    collected.insert(collected.end(), extras.begin(), extras.end());
  }
  {
    std::shared_lock l(relayMu);
    collected.insert(collected.end(), relayAddresses.begin(), relayAddresses.end());
  }
  auto kept = choosePairingAddrs(collected);
  if (kept.empty()) throw Error("no dialable address; use --advertise");
  return ValidatePeerRecord({1, own, kept});
}

std::string Node::Code() { return PairingCode(PairingInfo()); }

std::string Node::Pair(const th::Ctx& ctx, std::string_view code) {
  PeerRecord rec = ParsePairingCode(code);
  PeerId id = decodePeer(rec.PeerID);
  if (id == Host->ID()) throw Error("cannot pair with self");
  {
    std::lock_guard l(pairMu_);
    Peers->Add(rec);
    Host->peerstore().acceptAddrs(id);
    trackAddresses(Host, rec);
  }
  protectConfiguredPeer(Host, rec.PeerID, true);
  onPaired(rec.PeerID);
  signalConnectionReporter();
  try {
    Dial(th::Context::withTimeout(ctx, kPairDialTimeout), rec.PeerID);
  } catch (const std::exception&) {
    // The peer is stored; re-dialling keeps trying.
  }
  return rec.PeerID;
}

void Node::Unpair(const std::string& peerID) {
  {
    // The peer is gone and refused before its connections close: a dial past its store
    // look-up, a losing branch of it or an identify still running adds no address, and a
    // connection our dials make later closes at once.
    std::lock_guard l(pairMu_);
    Peers->Delete(peerID);
    if (auto id = tryDecode(peerID)) Host->peerstore().refuseAddrs(*id, kUnpairedHold);
  }
  signalConnectionReporter();
  protectConfiguredPeer(Host, peerID, false);
  dropPeer(peerID);
}

bool Node::justUnpaired(const PeerId& p) { return Host->peerstore().refusesAddrs(p); }

void Node::dropPeer(const std::string& peerID) {
  if (auto id = tryDecode(peerID)) {
    Host->Network().closePeer(*id);
    Host->peerstore().clearAddrs(*id);
  }
}

void Node::Dial(const th::Ctx& ctx, const std::string& peerID) {
  std::optional<PeerRecord> rec;
  PeerId id;
  {
    std::lock_guard l(pairMu_);
    rec = Peers->Get(peerID);
    if (!rec) throw Error(th::sprintf("peer %s is not paired", peerID));
    id = decodePeer(peerID);
    trackAddresses(Host, *rec);
  }
  const Connectedness was = Host->Network().connectedness(id);
  if (was == Connectedness::Connected) return;
  AddrInfo info{id, {}};
  for (auto& text : rec->Addrs) {
    try {
      info.addrs.push_back(Multiaddr::parse(text).splitPeerId().first);
    } catch (const std::exception&) {
    }
  }
  clearPeerBackoff(Host, peerID);
  // A relayed path reaches the peer too: the stack hands out a limited connection only
  // when the dial allows it. A peer held through the relay already is dialled directly, as
  // another relayed connection would bring nothing new.
  try {
    Host->Connect(was == Connectedness::Limited ? ctx : WithAllowLimitedConn(ctx, "velda-core dial"), info);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // Unpaired while the dial ran: what it made goes again.
  bool gone;
  {
    std::lock_guard l(pairMu_);
    gone = !Peers->Get(peerID);
  }
  if (gone) {
    dropPeer(peerID);
    throw Error(th::sprintf("peer %s is not paired", peerID));
  }
}

NetStreamPtr Node::OpenPeerStream(const th::Ctx& ctx, const std::string& peerID, const std::string& protocol) {
  PeerId id = decodePeer(peerID);
  th::Ctx sctx = WithAllowLimitedConn(ctx, protocol);
  std::string first;
  try {
    return Host->NewStream(sctx, id, {protocol});
  } catch (const std::exception& e) {
    first = e.what();
  }
  clearPeerBackoff(Host, peerID);
  auto conns = Host->Network().connsToPeer(id);
  bool anyDirect = std::any_of(conns.begin(), conns.end(), [](const ConnPtr& c) { return isDirectConn(c); });
  if (!conns.empty() && !anyDirect) {
    // Only relayed paths, and one failed: drop them and try once over a fresh connection.
    for (auto& c : conns)
      if (!c->isClosed() && isCircuitConn(c)) c->close();
    clearPeerBackoff(Host, peerID);
    bool dialled = true;
    try {
      Dial(ctx, peerID);
    } catch (const std::exception&) {
      dialled = false;
    }
    if (dialled) {
      try {
        return Host->NewStream(sctx, id, {protocol});
      } catch (const std::exception& e) {
        throw Error(e.what());
      }
    }
  }
  throw Error(first);
}

void Node::reconnect() {
  const int64_t every = std::chrono::nanoseconds(kReconnectEvery).count();
  int64_t due = th::clock().nowNanos() + every;
  for (;;) {
    // One pass: the paired peers in id order, one dial at a time, each within its 5 s.
    for (auto& r : Peers->List()) {
      if (life_->done()) return;
      auto id = tryDecode(r.PeerID);
      if (!id || Host->Network().connectedness(*id) == Connectedness::Connected) continue;
      try {
        Dial(WithDialPeerTimeout(th::Context::withTimeout(life_, kReconnectDialTimeout), kReconnectDialTimeout),
             r.PeerID);
      } catch (const std::exception&) {
      }
    }
    // The next tick on the replaceable clock (read in short slices while a test's clock
    // stands in). Ticks that passed during the pass count as one, due at once.
    while (!life_->done() && th::clock().nowNanos() < due) life_->waitDone(th::waitSlice(due));
    if (life_->done()) return;
    int64_t now = th::clock().nowNanos();
    while (due <= now) due += every;
  }
}

std::vector<PeerStatus> Node::Status() {
  std::vector<PeerStatus> out;
  for (auto& r : Peers->List()) {
    auto id = tryDecode(r.PeerID);
    if (!id) continue;
    PeerStatus st{r.PeerID, false, "offline", ""};
    for (auto& c : Host->Network().connsToPeer(*id)) {
      if (c->isClosed()) continue;
      st.Connected = true;
      st.Remote = c->remoteMultiaddr().toString();
      if (isCircuitConn(c)) {
        st.Transport = "relay";
      } else {
        st.Transport = "direct QUIC";
        break;
      }
    }
    out.push_back(std::move(st));
  }
  std::sort(out.begin(), out.end(), [](const PeerStatus& a, const PeerStatus& b) { return a.ID < b.ID; });
  return out;
}

void Node::handleStream(const th::Ctx& ctx, const NetStreamPtr& s) {
  th::Ctx dctx = th::Context::withTimeout(ctx ? ctx : th::Context::background(), kManualDeadline);
  // Unpaired peers are cut off before anything is read.
  if (!Peers->Get(s->conn()->remotePeer().toString())) {
    resetStream(s);
    return;
  }
  try {
    ManualRequestReader reader;
    char chunk[4096];
    ManualRequest req;
    for (;;) {
      size_t n = s->read(dctx, chunk, std::min(sizeof(chunk), reader.room()));
      req = reader.feed(std::string_view(chunk, n), n == 0);
      if (req.state != ManualRequest::NeedMore) break;
    }
    if (req.state == ManualRequest::Done)
      if (auto reply = manualReply(req.msg, Host->ID().toString())) s->write(dctx, *reply);
  } catch (const std::exception&) {
    // A broken or late request gets no reply.
  }
  closeStream(s);
}


}  // namespace velda
