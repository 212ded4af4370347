#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "veldacore/forward/framing.h"
#include "veldacore/forward/registry.h"

// TCP forwarding: one stream of the TCP forward protocol per connection, bytes copied as they
// come in both directions with half-close, no framing and no idle time-out.
namespace velda {

// The opening exchange of a stream, on both sides, and the serving side's target dial in it.
inline constexpr std::chrono::seconds kExchangeDeadline{12};
inline constexpr std::chrono::seconds kTargetDialLimit{8};

// One TCP connection, shared by the tasks that read, write and stop it. The socket is
// closed when the last holder lets it go; close() before that wakes a blocked read.
class tcpConn {
 public:
  explicit tcpConn(int fd) : fd_(fd) {}
  ~tcpConn();
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;
  size_t read(void* buf, size_t n);         // 0 at the end; throws Error
  size_t write(const char* buf, size_t n);  // throws Error
  void closeWrite();                        // the write half only
  void close();                             // both halves, waking a blocked read
  int fd() const { return fd_; }

 private:
  int fd_;
};
using TcpConnPtr = std::shared_ptr<tcpConn>;

// The socket address of a numeric loopback address, port 0 allowed. Throws Error as
// validLoopbackAddr.
sockaddr_storage loopbackSockaddr(const std::string& addr, socklen_t& len);
// The local port a socket is bound to.
int localPort(int fd);
// Writes the error answer, whatever comes of it, and closes the stream.
void answerError(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx, const char* text);

// Connects to a numeric address ("127.0.0.1:80", "[::1]:80") within `ctx`. Throws Error.
TcpConnPtr dialTCP(const th::Ctx& ctx, const std::string& addr);

class tcpListener : public forwardListener {
 public:
  // Throws Error ("listen tcp <addr>: <reason>").
  static std::shared_ptr<tcpListener> listen(const std::string& addr);
  ~tcpListener() override;
  // The next connection; null once the listener is closed or broken.
  TcpConnPtr accept();
  void close() override;
  int port() const;

 private:
  explicit tcpListener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
};

// One end of a relay: its reading and writing, its write half's close (none: the end cannot
// half-close) and its full close.
struct relayEnd {
  ByteReader read;
  ByteWriter write;
  std::function<void()> closeWrite;
  std::function<void()> close;
};
relayEnd tcpEnd(const TcpConnPtr& c);
// A stream whose reads and writes run under `ctx`; its close aborts both directions and
// cancels `ctx`, so that a read waiting for the peer ends at once.
relayEnd streamEnd(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx);

// The write half of `e` closed when it can be, else all of `e`.
void closeWrite(const relayEnd& e);
// Closes each end in order the first time it is called; later calls do nothing.
StopFn onceStop(std::vector<relayEnd> ends);
// Copies both ways until both directions have ended; each direction half-closes the other
// end when its source ends or fails.
void bridgeTCP(const relayEnd& conn, const relayEnd& stream, const Session& session);

}  // namespace velda
