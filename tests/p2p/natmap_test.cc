#include <gtest/gtest.h>
#include <natpmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/libp2p/autonat.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/host.h"
#include "base/libp2p/natmap.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/relay.h"
#include "base/libp2p/upgrade.h"
#include "base/text.h"
#include "support/fakegw.h"
#include "support/jspeer.h"
#include "support/nattopo.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/host.h"
#include "veldacore/core/node.h"
#include "veldacore/core/pairing.h"

// The host's port mapping on the household router (UPnP IGD, NAT-PMP) and its AutoNAT service
// for other peers.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using test::eventually;
using test::FakeGateway;
using test::NatTopology;
using test::within;

TEST(UpnpReplies, BoundedParsing) {
  const std::string env = "<s:Envelope><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\">";
  struct Case {
    std::string reply, element;
    std::optional<std::string> want;
  } cases[] = {
      {env + "<NewExternalIPAddress>1.2.3.2</NewExternalIPAddress></u:X>", "NewExternalIPAddress", "1.2.3.2"},
      {env + "<u:NewExternalIPAddress> 8.8.8.8\r\n</u:NewExternalIPAddress>", "NewExternalIPAddress", "8.8.8.8"},
      {env + "<NewExternalIPAddress/>", "NewExternalIPAddress", ""},
      {env + "<NewExternalIPAddressX>1</NewExternalIPAddressX>", "NewExternalIPAddress", std::nullopt},
      {env + "<NewExternalIPAddress>1.2.3.2", "NewExternalIPAddress", std::nullopt},
      {"", "NewExternalIPAddress", std::nullopt},
      {std::string(kMaxUpnpReply + 1, '<'), "a", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(soapValue(c.reply, c.element), c.want) << c.reply.substr(0, 120);
  EXPECT_EQ(soapErrorCode("<s:Fault><UPnPError><errorCode>718</errorCode></UPnPError></s:Fault>"), 718);
  EXPECT_EQ(soapErrorCode("<errorCode>99999999999</errorCode>"), 0);
  EXPECT_EQ(soapErrorCode("<errorCode>-1</errorCode>"), 0);

  std::string desc =
      "<root><device><deviceList><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
      "WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device>"
      "</deviceList></device></root>";
  auto ctl = parseIgdDescription(desc, "http://10.1.0.1:5000/rootDesc.xml");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->controlURL, "http://10.1.0.1:5000/ctl/IPConn");
  EXPECT_EQ(ctl->serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
  // No connection service, a truncated document, an oversized one, a control URL by name.
  EXPECT_FALSE(parseIgdDescription("<root><device></device></root>", "http://10.1.0.1:5000/d.xml"));
  EXPECT_FALSE(parseIgdDescription(desc.substr(0, 120), "http://10.1.0.1:5000/d.xml"));
  EXPECT_FALSE(parseIgdDescription(desc + std::string(kMaxUpnpReply, ' '), "http://10.1.0.1:5000/d.xml"));
  std::string https = desc;
  https.replace(https.find("/ctl/IPConn"), 11, "http://gw.example/ctl");
  EXPECT_FALSE(parseIgdDescription(https, "http://10.1.0.1:5000/d.xml"));
}

TEST(NatPmpReplies, Checked) {
  NatPmpReply ok;
  ok.type = NATPMP_RESPTYPE_UDPPORTMAPPING;
  ok.privatePort = 4001;
  ok.mappedPort = 4001;
  ok.lifetime = 3600;
  EXPECT_NO_THROW(checkNatPmpReply(ok, NATPMP_RESPTYPE_UDPPORTMAPPING));
  auto refused = ok, noPort = ok, noLife = ok, otherType = ok;
  refused.result = 3;
  noPort.mappedPort = 0;
  noLife.lifetime = 0;
  otherType.type = NATPMP_RESPTYPE_TCPPORTMAPPING;
  for (auto& r : {refused, noPort, noLife, otherType}) EXPECT_THROW(checkNatPmpReply(r, NATPMP_RESPTYPE_UDPPORTMAPPING), Error);
  NatPmpReply addr;
  addr.type = NATPMP_RESPTYPE_PUBLICADDRESS;
  EXPECT_THROW(checkNatPmpReply(addr, NATPMP_RESPTYPE_PUBLICADDRESS), Error);
  addr.publicAddr = 0x02030201;
  EXPECT_NO_THROW(checkNatPmpReply(addr, NATPMP_RESPTYPE_PUBLICADDRESS));
}

namespace {

// A gateway in memory: counts its calls; its external address is a setting.
struct CountingGateway : NatGateway {
  std::atomic<int> maps{0}, unmaps{0};
  std::atomic<uint16_t> unmapped{0};
  std::string kind() override { return "test"; }
  // The manager's thread asks while the test changes it.
  std::string externalIP(const Ctx&) override {
    std::lock_guard l(mu);
    return ip;
  }
  void setIP(const std::string& to) {
    std::lock_guard l(mu);
    ip = to;
  }
  uint16_t mapUDP(const Ctx&, uint16_t, uint16_t wanted, std::chrono::seconds) override {
    maps++;
    return wanted;
  }
  void unmapUDP(const Ctx&, uint16_t, uint16_t ext) override {
    unmaps++;
    unmapped = ext;
  }

 private:
  std::mutex mu;
  std::string ip = "1.2.3.2";
};

struct ClockGuard {
  TestClock c{1700000000};
  ClockGuard() { setClock(&c); }
  ~ClockGuard() { setClock(nullptr); }
};

}  // namespace

// Renewed at half the lifetime, on the replaceable clock; removed on close; a private
// external address is never announced.
TEST(NatManager, RenewsAndRemoves) {
  ClockGuard clk;
  auto gw = std::make_shared<CountingGateway>();
  std::atomic<int> changes{0};
  auto m = std::make_shared<NatManager>(NatMapOptions{}, [&] { changes++; });
  m->startWith(gw, 4001);
  ASSERT_TRUE(eventually([&] { return !m->addrs().empty(); }));
  EXPECT_EQ(m->addrs()[0].toString(), "/ip4/1.2.3.2/udp/4001/quic-v1");
  EXPECT_EQ(changes, 1);
  // The manager reads the clock for its next wait only after its map call returns, so a move
  // of the clock before that pushes the wait out: after the first move, the clock goes on in
  // small steps until the renewal is seen.
  clk.c.advance(29min);
  EXPECT_EQ(gw->maps, 1);
  clk.c.advance(2min);
  ASSERT_TRUE(eventually([&] {
    if (gw->maps < 2) clk.c.advance(1min);
    return gw->maps >= 2;
  }));
  // The router now sits behind another NAT: the address goes.
  gw->setIP("100.64.7.7");
  clk.c.advance(31min);
  ASSERT_TRUE(eventually([&] {
    if (!m->addrs().empty()) clk.c.advance(1min);
    return m->addrs().empty();
  }));
  EXPECT_EQ(changes, 2);
  m->close();
  EXPECT_EQ(gw->unmaps, 1);
  EXPECT_EQ(gw->unmapped, 4001);
  m->close();
  EXPECT_EQ(gw->unmaps, 1);
}

namespace {

class PortMap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NatTopology::available(&why)) GTEST_SKIP() << why;
    topo = std::make_unique<NatTopology>();
  }
  void TearDown() override {
    for (auto& h : hosts) h->Close();
  }
  HostPtr homeNode() {
    HostPtr h;
    topo->in(NatTopology::Home, NatTopology::Host, [&] {
      h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"0.0.0.0", 0, nullptr, false});
    });
    hosts.push_back(h);
    return h;
  }
  HostPtr wanNode() {
    auto h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"5.6.7.1", 0, nullptr, false});
    hosts.push_back(h);
    return h;
  }
  static std::optional<Multiaddr> mapped(const HostPtr& h) {
    for (auto& a : h->Addrs())
      if (a.ip4() == "1.2.3.2") return a;
    return std::nullopt;
  }

  std::unique_ptr<NatTopology> topo;
  std::vector<HostPtr> hosts;
};

}  // namespace

