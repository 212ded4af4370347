/*
 * Checks the identify and relay message codecs, the client side of the relay exchange and address
 * resolution. Messages are built in code, encoded with a length prefix and handed to the decoder
 * as a string or through a pipe pair; the tests then compare the decoded fields or the exception's
 * text. One key pair made at start-up serves as the local peer for the identify and relay tests.
 * Failing inputs sit in tables whose expected text is only a prefix of the error.
 */
#include <gtest/gtest.h>

#include "base/libp2p/envelope.h"
#include "base/libp2p/error.h"
#include "base/libp2p/identify.h"
#include "base/libp2p/pipe.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/relay.h"
#include "base/libp2p/swarm.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

// An empty result means that nothing was thrown, so comparing it with an expected text also fails
// when bad input is accepted.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The order matters: globals in one file are initialised top to bottom, and the peer ID is derived
// from the key.
PrivateKey key = PrivateKey::generateEd25519();
PeerId self = PeerId::fromPublicKey(key.publicKey());

}  // namespace

TEST(Identify, RoundTripAndHostileMessages) {
  IdentifyMessage m;
  m.protocolVersion = "ipfs/0.1.0";
  m.agentVersion = "velda-core";
  m.publicKey = key.publicKey();
  m.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1")};
  m.observedAddr = Multiaddr::parse("/ip4/10.0.0.2/udp/5000/quic-v1");
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  std::string record = sealPeerRecord(key, 7, m.listenAddrs);
  // The stream decoder expects the length prefix that pb::delimited adds; decodeIdentify further
  // down takes the bare body.
  IdentifyMessage back = decodeIdentifyStream(pb::delimited(m.encode(record)));
  EXPECT_EQ(back.agentVersion, "velda-core");
  EXPECT_EQ(back.protocols, m.protocols);
  EXPECT_EQ(back.listenAddrs, m.listenAddrs);
  EXPECT_EQ(back.observedAddr, m.observedAddr);
  ASSERT_TRUE(back.signedRecord);
  EXPECT_EQ(back.signedRecord->seq, 7u);
  EXPECT_EQ(back.signedRecord->peer, self);

  IdentifyMessage many;
  // Each address takes 9 bytes plus 2 of field header, so 10,000 of them make about 110,000 bytes,
  // well over 64 KiB.
  for (int i = 0; i < 10000; i++) many.listenAddrs.push_back(Multiaddr::parse("/ip4/10.0.0.1/udp/" + std::to_string(i + 1)));
  // 10,000 addresses: a stream of them is over the read limit, and of one message only the first
  // 256 are taken.
  std::string body = many.encode();
  EXPECT_EQ(errorOf([&] { decodeIdentifyStream(pb::delimited(body)); }), "identify: message over the limit");
  EXPECT_EQ(decodeIdentify(body).listenAddrs.size(), kMaxIdentifyAddrs);

  PrivateKey other = PrivateKey::generateEd25519();
  std::string badKey;
  // The key's data is just "xyz", too short for a real key; the table fixes only the "identify: "
  // prefix of the resulting error.
  pb::putBytes(badKey, 1, "\x08\x01\x12\x03xyz");
  std::string tampered = record;
  // Flipping one bit keeps the length intact, so the record still parses and it is the signature
  // check that fails.
  tampered[tampered.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"over 64 KiB", pb::delimited(std::string(kMaxIdentifySize + 1, 'x')), "identify: message over the limit"},
      {"cut short", pb::delimited(m.encode()).substr(0, 20), "identify: message cut short"},
      {"bad key", pb::delimited(badKey), "identify: "},
      {"record that does not verify", pb::delimited(m.encode(tampered)), "identify: signed peer record: envelope: signature does not verify"},
      {"record of another peer", pb::delimited(m.encode(sealPeerRecord(other, 1, {}))), "identify: signed peer record of another peer"},
  };
  for (auto& c : cases) {
    std::string err = errorOf([&] { decodeIdentifyStream(c.stream); });
    // rfind with position 0 is a starts-with test; an empty err gives npos and fails the case.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
  }
}

