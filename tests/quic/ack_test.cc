// Acknowledgements seen on the wire, and the pool GSO batches take their buffers from.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "base/quic/endpoint.h"
#include "base/quic/pool.h"
#include "quic/conntest.h"
#include "quic/testkey.h"

using namespace th;
using namespace th::quic;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitUntil(F f, std::chrono::milliseconds ceiling = 20s) {
  auto end = std::chrono::steady_clock::now() + ceiling;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A UDP relay on loopback between a dialler and a listener. Until hold() it forwards both
// ways, each datagram once `delay` has passed on the (test) clock, so both ends measure a
// long round trip. From then on it keeps what the dialler sends until the test passes it on,
// and forwards at once, and counts, what the listener sends back (which then can only be
// acknowledgements).
class Relay {
 public:
  Relay(uint16_t listenerPort, std::chrono::nanoseconds delay)
      : front_(loopbackUdpSocket()), back_(loopbackUdpSocket()), delay_(delay.count()) {
    listener_ = *socketAddress("127.0.0.1", listenerPort);
    pump_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    pump_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  void hold() {
    std::lock_guard g(mu_);
    holding_ = true;
  }
  size_t held() {
    std::lock_guard g(mu_);
    return held_.size();
  }
  size_t fromListener() {
    std::lock_guard g(mu_);
    return fromListener_;
  }
  // When a datagram last came or went; the far future while some wait for their delay.
  std::chrono::steady_clock::time_point lastSeen() {
    std::lock_guard g(mu_);
    return delayed_.empty() ? last_ : std::chrono::steady_clock::time_point::max();
  }
  // Sends the i-th held datagram on to the listener, with the ECN-CE mark when `ce`.
  void pass(size_t i, bool ce) {
    std::string d;
    {
      std::lock_guard g(mu_);
      d = held_.at(i);
    }
    int tos = ce ? 3 : 0;
    setsockopt(back_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    sendto(back_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&listener_), sizeof(sockaddr_in));
  }

 private:
  void loop() {
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
      flushDelayed();
      if (poll(fds, 2, 1) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(front_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        std::lock_guard g(mu_);
        if (n >= 0) {
          dialler_ = from;
          last_ = std::chrono::steady_clock::now();
          if (holding_)
            held_.emplace_back(buf, size_t(n));
          else
            delayed_.push_back({th::clock().nowNanos() + delay_, true, std::string(buf, size_t(n))});
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(back_, buf, sizeof(buf), 0);
        std::lock_guard g(mu_);
        if (n >= 0) {
          last_ = std::chrono::steady_clock::now();
          if (holding_) {
            fromListener_++;
            sendto(front_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&dialler_), sizeof(sockaddr_in));
          } else {
            delayed_.push_back({th::clock().nowNanos() + delay_, false, std::string(buf, size_t(n))});
          }
        }
      }
    }
  }

  void flushDelayed() {
    std::lock_guard g(mu_);
    int64_t now = th::clock().nowNanos();
    while (!delayed_.empty() && delayed_.front().at <= now) {
      auto& d = delayed_.front();
      if (d.toListener)
        sendto(back_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&listener_), sizeof(sockaddr_in));
      else
        sendto(front_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&dialler_), sizeof(sockaddr_in));
      delayed_.pop_front();
      last_ = std::chrono::steady_clock::now();
    }
  }

  struct Delayed {
    int64_t at;
    bool toListener;
    std::string data;
  };
  int front_, back_;
  int64_t delay_;
  std::deque<Delayed> delayed_;
  sockaddr_storage listener_{}, dialler_{};
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool holding_ = false;
  std::deque<std::string> held_;
  size_t fromListener_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

// The listener's ACKs for 1-RTT packets, one packet at a time, under a clock that moves only
// when the test moves it. The relay's delay gives both ends a round trip of 300 ms, so the
// QUIC library's own ACK delay (an eighth of the round trip when that is shorter) stays at
// the 26 ms we announce, and 1 ms per packet keeps the ACK timer out of the way. Steps:
//   P  one packet passes, and is acknowledged at once or by the timer: from here on the
//      listener has acknowledged everything and the dialler's packets follow each other
//      (the library acknowledges at once the first packet after one that elicits no ACK)
//   s  one packet passes; no ACK follows     S  one packet passes; an ACK follows at once
//   h  one packet is held back               R  the held packet passes (it fills a gap); ACK
//   C  one packet passes with ECN-CE; ACK
//   T  24 ms after the first packet not yet acknowledged: no ACK; 27 ms after it: the timer's ACK
// Each case stays within three ACKs after P: the library adds a PING to an ACK that follows
// three others in a row, which the dialler would answer.
TEST(QuicAck, AcknowledgementsFollowTheThresholdGapsAndTheTimer) {
  struct Case {
    const char* name;
    bool datagrams;
    const char* steps;
  } cases[] = {
      {"tunnel mode: threshold and timer", true, "PsssSsssT"},
      {"tunnel mode: gaps", true, "PhSR"},
      {"tunnel mode: congestion experienced", true, "PsC"},
      {"datagrams off, tunnel optimizations on", false, "PsSsT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClock clock;
    Config cfg = sharedConfig();
    cfg.enableDatagrams = c.datagrams;
    cfg.disablePathMTUDiscovery = true;  // its probes would be packets no step wrote
    TestHostKey ka, kb;
    auto a = Endpoint::listen("127.0.0.1", 0, cfg, testIdentity(ka));
    auto b = Endpoint::listen("127.0.0.1", 0, cfg, testIdentity(kb));
    Relay relay(b->port(), 150ms);
    auto conn = connectEndpoints(a, b, "127.0.0.1", kb.id(), relay.port());
    EXPECT_EQ(conn.server->tunnelMode(), c.datagrams);
    auto s = conn.client->openStream(within());
    s->write(within(), "hello");
    auto r = conn.server->acceptStream(within());  // never read again: no window updates
    r->write(within(), "hi");  // the listener's last packet elicits an ACK
    char buf[4];
    ASSERT_EQ(s->read(within(), buf, sizeof(buf)), 2u);
    // Quiet: the handshake and the first data are over.
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - relay.lastSeen() > 300ms; }));
    clock.freeze();
    relay.hold();

    auto noAck = [&](size_t acks) {
      std::this_thread::sleep_for(200ms);
      return relay.fromListener() == acks;
    };
    std::optional<size_t> heldBack;
    int64_t firstUnacked = 0;  // on the clock; 0: everything acknowledged
    size_t writes = 0;
    for (const char* st = c.steps; *st; st++) {
      SCOPED_TRACE(std::string("step ") + std::to_string(st - c.steps) + " '" + *st + "'");
      size_t acks = relay.fromListener();
      if (*st == 'T') {
        ASSERT_NE(firstUnacked, 0);
        clock.jump(std::chrono::nanoseconds(firstUnacked + int64_t(24e6) - th::clock().nowNanos()));
        EXPECT_TRUE(noAck(acks)) << "an ACK before its time";
        clock.jump(3ms);
        EXPECT_TRUE(waitUntil([&] { return relay.fromListener() > acks; })) << "no ACK from the timer";
        firstUnacked = 0;
        continue;
      }
      size_t idx;
      if (*st == 'R') {
        ASSERT_TRUE(heldBack);
        idx = *heldBack;
      } else {
        ASSERT_EQ(relay.held(), writes) << "the dialler sent a packet no step wrote";
        idx = writes++;
        clock.jump(1ms);  // lets the pacer send the next packet
        s->write(within(), std::string(64, 'p'));
        // A round trip measured on a loaded machine can make the pacer want a little more
        // time than that: it gets it a millisecond at a time.
        bool sent = false;
        for (int ms = 0; ms < 20 && !(sent = waitUntil([&] { return relay.held() > idx; }, 2s)); ms++) clock.jump(1ms);
        ASSERT_TRUE(sent) << "the dialler sent nothing";
        if (*st == 'h') {
          heldBack = idx;
          continue;
        }
      }
      uint64_t rx = conn.server->packetsReceived();
      relay.pass(idx, *st == 'C');
      ASSERT_TRUE(waitUntil([&] { return conn.server->packetsReceived() > rx; }));
      if (*st == 'P') {
        if (noAck(acks)) clock.jump(27ms);
        ASSERT_TRUE(waitUntil([&] { return relay.fromListener() > acks; })) << "the first packet was never acknowledged";
      } else if (*st == 's') {
        EXPECT_TRUE(noAck(acks)) << "an ACK before the threshold";
        if (!firstUnacked) firstUnacked = th::clock().nowNanos();
        continue;
      } else {
        EXPECT_TRUE(waitUntil([&] { return relay.fromListener() > acks; })) << "no ACK";
      }
      firstUnacked = 0;
    }
  }
}

