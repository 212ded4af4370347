/*
 * Joins two network namespaces with a link simulated in user space. The constructor makes the
 * namespaces, opens and addresses a TUN device in each, then starts one carry thread per
 * direction. A thread reads packets from its side's descriptor, holds them until they are due and
 * writes them to the other side's. The atomic counters are shared by both threads, and stop_ with
 * stopFd_ ends them. The destructor joins them before it closes the descriptors they use.
 */
#include "support/tunlink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>

#include "base/process.h"
#include "support/netns.h"

namespace th::test {
namespace {

// Together with the process id this keeps the namespace names of links apart, within one process
// and between test processes running at once.
std::atomic<int> serial{0};

const char* devOf(TunLink::Side s) { return s == TunLink::A ? "ta" : "tb"; }

}  // namespace

TunLink::TunLink(Shape s) : shape_(s) {
  std::string base = "thd" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  names_[A] = base + "a";
  names_[B] = base + "b";
  try {
    for (auto& n : names_) runChecked({"ip", "netns", "add", n});
    for (Side side : {A, B}) {
      inNamespace(names_[side], [&] {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw std::runtime_error(std::string("tunlink: /dev/net/tun: ") + std::strerror(errno));
        ifreq ifr{};
        // IFF_NO_PI leaves out the prefix the kernel would put before each packet, so the byte
        // count of a read is the packet's own size.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, devOf(side), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
          ::close(fd);
          throw std::runtime_error(std::string("tunlink: TUNSETIFF: ") + std::strerror(errno));
        }
        fds_[side] = fd;
      });
      Side far = side == A ? B : A;
      const std::string& n = names_[side];
      runChecked({"ip", "-n", n, "addr", "add", addr(side), "peer", addr(far), "dev", devOf(side)});
      // The kernel's queue into the device must not be the bottleneck: the delay line is.
      runChecked({"ip", "-n", n, "link", "set", devOf(side), "txqueuelen", "20000", "up"});
      runChecked({"ip", "-n", n, "link", "set", "lo", "up"});
    }
    // Nothing reads this eventfd, so one write keeps it readable and wakes both threads.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (Side side : {A, B}) threads_[side] = std::thread([this, side] { carry(side); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the devices and namespaces are
    // released here.
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    for (auto& n : names_) runProcess({{"ip", "netns", "del", n}, std::chrono::seconds(30)});
    throw;
  }
}

TunLink::~TunLink() {
  // Set before the wake-up, so that a woken thread finds it true.
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof(one));
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(stopFd_);
  for (auto& n : names_) runProcess({{"ip", "netns", "del", n}, std::chrono::seconds(30)});
}

void TunLink::in(Side s, const std::function<void()>& f) const { inNamespace(names_[s], f); }

// One direction: packets read from `from`'s device go out of the other's after waiting for
// the link (a queue of at most `queue` of sending time, tail drop beyond) and the delay.
void TunLink::carry(Side from) {
  using clk = std::chrono::steady_clock;
  const int in = fds_[from], out = fds_[from == A ? B : A];
  // Eight bits per byte over the rate: at 100 Mbit/s a byte takes 80 ns, a 1500-byte packet 120
  // µs.
  const double nanosPerByte = 8e3 / shape_.mbit;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> pct(0, 100);
  struct Packet {
    clk::time_point due;
    std::string data;
  };
  std::deque<Packet> line;
  clk::time_point linkFree = clk::now();
  char buf[65536];
  while (!stop_) {
    int timeout = -1;
    if (!line.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(line.front().due - clk::now()).count();
      // Rounded up to whole milliseconds: 300 µs left would otherwise become 0 and the loop would
      // spin.
      timeout = left <= 0 ? 0 : int((left + 999) / 1000);
    }
    pollfd p[2] = {{in, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    ::poll(p, 2, timeout);
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof(buf));
      if (n <= 0) break;
      auto now = clk::now();
      if (shape_.lossPercent > 0 && pct(rng) < shape_.lossPercent) {
        lost_++;
        continue;
      }
      auto start = std::max(now, linkFree);
      // At the default 100 Mbit/s and 50 ms, about 625 kB can wait before packets are dropped.
      if (start - now > shape_.queue) {
        queueDrops_++;
        continue;
      }
      linkFree = start + std::chrono::nanoseconds(int64_t(double(n) * nanosPerByte));
      line.push_back({linkFree + shape_.delay, std::string(buf, size_t(n))});
    }
    auto now = clk::now();
    while (!line.empty() && line.front().due <= now) {
      (void)!::write(out, line.front().data.data(), line.front().data.size());
      line.pop_front();
    }
  }
}

}  // namespace th::test