// Behind a UPnP router and behind a NAT-PMP one: the mapped address joins the host's
// addresses, a peer on the wan connects to it directly, and Close removes the mapping.
TEST_F(PortMap, MappedAddressIsReachable) {
  for (bool upnp : {true, false}) {
    SCOPED_TRACE(upnp ? "upnp" : "nat-pmp");
    FakeGateway gw(*topo, NatTopology::Home, {upnp, !upnp, "", FakeGateway::Good});
    auto home = homeNode();
    ASSERT_TRUE(eventually([&] { return mapped(home).has_value(); }, 30s));
    uint16_t port = *home->listenAddrs()[0].udpPort();
    EXPECT_EQ(mapped(home)->toString(), sprintf("/ip4/1.2.3.2/udp/%d/quic-v1", port));
    EXPECT_EQ(home->natManager()->gatewayKind(), upnp ? "upnp" : "natpmp");
    auto maps = gw.mappings();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].client, "10.1.0.2");
    EXPECT_EQ(maps[0].internal, port);
    EXPECT_EQ(maps[0].lease, 3600u);

    auto wan = wanNode();
    wan->peerstore().addAddr(home->ID(), *mapped(home), 1min);
    auto c = wan->Network().dialPeer(WithForceDirectDial(within(), "test"), home->ID());
    EXPECT_EQ(c->remoteMultiaddr().toString(), mapped(home)->toString());
    home->Close();
    EXPECT_EQ(gw.deletes(), 1);
    EXPECT_TRUE(gw.mappings().empty());
    wan->Close();
    hosts.clear();
  }
}

