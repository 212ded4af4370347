// Our QUIC endpoints on two hosts joined by a veth pair: a shaped link, a lossy one, one that
// refuses segmentation offload, and a peer whose link goes down.
#include <gtest/gtest.h>

#include "base/quic/endpoint.h"
#include "quic/conntest.h"
#include "quic/testkey.h"
#include "support/netns.h"

using namespace th;
using namespace th::quic;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

class QuicVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!VethPair::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<VethPair>();
  }

  // An endpoint on each side and a connection from A to B.
  void connect(const Config& cfg = sharedConfig()) {
    net->in(VethPair::A, [&] { a = Endpoint::listen(VethPair::addr(VethPair::A), 0, cfg, testIdentity(ka)); });
    net->in(VethPair::B, [&] { b = Endpoint::listen(VethPair::addr(VethPair::B), 0, cfg, testIdentity(kb)); });
    auto c = connectEndpoints(a, b, VethPair::addr(VethPair::B), kb.id());
    client = c.client;
    server = c.server;
  }

  // Sends `n` bytes from A and has B echo them; both directions must arrive intact.
  void echo(size_t n) {
    std::string data = pattern(n);
    Task peer([&] {
      auto s = server->acceptStream(within(60s));
      std::string got = readAll(s, within(60s));
      s->write(within(60s), got);
      s->closeWrite();
    });
    auto s = client->openStream(within());
    Task w([&] {
      s->write(within(60s), data);
      s->closeWrite();
    });
    std::string back = readAll(s, within(60s));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the echo differs";
  }

  std::unique_ptr<VethPair> net;
  TestHostKey ka, kb;
  EndpointPtr a, b;
  ConnPtr client, server;
};

}  // namespace

TEST_F(QuicVeth, ShapedLinkCarriesTransfersBothWays) {
  net->shape(VethPair::A, "200mbit");
  net->shape(VethPair::B, "200mbit");
  connect();
  EXPECT_EQ(client->peerIdentity(), kb.id());
  echo(8 << 20);
  EXPECT_FALSE(client->closeError());
}

TEST_F(QuicVeth, TransfersSurviveRandomLossBothWays) {
  net->loss(VethPair::A, 3);
  net->loss(VethPair::B, 3);
  connect();
  echo(4 << 20);
  EXPECT_FALSE(client->closeError());
  EXPECT_GT(net->dropped(VethPair::A), 0u);
  EXPECT_GT(net->dropped(VethPair::B), 0u);
}

// Without checksum offload older kernels refuse UDP GSO writes with EIO (newer ones compute
// the checksum themselves); either way the connection carries on, and a refusal turns GSO
// off for that socket only.
TEST_F(QuicVeth, LinkWithoutChecksumOffloadStillCarriesTraffic) {
  net->noChecksumOffload(VethPair::A);
  connect();
  echo(2 << 20);
  EXPECT_TRUE(b->stats().txGSO);
  EXPECT_FALSE(client->closeError());
}

// Under the test clock: a peer whose link went down is given up 60 s after its last sign of
// life, and the close error reaches every stream that waits.
TEST_F(QuicVeth, PeerWhoseLinkWentDownIsGivenUpAfterTheIdleTimeOut) {
  DrivenClock clock;
  connect();
  auto bg = Context::background();
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; i++) {
    streams.push_back(client->openStream(within()));
    streams.back()->write(within(), "x");
  }
  for (int i = 0; i < 3; i++) server->acceptStream(within());
  std::vector<std::string> errs(4);
  std::vector<std::unique_ptr<Task>> waiters;
  for (int i = 0; i < 3; i++)
    waiters.push_back(std::make_unique<Task>([&, i] {
      char buf[8];
      try {
        streams[size_t(i)]->read(bg, buf, sizeof(buf));
      } catch (const Error& e) {
        errs[size_t(i)] = e.what();
      }
    }));
  waiters.push_back(std::make_unique<Task>([&] {
    try {
      client->acceptStream(bg);
    } catch (const Error& e) {
      errs[3] = e.what();
    }
  }));
  // Keep-alives hold the connection over the idle time-out while the link is up.
  clock.run(70);
  ASSERT_FALSE(client->closeError()) << *client->closeError();

  net->linkDown(VethPair::B);
  clock.run(45);
  EXPECT_FALSE(client->closeError()) << *client->closeError();
  for (int i = 0; i < 40 && !client->closeError(); i++) clock.run(1);
  waiters.clear();
  EXPECT_EQ(client->closeError().value_or(""), "timeout: no recent network activity");
  for (auto& e : errs) EXPECT_EQ(e, "timeout: no recent network activity");
  b->abandon();
}
