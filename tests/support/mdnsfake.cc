/*
 * Answers each UDP datagram it receives with a fixed list of replies, from a thread of its own.
 * The constructor sets up the socket before starting the thread. replies_ is not changed after
 * that, so it needs no lock, while last_ is shared with the test under mu_.
 */
#include "support/mdnsfake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace th::test {

MdnsResponder::MdnsResponder(const VethPair& net, VethPair::Side side, std::vector<std::string> replies)
    : replies_(std::move(replies)) {
  // A socket stays in the network namespace it was made in, so the thread started later can use it
  // without joining that namespace.
  net.in(side, [&] {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("mdns responder: socket");
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("mdns responder: bind");
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, VethPair::addr(side).c_str(), &m.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
      throw std::runtime_error("mdns responder: join 224.0.0.251");
  });
  th_ = std::thread([this] {
    char buf[9000];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ soon, even when no query arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      {
        std::lock_guard lk(mu_);
        last_.assign(buf, size_t(n));
      }
      // Counted after the bytes are stored, so a test that sees queries() rise finds that query,
      // or a later one, in lastQuery().
      queries_++;
      for (auto& r : replies_) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

MdnsResponder::~MdnsResponder() {
  // The thread has to be joined before the socket is closed, as it polls fd_ until it sees stop_.
  stop_ = true;
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string MdnsResponder::lastQuery() const {
  std::lock_guard lk(mu_);
  return last_;
}

}  // namespace th::test