// Gateways that must leave nothing announced: none at all (and the host is not held up), a
// broken or oversized description, a private external address.
TEST_F(PortMap, NothingAnnouncedFromBadGateways) {
  {
    SCOPED_TRACE("no gateway");
    auto home = homeNode();
    // The host came back while discovery still waits for answers.
    ASSERT_TRUE(home->natManager());
    EXPECT_TRUE(home->natManager()->discovering());
    ASSERT_TRUE(eventually([&] { return !home->natManager()->discovering(); }, 30s));
    EXPECT_FALSE(mapped(home));
    EXPECT_EQ(home->natManager()->gatewayKind(), "");
  }
  for (auto d : {FakeGateway::Broken, FakeGateway::Oversized}) {
    SCOPED_TRACE(d == FakeGateway::Broken ? "broken description" : "oversized description");
    FakeGateway gw(*topo, NatTopology::Home, {true, false, "", d});
    auto home = homeNode();
    ASSERT_TRUE(eventually([&] { return !home->natManager()->discovering(); }, 30s));
    EXPECT_GE(gw.descriptionReads(), 1);
    EXPECT_EQ(gw.adds(), 0);
    EXPECT_FALSE(mapped(home));
  }
  {
    SCOPED_TRACE("private external address");
    FakeGateway gw(*topo, NatTopology::Home, {true, false, "100.64.0.9", FakeGateway::Good});
    auto home = homeNode();
    ASSERT_TRUE(eventually([&] { return gw.adds() == 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return !home->natManager()->discovering(); }, 30s));
    for (auto& a : home->Addrs()) EXPECT_NE(a.ip4(), "100.64.0.9") << a.toString();
  }
}

TEST(AutoNATMessage, DecodesWithinItsLimits) {
  AutoNATMessage m;
  m.type = AutoNATMessage::DIAL;
  m.dial = AutoNATMessage::Dial{std::string("id"), {}};
  for (int i = 0; i < 1000; i++) m.dial->addrs.push_back(Multiaddr::parse("/ip4/1.2.3.4/udp/" + std::to_string(i + 1) + "/quic-v1"));
  auto back = AutoNATMessage::decode(m.encode());
  ASSERT_TRUE(back.dial);
  EXPECT_EQ(back.dial->peerId, "id");
  ASSERT_EQ(back.dial->addrs.size(), kMaxAutoNATAddrs);
  EXPECT_EQ(back.dial->addrs[15].toString(), "/ip4/1.2.3.4/udp/16/quic-v1");
  AutoNATMessage r;
  r.type = AutoNATMessage::DIAL_RESPONSE;
  r.response = AutoNATMessage::Response{autonatstatus::E_DIAL_REFUSED, "no", std::nullopt};
  auto rb = AutoNATMessage::decode(r.encode());
  ASSERT_TRUE(rb.response);
  EXPECT_EQ(rb.response->status, autonatstatus::E_DIAL_REFUSED);
  EXPECT_THROW(AutoNATMessage::decode(std::string("\x12\x7f", 2)), Error);

  // Only direct QUIC addresses at the observed IP are dialled back.
  Multiaddr observed = Multiaddr::parse("/ip4/5.6.7.2/udp/777/quic-v1");
  auto kept = autoNATDialable({Multiaddr::parse("/ip4/5.6.7.2/udp/4001/quic-v1"), Multiaddr::parse("/ip4/5.6.7.3/udp/4001/quic-v1"),
                               Multiaddr::parse("/ip4/5.6.7.2/tcp/4001"), Multiaddr::parse("/ip4/5.6.7.2/udp/0/quic-v1"),
                               Multiaddr::parse("/ip4/5.6.7.2/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit"),
                               Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")},
                              observed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].toString(), "/ip4/5.6.7.2/udp/4001/quic-v1");
  EXPECT_TRUE(autoNATDialable({Multiaddr::parse("/ip4/5.6.7.2/udp/4001/quic-v1")},
                              Multiaddr::parse("/ip4/1.1.1.1/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit"))
                  .empty());
}

