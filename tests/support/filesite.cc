/*
 * Builds archives in memory and serves replies set by a test over loopback HTTP. An acceptor
 * thread gives each connection its own thread, which reads the request head, copies the reply for
 * its path under mu_ and sends it with the lock released. Stopping sets a flag, wakes stalled
 * replies, ends the acceptor and then joins the connection threads.
 */
#include "support/filesite.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace th::test {
namespace {

// Repeats until all bytes are taken, as send() may accept fewer. False means that the client is
// gone or the send failed.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

std::string archiveOf(const std::vector<Entry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  // The finished archive must fit in these 64 MiB (67108864 bytes). The buffer is cut to the used
  // size at the end.
  size_t cap = 64 << 20, used = 0;
  std::string buf(cap, '\0');
  archive_write_open_memory(a, buf.data(), cap, &used);
  for (auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      // The size belongs to the entry's header, so it is set before the header is written. Links
      // have no data.
      archive_entry_set_size(en, la_int64_t(e.data.size()));
    }
    archive_entry_set_perm(en, e.mode);
    archive_write_header(a, en);
    if (e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressor and the trailer, so `used` is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

FileSite::FileSite() {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0 ||
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("filesite: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The flag and conns_ share the lock, so no connection thread is added once stopping has
      // begun.
      std::lock_guard l(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.emplace_back([this, fd] { serveOne(fd); });
    }
  });
}

FileSite::~FileSite() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(lfd_, SHUT_RDWR);
  // On Linux the shutdown makes the blocked accept4() fail. With the acceptor joined, conns_ can
  // no longer grow and is walked without the lock.
  acceptor_.join();
  ::close(lfd_);
  for (auto& t : conns_) t.join();
}

void FileSite::put(const std::string& path, Reply r) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(r);
}

std::string FileSite::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int FileSite::asked(const std::string& path) {
  std::lock_guard l(mu_);
  return asked_[path];
}

std::string FileSite::agent() {
  std::lock_guard l(mu_);
  return agent_;
}

void FileSite::serveOne(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the 2 characters "/a". A
  // malformed line gives an empty path.
  size_t sp = head.find(' '), sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
  std::string path = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
  Reply r;
  bool found = false;
  {
    std::lock_guard l(mu_);
    asked_[path]++;
    size_t ua = head.find("User-Agent: ");
    if (ua != std::string::npos) agent_ = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
    auto it = replies_.find(path);
    // The copy lets put() replace the reply while this one is being sent.
    if (it != replies_.end()) r = it->second, found = true;
  }
  if (!found) r.status = 404, r.body = "not found";
  // An announced length may differ from what is sent, which lets a test imitate a broken download.
  const long long len = r.length >= 0 ? r.length : (long long)r.body.size();
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(len) +
                  "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  bool ok = sendAll(fd, h.data(), h.size());
  const size_t end = std::min(r.cutAt, r.body.size());
  size_t sent = 0;
  while (ok && sent < end) {
    size_t stop = end;
    // Splits the body at the pause: with 100 bytes and pauseAt 40 it sends 40, calls pause(), then
    // sends 60. A pauseAt of 0 or beyond the cut never calls it.
    if (r.pause && r.pauseAt > sent && r.pauseAt < stop) stop = r.pauseAt;
    ok = sendAll(fd, r.body.data() + sent, stop - sent);
    sent = stop;
    if (ok && r.pause && sent == r.pauseAt) r.pause();
  }
  // A stall takes effect only if cutAt left part of the body unsent. It holds the connection open
  // until the destructor sets the flag.
  if (ok && r.stall && sent < r.body.size()) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopping_; });
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace th::test
