#include "veldacore/webrtcp2p/transport.h"

#include <ifaddrs.h>

#include <thread>

#include "base/clock.h"
#include "base/text.h"

namespace velda {

using th::libp2p::Error;
using th::libp2p::Multiaddr;
using th::libp2p::PeerId;

namespace {

// The one outcome of the answer phase: connected (no error) or why not.
struct resultSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> err;
  void finish(std::optional<std::string> e) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

// Reads and discards what the browser sends on its "init" channel, then closes it.
void drainInit(std::shared_ptr<wrtc::ChannelStream> s) {
  std::thread([s] {
    char buf[1024];
    try {
      while (s->read(buf, sizeof buf) > 0) {
      }
    } catch (const std::exception&) {
    }
    s->close();
  }).detach();
}

}  // namespace

// ----- listener

listener::listener(std::weak_ptr<Transport> t, th::libp2p::Multiaddr addr)
    : t_(std::move(t)), addr_(std::move(addr)), ctx_(th::Context::withCancel(th::Context::background())) {}

listener::~listener() { ctx_->cancel(); }

th::libp2p::CapableConnPtr listener::Accept(const th::Ctx& ctx) {
  th::Ctx both = th::Context::withCancel(ctx ? ctx : th::Context::background());
  std::weak_ptr<th::Context> wb = both;
  uint64_t hook = ctx_->onDone([wb] {
    if (auto b = wb.lock()) b->cancel();
  });
  std::unique_lock l(mu_);
  bool got = both->wait(cv_, l, [&] { return !q_.empty() || ctx_->done(); });
  l.unlock();
  ctx_->removeOnDone(hook);
  l.lock();
  if (ctx_->done()) throw Error("listener closed");
  if (!got) throw Error(ctx->err().value_or("context canceled"));
  ConnectionPtr c = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return c;
}

bool listener::offer(const ConnectionPtr& c) {
  std::unique_lock l(mu_);
  if (!ctx_->wait(cv_, l, [&] { return q_.size() < kQueue; })) return false;
  q_.push_back(c);
  cv_.notify_all();
  return true;
}

void listener::Close() {
  ctx_->cancel();
  std::deque<ConnectionPtr> left;
  {
    std::lock_guard l(mu_);
    left.swap(q_);
  }
  cv_.notify_all();
  for (auto& c : left) c->Close();
  if (auto t = t_.lock()) t->forget(this);
}

th::libp2p::Multiaddr listener::Multiaddr() {
  if (ctx_->done()) return {};
  return addr_;
}

// ----- transport

void Transport::Attach(const th::libp2p::HostPtr& h) {
  {
    std::lock_guard l(mu);
    host = h;
  }
  std::weak_ptr<Transport> w = weak_from_this();
  h->SetStreamHandler(kSignalingProtocol, [w](const th::Ctx&, const th::libp2p::NetStreamPtr& s) {
    if (auto t = w.lock())
      t->handleSignaling(s);
    else
      s->reset(0);
  });
}

void Transport::SetICEServers(std::vector<wrtc::IceServer> list) {
  std::lock_guard l(mu);
  ice = std::move(list);
}

th::libp2p::CapableConnPtr Transport::Dial(const th::Ctx&, const Multiaddr&, const PeerId&) {
  throw Error("webrtcp2p: 只接收");
}

WebListenerPtr Transport::Listen(const Multiaddr& addr) {
  std::lock_guard l(mu);
  if (ln) throw Error("webrtcp2p: 已經在聽");
  ln = std::make_shared<listener>(weak_from_this(), addr);
  return ln;
}

void Transport::forget(const listener* l) {
  std::lock_guard g(mu);
  if (ln.get() == l) ln.reset();
}

void Transport::close() {
  WebListenerPtr l;
  {
    std::lock_guard g(mu);
    l = ln;
  }
  if (l) l->Close();
}

bool Transport::admit(const PeerId& p) {
  std::lock_guard l(runsMu_);
  int& n = runs_[p];
  if (running_ >= kMaxAnswers || n >= kMaxAnswersPerPeer) {
    if (n == 0) runs_.erase(p);
    return false;
  }
  n++;
  running_++;
  return true;
}

void Transport::leave(const PeerId& p) {
  std::lock_guard l(runsMu_);
  auto it = runs_.find(p);
  if (it != runs_.end() && --it->second <= 0) runs_.erase(it);
  running_--;
}

int Transport::answersRunning() {
  std::lock_guard l(runsMu_);
  return running_;
}

void Transport::handleSignaling(const th::libp2p::NetStreamPtr& s) {
  // 1. The listener, the ICE list and the host as they are now.
  WebListenerPtr l;
  std::vector<wrtc::IceServer> servers;
  th::libp2p::HostPtr h;
  {
    std::lock_guard g(mu);
    l = ln;
    servers = ice;
    h = host.lock();
  }
  if (!l || !h) {
    s->reset(0);
    return;
  }
  // 2. Who is asking: the peer of the connection carrying the stream.
  PeerId remote = s->conn()->remotePeer();
  std::optional<th::libp2p::PublicKey> key = h->peerstore().publicKey(remote);
  if (!key) key = remote.publicKey();
  if (!admit(remote)) {
    s->reset(0);
    return;
  }
  // 3. The answer's time: 30 s, and no longer than the listener lives. The stream's reads
  // and writes run on the same context, so the stream's deadline is the same instant.
  th::Ctx ctx = th::Context::withTimeout(l->ctx(), kAnswerLimit);
  // 4. The connection's scope.
  std::shared_ptr<th::libp2p::ConnScope> scope;
  try {
    scope = h->Network().resourceManager()->openConnection(th::libp2p::Direction::Inbound, false,
                                                             Multiaddr::parse("/webrtc"));
  } catch (const std::exception&) {
  }
  if (!scope) {
    leave(remote);
    s->reset(0);
    ctx->cancel();
    return;
  }
  // 5. The answer.
  answered a;
  try {
    a = answer(ctx, s, servers, h->ID(), remote, key, scope);
  } catch (const std::exception& e) {
    // 6. A failed run costs nothing but itself.
    leave(remote);
    webrtcLog().debug(th::sprintf("webrtc 牽線失敗 %s: %s", remote.toString(), e.what()));
    scope->done();
    s->reset(0);
    ctx->cancel();
    return;
  }
  leave(remote);
  // 7. The signalling is over.
  a.stopReader();
  try {
    s->closeWrite();
    s->stopSending(0);
  } catch (const std::exception&) {
  }
  // 8. How the browser is connected.
  if (OnState) OnState(remote, a.state);
  // 9. The hand-over, for as long as the listener lives.
  if (!l->offer(a.conn)) a.conn->Close();
  // 10.
  ctx->cancel();
}

answered Transport::answer(const th::Ctx& ctx, const th::libp2p::StreamPtr& s,
                           const std::vector<wrtc::IceServer>& servers, const PeerId& localPeer,
                           const PeerId& remotePeer, const std::optional<th::libp2p::PublicKey>& remoteKey,
                           const std::shared_ptr<th::libp2p::ConnScope>& scope) {
  // 1. The offer.
  sigMsg offer = readMsg(ctx, *s);
  if (offer.typ != sdpOffer) throw Error("第一則要是 SDP offer");
  // 2. The scope is this peer's and holds the connection's memory.
  scope->setPeer(remotePeer);
  scope->reserveMemory(kConnMemory, th::libp2p::kReservationPriorityMedium);
  // 3. The settings.
  wrtc::Settings st;
  st.detachDataChannels = true;
  st.sctpMaxReceiveBuffer = kConnMemory;
  st.iceDisconnectedTimeout = std::chrono::seconds(20);
  st.iceFailedTimeout = std::chrono::seconds(30);
  st.iceKeepaliveInterval = std::chrono::seconds(2);
  applyTestDelay(st);
  // 4.
  auto pc = wrtc::PeerConnection::create(st, servers);
  // 5. The channels the browser opens wait for the connection's AcceptStream; "init" is the
  // browser's own way to start the association and carries no stream.
  auto incoming = std::make_shared<AcceptQueue>(256);
  std::weak_ptr<AcceptQueue> wq = incoming;
  pc->onDataChannel([wq](std::shared_ptr<wrtc::DataChannel> ch) {
    std::shared_ptr<wrtc::ChannelStream> detached;
    try {
      detached = ch->detach();
    } catch (const std::exception&) {
      return;
    }
    if (ch->label() == "init") {
      drainInit(detached);
      return;
    }
    auto q = wq.lock();
    if (!q || !q->tryPush({detached, ch})) detached->close();
  });
  // 6.
  auto closed = std::make_shared<ClosedSignal>();
  pc->onSctpClose([closed](std::optional<std::string>) { closed->fire(); });
  // 7.
  auto slot = std::make_shared<resultSlot>();
  pc->onConnectionStateChange([slot](wrtc::PeerState state) {
    if (state == wrtc::PeerState::Connected)
      slot->finish(std::nullopt);
    else if (state == wrtc::PeerState::Failed || state == wrtc::PeerState::Closed)
      slot->finish(std::string("peerconnection ") + wrtc::stateName(state));
  });
  // 8, 9. Our candidates, each one whole on the stream, then "null".
  auto wmu = std::make_shared<std::mutex>();
  pc->onIceCandidate([s, wmu, ctx](std::optional<wrtc::IceCandidateInit> c) {
    std::lock_guard l(*wmu);
    try {
      writeMsg(ctx, *s, iceCandidate, c ? wrtc::candidateJSON(*c) : "null");
    } catch (const std::exception&) {
    }
  });
  // 10. The answer goes out before gathering starts, so every candidate follows it.
  try {
    pc->setRemoteDescription(offer.data);
    std::string ans = pc->createAnswer();
    {
      std::lock_guard l(*wmu);
      writeMsg(ctx, *s, sdpAnswer, ans);
    }
    pc->setLocalDescription(ans);
  } catch (...) {
    pc->close();
    throw;
  }
  // 11. The browser's candidates, until the stream ends.
  th::Ctx readCtx = th::Context::withCancel(ctx);
  std::weak_ptr<wrtc::PeerConnection> wpc = pc;
  std::thread([s, wpc, readCtx] {
    for (;;) {
      sigMsg m;
      try {
        m = readMsg(readCtx, *s);
      } catch (const std::exception&) {
        return;
      }
      if (m.typ != iceCandidate) continue;
      auto c = wrtc::parseCandidateJSON(m.data);
      if (!c || c->candidate.empty()) continue;
      auto p = wpc.lock();
      if (!p) return;
      try {
        p->addIceCandidate(*c);
      } catch (const std::exception&) {
      }
    }
  }).detach();
  auto fail = [&](const std::string& why) {
    readCtx->cancel();
    pc->close();
    throw Error(why);
  };
  // 12.
  {
    std::unique_lock l(slot->mu);
    if (!ctx->wait(slot->cv, l, [&] { return slot->done; })) {
      l.unlock();
      fail(ctx->err().value_or("context canceled"));
    }
    if (slot->err) {
      std::string e = *slot->err;
      l.unlock();
      fail(e);
    }
  }
  // 13. How we are connected.
  std::string state = "direct";
  Multiaddr remoteAddr = Multiaddr::parse("/webrtc");
  if (auto pair = pc->selectedCandidatePair()) {
    bool relay = pair->local.type == "relay" || pair->remote.type == "relay";
    state = th::sprintf("%s 對方 %s:%d（%s）↔ 我方 %s:%d（%s）", relay ? "relay" : "direct", pair->remote.address,
                        pair->remote.port, pair->remote.type, pair->local.address, pair->local.port,
                        pair->local.type);
    try {
      remoteAddr = Multiaddr::parse(th::sprintf("/ip4/%s/udp/%d/webrtc", pair->remote.address, pair->remote.port));
    } catch (const std::exception&) {
    }
  }
  // 14.
  ConnectionPtr conn;
  try {
    conn = connection::newConnection(th::libp2p::Direction::Inbound, pc, shared_from_this(), scope, localPeer,
                                     Multiaddr::parse("/webrtc"), remotePeer, remoteKey, remoteAddr, incoming,
                                     closed);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // 15. The DTLS client takes the even stream identifiers, the server the odd ones.
  conn->setNextStreamID(pc->localDescription().find("a=setup:active") != std::string::npos ? 0 : 1);
  return {conn, state, [readCtx] { readCtx->cancel(); }};
}

// ----- the test delay

std::chrono::milliseconds parseTestDelay(const char* text) {
  if (!text) return std::chrono::milliseconds(0);
  auto v = th::parseInt64(text);
  if (!v || *v < 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*v);
}

std::chrono::milliseconds testDelay() {
  static const std::chrono::milliseconds d = parseTestDelay(std::getenv("TARNHOLD_TEST_DELAY_MS"));
  return d;
}

void applyTestDelay(wrtc::Settings& st, std::chrono::milliseconds delay) {
  if (delay.count() < 1) return;
  if (auto net = delayNet(delay)) st.net = net;
}

std::shared_ptr<wrtc::NetLayer> delayNet(std::chrono::milliseconds delay) {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return nullptr;
  freeifaddrs(ifs);
  return std::make_shared<delayUDP>(delay);
}

delayUDP::delayUDP(std::chrono::milliseconds delay) : delay_(delay), q_(std::make_shared<Queue>()) {
  // The sender owns the queue, not this layer: the peer connection may go (and take the
  // layer with it) on any thread, this one's included.
  std::thread([q = q_] {
    std::unique_lock l(q->mu);
    for (;;) {
      q->cv.wait(l, [&] { return q->closed || !q->q.empty(); });
      if (q->closed) return;
      auto due = q->q.front().due;
      if (q->cv.wait_until(l, due, [&] { return q->closed; })) return;
      delayPkt p = std::move(q->q.front());
      q->q.pop_front();
      q->cv.notify_all();
      l.unlock();
      p.to(p.data);  // a connection that is gone drops it
      l.lock();
    }
  }).detach();
}

delayUDP::~delayUDP() {
  {
    std::lock_guard l(q_->mu);
    q_->closed = true;
    q_->q.clear();
  }
  q_->cv.notify_all();
}

void delayUDP::send(std::string datagram, std::function<void(const std::string&)> to) {
  auto due = std::chrono::steady_clock::now() + delay_;
  std::unique_lock l(q_->mu);
  q_->cv.wait(l, [&] { return q_->closed || q_->q.size() < kQueue; });
  if (q_->closed) return;
  q_->q.push_back({due, std::move(datagram), std::move(to)});
  q_->cv.notify_all();
}

}  // namespace velda
