/*
 * Relays TCP connections between loopback sockets and libp2p streams, for both sides of a forward.
 * On the forwarding side each accepted connection gets its own detached thread, which opens a
 * stream, sends the open request and waits for the ok; the serving side checks that request, dials
 * the service's target and answers. Both then wrap socket and stream as relay ends and run the
 * same two-way copy. The session is registered with its stop action before any relayed bytes flow,
 * because that action is how the registry ends a relay from another task. Deadlines cover the
 * exchange and the dial, not the relay.
 */
#include "veldacore/forward/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "veldacore/core/connection_protection.h"

namespace velda {

using namespace std::chrono_literals;

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

[[noreturn]] void sockFail(const std::string& op, int err) { throw Error(op + ": " + th::errnoText(err)); }

// Copies until the source ends or a read or write fails.
void copyAll(const relayEnd& from, const relayEnd& to) {
  // A failed read or write ends the copy just as a regular end does, so the caller's half-close
  // follows in both cases and no exception leaves the relay's thread.
  std::vector<char> buf(kCopyBuffer);
  try {
    for (;;) {
      size_t n = from.read(buf.data(), buf.size());
      if (n == 0) return;
      writeFull(to.write, std::string_view(buf.data(), n));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

sockaddr_storage loopbackSockaddr(const std::string& addr, socklen_t& len) {
  size_t colon = addr.rfind(':');
  // Port 0 (any free port) passes here; the registry's checks refuse it for its entries.
  validLoopbackAddr(colon != std::string::npos && addr.substr(colon + 1) == "0" ? addr.substr(0, colon) + ":1" : addr);
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host[0] == '[') host = host.substr(1, host.size() - 2);
  int port = std::stoi(addr.substr(colon + 1));
  sockaddr_storage ss{};
  if (host.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// The one place the descriptor is released. close() merely shuts the socket down, so the number
// cannot be reused while another task is still blocked on it.
tcpConn::~tcpConn() { ::close(fd_); }

size_t tcpConn::read(void* buf, size_t n) {
  for (;;) {
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k >= 0) return size_t(k);
    if (errno != EINTR) sockFail("read tcp", errno);
  }
}

// May take fewer than n bytes; copyAll goes through writeFull for that reason. MSG_NOSIGNAL turns
// a write to a closed connection into an Error instead of a SIGPIPE that would end the process.
size_t tcpConn::write(const char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (k >= 0) return size_t(k);
    if (errno != EINTR) sockFail("write tcp", errno);
  }
}

void tcpConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

void tcpConn::close() { ::shutdown(fd_, SHUT_RDWR); }

TcpConnPtr dialTCP(const th::Ctx& ctx, const std::string& addr) {
  socklen_t len = 0;
  sockaddr_storage ss = loopbackSockaddr(addr, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) sockFail("dial tcp " + addr + ": socket", errno);
  // From here the connection owns the descriptor, so each throw below also closes it.
  auto conn = std::make_shared<tcpConn>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) sockFail("dial tcp " + addr + ": connect", errno);
    // The wait runs in short slices so that the context's deadline, on the replaceable
    // clock, ends it.
    for (;;) {
      // Checked before every 20 ms poll, so a cancelled or expired context ends the dial within
      // about one slice.
      if (ctx->done()) throw Error("dial tcp " + addr + ": " + ctx->err().value_or("i/o timeout"));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) sockFail("dial tcp " + addr + ": poll", errno);
    }
    // Poll reports a refused connection as ready too; SO_ERROR tells success from failure.
    int err = 0;
    socklen_t el = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) sockFail("dial tcp " + addr + ": connect", err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again by now, which read and write need: they would throw on EAGAIN.
  // TCP_NODELAY sends small writes without waiting for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return conn;
}

std::shared_ptr<tcpListener> tcpListener::listen(const std::string& addr) {
  socklen_t len = 0;
  sockaddr_storage ss = loopbackSockaddr(addr, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) sockFail("listen tcp " + addr + ": socket", errno);
  // Takes ownership before bind and listen, so their failures close the descriptor.
  std::shared_ptr<tcpListener> l(new tcpListener(fd));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) sockFail("listen tcp " + addr + ": bind", errno);
  if (::listen(fd, 512) != 0) sockFail("listen tcp " + addr + ": listen", errno);
  return l;
}

tcpListener::~tcpListener() { ::close(fd_); }

TcpConnPtr tcpListener::accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Tested before the result is used: a connection that arrives while the listener closes is
    // dropped, not handed out.
    if (closed_) {
      if (c >= 0) ::close(c);
      return nullptr;
    }
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::make_shared<tcpConn>(c);
    }
    // An interrupted call, or a client that gave up before being accepted, does not end the
    // listener; other errors do.
    if (errno != EINTR && errno != ECONNABORTED) return nullptr;
  }
}

void tcpListener::close() {
  // Set before the shutdown, so that the accept it wakes finds the flag.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
}

// Asks the kernel, so a socket bound with port 0 reports the port it was given.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int tcpListener::port() const { return localPort(fd_); }

// Each action holds the connection, so the socket stays open as long as a relay end or a stop
// action refers to it.
relayEnd tcpEnd(const TcpConnPtr& c) {
  return {[c](void* buf, size_t n) { return c->read(buf, n); },
          [c](const char* buf, size_t n) { return c->write(buf, n); }, [c] { c->closeWrite(); }, [c] { c->close(); }};
}

