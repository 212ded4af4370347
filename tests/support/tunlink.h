#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Two network namespaces joined through a delay line in this process, for benchmarks that
// need a link with a round trip and random loss (the kernel here has no netem): each side has
// a TUN device, and a thread per direction carries the packets from one to the other at a
// fixed rate behind a bounded queue, drops the given share at random and delivers each after
// the one-way delay. Made inside the namespace the program runs in (scripts/netns-run with a
// private /run/netns), so nothing reaches the machine's own network.
namespace th::test {

class TunLink {
 public:
  enum Side { A = 0, B = 1 };
  struct Shape {
    double mbit = 100;                                  // the rate of each direction
    std::chrono::microseconds delay{25000};             // one way
    double lossPercent = 0;                             // each direction
    std::chrono::microseconds queue{50000};             // the longest a packet waits for the link
  };

  // Side A 10.77.0.1 on "ta", side B 10.77.0.2 on "tb", point to point. Throws when a step fails.
  explicit TunLink(Shape s);
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  static std::string addr(Side s) { return s == A ? "10.77.0.1" : "10.77.0.2"; }
  const std::string& name(Side s) const { return names_[s]; }
  // Runs `f` on a thread that has joined the side's namespace: sockets made there stay there.
  void in(Side s, const std::function<void()>& f) const;
  // Packets dropped at random and by the full queue so far, both directions.
  uint64_t lost() const { return lost_.load(); }
  uint64_t queueDrops() const { return queueDrops_.load(); }

 private:
  void carry(Side from);

  Shape shape_;
  std::string names_[2];
  int fds_[2] = {-1, -1};
  int stopFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0}, queueDrops_{0};
  std::thread threads_[2];
};

}  // namespace th::test