// 3 requests a minute from one peer, 30 from everyone; the window moves with the clock.
TEST(AutoNATService, Throttles) {
  ClockGuard clk;
  AutoNATService svc(PrivateKey::generateEd25519());
  AutoNATMessage req;
  req.type = AutoNATMessage::DIAL;
  req.dial = AutoNATMessage::Dial{};  // nothing to dial: refused without dialling
  Multiaddr observed = Multiaddr::parse("/ip4/5.6.7.2/udp/1/quic-v1");
  auto ask = [&](const PeerId& p) { return svc.answer(within(), p, observed, false, req).statusText; };
  PeerId one = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  for (int i = 0; i < 3; i++) EXPECT_EQ(ask(one), "no dialable addresses");
  EXPECT_EQ(ask(one), "too many requests");
  clk.c.advance(61s);
  EXPECT_EQ(ask(one), "no dialable addresses");
  int admitted = 1;
  for (int i = 0; i < 40; i++) {
    PeerId p = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
    if (ask(p) != "too many requests") admitted++;
  }
  EXPECT_EQ(admitted, 30);
  // Relayed requests and bad ones get their own codes.
  clk.c.advance(61s);
  EXPECT_EQ(svc.answer(within(), one, observed, true, req).status, autonatstatus::E_DIAL_REFUSED);
  AutoNATMessage bad;
  EXPECT_EQ(svc.answer(within(), one, observed, false, bad).status, autonatstatus::E_BAD_REQUEST);
  auto wrongId = req;
  wrongId.dial->peerId = std::string("someone else");
  EXPECT_EQ(svc.answer(within(), one, observed, false, wrongId).status, autonatstatus::E_BAD_REQUEST);
}

namespace {

// Sends one dial request from `from` to the service and returns the answer.
AutoNATMessage::Response askAutoNAT(const HostPtr& from, const PeerId& service, const std::vector<Multiaddr>& addrs) {
  auto ctx = within(60s);
  auto s = from->NewStream(ctx, service, {kAutoNATProtocol});
  AutoNATMessage req;
  req.type = AutoNATMessage::DIAL;
  req.dial = AutoNATMessage::Dial{from->ID().bytes(), addrs};
  s->write(ctx, pb::delimited(req.encode()));
  auto resp = AutoNATMessage::decode(readDelimitedMessage(ctx, *s, kMaxAutoNATMessage));
  s->closeWrite();
  if (!resp.response) throw std::runtime_error("no response");
  return *resp.response;
}

// The service on the wan side of the home router, with a short dial-back time-out, so that
// an unreachable case ends soon.
HostPtr autoNATService() {
  HostConfig cfg;
  cfg.key = PrivateKey::generateEd25519();
  cfg.transports.push_back(NewTransport(cfg.key, nullptr, "", nullptr, nullptr));
  cfg.security.push_back(tlsSecurity(cfg.key));
  cfg.listenAddrs = {Multiaddr::parse("/ip4/1.2.3.1/udp/0/quic-v1")};
  cfg.autoNATService = true;
  cfg.autoNAT.dialTimeout = 3s;
  return Host::create(cfg);
}

}  // namespace