relayEnd streamEnd(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx) {
  return {streamReader(s, ctx), streamWriter(s, ctx),
          [s] {
            try {
              s->closeWrite();
            } catch (const std::exception&) {
            }
          },
          [s, ctx] {
            resetStream(s);
            // A throw is swallowed here so that the cancel below still runs and wakes a waiting
            // read.
            try {
              s->stopSending(0);
            } catch (const std::exception&) {
            }
            ctx->cancel();
          }};
}

void closeWrite(const relayEnd& e) {
  if (e.closeWrite) e.closeWrite();
  else if (e.close) e.close();
}

StopFn onceStop(std::vector<relayEnd> ends) {
  // Shared because copies of the action, one in the registry and one with the relay, must count as
  // one; a second caller during the first run waits for it to finish.
  auto once = std::make_shared<std::once_flag>();
  return [once, ends = std::move(ends)] {
    std::call_once(*once, [&] {
      for (auto& e : ends)
        if (e.close) e.close();
    });
  };
}

// A client that sends its request and half-closes ends just the upward copy; the answer still
// flows back. The join must stay, as the thread uses this call's references.
void bridgeTCP(const relayEnd& conn, const relayEnd& stream, const Session&) {
  std::thread up([&] {
    copyAll(conn, stream);
    closeWrite(stream);
  });
  copyAll(stream, conn);
  closeWrite(conn);
  up.join();
}

void Manager::serveTCP(const std::shared_ptr<tcpListener>& l, const Forward& f) {
  while (auto c = l->accept()) {
    // The thread holds the registry, the connection and a copy of the rule, so it may outlive this
    // loop.
    std::thread([self = shared_from_this(), c, f] { self->forwardTCP(c, f); }).detach();
  }
}

void Manager::forwardTCP(const TcpConnPtr& local, const Forward& f) {
  th::libp2p::NetStreamPtr s;
  try {
    s = openStream(th::Context::withTimeout(ctx, kExchangeDeadline), f.PeerID, "tcp");
  } catch (const std::exception&) {
    local->close();
    return;
  }
  // A fresh 12 s, separate from the one for opening the stream. The relay below gets a context
  // without a deadline, or long connections would be cut.
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);
  try {
    writeControl(streamWriter(s, xctx), controlFrame{1, "open", f.ServiceID, "", "", 0});
    if (readControl(streamReader(s, xctx)).Type != "ok") throw Error("refused");
  } catch (const std::exception&) {
    resetStream(s);
    local->close();
    return;
  }
  relayEnd le = tcpEnd(local), se = streamEnd(s, th::Context::withCancel(ctx));
  StopFn stop = onceStop({le, se});
  Session sess;
  try {
    sess = beginSession(stop, Session{0, f.ID, f.ServiceID, f.PeerID});
  } catch (const std::exception&) {
    stop();
    return;
  }
  bridgeTCP(le, se, sess);
  endSession(sess);
  closeStream(s);
  local->close();
}

void answerError(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx, const char* text) {
  // Past the exchange's deadline nothing more is written.
  if (!ctx->done()) {
    try {
      writeControl(streamWriter(s, ctx), errorAnswer(text));
    } catch (const std::exception&) {
    }
  }
  closeStream(s);
}

std::optional<Service> Manager::acceptRequest(const th::libp2p::NetStreamPtr& s, const th::Ctx& xctx,
                                              const std::string& protocol, controlFrame& req) {
  try {
    req = readControl(streamReader(s, xctx));
  } catch (const std::exception&) {
    // An unreadable request is emptied, so it takes the same invalid-request answer as a wrong
    // type.
    req = {};
  }
  if (req.Type != "open") {
    answerError(s, xctx, kAnswerInvalidRequest);
    return std::nullopt;
  }
  // The peer id comes from the connection, not from anything the request claims.
  auto svc = serviceFor(s->conn()->remotePeer().toString(), req.ServiceID, protocol);
  if (!svc) answerError(s, xctx, kAnswerNotAuthorized);
  return svc;
}

void Manager::handleTCP(const th::Ctx&, const th::libp2p::NetStreamPtr& s) {
  const std::string peer = s->conn()->remotePeer().toString();
  auto xctx = th::Context::withTimeout(ctx, kExchangeDeadline);
  controlFrame req;
  auto svc = acceptRequest(s, xctx, "tcp", req);
  if (!svc) return;
  TcpConnPtr target;
  try {
    // The 8 s limit ends the dial first, but xctx has run since the request: 5 s of reading plus 8
    // s of dialing passes its 12 s, and answerError then just closes the stream.
    target = dialTCP(th::Context::withTimeout(th::Context::withTimeout(ctx, kExchangeDeadline), kTargetDialLimit),
                     svc->Target);
  } catch (const std::exception&) {
    answerError(s, xctx, kAnswerUnavailable);
    return;
  }
  relayEnd te = tcpEnd(target), se = streamEnd(s, th::Context::withCancel(ctx));
  Session sess;
  try {
    // The empty rule id marks a served session. Registering before the ok means the peer is never
    // told ok when the limit is reached.
    sess = beginSession(onceStop({te, se}), Session{0, "", svc->ID, peer});
  } catch (const std::exception&) {
    // The stop action is not used here, since it would reset the stream before the answer went
    // out.
    answerError(s, xctx, kAnswerSessionLimit);
    target->close();
    return;
  }
  try {
    writeControl(streamWriter(s, xctx), okAnswer());
  } catch (const std::exception&) {
    endSession(sess);
    target->close();
    closeStream(s);
    return;
  }
  bridgeTCP(te, se, sess);
  endSession(sess);
  target->close();
  closeStream(s);
}

}  // namespace velda
