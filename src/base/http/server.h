#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"

// The HTTP/1.1 server: one thread per connection (with a small stack), handlers are plain
// blocking code.
// Every accepted connection is sniffed: a first byte 0x16 (a TLS handshake record) gets a
// TLS server when TLS settings are given, anything else is served as plain HTTP; both reach
// the same handler. A client that sends nothing within the first-byte time is dropped.
namespace th::http {

// TLS server settings made from a PEM certificate and key: TLS 1.2 at least, ALPN
// "http/1.1" only. Opaque; shared by every connection.
class TlsConfig;
// Returns nullptr and sets *err when the pair does not load (not PEM, key does not match).
std::shared_ptr<TlsConfig> makeTlsConfig(const std::string& certPem, const std::string& keyPem, std::string* err);

// An open TCP listening socket.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Opens "host:port", "[v6]:port" or ":port" (every address, IPv6 and IPv4). Throws
  // std::runtime_error ("listen tcp <addr>: bind: address already in use") when it cannot.
  static std::shared_ptr<Listener> open(const std::string& addr);
  // The bound address as text: "127.0.0.1:8867", "[::1]:8867", "[::]:8867".
  std::string addr() const { return addr_; }
  int port() const { return port_; }
  // Stops accepting; connections already accepted go on.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  Listener() = default;
  friend class Server;
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_ = 0;
};

struct ServerOptions {
  int firstByteTimeoutMs = 10000;     // to send the first byte of a new connection
  int headerTimeoutMs = 20000;        // to send a request's headers (and finish a TLS handshake)
  int idleTimeoutMs = 120000;         // between requests on a keep-alive connection
  // A request body read or a reply write that makes no progress this long ends the
  // connection (a handler that reads the body sees the read fail).
  int stallTimeoutMs = 60000;
  size_t maxHeaderBytes = 1 << 20;
  // After a reply that left the body unread, up to this much of it is read and dropped so
  // the connection can serve the next request; a longer body ends the connection once the
  // client had `lingerMs` to read the reply.
  int64_t drainBytes = int64_t(64) << 20;
  int lingerMs = 5000;
  int maxPerAddress = 128;  // open connections from one client address
  int maxConnections = 0;   // in total; 0: from the descriptor limit, keeping a reserve for files
  // Where a refused connection is told, one line a minute at most (none when empty).
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions o = {});
  // Starts an accept thread for the listener and returns at once. `tls` may be null
  // (plain HTTP only). The thread ends when the listener is closed.
  void serve(std::shared_ptr<Listener> l, std::shared_ptr<TlsConfig> tls);
  // Connections being served right now (tests and benchmarks).
  int activeConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The text form of a socket address as Go prints it ("1.2.3.4:5", "[::1]:5"); an
// IPv4-mapped IPv6 address prints as IPv4.
std::string sockaddrText(const void* sockaddr, unsigned len);

}  // namespace th::http