// A requester on the wan is reachable; one behind the home router is not (its router's mapping
// for the request's connection does not let the dial-back in); an address outside the
// requester's IP is never dialled.
TEST_F(PortMap, AutoNATDialsBackOnlyTheRequester) {
  auto svc = autoNATService();
  hosts.push_back(svc);
  Multiaddr svcAddr = svc->listenAddrs()[0];

  auto wan = wanNode();
  wan->peerstore().addAddr(svc->ID(), svcAddr, 1min);
  test::NatTopology::shWan(
      "nft add table inet autonat && nft add chain inet autonat out { type filter hook output priority 0 \\; } && "
      "nft add rule inet autonat out ip daddr 5.6.7.99 counter");
  auto ok = askAutoNAT(wan, svc->ID(), {wan->listenAddrs()[0], Multiaddr::parse("/ip4/5.6.7.99/udp/4001/quic-v1")});
  EXPECT_EQ(ok.status, autonatstatus::OK) << ok.statusText;
  ASSERT_TRUE(ok.addr);
  EXPECT_EQ(ok.addr->toString(), wan->listenAddrs()[0].toString());
  // The dial-back came from the service's own peer id and is closed as soon as it stands: the
  // next request would go out on it if it were still open here.
  ASSERT_TRUE(eventually([&] { return wan->Network().connsToPeer(svc->ID()).size() <= 1; }));
  auto outside = askAutoNAT(wan, svc->ID(), {Multiaddr::parse("/ip4/5.6.7.99/udp/4001/quic-v1")});
  EXPECT_EQ(outside.status, autonatstatus::E_DIAL_REFUSED);
  std::string counted = test::NatTopology::shWan("nft list table inet autonat");
  EXPECT_NE(counted.find("packets 0 bytes 0"), std::string::npos) << counted;
  test::NatTopology::shWan("nft delete table inet autonat");

  auto home = homeNode();
  home->peerstore().addAddr(svc->ID(), svcAddr, 1min);
  uint16_t port = *home->listenAddrs()[0].udpPort();
  AutoNATMessage::Response no;
  // Asked from the home namespace, so that the dial's own threads start there.
  topo->in(NatTopology::Home, NatTopology::Host, [&] {
    no = askAutoNAT(home, svc->ID(), {Multiaddr::parse(sprintf("/ip4/1.2.3.2/udp/%d/quic-v1", port))});
  });
  EXPECT_EQ(no.status, autonatstatus::E_DIAL_ERROR) << no.statusText;
}

// js-libp2p's AutoNAT messages: a requester on the wan is told it is reachable, one behind the
// home router's masquerade that it is not, and an address outside the requester's IP is
// refused without a packet sent to it.
TEST_F(PortMap, AutoNATAnswersJsRequesters) {
  TH_NEED_JS_PEER();
  auto svc = autoNATService();
  hosts.push_back(svc);
  const std::string at = svc->listenAddrs()[0].toString() + "/p2p/" + svc->ID().toString();
  auto ask = [&](test::JsPeer& js, const std::vector<std::string>& addrs) {
    return js.result({{"op", "ask"}, {"addr", at}, {"addrs", addrs}});
  };

  // On the wan the js peer's dials leave from the service's side of it (its QUIC dials from a
  // socket of their own), so it listens there too.
  test::JsPeer wan("autonat-ask", {"/ip4/1.2.3.1/udp/0/quic-v1"});
  Json ok = ask(wan, {});
  EXPECT_EQ(ok["status"], "OK") << ok.dump();
  EXPECT_EQ(ok["addr"].get<std::string>().rfind("/ip4/1.2.3.1/udp/", 0), 0u) << ok.dump();
  NatTopology::shWan(
      "nft add table inet autonatjs && nft add chain inet autonatjs out { type filter hook output priority 0 \\; } && "
      "nft add rule inet autonatjs out ip daddr 5.6.7.99 counter");
  Json outside = ask(wan, {"/ip4/5.6.7.99/udp/4001/quic-v1"});
  EXPECT_EQ(outside["status"], "E_DIAL_REFUSED") << outside.dump();
  std::string counted = NatTopology::shWan("nft list table inet autonatjs");
  EXPECT_NE(counted.find("packets 0 bytes 0"), std::string::npos) << counted;
  NatTopology::shWan("nft delete table inet autonatjs");

  std::unique_ptr<test::JsPeer> home;
  topo->in(NatTopology::Home, NatTopology::Host, [&] {
    home = std::make_unique<test::JsPeer>("autonat-ask", std::vector<std::string>{"/ip4/10.1.0.2/udp/0/quic-v1"});
  });
  auto port = Multiaddr::parse(home->hello()["addrs"][0].get<std::string>()).udpPort();
  ASSERT_TRUE(port);
  // The cone masquerade keeps the port: the router's wan address with it is what the service sees.
  Json no = ask(*home, {sprintf("/ip4/1.2.3.2/udp/%d/quic-v1", *port)});
  EXPECT_EQ(no["status"], "E_DIAL_ERROR") << no.dump();
}

