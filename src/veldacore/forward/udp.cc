#include "veldacore/forward/udp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/forward/datagram.h"
#include "veldacore/forward/tcp.h"

namespace velda {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdle = 60s;
constexpr auto kWatch = 5s;        // framed relays
constexpr auto kNativeWatch = 2s;  // datagram relays, and their target reads
// One more than a payload may be: a datagram that fills the buffer was longer.
constexpr size_t kReadBuffer = kMaxUDPPayload + 1;
// What one write onto a framed stream carries at most when several datagrams wait.
constexpr size_t kBatchBytes = 256 * 1024;

int64_t nowNanos() { return th::clock().nowNanos(); }

constexpr int64_t kIdleNanos = int64_t(kIdle.count()) * 1'000'000'000;
// More than 60 s since the last datagram either way.
bool idle(const std::atomic<int64_t>& last) { return nowNanos() - last.load() > kIdleNanos; }

// An eventfd that turns readable once `ctx` ends, so that a poll on a socket wakes for the
// end too and may otherwise sleep through its whole wait. The end's hook holds the fd, which
// closes after the last of it and this.
class endWake {
 public:
  explicit endWake(const th::Ctx& ctx) : ctx_(ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
      if (*p >= 0) ::close(*p);
      delete p;
    });
    if (fd >= 0)
      hook_ = ctx->onDone([fd = fd_] {
        uint64_t one = 1;
        ssize_t r = ::write(*fd, &one, sizeof(one));
        (void)r;
      });
  }
  ~endWake() {
    if (hook_) ctx_->removeOnDone(hook_);
  }
  endWake(const endWake&) = delete;
  endWake& operator=(const endWake&) = delete;
  int fd() const { return *fd_; }  // -1 without an eventfd: the waits then look in slices
  const th::Ctx& ctx() const { return ctx_; }

 private:
  th::Ctx ctx_;
  std::shared_ptr<int> fd_;
  uint64_t hook_ = 0;
};

// Waits until `fd` is readable, `end`'s context ended or `wait` passed on the replaceable
// clock (which a test may move: then, as without the eventfd, it looks again every 20 ms).
enum class Ready { data, timeout, ended };
Ready waitReadable(int fd, const endWake& end, std::chrono::nanoseconds wait) {
  const int64_t until = nowNanos() + wait.count();
  for (;;) {
    if (end.ctx()->done()) return Ready::ended;
    auto slice = th::waitSlice(until, 20ms);
    if (slice.count() == 0) return Ready::timeout;
    if (end.fd() < 0) slice = std::min<std::chrono::milliseconds>(slice, 20ms);
    pollfd p[2] = {{fd, POLLIN, 0}, {end.fd(), POLLIN, 0}};
    if (::poll(p, 2, int(slice.count())) > 0 && p[0].revents)
      return (p[0].revents & POLLIN) ? Ready::data : Ready::ended;
  }
}

// Returns once `ctx` ended or, looking every 5 s, the flow has been idle for 60 s.
void watchIdle(const th::Ctx& ctx, const std::atomic<int64_t>& last) {
  for (int64_t tick = nowNanos() + kWatch.count() * 1'000'000'000;; tick += kWatch.count() * 1'000'000'000) {
    th::Context::withDeadline(ctx, tick)->waitDone();
    if (ctx->done() || idle(last)) return;
  }
}

// One datagram read from a socket that poll found readable; -1 when nothing was there after
// all (another reader took it), -2 for an error.
ssize_t recvOne(int fd, char* buf, size_t n, sockaddr_storage* from = nullptr, socklen_t* fromLen = nullptr) {
  ssize_t k = ::recvfrom(fd, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), fromLen);
  if (k >= 0) return k;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

// Runs `fn` on a thread and joins it on the way out of the scope, whatever way that is.
class task {
 public:
  template <class F>
  explicit task(F fn) : t_(std::move(fn)) {}
  ~task() { t_.join(); }

 private:
  std::thread t_;
};

// A flow's stream as a relay end: closing it closes the stream both ways (the peer reads its
// end rather than a reset) and ends every read and write on it here.
relayEnd udpStreamEnd(const th::libp2p::NetStreamPtr& s, const th::Ctx& parent) {
  auto ctx = th::Context::withCancel(parent);
  relayEnd e = streamEnd(s, ctx);
  e.close = [s, ctx] {
    closeStream(s);
    ctx->cancel();
  };
  return e;
}

// Calls a flow's datagram registration's withdraw action on the way out.
struct withdrawOnExit {
  std::function<void()> fn;
  ~withdrawOnExit() {
    if (fn) fn();
  }
};

}  // namespace

