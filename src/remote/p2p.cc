#include "remote/p2p.h"

#include <atomic>
#include <cstdlib>

#include "base/clock.h"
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
  ctx->waitDone();
  p2pSetReady({});
  node->Close();
}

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
      if (chans().p2pWake.wait(std::chrono::milliseconds(20))) break;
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

std::string p2pPairingCode() {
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
