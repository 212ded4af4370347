#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/quic/endpoint.h"
#include "quic/testkey.h"
#include "support/quicflood.h"
#include "support/wait.h"

// A listening endpoint under a flood of handshakes from addresses that never answer: the
// handshakes it holds open and the memory they take stay bounded, the clients past the
// threshold are sent a Retry, and a genuine client still connects.
using namespace th;
using namespace th::quic;
using namespace std::chrono_literals;
using test::within;

namespace {

// `from` dials `to` (whose identity is `expected`) on loopback; both ends.
std::pair<ConnPtr, ConnPtr> connectTo(const EndpointPtr& from, const EndpointPtr& to, const std::string& expected) {
  ConnPtr server;
  std::thread t([&] {
    try {
      server = to->accept(within());
    } catch (const std::exception&) {
    }
  });
  ConnPtr client;
  try {
    client = from->dial(within(), "127.0.0.1", to->port(), expected);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dial: " << e.what();
  }
  t.join();
  return {client, server};
}

}  // namespace

// Every client must come back with a Retry token when the threshold is 0: the handshake goes
// through the Retry and the connection works.
TEST(QuicFlood, RetryRoundTrip) {
  Config strict = sharedConfig();
  strict.retryAbove = 0;
  test::TestHostKey ka, kb;
  auto a = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(ka));
  auto b = Endpoint::listen("127.0.0.1", 0, strict, test::testIdentity(kb));
  auto [client, server] = connectTo(a, b, kb.id());
  ASSERT_TRUE(client && server);
  EXPECT_GE(b->stats().retriesSent, 1u);
  auto s = client->openStream(within());
  s->write(within(), "after retry");
  s->closeWrite();
  auto r = server->acceptStream(within());
  char buf[64];
  std::string got;
  for (size_t k; (k = r->read(within(), buf, sizeof(buf))) > 0;) got.append(buf, k);
  EXPECT_EQ(got, "after retry");
  a->close();
  b->close();
}

// 5,000 handshakes opened from 5,000 addresses (127.1.x.y) that never go on: the endpoint
// keeps no more than the Retry threshold open, answers the rest with a Retry, holds its
// memory, and a genuine client still connects at once.
TEST(QuicFlood, InitialsFromManyAddressesStayBounded) {
  test::TestHostKey ka, kb;
  auto server = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(kb));
  const int n = 5000;
  std::vector<std::string> initials;
  for (int i = 0; i < n; i++) initials.push_back(test::clientInitial(server->port()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server->port());
  long rss0 = test::selfStatus("VmRSS:");
  std::vector<int> watched;  // the last sources, to see what came back to them
  for (int i = 0; i < n; i++) {
    int fd = test::udpSocketAt((127u << 24) | (1u << 16) | uint32_t(i / 250) << 8 | uint32_t(i % 250 + 1));
    ASSERT_GE(fd, 0);
    (void)!sendto(fd, initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (i >= n - 8) watched.push_back(fd);
    else ::close(fd);
  }
  const Config& cfg = sharedConfig();
  ASSERT_TRUE(test::eventually([&] {
    auto st = server->stats();
    return st.retriesSent + st.initialsDropped + st.accepted >= uint64_t(n) - 200;  // the kernel may drop some
  })) << server->stats().retriesSent;
  auto st = server->stats();
  EXPECT_LE(st.halfOpen, cfg.retryAbove);
  EXPECT_GE(st.retriesSent, uint64_t(n) / 2);
  EXPECT_LT(test::selfStatus("VmRSS:") - rss0, 96 * 1024) << "KiB grown";
  int retries = 0;
  for (int fd : watched) {
    char buf[1500];
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got > 0 && (uint8_t(buf[0]) & 0xf0) == 0xf0) retries++;  // long header, type Retry
    ::close(fd);
  }
  EXPECT_GT(retries, 0);
  // A genuine client proves its address through the Retry and connects.
  auto client = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(ka));
  auto [mine, theirs] = connectTo(client, server, kb.id());
  ASSERT_TRUE(mine && theirs);
  EXPECT_FALSE(mine->closeError().has_value());
  client->close();
  server->close();
}