bool packetQueue::offer(std::string p) {
  {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(p));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> packetQueue::pop(const th::Ctx& ctx) {
  std::unique_lock l(mu_);
  if (!ctx->wait(cv_, l, [&] { return !q_.empty(); })) return std::nullopt;
  std::string p = std::move(q_.front());
  q_.pop_front();
  return p;
}

std::deque<std::string> packetQueue::popAll(const th::Ctx& ctx) {
  std::unique_lock l(mu_);
  std::deque<std::string> all;
  if (ctx->wait(cv_, l, [&] { return !q_.empty(); })) all.swap(q_);
  return all;
}

std::shared_ptr<udpListener> udpListener::listen(const std::string& addr) {
  socklen_t len = 0;
  sockaddr_storage ss = loopbackSockaddr(addr, len);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("listen udp " + addr + ": socket: " + th::errnoText(errno));
  std::shared_ptr<udpListener> l(new udpListener(fd));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw Error("listen udp " + addr + ": bind: " + th::errnoText(errno));
  return l;
}

void udpListener::close() {
  closed_ = true;
  // Wakes the reader's wait (the reading side only: the flows still answer their clients).
  ::shutdown(fd_, SHUT_RD);
}

udpListener::~udpListener() { ::close(fd_); }

int udpListener::port() const { return localPort(fd_); }

std::pair<std::string, uint64_t> udpOffer(const th::libp2p::ConnPtr& c) {
  if (nativeDatagramConn(c)) {
    try {
      return {"datagram", randomFlowID()};
    } catch (const std::exception&) {
    }
  }
  return {"framed", 0};
}

void Manager::serveUDP(const std::shared_ptr<udpListener>& l, const Forward& f) {
  std::vector<char> buf(kReadBuffer);
  endWake wake(ctx);
  while (!l->closed() && !ctx->done()) {
    // The listener's close and the registry's end wake the wait.
    pollfd p[2] = {{l->fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(p, 2, wake.fd() >= 0 ? -1 : 100) <= 0 || !p[0].revents) continue;
    // Everything waiting, then back to the wait.
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n = recvOne(l->fd(), buf.data(), buf.size(), &from, &fromLen);
      if (n < 0 || l->closed()) break;
      if (n == 0 || size_t(n) >= buf.size()) continue;  // empty, or too long for a framed packet
      std::string key(reinterpret_cast<char*>(&from), fromLen);
      std::string datagram(buf.data(), size_t(n));  // the datagram's one copy
      std::shared_ptr<udpFlow> flow;
      {
        std::lock_guard lk(l->mu);
        auto& slot = l->flows[key];
        if (!slot) {
          slot = std::make_shared<udpFlow>();
          slot->source = from;
          slot->sourceLen = fromLen;
          std::thread([self = shared_from_this(), l, flow = slot, key, f] {
            self->forwardUDP(l, flow, f);
            {
              std::lock_guard lk(l->mu);
              auto it = l->flows.find(key);
              if (it != l->flows.end() && it->second == flow) l->flows.erase(it);
            }
            flow->done = true;
          }).detach();
        }
        flow = slot;
      }
      if (!flow->done) flow->send.offer(std::move(datagram));
    }
  }
}

void Manager::forwardUDP(const std::shared_ptr<udpListener>& l, const std::shared_ptr<udpFlow>& flow,
                         const Forward& f) {
  th::libp2p::NetStreamPtr s;
  try {
    s = openStream(th::Context::withTimeout(ctx, kExchangeDeadline), f.PeerID, "udp");
  } catch (const std::exception&) {
    return;  // its queued datagrams are lost; the next one starts over
  }
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);  // the stream's deadline
  auto [mode, flowID] = udpOffer(s->conn());
  controlFrame answer;
  try {
    writeControl(streamWriter(s, xctx), controlFrame{1, "open", f.ServiceID, "", mode, flowID});
    answer = readControl(streamReader(s, xctx));
    if (answer.Type != "ok") throw Error("refused");
  } catch (const std::exception&) {
    closeStream(s);
    return;
  }
  relayEnd se = udpStreamEnd(s, ctx);
  StopFn stop = onceStop({se});
  std::optional<datagramFlow> dg;
  withdrawOnExit withdraw;
  if (mode == "datagram" && answer.Mode == "datagram") {
    try {
      dg = registerDatagram(s->conn(), flowID);
      withdraw.fn = dg->withdraw;
    } catch (const std::exception&) {
      stop();
      closeStream(s);
      return;
    }
  }
  Session sess;
  try {
    sess = beginSession(stop, Session{0, f.ID, f.ServiceID, f.PeerID});
  } catch (const std::exception&) {
    stop();
    closeStream(s);
    return;
  }
  if (dg) runNativeClientUDP(se, l, flow, *dg, flowID, stop);
  else runUDPFlow(se, l, flow, stop);
  endSession(sess);
  closeStream(s);
}

