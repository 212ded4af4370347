#include "base/http/stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace th::http {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Waits for the events; false past the deadline or on a poll error.
bool waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    int ms = -1;
    if (deadline) {
      // Past the deadline one look is still taken: what is there already counts. The time left
      // is rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      ms = int(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) {
      if (deadline && ms > 0 && SteadyClock::now() < *deadline) continue;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

Deadline Stream::writeDeadline() const {
  if (writeStallMs_ <= 0) return std::nullopt;
  return SteadyClock::now() + std::chrono::milliseconds(writeStallMs_);
}

namespace {

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override { ::close(fd_); }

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
      ssize_t r = ::sendfile(fd_, file, &off, size_t(std::min<int64_t>(len, 1 << 30)));
      if (r > 0) {
        len -= r;
        continue;
      }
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
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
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

  ssize_t read(char* buf, size_t n, Deadline deadline) override {
    size_t got = 0;
    int r = drive([&] { return SSL_read_ex(ssl_, buf, n, &got); }, deadline, nullptr);
    return r > 0 ? ssize_t(got) : 0;
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      size_t put = 0;
      int r = drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &put); }, writeDeadline(), nullptr);
      if (r <= 0) return false;
      data.remove_prefix(put);
    }
    return true;
  }

  bool waitReadable(SteadyClock::time_point deadline) override {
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

std::unique_ptr<Stream> makeTlsStream(int fd, SSL_CTX* ctx, SteadyClock::time_point deadline) {
  makeNonBlocking(fd);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  auto s = std::make_unique<TlsStream>(fd, ssl);
  if (!s->handshake(deadline)) return nullptr;
  return s;
}

}  // namespace th::http