namespace {

// miniupnpd from Debian in the home router, with a configuration the test writes: UPnP IGD
// and NAT-PMP, or NAT-PMP only. It keeps its mappings in a table of its own, made here first;
// the topology's forward chain lets its port forwards in.
class Miniupnpd {
 public:
  Miniupnpd(const NatTopology& topo, bool upnp) : topo_(topo) {
    topo_.sh(NatTopology::Home, NatTopology::Router,
             "nft add table inet miniupnpd && "
             "nft add chain inet miniupnpd forward \"{ type filter hook forward priority 0; policy accept; }\" && "
             "nft add chain inet miniupnpd prerouting \"{ type nat hook prerouting priority -100; policy accept; }\" && "
             "nft add chain inet miniupnpd postrouting \"{ type nat hook postrouting priority 110; policy accept; }\"");
    const std::string conf = dir_.path() + "/miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\nenable_natpmp=yes\n"
                        << "enable_upnp=" << (upnp ? "yes" : "no") << "\nsecure_mode=yes\nsystem_uptime=yes\n"
                        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                        << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward\n"
                        << "upnp_nat_chain=prerouting\nupnp_nat_postrouting_chain=postrouting\n"
                        << "allow 1024-65535 10.1.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    pidFile_ = dir_.path() + "/miniupnpd.pid";
    std::string cmd = "exec " + topo_.enter(NatTopology::Home, NatTopology::Router) + "miniupnpd -d -4 -f " + conf +
                      " -P " + pidFile_ + " >" + dir_.path() + "/log 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
    // Ready once it says it listens for what it serves.
    started_ = eventually([&] {
      std::string l = log();
      return l.find("Listening for NAT-PMP/PCP traffic") != std::string::npos &&
             (!upnp || l.find("HTTP listening on port") != std::string::npos);
    }, 30s);
  }
  ~Miniupnpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    (void)topo_.sh(NatTopology::Home, NatTopology::Router, "nft delete table inet miniupnpd || true");
  }
  bool started() const { return started_; }
  std::string rules() const { return topo_.sh(NatTopology::Home, NatTopology::Router, "nft list table inet miniupnpd"); }
  std::string log() const { return th::readFile(dir_.path() + "/log").data; }

 private:
  const NatTopology& topo_;
  test::TempDir dir_;
  std::string pidFile_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace

// Behind miniupnpd, with UPnP and with NAT-PMP only: the node's pairing code carries the
// mapped public address, a peer on the wan reaches it there directly, and the mapping goes
// with the node.
TEST_F(PortMap, MappedByMiniupnpd) {
  if (th::lookPath("miniupnpd").empty()) GTEST_SKIP() << "miniupnpd is missing (scripts/deps.sh installs it)";
  for (bool upnp : {true, false}) {
    SCOPED_TRACE(upnp ? "upnp" : "nat-pmp");
    Miniupnpd gw(*topo, upnp);
    ASSERT_TRUE(gw.started()) << gw.log();
    test::TempDir state;
    velda::NodePtr node;
    topo->in(NatTopology::Home, NatTopology::Host, [&] {
      node = velda::NewNode(Context::background(), state.path(), {}, {"0.0.0.0", 0, nullptr, false});
    });
    ASSERT_TRUE(eventually([&] { return mapped(node->Host).has_value(); }, 30s)) << gw.log();
    uint16_t port = *node->Host->listenAddrs()[0].udpPort();
    const std::string pub = sprintf("/ip4/1.2.3.2/udp/%d/quic-v1", port);
    EXPECT_EQ(mapped(node->Host)->toString(), pub);
    EXPECT_EQ(node->Host->natManager()->gatewayKind(), upnp ? "upnp" : "natpmp");
    auto rec = velda::ParsePairingCode(node->Code());
    EXPECT_NE(std::find(rec.Addrs.begin(), rec.Addrs.end(), pub + "/p2p/" + node->Host->ID().toString()), rec.Addrs.end());
    EXPECT_NE(gw.rules().find(std::to_string(port)), std::string::npos) << gw.rules();

    auto wan = wanNode();
    wan->peerstore().addAddr(node->Host->ID(), *mapped(node->Host), 1min);
    auto c = wan->Network().dialPeer(WithForceDirectDial(within(), "test"), node->Host->ID());
    EXPECT_EQ(c->remoteMultiaddr().toString(), pub);
    node->Close();
    EXPECT_TRUE(eventually([&] { return gw.rules().find(std::to_string(port)) == std::string::npos; })) << gw.rules();
    wan->Close();
    hosts.clear();
  }
}