void Manager::runUDPFlow(const relayEnd& se, const std::shared_ptr<udpListener>& l,
                         const std::shared_ptr<udpFlow>& flow, const StopFn& stop) {
  flow->last = nowNanos();
  auto rctx = th::Context::withCancel(ctx);      // the relay's end: a task's report or the registry's end
  auto senderStop = th::Context::withCancel(rctx);
  {
    // Queued datagrams onto the stream: whatever waits goes in one write.
    task sender([&] {
      std::string batch;
      try {
        for (;;) {
          auto all = flow->send.popAll(senderStop);
          if (all.empty()) break;
          batch.clear();
          for (auto& p : all) appendPacket(batch, p);
          writeFull(se.write, batch);
          flow->last = nowNanos();
        }
      } catch (const std::exception&) {
      }
      rctx->cancel();
    });
    // Packets from the stream back to the local client, through the forward's socket.
    task receiver([&] {
      packetReader packets(se.read);
      try {
        for (;;) {
          auto p = packets.next();
          if (::sendto(l->fd(), p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&flow->source),
                       flow->sourceLen) < 0)
            break;
          flow->last = nowNanos();
        }
      } catch (const std::exception&) {
      }
      rctx->cancel();
    });
    watchIdle(rctx, flow->last);
    senderStop->cancel();
    stop();  // closing the stream ends the receiver
  }
}

void Manager::handleUDP(const th::Ctx&, const th::libp2p::NetStreamPtr& s) {
  const std::string peer = s->conn()->remotePeer().toString();
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);  // the stream's deadline
  controlFrame req;
  auto svc = acceptRequest(s, xctx, "udp", req);
  if (!svc) return;
  // A connected socket towards the target: it takes only the target's answers. Connecting a
  // UDP socket sends nothing, so it never comes near the dial's 8 s.
  socklen_t len = 0;
  sockaddr_storage ss{};
  int fd = -1;
  try {
    ss = loopbackSockaddr(svc->Target, len);
    fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw Error("dial udp");
  } catch (const std::exception&) {
    if (fd >= 0) ::close(fd);
    answerError(s, xctx, kAnswerUnavailable);
    return;
  }
  auto target = std::make_shared<tcpConn>(fd);  // closes the socket when the last holder lets go
  relayEnd se = udpStreamEnd(s, ctx);
  StopFn stop = onceStop({tcpEnd(target), se});
  // Datagram mode when asked for with a flow id and the connection takes the registration;
  // anything else, failures included, is framed mode.
  std::optional<datagramFlow> dg;
  withdrawOnExit withdraw;
  if (req.Mode == "datagram" && req.FlowID != 0) {
    try {
      dg = registerDatagram(s->conn(), req.FlowID);
      withdraw.fn = dg->withdraw;
    } catch (const std::exception&) {
    }
  }
  Session sess;
  try {
    sess = beginSession(stop, Session{0, "", svc->ID, peer});
  } catch (const std::exception&) {
    answerError(s, xctx, kAnswerSessionLimit);
    target->close();
    return;
  }
  try {
    writeControl(streamWriter(s, xctx), okAnswer(dg ? "datagram" : "framed"));
  } catch (const std::exception&) {
    endSession(sess);
    stop();
    closeStream(s);
    return;
  }
  // From here on the relay's reads and writes run without the exchange's deadline.
  if (dg) runNativeServerUDP(se, target, *dg, req.FlowID, stop);
  else relayUDPStream(se, target, stop);
  endSession(sess);
  closeStream(s);
}

void Manager::relayUDPStream(const relayEnd& se, const std::shared_ptr<tcpConn>& target, const StopFn& stop) {
  std::atomic<int64_t> last{nowNanos()};
  auto rctx = th::Context::withCancel(ctx);
  {
    // Stream to target; a short send ends the relay.
    task up([&] {
      packetReader packets(se.read);
      try {
        for (;;) {
          auto p = packets.next();
          if (::send(target->fd(), p.data(), p.size(), MSG_NOSIGNAL) != ssize_t(p.size())) break;
          last = nowNanos();
        }
      } catch (const std::exception&) {
      }
      rctx->cancel();
    });
    // Target to stream, with a 5 s read deadline that checks the idle rule. Every answer that
    // is waiting goes onto the stream in one write.
    task back([&] {
      std::vector<char> buf(kReadBuffer);
      std::string batch;
      endWake wake(rctx);
      for (bool failed = false; !failed;) {
        Ready r = waitReadable(target->fd(), wake, kWatch);
        if (r == Ready::ended) break;
        if (r == Ready::timeout) {
          if (idle(last)) break;
          continue;
        }
        batch.clear();
        while (batch.size() < kBatchBytes) {
          ssize_t n = recvOne(target->fd(), buf.data(), buf.size());
          if (n == -1) break;
          if (n == -2) {
            failed = true;
            break;
          }
          if (n == 0 || size_t(n) >= buf.size()) continue;
          appendPacket(batch, std::string_view(buf.data(), size_t(n)));
        }
        if (batch.empty()) continue;
        try {
          writeFull(se.write, batch);
        } catch (const std::exception&) {
          break;
        }
        last = nowNanos();
      }
      rctx->cancel();
    });
    watchIdle(rctx, last);
    rctx->cancel();
    stop();  // closing the target socket and the stream ends both tasks
  }
}

