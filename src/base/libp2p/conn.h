#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/libp2p/error.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"
#include "base/quic/endpoint.h"

// Connections of the peer stack. A transport hands out `CapableConn`s (secured and
// multiplexed: QUIC natively, relayed connections after their upgrade); the host wraps each
// one in a `Conn`, the one connection object its users see whatever the transport.
namespace th::libp2p {

// The stream every connection offers, whatever its multiplexer (QUIC streams, yamux).
using Stream = quic::Stream;
using StreamPtr = quic::StreamPtr;

enum class Direction { Unknown, Inbound, Outbound };

struct ConnStats {
  Direction direction = Direction::Unknown;
  int64_t opened = 0;    // Unix nanoseconds on the replaceable clock
  bool limited = false;  // a relayed connection under the relay's limits
};

// A secured, multiplexed connection as a transport makes it.
class CapableConn {
 public:
  virtual ~CapableConn() = default;
  // Opens a stream / takes the next stream the peer opened. Throw once the connection closed.
  virtual StreamPtr openStream(const Ctx& ctx) = 0;
  virtual StreamPtr acceptStream(const Ctx& ctx) = 0;
  // Closes the connection; calls waiting on it fail with its close error.
  virtual void close() = 0;
  virtual bool isClosed() = 0;
  // Waits until the connection is closed; false when `ctx` ended first.
  virtual bool waitClosed(const Ctx& ctx) = 0;
  // Why it closed; nullopt while open.
  virtual std::optional<std::string> closeError() = 0;
  virtual PeerId localPeer() = 0;
  virtual PeerId remotePeer() = 0;
  virtual Multiaddr localMultiaddr() = 0;
  virtual Multiaddr remoteMultiaddr() = 0;
  virtual ConnStats stat() = 0;
};
using CapableConnPtr = std::shared_ptr<CapableConn>;

// The three datagram operations, offered beside a connection's others.
class DatagramCapableConn {
 public:
  virtual ~DatagramCapableConn() = default;
  // An upper bound on what `SendDatagram` takes; 0: no datagrams on this connection. A shorter
  // datagram may still be refused while the path allows less (see quic::DatagramTooLarge,
  // whose field is the figure to size by).
  virtual size_t MaxDatagramSize() = 0;
  // Sends one unreliable datagram. Throws on failure (the texts are listed at Conn).
  virtual void SendDatagram(std::string_view data) = 0;
  // The next received datagram, waiting for it; throws the context's error when `ctx` ends
  // and the close error when the connection closes.
  virtual std::string ReceiveDatagram(const Ctx& ctx) = 0;
  // Arriving datagrams are kept for `ReceiveDatagram` only after the connection's owner asked
  // for them; until then (and after `false`) they are dropped on arrival and counted.
  virtual void AcceptDatagrams(bool on) = 0;
};

// A connection that wraps another (a metrics or accounting layer) and exposes it, so that the
// host can look through it once for the datagram operations.
class WrappingConn {
 public:
  virtual ~WrappingConn() = default;
  virtual CapableConnPtr inner() = 0;
};

// The host connection: the transport connection under it, its streams and its datagrams.
// The datagram operations go to the transport connection when it is datagram-capable, else to
// the connection a wrapper exposes when that one is, else `SendDatagram` and `ReceiveDatagram`
// throw Error("underlying transport does not support datagrams") and `MaxDatagramSize` is 0.
// Below that, a QUIC transport without datagrams throws "datagrams not supported", a QUIC
// connection whose peer (or own configuration) has them off "datagram support disabled", a
// payload above the current maximum quic::DatagramTooLarge.
class Conn : public DatagramCapableConn {
 public:
  explicit Conn(CapableConnPtr underlying) : c_(std::move(underlying)) {}
  ~Conn() override = default;

  const CapableConnPtr& underlying() const { return c_; }

  StreamPtr openStream(const Ctx& ctx) { return c_->openStream(ctx); }
  StreamPtr acceptStream(const Ctx& ctx) { return c_->acceptStream(ctx); }
  void close() { c_->close(); }
  bool isClosed() { return c_->isClosed(); }
  bool waitClosed(const Ctx& ctx) { return c_->waitClosed(ctx); }
  std::optional<std::string> closeError() { return c_->closeError(); }
  PeerId localPeer() { return c_->localPeer(); }
  PeerId remotePeer() { return c_->remotePeer(); }
  Multiaddr localMultiaddr() { return c_->localMultiaddr(); }
  Multiaddr remoteMultiaddr() { return c_->remoteMultiaddr(); }
  ConnStats stat() { return c_->stat(); }

  size_t MaxDatagramSize() override;
  void SendDatagram(std::string_view data) override;
  std::string ReceiveDatagram(const Ctx& ctx) override;
  void AcceptDatagrams(bool on) override;

 private:
  DatagramCapableConn* datagrams();
  CapableConnPtr c_;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace th::libp2p
