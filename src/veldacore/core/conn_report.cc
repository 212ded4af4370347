/*
 * Sends a relay reports of how each connected paired peer is reached, as a line of JSON on a fresh
 * stream. StartConnectionReporter registers a single reporter under crMu, ties it to connection
 * changes and the node's end, and gives its task to the node's keepers. Wake-ups are gathered by
 * run() into one debounced report, while ticks ask for periodic ones; both go through
 * reportIfNeeded, which compares a new snapshot with what was last sent. That state changes only
 * after a successful write, so a failed report is still due at the next trigger.
 */
#include "veldacore/core/conn_report.h"

#include <algorithm>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "veldacore/core/addresses.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"

namespace velda {

using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kReportTick = 30s;
constexpr auto kReportRecent = 30s;
constexpr auto kReportDebounce = 200ms;
constexpr auto kReportOpenTimeout = 5s;
constexpr auto kReportWriteTimeout = 5s;

}  // namespace

std::string encodeConnectionReport(const ConnectionReportPayload& p) {
  th::Json peers = th::Json::array();
  for (auto& it : p.Peers) peers.push_back(th::Json{{"peer_id", it.PeerID}, {"transport", it.Transport}});
  return th::dumpJson(th::Json{{"peers", peers}}) + "\n";
}

bool connectionReporter::isPaired(const PeerId& id) { return node->Peers->Get(id.toString()).has_value(); }

std::pair<std::vector<PeerConnectionReportItem>, std::string> connectionReporter::snapshot() {
  std::vector<PeerConnectionReportItem> items;
  const PeerId self = node->Host->ID();
  for (auto& r : node->Peers->List()) {
    auto id = tryDecode(r.PeerID);
    if (!id || *id == relay.id || *id == self) continue;
    auto conns = node->Host->Network().connsToPeer(*id);
    if (conns.empty()) continue;
    // One direct connection is enough: a peer with both kinds is listed as "direct".
    bool direct = std::any_of(conns.begin(), conns.end(), [](const ConnPtr& c) { return isDirectConn(c); });
    bool relayed = std::any_of(conns.begin(), conns.end(), [](const ConnPtr& c) { return !c->isClosed() && isCircuitConn(c); });
    if (!direct && !relayed) continue;
    items.push_back({r.PeerID, direct ? "direct" : "relay"});
  }
  // Sorting makes equal pictures give equal signatures, such as "A=direct;B=relay;", whatever
  // order the peers were listed in.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.PeerID < b.PeerID; });
  std::string sig;
  for (auto& it : items) sig += it.PeerID + "=" + it.Transport + ";";
  return {std::move(items), std::move(sig)};
}

void connectionReporter::reportIfNeeded(bool periodic) {
  if (ctx->done()) return;
  ConnPtr conn = newestRelayConnection(node->Host->Network().connsToPeer(relay.id));
  if (!conn) return;
  auto snap = snapshot();
  {
    // The lock covers only the comparison, not the network calls that follow.
    std::lock_guard l(mu);
    bool unchanged = snap.second == lastSentSig && conn == lastRelayConn;
    bool recent = lastSentAt != 0 && th::clock().nowNanos() - lastSentAt < std::chrono::nanoseconds(kReportRecent).count();
    // A change always goes out. Otherwise only a tick sends, and only if the last report is old
    // enough: after one sent at 20 s, the tick at 30 s is skipped and the one at 60 s sends.
    if (unchanged && !(periodic && !recent)) return;
  }
  NetStreamPtr s;
  try {
    s = node->Host->NewStream(th::Context::withTimeout(ctx, kReportOpenTimeout), relay.id, {kConnectionReportProtocol});
  } catch (const std::exception&) {
    return;  // the next trigger tries again
  }
  try {
    s->write(th::Context::withTimeout(ctx, kReportWriteTimeout), encodeConnectionReport({snap.first}));
  } catch (const std::exception&) {
    resetStream(s);
    return;
  }
  try {
    // The report is already written, so a failure here still counts as sent.
    s->closeWrite();
  } catch (const std::exception&) {
  }
  {
    std::lock_guard l(mu);
    lastSentSig = snap.second;
    lastRelayConn = conn;
    lastSentAt = th::clock().nowNanos();
  }
  closeStream(s);
}