// GSO batches take their buffers from the tunnel pool whenever the configuration has tunnel
// optimizations, datagrams or not; without them from the large pool.
TEST(QuicAck, GsoBatchesComeFromThePoolOfTheConfiguration) {
  Config datagramsOff = sharedConfig();
  datagramsOff.enableDatagrams = false;
  struct Case {
    const char* name;
    Config cfg;
    bool tunnelPool;
  } cases[] = {
      {"tunnel mode", sharedConfig(), true},
      {"datagrams off, tunnel optimizations on", datagramsOff, true},
      {"plain", Config(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHostKey ka, kb;
    auto a = Endpoint::listen("127.0.0.1", 0, c.cfg, testIdentity(ka));
    auto b = Endpoint::listen("127.0.0.1", 0, c.cfg, testIdentity(kb));
    auto conn = connectEndpoints(a, b, "127.0.0.1", kb.id());
    PeerParams q = conn.client->peerParams();
    EXPECT_EQ(q.maxAckDelayNanos, uint64_t(26e6));
    EXPECT_EQ(q.maxDatagramFrameSize, c.cfg.enableDatagrams ? 16383u : 0u);
    uint64_t tunnel0 = tunnelPool().handedOut(), large0 = largePool().handedOut();
    auto s = conn.client->openStream(within());
    Task w([&] {
      s->write(within(), pattern(2 << 20));
      s->closeWrite();
    });
    EXPECT_EQ(readAll(conn.server->acceptStream(within()), within()).size(), size_t(2 << 20));
    w.join();
    if (c.tunnelPool) {
      EXPECT_GT(tunnelPool().handedOut(), tunnel0 + 10);
    } else {
      EXPECT_EQ(tunnelPool().handedOut(), tunnel0);
      EXPECT_GT(largePool().handedOut(), large0 + 10);
    }
  }
}