TEST(Relay, MessagesAndTheClientSteps) {
  PrivateKey relayKey = PrivateKey::generateEd25519();
  PeerId relay = PeerId::fromPublicKey(relayKey.publicKey());
  auto ctx = Context::withTimeout(Context::background(), 20s);
  // A reservation with a voucher; the relay's address gains /p2p/<relay>/p2p-circuit.
  auto reply = [&](HopMessage m) {
    // The answer is written before the client step runs, so one thread can play both sides. The
    // far end is returned too, which keeps it alive during the step.
    auto [ours, theirs] = makePipe();
    theirs->write(ctx, pb::delimited(m.encode()));
    return std::make_pair(ours, theirs);
  };
  HopMessage ok;
  ok.type = HopMessage::STATUS;
  ok.status = relaystatus::OK;
  ok.reservation = RelayReservationInfo{uint64_t(time(nullptr) + 3600), {Multiaddr::parse("/ip4/10.0.0.9/udp/4001/quic-v1")},
                                        sealVoucher(relayKey, self, uint64_t(time(nullptr) + 3600))};
  ok.limit = RelayLimit{120, 1 << 17};
  {
    auto [ours, theirs] = reply(ok);
    Reservation r = reserveOnStream(ctx, *ours, relay, self);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(r.addrs[0].toString(), "/ip4/10.0.0.9/udp/4001/quic-v1/p2p/" + relay.toString() + "/p2p-circuit");
    ASSERT_TRUE(r.voucher && r.limit);
    EXPECT_EQ(r.voucher->peer, self);
    EXPECT_EQ(r.limit->data, 1u << 17);
  }
  // Each bad message is a copy of the good one with a single change, so the error can only come
  // from that change.
  HopMessage refused = ok;
  refused.status = relaystatus::RESERVATION_REFUSED;
  HopMessage noStatus = ok;
  noStatus.status.reset();
  HopMessage strangerVoucher = ok;
  // The relay's signature is genuine, but the voucher names the relay itself instead of self.
  strangerVoucher.reservation->voucher = sealVoucher(relayKey, relay, 1);
  HopMessage oversized = ok;
  // At about 13 bytes each, the 500 addresses add some 6,500 bytes, which has to stay above the
  // relay message limit for this case to work.
  for (int i = 0; i < 500; i++) oversized.reservation->addrs.push_back(Multiaddr::parse("/ip4/10.0.0.1/udp/1/quic-v1"));
  struct Case {
    const char* name;
    HopMessage m;
    const char* error;
  } cases[] = {
      {"refused", refused, "reservation failed: RESERVATION_REFUSED"},
      {"no status", noStatus, "reservation failed: status 0"},
      {"voucher for another peer", strangerVoucher, "reservation failed: the voucher names another peer"},
      {"oversized reservation", oversized, "message of "},
  };
  for (auto& c : cases) {
    auto [ours, theirs] = reply(c.m);
    // The init-capture is there because lambdas could not capture structured bindings before
    // C++20.
    std::string err = errorOf([&, o = ours] { reserveOnStream(ctx, *o, relay, self); });
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
  }
  // A connect answered without a limit is not limited.
  HopMessage plain;
  plain.type = HopMessage::STATUS;
  plain.status = relaystatus::OK;
  {
    auto [ours, theirs] = reply(plain);
    EXPECT_FALSE(connectOnStream(ctx, *ours, relay).has_value());
  }
  // A stop without a peer is answered MALFORMED_MESSAGE and refused.
  {
    auto [ours, theirs] = makePipe();
    StopMessage m;
    m.type = StopMessage::CONNECT;
    theirs->write(ctx, pb::delimited(m.encode()));
    EXPECT_EQ(errorOf([&, o = ours] { acceptStop(ctx, *o); }), "relay stop: missing peer");
    // acceptStop has already thrown by now, so this read proves that it sent its answer before
    // throwing.
    StopMessage answer = StopMessage::decode(readDelimitedMessage(ctx, *theirs, kMaxRelayMessage));
    EXPECT_EQ(answer.status, relaystatus::MALFORMED_MESSAGE);
  }
  EXPECT_EQ(errorOf([] { HopMessage::decode(std::string("\x08\x07", 2)); }), "hop message: unknown type 7");
  // The address splits at /p2p-circuit: the relay's ID is taken off the part before it, leaving
  // relayAddr as the plain transport address, and the ID after it is the destination.
  auto ca = parseCircuitAddr(Multiaddr::parse("/ip4/10.0.0.9/udp/4001/quic-v1/p2p/" + relay.toString() +
                                              "/p2p-circuit/p2p/" + self.toString()));
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->relay, relay);
  EXPECT_EQ(ca->dest, self);
  EXPECT_EQ(ca->relayAddr.toString(), "/ip4/10.0.0.9/udp/4001/quic-v1");
}

TEST(Resolve, DnsNamesToIPv4) {
  auto r = resolveAddr(Multiaddr::parse("/dns4/localhost/udp/4001/quic-v1"), 5s);
  ASSERT_FALSE(r.empty());
  // Only the name is replaced; the port and the QUIC part are carried over.
  EXPECT_EQ(r[0].toString(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  EXPECT_EQ(resolveAddr(Multiaddr::parse("/ip4/10.0.0.1/udp/1/quic-v1"), 5s)[0].toString(), "/ip4/10.0.0.1/udp/1/quic-v1");
  EXPECT_NE(errorOf([] { resolveAddr(Multiaddr::parse("/dnsaddr/example.test"), 5s); }).find("/dnsaddr addresses are not resolved"),
            std::string::npos);
}
