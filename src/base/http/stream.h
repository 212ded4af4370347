#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

typedef struct ssl_ctx_st SSL_CTX;

// Byte streams under the HTTP server and client: a non-blocking socket, plain or TLS,
// with deadlines on reads and an optional stall limit on writes. Internal to base/http.
namespace th::http {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class SendFileResult { Ok, PeerGone, ShortFile };

class Stream {
 public:
  virtual ~Stream() = default;  // closes the socket
  // Reads up to n bytes; > 0 bytes read, 0 at the end, on an error or past the deadline.
  virtual ssize_t read(char* buf, size_t n, Deadline deadline) = 0;
  // Writes everything; false when the peer has gone.
  virtual bool write(std::string_view data) = 0;
  // True when bytes can be read before the deadline.
  virtual bool waitReadable(std::chrono::steady_clock::time_point deadline) = 0;
  virtual bool isTls() const = 0;
  virtual bool canSendFile() const { return false; }
  virtual SendFileResult sendFile(int fd, int64_t offset, int64_t len) { return SendFileResult::PeerGone; }
  virtual int fd() const = 0;
  // Writes (and sendFile) that make no progress for this long fail as if the peer had gone;
  // 0: no limit.
  void setWriteStallMs(int ms) { writeStallMs_ = ms; }

 protected:
  Deadline writeDeadline() const;
  int writeStallMs_ = 0;
};

// Waits for the descriptor to be readable; false past the deadline (none: wait for ever).
bool waitReadable(int fd, Deadline deadline);

// Takes ownership of a connected socket (made non-blocking).
std::unique_ptr<Stream> makePlainStream(int fd);
// Runs the server side of a TLS handshake on the socket; nullptr (socket closed) when it
// fails or passes the deadline.
std::unique_ptr<Stream> makeTlsStream(int fd, SSL_CTX* ctx, std::chrono::steady_clock::time_point deadline);

// Connects to host:port within the deadline; returns the socket (non-blocking) or throws
// std::runtime_error ("dial tcp 127.0.0.1:1: connect: connection refused", "... i/o timeout").
int dialTcp(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline);

// A TLS client context (TLS 1.2 at least, ALPN "http/1.1") trusting `caFile`, else
// $SSL_CERT_FILE, else the system's store. The caller frees it. Throws std::runtime_error.
SSL_CTX* newClientTlsContext(const std::string& caFile);

// Runs the client side of a TLS handshake on a connected socket, with the server name `host`
// (SNI unless it is an address). With `verify` the chain is checked against the context's
// trust store and the certificate must name `host`. nullptr (socket closed) and *err on failure.
std::unique_ptr<Stream> makeTlsClientStream(int fd, SSL_CTX* ctx, const std::string& host, bool verify,
                                            std::chrono::steady_clock::time_point deadline, std::string* err);

}  // namespace th::http