void connectionReporter::run() {
  using steady = std::chrono::steady_clock;
  const int64_t tick = std::chrono::nanoseconds(kReportTick).count();
  nextTick = th::clock().nowNanos() + tick;
  reportIfNeeded(true);
  bool debouncing = false;
  steady::time_point debounce{};
  // The context's end wakes the task, which otherwise sleeps until its next time.
  uint64_t endHook = ctx->onDone([w = weak_from_this()] {
    if (auto me = w.lock()) me->wake.wake();
  });
  while (!ctx->done()) {
    // Until the next tick on the replaceable clock, or the debounce's end.
    auto slice = th::waitSlice(nextTick);
    if (debouncing)
      slice = std::min(slice, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(debounce - steady::now())));
    // Each wake-up moves the deadline: wake-ups at 0 and 150 ms give one report at about 350 ms. A
    // tick that falls due meanwhile is handled on a later pass.
    if (wake.wait(slice)) {
      debouncing = true;
      debounce = steady::now() + kReportDebounce;
      continue;
    }
    if (ctx->done()) break;
    if (debouncing && steady::now() >= debounce) {
      debouncing = false;
      reportIfNeeded(false);
      continue;
    }
    int64_t now = th::clock().nowNanos();
    if (now >= nextTick) {
      // A tick due at 60 s but seen at 125 s sends one report and sets the next for 150 s.
      int64_t next = nextTick;
      while (next <= now) next += tick;  // missed ticks are dropped
      reportIfNeeded(true);
      nextTick = next;
    }
  }
  ctx->removeOnDone(endHook);
  // Needed when the context ended by itself: it removes the hooks and frees the slot for a new
  // reporter.
  stop();
}

std::function<void()> Node::StartConnectionReporter(const th::Ctx& ctx, const std::string& relayAddr) {
  // 1. The relay.
  RelayAddr relay = parseRelayAddr(*this, relayAddr);
  // 2. One reporter at a time.
  auto r = std::make_shared<connectionReporter>();
  {
    std::lock_guard l(crMu);
    if (cr) throw Error("connection reporter already started");
    r->node = this;
    // A child context, so stopping the reporter leaves the caller's context running.
    r->ctx = th::Context::withCancel(ctx ? ctx : th::Context::background());
    r->relay = relay;
    cr = r;
  }
  // 3. Connections of the relay or of a paired peer wake it.
  std::weak_ptr<connectionReporter> weak = r;
  auto onChange = [weak](const ConnPtr& c) {
    auto me = weak.lock();
    if (me && c && (c->remotePeer() == me->relay.id || me->isPaired(c->remotePeer()))) me->wake.wake();
  };
  uint64_t notifiee = Host->Network().notify({onChange, onChange});
  // The node's end stops it too.
  uint64_t hook = life_->onDone([weak] {
    if (auto me = weak.lock()) me->ctx->cancel();
  });
  // 4. The stop function.
  auto once = std::make_shared<std::once_flag>();
  // The reporter stores this function, so a strong pointer to itself would keep it alive forever.
  // Copies share the once flag, so the caller and the end of run() can both call it.
  r->stop = [this, weak, once, notifiee, hook] {
    std::call_once(*once, [&] {
      auto me = weak.lock();
      if (me) me->ctx->cancel();
      Host->Network().stopNotify(notifiee);
      life_->removeOnDone(hook);
      std::lock_guard l(crMu);
      if (me && cr == me) cr.reset();
    });
  };
  // 5. The task; the node joins it when it closes.
  bool closed;
  {
    std::lock_guard l(keepersMu);
    closed = keepersClosed_;
    // The task's strong pointer keeps the reporter alive until run() returns, even after cr is
    // reset. stop must be set before this, as run() calls it.
    if (!closed) keepers_.emplace_back([r] { r->run(); });
  }
  if (closed) {
    // Close() has already joined the keepers: a new task would never be joined.
    r->stop();
    throw Error("node closed");
  }
  return r->stop;
}

int64_t Node::connectionReporterNextTick() {
  std::lock_guard l(crMu);
  return cr ? cr->nextTick.load() : 0;
}

void Node::signalConnectionReporter() {
  std::shared_ptr<connectionReporter> r;
  {
    std::lock_guard l(crMu);
    // The copy keeps the reporter alive while it is woken outside the lock.
    r = cr;
  }
  if (r) r->wake.wake();
}

}  // namespace velda
