#include "veldacore/forward/udp.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/forward/tcp.h"

namespace velda {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdle = 60s;
constexpr auto kWatch = 5s;
// One more than a payload may be: a datagram that fills the buffer was longer.
constexpr size_t kReadBuffer = kMaxUDPPayload + 1;

int64_t nowNanos() { return th::clock().nowNanos(); }

bool idle(const std::atomic<int64_t>& last) { return nowNanos() - last.load() >= int64_t(kIdle.count() * 1'000'000'000); }

// Waits until `fd` is readable, `ctx` ended or `wait` passed on the replaceable clock.
enum class Ready { data, timeout, ended };
Ready waitReadable(int fd, const th::Ctx& ctx, std::chrono::nanoseconds wait) {
  int64_t until = nowNanos() + wait.count();
  for (;;) {
    if (ctx->done()) return Ready::ended;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return Ready::data;
    if (nowNanos() >= until) return Ready::timeout;
  }
}

// Ends `ctx` once the flow has been idle for 60 s, looking every 5 s.
void watchIdle(const th::Ctx& ctx, const std::atomic<int64_t>& last) {
  for (;;) {
    th::Context::withTimeout(ctx, kWatch)->waitDone();
    if (ctx->done()) return;
    if (idle(last)) {
      ctx->cancel();
      return;
    }
  }
}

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

udpListener::~udpListener() { ::close(fd_); }

int udpListener::port() const { return localPort(fd_); }

void Manager::serveUDP(const std::shared_ptr<udpListener>& l, const Forward& f) {
  std::vector<char> buf(kReadBuffer);
  while (!l->closed() && !ctx->done()) {
    pollfd p{l->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(l->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0 || size_t(n) >= buf.size()) continue;  // empty, too long for a framed packet, or a socket error
    std::string key(reinterpret_cast<char*>(&from), fromLen);
    std::shared_ptr<udpFlow> flow;
    bool fresh = false;
    {
      std::lock_guard lk(l->mu);
      auto& slot = l->flows[key];
      if (!slot) {
        slot = std::make_shared<udpFlow>();
        slot->source = from;
        slot->sourceLen = fromLen;
        slot->last = nowNanos();
        fresh = true;
      }
      flow = slot;
    }
    flow->last = nowNanos();
    flow->send.offer(std::string(buf.data(), size_t(n)));
    if (fresh)
      std::thread([self = shared_from_this(), l, flow, key, f] { self->forwardUDP(l, flow, key, f); }).detach();
  }
}

void Manager::forwardUDP(const std::shared_ptr<udpListener>& l, const std::shared_ptr<udpFlow>& flow,
                         const std::string& key, const Forward& f) {
  auto finish = [&] {
    std::lock_guard lk(l->mu);
    auto it = l->flows.find(key);
    if (it != l->flows.end() && it->second == flow) l->flows.erase(it);
    flow->done = true;
  };
  th::libp2p::NetStreamPtr s;
  try {
    s = openStream(th::Context::withTimeout(ctx, kExchangeDeadline), f.PeerID, "udp");
  } catch (const std::exception&) {
    finish();
    return;
  }
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);
  try {
    writeControl(streamWriter(s, xctx), controlFrame{1, "open", f.ServiceID, "", "framed", 0});
    if (readControl(streamReader(s, xctx)).Type != "ok") throw Error("refused");
  } catch (const std::exception&) {
    closeStream(s);
    finish();
    return;
  }
  auto rctx = th::Context::withCancel(ctx);
  relayEnd se = streamEnd(s, rctx);
  Session sess;
  try {
    sess = beginSession(onceStop({se}), Session{0, f.ID, f.ServiceID, f.PeerID});
  } catch (const std::exception&) {
    se.close();
    finish();
    return;
  }
  // The sender: queued datagrams onto the stream.
  std::thread sender([&] {
    try {
      while (auto p = flow->send.pop(rctx)) writePacket(se.write, *p);
    } catch (const std::exception&) {
    }
    rctx->cancel();
  });
  std::thread watch([&] { watchIdle(rctx, flow->last); });
  // The receiver: packets from the stream back to the local client.
  std::vector<char> buf(kMaxUDPPayload);
  try {
    for (;;) {
      auto p = readPacket(se.read, buf.data(), buf.size());
      flow->last = nowNanos();
      ::sendto(l->fd(), p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&flow->source), flow->sourceLen);
    }
  } catch (const std::exception&) {
  }
  rctx->cancel();
  sender.join();
  watch.join();
  endSession(sess);
  closeStream(s);
  finish();
}

void Manager::handleUDP(const th::Ctx&, const th::libp2p::NetStreamPtr& s) {
  const std::string peer = s->conn()->remotePeer().toString();
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);
  controlFrame req;
  auto svc = acceptRequest(s, xctx, "udp", req);
  if (!svc) return;
  // A connected socket towards the target: it takes only the target's answers.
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
  auto rctx = th::Context::withCancel(ctx);
  relayEnd se = streamEnd(s, rctx);
  Session sess;
  try {
    sess = beginSession(onceStop({tcpEnd(target), se}), Session{0, "", svc->ID, peer});
  } catch (const std::exception&) {
    answerError(s, xctx, kAnswerSessionLimit);
    return;
  }
  // Datagram mode is not carried here: a request for it is answered in framed mode.
  try {
    writeControl(streamWriter(s, xctx), okAnswer("framed"));
  } catch (const std::exception&) {
    endSession(sess);
    closeStream(s);
    return;
  }
  std::atomic<int64_t> last{nowNanos()};
  // Target to stream, with a 5 s read deadline that checks the idle rule.
  std::thread back([&] {
    std::vector<char> buf(kReadBuffer);
    try {
      for (;;) {
        Ready r = waitReadable(target->fd(), rctx, kWatch);
        if (r == Ready::ended) break;
        if (r == Ready::timeout) {
          if (idle(last)) break;
          continue;
        }
        ssize_t n = ::recv(target->fd(), buf.data(), buf.size(), 0);
        if (n <= 0 || size_t(n) >= buf.size()) continue;
        last = nowNanos();
        writePacket(se.write, std::string_view(buf.data(), size_t(n)));
      }
    } catch (const std::exception&) {
    }
    rctx->cancel();
  });
  std::thread watch([&] { watchIdle(rctx, last); });
  // Stream to target; a short send ends the relay.
  std::vector<char> buf(kMaxUDPPayload);
  try {
    for (;;) {
      auto p = readPacket(se.read, buf.data(), buf.size());
      last = nowNanos();
      if (::send(target->fd(), p.data(), p.size(), 0) != ssize_t(p.size())) break;
    }
  } catch (const std::exception&) {
  }
  rctx->cancel();
  back.join();
  watch.join();
  endSession(sess);
  closeStream(s);
}

}  // namespace velda
