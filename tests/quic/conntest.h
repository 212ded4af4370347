#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/quic/endpoint.h"

// Small pieces the QUIC suites share: deadlines, whole-stream reads, test data, threads that
// report their failure, a connection between two endpoints and a test clock that moves.
namespace th::test {

inline Ctx within(std::chrono::nanoseconds d = std::chrono::seconds(20)) {
  return Context::withTimeout(Context::background(), d);
}

inline std::string readAll(const quic::StreamPtr& s, const Ctx& ctx) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = s->read(ctx, buf, sizeof(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// A UDP socket bound to a free port of 127.0.0.1.
inline int loopbackUdpSocket(int flags = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 7) & 0xff);
  return s;
}

// A thread whose failure is reported instead of ending the process.
struct Task {
  std::thread t;
  template <class F>
  explicit Task(F f)
      : t([f = std::move(f)] {
          try {
            f();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "task: " << e.what();
          }
        }) {}
  ~Task() { join(); }
  void join() {
    if (t.joinable()) t.join();
  }
};

// Dials `to` (whose identity is `expected`) from `from` at host and `port` (0: its own) and
// accepts there; both ends of the connection, or a failure of the test.
struct Connected {
  quic::ConnPtr client, server;
};
inline Connected connectEndpoints(const quic::EndpointPtr& from, const quic::EndpointPtr& to, const std::string& host,
                                  const std::string& expected, uint16_t port = 0) {
  Connected c;
  Task t([&] { c.server = to->accept(within()); });
  c.client = from->dial(within(), host, port ? port : to->port(), expected);
  t.join();
  if (!c.client || !c.server) throw std::runtime_error("no connection");
  return c;
}

// Puts a test clock in place for the object's life. It creeps on by itself (pacing and the
// handshake need time to move) until freeze(); jump() moves it at once.
class DrivenClock {
 public:
  DrivenClock() : tc_(1800000000) {
    setClock(&tc_);
    creep_ = std::thread([this] {
      while (!done_) {
        if (!frozen_) tc_.advance(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~DrivenClock() {
    done_ = true;
    creep_.join();
    setClock(nullptr);
  }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }
  void jump(std::chrono::nanoseconds d) { tc_.advance(d); }
  // Lets `seconds` of clock time pass in steps of 250 ms, giving the loops a moment for each.
  void run(int seconds) {
    for (int i = 0; i < seconds * 4; i++) {
      tc_.advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  TestClock tc_;
  std::atomic<bool> done_{false}, frozen_{false};
  std::thread creep_;
};

}  // namespace th::test
