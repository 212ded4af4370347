/*
 * Gives blocking-style reads and writes with deadlines over non-blocking sockets, in plain TCP or
 * through OpenSSL. An operation is tried first, and only when the socket or OpenSSL asks to wait
 * does it poll through waitFor and try again. A client calls dialTcp for a connected descriptor
 * and may pass it to makeTlsClientStream; a server passes its accepted descriptor to
 * makePlainStream or makeTlsStream. The descriptor belongs to the stream from then on, and the
 * factories close it themselves when they fail.
 */
#include "base/http/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace th::http {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Waits for the events; false past the deadline or on a poll error.
bool waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    int ms = -1;
    // Without a deadline ms stays -1, which makes poll wait indefinitely.
    if (deadline) {
      // Past the deadline one look is still taken: what is there already counts. The time left
      // is rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      // With 0.4 ms left the ceiling gives 1, where truncation would give 0 and end the wait
      // early. A deadline already past gives 0, so poll only looks. The upper clamp keeps the
      // value within poll's int.
      ms = int(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // Error and hang-up events also land here; the caller's next socket call then reports what
    // happened.
    if (r > 0) return true;
    if (r == 0) {
      // A clamped wait can run out before a distant deadline, so the time left is worked out
      // again.
      if (deadline && ms > 0 && SteadyClock::now() < *deadline) continue;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Counted from the moment of the call, so asking again for each wait limits a stall and not the
// whole transfer: with 60000, a slow peer may take hours as long as it keeps taking data. Zero or
// less means no limit.
Deadline Stream::writeDeadline() const {
  if (writeStallMs_ <= 0) return std::nullopt;
  return SteadyClock::now() + std::chrono::milliseconds(writeStallMs_);
}

namespace {

// Owns the descriptor, which must already be non-blocking: on a blocking one recv and send would
// never return EAGAIN and the deadlines would have no effect.
class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override { ::close(fd_); }

  // Returns 0 for end of stream, a socket error and a passed deadline alike, so callers cannot
  // tell them apart.
  ssize_t read(char* buf, size_t n, Deadline deadline) override {
    while (true) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return r;
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (!waitFor(fd_, POLLIN, deadline)) return 0;
    }
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // could end the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(size_t(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd_, POLLOUT, writeDeadline())) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  bool waitReadable(SteadyClock::time_point deadline) override { return waitFor(fd_, POLLIN, deadline); }
  bool isTls() const override { return false; }
  bool canSendFile() const override { return true; }
  int fd() const override { return fd_; }

  SendFileResult sendFile(int file, int64_t offset, int64_t len) override {
    off_t off = offset;
    while (len > 0) {
      // sendfile advances off itself, so only len is counted down here. A 3 GiB file takes at
      // least three calls because of the cap.
      ssize_t r = ::sendfile(fd_, file, &off, size_t(std::min<int64_t>(len, 1 << 30)));
      if (r > 0) {
        len -= r;
        continue;
      }
      // Nothing sent with len still above zero means the file ended before the promised length.
      if (r == 0) return SendFileResult::ShortFile;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!waitFor(fd_, POLLOUT, writeDeadline())) return SendFileResult::PeerGone;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? SendFileResult::PeerGone : SendFileResult::ShortFile;
    }
    return SendFileResult::Ok;
  }

 private:
  int fd_;
};

// Owns both the SSL object and the descriptor beneath it. SSL_set_fd does not hand over the
// descriptor, so the destructor closes it after freeing the SSL object.
class TlsStream : public Stream {
 public:
  TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsStream() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try at close_notify; the socket is non-blocking
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Runs one SSL call until it stops asking to wait; false on failure.
  template <class F>
  int drive(F op, Deadline deadline, bool* eof) {
    while (true) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could make a mere request to wait look like a failure.
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      // The direction to wait for comes from OpenSSL, not from the operation: a read may need to
      // send protocol data first, and a write may need to receive.
      if (e == SSL_ERROR_WANT_READ) {
        if (!waitFor(fd_, POLLIN, deadline)) return 0;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, POLLOUT, deadline)) return 0;
      } else {
        if (eof) *eof = true;
        return 0;
      }
    }
  }

  bool handshake(SteadyClock::time_point deadline) {
    return drive([&] { return SSL_accept(ssl_); }, deadline, nullptr) > 0;
  }
  bool connect(SteadyClock::time_point deadline) {
    return drive([&] { return SSL_connect(ssl_); }, deadline, nullptr) > 0;
  }
  SSL* ssl() const { return ssl_; }

  ssize_t read(char* buf, size_t n, Deadline deadline) override {
    size_t got = 0;
    // SSL_read_ex returns only success or failure; the byte count arrives in got.
    int r = drive([&] { return SSL_read_ex(ssl_, buf, n, &got); }, deadline, nullptr);
    return r > 0 ? ssize_t(got) : 0;
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      size_t put = 0;
      // With partial writes enabled a call may take only part of the data, so each piece gets a
      // fresh stall deadline.
      int r = drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &put); }, writeDeadline(), nullptr);
      if (r <= 0) return false;
      data.remove_prefix(put);
    }
    return true;
  }

  bool waitReadable(SteadyClock::time_point deadline) override {
    // Bytes already decrypted sit inside the SSL object, where poll cannot see them; without this
    // check a wait could time out with data at hand.
    if (SSL_pending(ssl_) > 0) return true;
    return waitFor(fd_, POLLIN, deadline);
  }
  bool isTls() const override { return true; }
  int fd() const override { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

void makeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

bool waitReadable(int fd, Deadline deadline) { return waitFor(fd, POLLIN, deadline); }

std::unique_ptr<Stream> makePlainStream(int fd) {
  makeNonBlocking(fd);
  return std::make_unique<PlainStream>(fd);
}

namespace {
// A TLS connection object on the socket (made non-blocking); null, with the socket closed, when
// it cannot be made.
SSL* newSsl(int fd, SSL_CTX* ctx) {
  makeNonBlocking(fd);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  // Partial writes let a large write report progress piece by piece; the moving-buffer mode lets a
  // retried write come from another address.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ssl;
}
}  // namespace

std::unique_ptr<Stream> makeTlsStream(int fd, SSL_CTX* ctx, SteadyClock::time_point deadline) {
  SSL* ssl = newSsl(fd, ctx);
  if (!ssl) return nullptr;
  auto s = std::make_unique<TlsStream>(fd, ssl);
  // On failure the stream's destructor closes the socket, so the caller must not close it again.
  if (!s->handshake(deadline)) return nullptr;
  return s;
}

namespace {
std::string lowerErr(int e) {
  std::string s = std::strerror(e);
  // Turns "Connection refused" into "connection refused". The cast matters because tolower is
  // undefined for negative char values.
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

// Tries the resolved addresses in order under one shared deadline and returns a non-blocking
// descriptor that the caller owns. A refused address leads to the next one, but running out of
// time throws at once.
int dialTcp(const std::string& host, const std::string& port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An IPv6 host is bracketed to set its colons apart from the port's: "::1" and "443" give
  // "[::1]:443".
  std::string hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string where = "dial tcp " + hostPort + ": ";
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    throw std::runtime_error(where + "lookup " + host + ": " + gai_strerror(rc));
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, int(left)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          freeaddrinfo(res);
          return fd;
        }
        lastErr = err;
      } else {
        ::close(fd);
        freeaddrinfo(res);
        throw std::runtime_error(where + "i/o timeout");
      }
    } else {
      lastErr = errno;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  throw std::runtime_error(where + "connect: " + lowerErr(lastErr));
}

// The caller owns the returned context. An explicit caFile wins over SSL_CERT_FILE, and OpenSSL's
// default paths serve when neither is set.
SSL_CTX* newClientTlsContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error("tls: cannot make a client context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // ALPN entries carry a length prefix: 8 is the length of "http/1.1".
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  std::string ca = caFile;
  if (ca.empty())
    if (const char* e = std::getenv("SSL_CERT_FILE"); e && *e) ca = e;
  if (!ca.empty() ? SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1
                  : SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    throw std::runtime_error("tls: cannot load the trust store");
  }
  return ctx;
}

// Takes over fd even on failure, and writes *err only when it returns null.
std::unique_ptr<Stream> makeTlsClientStream(int fd, SSL_CTX* ctx, const std::string& host, bool verify,
                                            SteadyClock::time_point deadline, std::string* err) {
  SSL* ssl = newSsl(fd, ctx);
  if (!ssl) {
    *err = "tls: cannot make a connection";
    return nullptr;
  }
  in6_addr a6{};
  bool isAddr = inet_pton(AF_INET, host.c_str(), &a6) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  // The server name extension carries host names only, so it is left out for an address literal.
  if (!isAddr) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
    if (isAddr) {
      // An address is matched against the certificate's IP entries, not its DNS names.
      X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str());
    } else {
      // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(vp, host.c_str(), 0);
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  auto s = std::make_unique<TlsStream>(fd, ssl);
  if (!s->connect(deadline)) {
    // ssl is still valid here because s owns it until the return.
    long v = SSL_get_verify_result(ssl);
    if (verify && v != X509_V_OK) {
      *err = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
    } else if (SteadyClock::now() >= deadline) {
      *err = "tls: handshake timeout";
    } else {
      unsigned long e = ERR_peek_last_error();
      char buf[256] = "tls: handshake failed";
      if (e) ERR_error_string_n(e, buf, sizeof buf);
      *err = buf;
    }
    ERR_clear_error();
    return nullptr;
  }
  return s;
}

}  // namespace th::http