namespace {

// The main loop of a datagram relay: `deliver` for each payload from the connection, until
// `end` ends (the lifeline, the receiver, the registry) or, looking every 2 s, the connection
// closed or the flow has been idle for 60 s; or until `deliver` fails (returns false).
template <class Deliver>
void nativeMainLoop(const th::Ctx& end, const datagramFlow& dg, const std::atomic<int64_t>& last, Deliver deliver) {
  const int64_t step = kNativeWatch.count() * 1'000'000'000;
  auto timer = th::Context::withDeadline(end, nowNanos() + step);
  for (;;) {
    auto p = dg.queue->pop(timer);
    if (end->done()) return;
    if (!p) {
      if (dg.conn->isClosed() || idle(last)) return;
      timer = th::Context::withDeadline(end, timer->deadline() + step);
      continue;
    }
    if (!deliver(*p)) return;
  }
}

// The lifeline of a datagram flow: the stream stays silent, and its end, on either side, is the
// flow's.
void readLifeline(const relayEnd& se, const th::Ctx& end, const StopFn& stop) {
  char buf[512];
  try {
    while (se.read(buf, sizeof(buf)) > 0) {
    }
  } catch (const std::exception&) {
  }
  end->cancel();
  stop();
}

}  // namespace

void Manager::runNativeClientUDP(const relayEnd& se, const std::shared_ptr<udpListener>& l,
                                 const std::shared_ptr<udpFlow>& flow, const datagramFlow& dg, uint64_t flowID,
                                 const StopFn& stop) {
  flow->last = nowNanos();
  auto end = th::Context::withCancel(ctx);      // the main loop's end
  auto stopSignal = th::Context::withCancel(ctx);  // the sender's
  uint64_t hook = dg.receiverDone->onDone([end] { end->cancel(); });
  {
    task lifeline([&] { readLifeline(se, end, stop); });
    // The local client's datagrams onto the connection; one that cannot go is dropped.
    task sender([&] {
      while (auto p = flow->send.pop(stopSignal)) {
        try {
          sendNativeDatagram(*dg.conn, flowID, *p);
          flow->last = nowNanos();
        } catch (const std::exception&) {
        }
      }
    });
    nativeMainLoop(end, dg, flow->last, [&](const std::string& p) {
      if (::sendto(l->fd(), p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&flow->source),
                   flow->sourceLen) < 0)
        return false;
      flow->last = nowNanos();
      return true;
    });
    dg.receiverDone->removeOnDone(hook);
    stopSignal->cancel();
    stop();  // closing the stream ends the lifeline here and the peer's side
  }
}

void Manager::runNativeServerUDP(const relayEnd& se, const std::shared_ptr<tcpConn>& target, const datagramFlow& dg,
                                 uint64_t flowID, const StopFn& stop) {
  std::atomic<int64_t> last{nowNanos()};
  auto end = th::Context::withCancel(ctx);
  auto stopSignal = th::Context::withCancel(ctx);
  uint64_t hook = dg.receiverDone->onDone([end] { end->cancel(); });
  {
    task lifeline([&] { readLifeline(se, end, stop); });
    // The target's answers onto the connection, with a 2 s read deadline that checks the
    // idle rule; one that cannot go is dropped.
    task reader([&] {
      std::vector<char> buf(kReadBuffer);
      endWake wake(stopSignal);
      for (;;) {
        Ready r = waitReadable(target->fd(), wake, kNativeWatch);
        if (r == Ready::ended) return;
        if (r == Ready::timeout) {
          if (nowNanos() - last.load() >= kIdleNanos) return;
          continue;
        }
        ssize_t n = recvOne(target->fd(), buf.data(), buf.size());
        if (n == -1) continue;
        if (n == -2) return;
        if (n == 0 || size_t(n) >= buf.size()) continue;
        try {
          sendNativeDatagram(*dg.conn, flowID, std::string_view(buf.data(), size_t(n)));
          last = nowNanos();
        } catch (const std::exception&) {
        }
        if (stopSignal->done()) return;
      }
    });
    nativeMainLoop(end, dg, last, [&](const std::string& p) {
      if (::send(target->fd(), p.data(), p.size(), MSG_NOSIGNAL) != ssize_t(p.size())) return false;
      last = nowNanos();
      return true;
    });
    dg.receiverDone->removeOnDone(hook);
    stopSignal->cancel();
    stop();  // closing the target socket ends the reader
  }
}

}  // namespace velda
