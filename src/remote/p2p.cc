/*
 * Keeps the peer-to-peer node running and in step with the household's devices. The worker opens a
 * loopback HTTP entry and then makes one run after another: a run starts the node and its forward
 * manager, publishes both, restores lost pairings and grants, and stays in the relay loop until a
 * wake-up, a long relay outage or the end of its context. A run that returns is followed by the
 * next at once, one that throws by a growing pause. Other code reaches the node through the
 * published pair, which is empty between runs. Requests from the tunnel come in at the HTTP entry
 * and are marked with the tunnel address.
 */
#include "remote/p2p.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/text.h"
#include "household/appapi.h"
#include "household/invite.h"
#include "household/netrole.h"
#include "remote/forwards.h"
#include "remote/seams.h"
#include "remote/web.h"
#include "server/config.h"
#include "server/frontdoor.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/state.h"
#include "veldacore/core/errors.h"
#include "veldacore/webrtcp2p/transport.h"

namespace th {

using namespace std::chrono_literals;

namespace {

constexpr int kNodeUDPPort = 8870;
constexpr auto kFirstPause = 10s;
constexpr auto kPauseGrowsBelow = 300s;

// The deadlines of the waits in progress, in nanoseconds of the replaceable clock; zero while
// nothing waits. They are atomic because the getters may be called from another thread.
std::atomic<int64_t> nextRun{0};
std::atomic<int64_t> nextTick{0};

// The built-in relay: none. The project runs no public relay, and a made-up default would
// dial a stranger; TARNHOLD_RELAY names one.
constexpr const char* kDefaultRelayAddr = "";
// The built-in identification server: none, for the same reason; TARNHOLD_RELAY_IDENT names
// one, and without it the node publishes only its own addresses.
constexpr const char* kDefaultRelayIdentAddr = "";
constexpr auto kTick = 30s;
constexpr auto kRelayFirstDelay = 30s;
constexpr auto kRelayDelayGrowsBelow = 300s;
constexpr auto kRelayOutage = 600s;
constexpr auto kPairLimit = 5s;
constexpr const char* kNoRelayText = "未設定 Relay（TARNHOLD_RELAY），只用直接連線";

int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// The node as the rest of the server sees it.
class NodeView : public P2PNode {
 public:
  // Wrapping the node lets it travel as a P2PNode while current() can still cast back and take out
  // the real one.
  explicit NodeView(velda::NodePtr n) : node(std::move(n)) {}
  std::vector<PeerStatus> Status() override {
    std::vector<PeerStatus> out;
    for (auto& s : node->Status()) out.push_back({s.ID, s.Connected, s.Transport, s.Remote});
    return out;
  }
  velda::NodePtr node;
};

velda::NodePtr startNode(const Ctx& ctx, const std::string& dir, const velda::WebTransportPtr& web) {
  velda::HostOptions opts{"0.0.0.0", kNodeUDPPort, web, false};
  try {
    return velda::NewNode(ctx, dir, {}, opts);
  } catch (const std::exception&) {
    // The usual port is taken: any port will do.
  }
  // Port 0 leaves the choice to the system. Any failure above leads here, not just a taken port,
  // so a lasting fault is reported with this second attempt's message.
  opts.UDPPort = 0;
  try {
    return velda::NewNode(ctx, dir, {}, opts);
  } catch (const std::exception& e) {
    throw std::runtime_error(sprintf("節點無法啟動：%s", e.what()));
  }
}

// One relay attempt's bookkeeping within a run.
struct RelayTries {
  // Set once and never cleared within a run: a relay lost later is left to reconnect, or to a
  // restart of the whole node.
  bool up = false;
  int64_t nextTry = 0;
  int failures = 0;
  std::chrono::nanoseconds delay = kRelayFirstDelay;
};

void relayAttempt(const Ctx& ctx, const P2PRelayOps& ops, RelayTries& t) {
  if (t.up || ops.relay.empty() || clock().nowNanos() < t.nextTry) return;
  try {
    ops.useRelay(ctx);
  } catch (const std::exception& e) {
    // An attempt broken off by the end of the run says nothing about the relay, so it is neither
    // counted nor shown.
    if (ctx->done()) return;
    t.failures++;
    p2pSet("ready", sprintf("Relay 連不上：%s", e.what()));
    if (t.failures == 1 || t.failures % 10 == 0)
      logf("點對點連線：Relay 連不上：%v（節點照常運作，在家與直連不受影響；%v 後再試，第 %d 次）", e.what(),
           goDuration(t.delay), t.failures);
    t.nextTry = clock().nowNanos() + ns(t.delay);
    // The pauses run 30, 60, 120, 240 and then 480 seconds, where they stay, as 480 is no longer
    // below 300. The loop looks only once per tick, so the real wait can be up to a tick longer.
    if (t.delay < kRelayDelayGrowsBelow) t.delay *= 2;
    return;
  }
  t.up = true;
  p2pSet("ready", "");
  if (t.failures > 0) logf("點對點連線：Relay 連上了（試了 %d 次）", t.failures + 1);
  // With the relay up, a peer that had no known address can be reached through it, so healing is
  // tried again at once.
  if (ops.heal) ops.heal();
}

// While it lives, the end of `ctx` stops a wait on the wake channel at once, without leaving
// a wake-up behind for the next waiter.
struct EndStopsWake {
  explicit EndStopsWake(const Ctx& c) : ctx(c) {
    // The callback holds the flag by shared pointer and not through this object, so the flag
    // outlives it if needed. It is set before the notify, so that the woken waiter already sees
    // it.
    id = ctx->onDone([e = ended] {
      e->store(true);
      chans().p2pWake.notify();
    });
  }
  ~EndStopsWake() { ctx->removeOnDone(id); }
  // A copy would remove the same callback a second time.
  EndStopsWake(const EndStopsWake&) = delete;
  EndStopsWake& operator=(const EndStopsWake&) = delete;
  Ctx ctx;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = 0;
};

// Waits on the replaceable clock until `until`; true for a wake message, false at the time
// or when `ctx` ended.
bool wakeBefore(const Ctx& ctx, int64_t until) {
  nextTick = until;
  bool woken = false;
  // Otherwise a stopping node run would sleep out a whole tick.
  EndStopsWake endStops(ctx);
  // A single wait may return early, so the loop goes by the clock and the context and not by how
  // long it has slept.
  while (!ctx->done() && clock().nowNanos() < until)
    if (chans().p2pWake.wait(waitSlice(until, std::chrono::milliseconds(20)), *endStops.ended)) {
      woken = true;
      break;
    }
  nextTick = 0;
  return woken;
}

std::pair<velda::NodePtr, velda::ManagerPtr> current() {
  // Both halves come from one reading, so node and manager belong to the same run; if either is
  // absent, neither is returned.
  P2PReady r = p2pReady();
  auto n = std::dynamic_pointer_cast<NodeView>(r.node);
  auto m = std::dynamic_pointer_cast<P2PForwardManager>(r.manager);
  if (!n || !m) return {nullptr, nullptr};
  return {n->node, m->manager};
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Where a lost pairing is found again: through the relay, or without one at the addresses the
// phone last used.
std::vector<std::string> healAddrs(const velda::NodePtr& node, const std::string& relay, const std::string& peer) {
  if (!relay.empty()) return {relay + "/p2p-circuit/p2p/" + peer};
  std::vector<std::string> out;
  try {
    auto id = velda::decodePeer(peer);
    std::vector<libp2p::Multiaddr> known = node->Host->peerstore().addrs(id);
    for (auto& c : node->Host->Network().connsToPeer(id)) known.push_back(c->remoteMultiaddr());
    // Relayed addresses are useless without a relay and are skipped, as are duplicates; 32
    // addresses at most go into the record. A failure on the way returns what was gathered so far.
    for (auto& a : known) {
      std::string text = a.toString() + "/p2p/" + peer;
      if (text.find("/p2p-circuit") == std::string::npos &&
          std::find(out.begin(), out.end(), text) == out.end() && out.size() < 32)
        out.push_back(text);
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

std::string p2pShort(const std::string& peer) {
  // Up to 12 characters are shown whole; a longer id keeps six at each end, so 12D3KooWabcXYZ789
  // becomes 12D3Ko…XYZ789.
  if (peer.size() <= 12) return peer;
  return peer.substr(0, 6) + "…" + peer.substr(peer.size() - 6);
}

std::string p2pRelayAddr() {
  const char* env = std::getenv("TARNHOLD_RELAY");
  // A variable that is set but empty counts as not set.
  return env && *env ? env : kDefaultRelayAddr;
}

std::string p2pRelayIdentAddr() {
  const char* env = std::getenv("TARNHOLD_RELAY_IDENT");
  return env && *env ? env : kDefaultRelayIdentAddr;
}

bool p2pRelayLoop(const Ctx& ctx, const P2PRelayOps& ops) {
  RelayTries tries;
  tries.nextTry = clock().nowNanos();
  relayAttempt(ctx, ops, tries);
  int64_t downSince = 0;
  for (;;) {
    // True asks the caller for a new run and false means the context ended. A wake-up ends the run
    // so that the worker looks at the settings again.
    if (wakeBefore(ctx, clock().nowNanos() + ns(kTick))) return true;
    if (ctx->done()) return false;
    // Pruning and healing do not undo each other: healing restores only the peers of devices, and
    // pruning keeps all of those.
    if (ops.prune) ops.prune();
    if (ops.heal) ops.heal();
    // With no relay named this stays the path for the whole run: the attempt returns at once and
    // the loop only prunes and heals.
    if (!tries.up) {
      relayAttempt(ctx, ops, tries);
      continue;
    }
    velda::RelayHealth st = ops.status();
    int64_t now = clock().nowNanos();
    if (st.ReservationActive) {
      downSince = 0;
      continue;
    }
    // Zero means no outage is being timed. One look that finds the reservation active clears it,
    // so only an unbroken outage of more than 600 seconds ends the run.
    if (!downSince) {
      downSince = now;
      logf("點對點連線：Relay 斷了（%s），等它自己接回", st.LastError);
    } else if (now - downSince > ns(kRelayOutage)) {
      logLine("點對點連線：Relay 斷線超過 10 分鐘，重新啟動節點");
      return true;
    }
  }
}

int64_t p2pRelayNextNanos() { return nextTick; }

void p2pEnsureService(velda::Manager& m, const std::string& target) {
  for (auto& s : m.Services()) {
    if (s.ID != kP2PService) continue;
    // The entry's port can differ from the one at the last start. The service is then replaced
    // with the new target and the same allowed peers, so phones keep their grants. A service that
    // does not exist is left for the first grant to create.
    if (s.Protocol == "tcp" && s.Target == target) return;
    m.RemoveService(kP2PService);
    m.AddService(kP2PService, "tcp", target, s.AllowedPeers);
    return;
  }
}

void p2pGrant(velda::Manager& m, const std::string& peer) {
  for (auto& s : m.Services())
    if (s.ID == kP2PService) return m.GrantServicePeer(kP2PService, peer);
  // The first grant creates the service, with this peer as the only one allowed.
  m.AddService(kP2PService, "tcp", p2pStatus().entry, {peer});
}

void p2pHeal(const velda::NodePtr& node, const velda::ManagerPtr& m) {
  if (!node || !m) return;
  std::set<std::string> peers;
  {
    // The state is let go at the end of this block, before pairings that may take five seconds
    // each.
    auto s = LoadState();
    for (auto& d : s->Devices)
      if (!d.P2PPeer.empty()) peers.insert(d.P2PPeer);
  }
  if (peers.empty()) return;
  std::set<std::string> allowed;
  try {
    for (auto& s : m->Services())
      if (s.ID == kP2PService) allowed.insert(s.AllowedPeers.begin(), s.AllowedPeers.end());
  } catch (const std::exception&) {
    return;
  }
  const std::string relay = p2pRelayAddr();
  // Static, so the message appears once per peer for the life of the process and not again on each
  // tick or run.
  static std::mutex toldMu;
  static std::set<std::string> told;  // guarded by toldMu: peers that must pair again, said once
  for (auto& peer : peers) {
    try {
      if (!node->Peers->Get(peer)) {
        // The record is built here and turned into a pairing code, so a lost pairing returns
        // through the same Pair call that an invite uses.
        velda::PeerRecord rec{1, peer, healAddrs(node, relay, peer)};
        if (rec.Addrs.empty()) {
          std::lock_guard l(toldMu);
          if (told.insert(peer).second)
            logf("點對點連線：%s 的配對不見了，也不知道去哪裡找它，要在家裡重新連一次", p2pShort(peer));
          continue;
        }
        node->Pair(Context::withTimeout(m->context(), kPairLimit), velda::PairingCode(rec));
        logf("點對點連線：補回 %s 的配對", p2pShort(peer));
      }
    } catch (const std::exception&) {
      // A peer that could not be paired gets no grant either; the next tick tries both again.
      continue;
    }
    if (allowed.count(peer)) continue;
    try {
      p2pGrant(*m, peer);
      logf("點對點連線：補回 %s 的授權", p2pShort(peer));
    } catch (const std::exception&) {
    }
  }
}

void p2pRun(const Ctx& parent) {
  const std::string dir = settings().dataDir + "/p2p";
  mkdirAll(dir, 0700);
  // A context of its own lets this run end without ending the parent, which the worker uses for
  // the next run.
  auto ctx = Context::withCancel(parent);
  // Browsers reach the node over WebRTC when browser access is on.
  velda::WebTransportPtr web;
  if (envSet("TARNHOLD_P2P_WEB")) web = std::make_shared<velda::Transport>();
  velda::NodePtr node;
  try {
    node = startNode(ctx, dir, web);
  } catch (...) {
    ctx->cancel();
    throw;
  }
  for (auto& aside : node->Peers->setAside()) logf("點對點連線：配對紀錄有一筆讀不出來，已另存：%s", aside);
  velda::ManagerPtr manager;
  std::vector<std::function<void()>> stops;
  // The order matters: helpers that use the node stop first, then the published pair is withdrawn
  // so that no new caller gets it, then the manager closes before the node it was built on. Both
  // the normal and the failing way out go through here.
  auto release = [&] {
    for (auto& stop : stops) stop();
    p2pSetReady({});
    if (manager) manager->Close();
    node->Close();
    ctx->cancel();
  };
  bool outage = false;
  try {
    try {
      manager = velda::NewManager(ctx, node, dir);
    } catch (const std::exception& e) {
      throw std::runtime_error(sprintf("轉送無法啟動：%s", e.what()));
    }
    p2pEnsureService(*manager, p2pStatus().entry);
    // Set before the node is published, so an invite arriving in between can be answered
    // "p2pNotReady"; the phone may then try again.
    node->Host->SetStreamHandler(kInviteProtocol, p2pInviteHandler);
    if (web) {
      p2pWebWatch(web);
      web->Attach(node->Host);
      std::thread loop([ctx, host = node->Host, web] { p2pWebLoop(ctx, host, web); });
      // The thread sits behind a shared pointer because std::function needs a copyable callable.
      // The context is cancelled before the join, or the join would wait for a loop that nobody
      // has told to end.
      stops.push_back([ctx, t = std::make_shared<std::thread>(std::move(loop))] {
        ctx->cancel();
        if (t->joinable()) t->join();
      });
    }
    p2pSetReady({std::make_shared<NodeView>(node), std::make_shared<P2PForwardManager>(manager)});
    p2pHeal(node, manager);
    const std::string relay = p2pRelayAddr();
    p2pSet("ready", relay.empty() ? kNoRelayText : "");
    logf("點對點連線：已啟動（%s，%d 台手機）", p2pShort(node->Host->ID().toString()), node->Peers->List().size());
    if (relay.empty()) {
      static std::once_flag once;
      std::call_once(once, [] { logf("點對點連線：%s", kNoRelayText); });
    }
    const std::string ident = p2pRelayIdentAddr();
    P2PRelayOps ops;
    ops.relay = relay;
    ops.useRelay = [&](const Ctx&) {
      // Only this call decides whether the attempt counts as failed. The two helpers below may
      // fail with just a log line, and the relay is still used without them.
      node->UseRelay(ctx, relay);
      try {
        stops.push_back(node->StartRelayHolePunch(ctx, relay, ident));
      } catch (const std::exception& e) {
        logf("點對點連線：打洞服務無法啟動：%v", e.what());
      }
      try {
        stops.push_back(node->StartConnectionReporter(ctx, relay));
      } catch (const std::exception& e) {
        logf("點對點：連線回報無法啟動：%v", e.what());
      }
    };
    ops.status = [&] { return node->RelayStatus(relay); };
    ops.heal = [&] { p2pHeal(node, manager); };
    ops.prune = p2pPruneInvites;
    // The loop runs inside this function, so the lambdas above may hold its locals by reference.
    outage = p2pRelayLoop(ctx, ops) && !parent->done();
  } catch (...) {
    release();
    throw;
  }
  release();
  if (outage) chans().p2pWake.wake();
}

std::function<void(const Ctx&)>& p2pRunFn() {
  static std::function<void(const Ctx&)> fn = p2pRun;
  return fn;
}

void p2pWorkerLoop(const Ctx& ctx, const std::function<void(const Ctx&)>& run) {
  auto pause = std::chrono::nanoseconds(kFirstPause);
  while (!ctx->done()) {
    if (p2pRemoteOff()) {
      p2pSet("disabled", "");
      // Half a second between looks at the context keeps an idle server quiet.
      while (!ctx->done() && !chans().p2pWake.wait(std::chrono::milliseconds(500))) {
      }
      continue;
    }
    // A leftover wake-up is dropped: the run about to start reads the settings afresh, and the
    // leftover would end it at its first wait.
    chans().p2pWake.tryTake();
    try {
      run(ctx);
      pause = kFirstPause;
      continue;  // a restart: at once
    } catch (const std::exception& e) {
      // An error while the server stops is part of stopping and is not shown as a fault.
      if (ctx->done()) return;
      p2pSet("error", e.what());
      logf("點對點連線：%v（%v 後重試）", e.what(), goDuration(pause));
    }
    int64_t until = clock().nowNanos() + pause.count();
    nextRun = until;
    {
      EndStopsWake endStops(ctx);  // a stopping server does not sit the pause out
      // A wake-up cuts the pause short, but the next one still doubles: 10, 20, 40, 80, 160, then
      // 320 seconds from there on. A run that returns normally sets it back to 10.
      while (clock().nowNanos() < until && !ctx->done())
        if (chans().p2pWake.wait(waitSlice(until, std::chrono::milliseconds(20)), *endStops.ended)) break;
    }
    nextRun = 0;
    if (pause < kPauseGrowsBelow) pause *= 2;
  }
}

int64_t p2pNextRunNanos() { return nextRun; }

void p2pHandler(http::ResponseWriter& w, http::Request& r) {
  // These headers come from the far end of the tunnel and could claim another client address. They
  // go first, then the request gets the tunnel's own address, which is what handle() sees.
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded", "X-Dev-IP", "X-Forwarded-Host", "X-Forwarded-Proto"})
    r.header.del(h);
  r.remoteAddr = std::string(kTunnelIP) + ":1";
  handle(w, r);
}

std::shared_ptr<http::Listener> p2pServeEntry(const std::vector<int>& ports) {
  std::shared_ptr<http::Listener> l;
  std::string lastErr = "no port to try";
  for (int port : ports) {
    try {
      l = http::Listener::open("127.0.0.1:" + std::to_string(port));
      break;
    } catch (const std::exception& e) {
      // Ports are tried in the order given and the first that opens wins; only the last failure is
      // kept for the log.
      lastErr = e.what();
    }
  }
  if (!l) {
    p2pSet("error", "沒有可用的入口連接埠");
    logf("點對點連線：沒有可用的入口連接埠（%v）", lastErr);
    return nullptr;
  }
  // Runs read this address as the service target, so the entry must be open before the first run
  // starts.
  p2pSetEntry(l->addr());
  http::ServerOptions o;
  o.headerTimeoutMs = 20000;
  o.idleTimeoutMs = 120000;
  // Served for the life of the process.
  static auto* servers = new std::vector<std::unique_ptr<http::Server>>;
  static std::mutex mu;
  std::lock_guard g(mu);
  // Held by pointer, so a server already running stays where it is when the vector grows.
  servers->push_back(std::make_unique<http::Server>(p2pHandler, o));
  servers->back()->serve(l, nullptr);
  return l;
}

void p2pWorker() {
  // Set before the off switch is read: without a node a link can still be built from a host, only
  // without "oc" and "w".
  inviteAppLink() = p2pInviteLink;
  if (envSet("TARNHOLD_NO_P2P")) return p2pSet("off", "");
  p2pSet("starting", "");
  if (!p2pServeEntry({8869, 8871, 8872, 8873, 8874, 8875, 8876, 8877, 8878, 8879})) return;
  mkdirAll(settings().dataDir + "/p2p", 0700);
  p2pWorkerLoop(Context::background(), p2pRunFn());
}

// Null before the first run and between runs. A pointer obtained here keeps the object alive but
// not the run, so calls on it can fail once the run is over.
velda::NodePtr p2pNode() { return current().first; }
velda::ManagerPtr p2pManager() { return current().second; }

void p2pRevoke(const std::string& peer) {
  if (peer.empty()) return;
  auto [node, m] = current();
  if (!node) return;
  // Access is denied first, so a peer whose connections are then closed finds no grant when it
  // comes back. Each step has its own try, because a failure in one must not keep the others from
  // running.
  try {
    m->DenyServicePeer(kP2PService, peer);
  } catch (const std::exception&) {
  }
  try {
    m->ClosePeer(peer);
  } catch (const std::exception&) {
  }
  try {
    node->Unpair(peer);
  } catch (const std::exception&) {
  }
  logf("點對點連線：撤銷 %s", p2pShort(peer));
}

namespace {
std::mutex codeMu;  // guards `codeForTest`
std::string codeForTest;
}  // namespace

void p2pSetPairingCodeForTest(std::string code) {
  std::lock_guard l(codeMu);
  codeForTest = std::move(code);
}

std::string p2pPairingCode() {
  {
    std::lock_guard l(codeMu);
    if (!codeForTest.empty()) return codeForTest;
  }
  auto node = p2pNode();
  if (!node) return "";
  // The run can end between getting the node and asking for its code; callers then see the same
  // empty text as without a node.
  try {
    return node->Code();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace th
