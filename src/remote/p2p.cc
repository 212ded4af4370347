#include "remote/p2p.h"

#include <mutex>

#include <atomic>
#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "household/appapi.h"
#include "household/invite.h"
#include "remote/seams.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/log.h"
#include "veldacore/core/errors.h"

namespace th {

using namespace std::chrono_literals;

namespace {

constexpr int kNodeUDPPort = 8870;
constexpr auto kFirstPause = 10s;
constexpr auto kPauseGrowsBelow = 300s;

std::atomic<int64_t> nextRun{0};
std::atomic<int64_t> nextRelayStep{0};

// The built-in relay: none. The project runs no public relay, and a made-up default would
// dial a stranger; TARNHOLD_RELAY names one.
constexpr const char* kDefaultRelayAddr = "";
// The built-in identification server: none, for the same reason; TARNHOLD_RELAY_IDENT names
// one, and without it the node publishes only its own addresses.
constexpr const char* kDefaultRelayIdentAddr = "";
constexpr auto kRelayTick = 30s;
constexpr auto kRelayPauseCap = 300s;
constexpr auto kRelayDownLimit = 10min;

// Waits on the replaceable clock until `until`; false when `ctx` ended first.
bool sleepUntil(const Ctx& ctx, int64_t until, std::atomic<int64_t>& probe) {
  probe = until;
  while (clock().nowNanos() < until && !ctx->done()) ctx->waitDone(waitSlice(until, std::chrono::milliseconds(20)));
  probe = 0;
  return !ctx->done();
}

// The node as the rest of the server sees it.
class NodeView : public P2PNode {
 public:
  explicit NodeView(velda::NodePtr n) : node(std::move(n)) {}
  std::vector<PeerStatus> Status() override {
    std::vector<PeerStatus> out;
    for (auto& s : node->Status()) out.push_back({s.ID, s.Connected, s.Transport, s.Remote});
    return out;
  }
  velda::NodePtr node;
};

velda::NodePtr startNode(const Ctx& ctx, const std::string& dir) {
  velda::HostOptions opts{"0.0.0.0", kNodeUDPPort, nullptr, false};
  try {
    return velda::NewNode(ctx, dir, {}, opts);
  } catch (const std::exception&) {
    // The usual port is taken: any port will do.
  }
  opts.UDPPort = 0;
  try {
    return velda::NewNode(ctx, dir, {}, opts);
  } catch (const std::exception& e) {
    throw std::runtime_error(sprintf("節點無法啟動：%s", e.what()));
  }
}

}  // namespace

void p2pRun(const Ctx& ctx) {
  const std::string dir = settings().dataDir + "/p2p";
  mkdirAll(dir, 0700);
  // The forwarder is set up here first once it exists.
  if (const char* web = std::getenv("TARNHOLD_P2P_WEB"); web && *web) {
    static std::once_flag once;
    std::call_once(once, [] { logLine("點對點連線：這個版本沒有瀏覽器連線，TARNHOLD_P2P_WEB 不起作用"); });
  }
  velda::NodePtr node = startNode(ctx, dir);
  p2pSetReady({std::make_shared<NodeView>(node), nullptr});
  logf("點對點節點已啟動：%s", node->Host->ID().toString());
  for (auto& aside : node->Peers->setAside()) logf("點對點連線：配對紀錄有一筆讀不出來，已另存：%s", aside);
  const std::string relay = p2pRelayAddr();
  bool restart = false;
  if (relay.empty()) {
    static std::once_flag once;
    std::call_once(once, [] { logLine("點對點連線：未設定 Relay（TARNHOLD_RELAY），只用直接連線"); });
    ctx->waitDone();
  } else {
    // Hole punching and the connection reporter start after the relay.
    std::function<void()> stopHolePunch, stopReporter;
    restart = p2pRelayLoop(ctx, {[&](const Ctx& c) {
                                   node->UseRelay(c, relay);
                                   try {
                                     stopHolePunch = node->StartRelayHolePunch(c, relay, p2pRelayIdentAddr());
                                   } catch (const std::exception& e) {
                                     logf("點對點連線：打洞無法啟動：%s", e.what());
                                   }
                                   try {
                                     stopReporter = node->StartConnectionReporter(ctx, relay);
                                   } catch (const std::exception& e) {
                                     logf("點對點連線：連線回報無法啟動：%s", e.what());
                                   }
                                 },
                                 [&] { return node->RelayStatus(relay); }});
    if (stopReporter) stopReporter();
    if (stopHolePunch) stopHolePunch();
  }
  p2pSetReady({});
  node->Close();
  if (restart) chans().p2pWake.wake();
}

std::string p2pRelayAddr() {
  const char* env = std::getenv("TARNHOLD_RELAY");
  return env && *env ? env : kDefaultRelayAddr;
}

std::string p2pRelayIdentAddr() {
  const char* env = std::getenv("TARNHOLD_RELAY_IDENT");
  return env && *env ? env : kDefaultRelayIdentAddr;
}

bool p2pRelayLoop(const Ctx& ctx, const P2PRelayOps& ops) {
  // The set-up: at once, then on the 30 s grid with a pause that grows after each failure.
  int64_t at = clock().nowNanos();
  int failures = 0;
  for (;;) {
    try {
      ops.useRelay(ctx);
      break;
    } catch (const std::exception& e) {
      if (ctx->done()) return false;
      logf("點對點連線：Relay 連不上：%s", e.what());
      failures++;
      auto pause = std::min<std::chrono::nanoseconds>(kRelayTick * (int64_t(1) << std::min(failures - 1, 8)),
                                                      kRelayPauseCap);
      at += pause.count();
      if (!sleepUntil(ctx, at, nextRelayStep)) return false;
    }
  }
  // The health ticks.
  int64_t downSince = 0;
  for (;;) {
    at += std::chrono::nanoseconds(kRelayTick).count();
    if (!sleepUntil(ctx, at, nextRelayStep)) return false;
    velda::RelayHealth st = ops.status();
    int64_t now = clock().nowNanos();
    if (st.ReservationActive) {
      downSince = 0;
      continue;
    }
    if (!downSince) {
      downSince = now;
      logf("點對點連線：Relay 斷了（%s），等它自己接回", st.LastError.empty() ? std::string("未知") : st.LastError);
    } else if (now - downSince > std::chrono::nanoseconds(kRelayDownLimit).count()) {
      logLine("點對點連線：Relay 斷線超過 10 分鐘，重新啟動節點");
      return true;
    }
  }
}

int64_t p2pRelayNextNanos() { return nextRelayStep; }

std::function<void(const Ctx&)>& p2pRunFn() {
  static std::function<void(const Ctx&)> fn = p2pRun;
  return fn;
}

void p2pWorkerLoop(const Ctx& ctx, const std::function<void(const Ctx&)>& run) {
  auto pause = std::chrono::nanoseconds(kFirstPause);
  while (!ctx->done()) {
    chans().p2pWake.tryTake();
    bool failed = false;
    try {
      run(ctx);
      pause = kFirstPause;
    } catch (const std::exception& e) {
      logLine(e.what());
      failed = true;
    }
    if (ctx->done()) return;
    if (!failed) continue;  // a restart: at once
    int64_t until = clock().nowNanos() + pause.count();
    nextRun = until;
    while (clock().nowNanos() < until && !ctx->done())
      if (chans().p2pWake.wait(waitSlice(until, std::chrono::milliseconds(20)))) break;
    nextRun = 0;
    if (pause < kPauseGrowsBelow) pause *= 2;
  }
}

int64_t p2pNextRunNanos() { return nextRun; }

void p2pWorker() {
  inviteAppLink() = p2pInviteLink;
  p2pWorkerLoop(Context::background(), p2pRunFn());
}

velda::NodePtr p2pNode() {
  auto v = std::dynamic_pointer_cast<NodeView>(p2pReady().node);
  return v ? v->node : nullptr;
}

void p2pRevoke(const std::string& peer) {
  auto node = p2pNode();
  if (!node || peer.empty()) return;
  try {
    node->Unpair(peer);
  } catch (const velda::Error& e) {
    if (!e.is(velda::ErrPeerNotPaired)) logf("點對點連線：無法解除配對 %s：%s", peer, e.what());
  } catch (const std::exception& e) {
    logf("點對點連線：無法解除配對 %s：%s", peer, e.what());
  }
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
  try {
    return node->Code();
  } catch (const std::exception&) {
    return "";
  }
}

std::string p2pInviteLink(const std::string& host, const std::string& token) {
  std::string oc = p2pPairingCode();
  if (host.empty() && oc.empty()) return "";
  // Keys in sorted order: fp, i, id, oc, u, w.
  std::vector<std::pair<std::string, std::string>> q;
  if (std::string fp = tlsSetup().fingerprint; !fp.empty()) q.emplace_back("fp", fp);
  q.emplace_back("i", token);
  q.emplace_back("id", serverID());
  if (!oc.empty()) q.emplace_back("oc", oc);
  q.emplace_back("u", "http://" + host + "/");
  std::string qs;
  for (auto& [k, v] : q) qs += (qs.empty() ? "" : "&") + k + "=" + http::queryEscape(v);
  return "tarnhold://invite?" + qs;
}

}  // namespace th
