// RefreshPeerAddresses round trips from one of our nodes to another, both on loopback (and a
// private address on a dummy veth, since own records leave loopback out), against a js-libp2p
// peer asking another js-libp2p peer for its record over the same protocol in the same run:
// prints refreshes per second of each and ours/js (goal at least 1.0). Then the time from a
// phone's move to another address to our next successful dial with the real refresh loop
// (goal within one refresh period and one re-dial round, about 65 s), and the time from
// NewHost behind a household router to its first mapped address (the test's stand-in UPnP
// gateway; goal under 3 s). Run it inside scripts/netns-run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/fakegw.h"
#include "support/jspeer.h"
#include "support/nattopo.h"
#include "support/tempdir.h"
#include "veldacore/core/addresses.h"
#include "veldacore/core/host.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"
#include "goal.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono;
using th::test::JsPeer;

namespace {

std::string addrWith(const std::vector<std::string>& addrs, const std::string& part) {
  for (auto& a : addrs)
    if (a.find(part) != std::string::npos) return a;
  throw std::runtime_error("no address with " + part);
}

bool knows(const velda::NodePtr& n, const PeerId& id, const std::string& transport) {
  for (auto& a : n->Host->peerstore().addrs(id))
    if (a.toString() == transport) return true;
  return false;
}

template <class P>
bool waitFor(P pred, seconds limit) {
  auto until = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!JsPeer::available()) {
    std::printf("p2p-refresh: node or the js-libp2p packages are missing\n");
    return 1;
  }
  if (!std::getenv("TH_IN_NETNS")) {
    std::printf("p2p-refresh: run it inside scripts/netns-run\n");
    return 1;
  }
  if (!test::addPrivateAddress()) return 1;
  auto bg = Context::background();

  // Ours: a asks b, each paired with the other.
  test::TempDir da, db;
  auto a = velda::NewNode(bg, da.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto b = velda::NewNode(bg, db.path(), {}, {"0.0.0.0", 0, nullptr, false});
  b->Pair(bg, a->Code());
  const std::string idb = a->Pair(bg, b->Code());
  for (int i = 0; i < 20; i++) a->RefreshPeerAddresses(bg, idb);
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; i++) a->RefreshPeerAddresses(bg, idb);
  double we = n / duration<double>(steady_clock::now() - t0).count();
  // js: one phone asks another for its own record.
  double js = 0;
  {
    JsPeer asker("phone", {"", "allow"}), server("phone", {"", "allow"});
    std::string at = addrWith(server.hello()["addrs"].get<std::vector<std::string>>(), "/ip4/127.0.0.1/");
    asker.result({{"op", "fetchRecord"}, {"addr", at}, {"n", 20}});
    js = n / asker.result({{"op", "fetchRecord"}, {"addr", at}, {"n", n}}, 600000)["sec"].get<double>();
  }
  std::printf("p2p-refresh: connectivity round trips on fresh streams: ours %.0f/s, js %.0f/s, ours/js %.2f (goal >= 1.0)\n",
              we, js, we / js);
  th::bench::goal(we >= js, "connectivity round trips against js");
  b->Close();

  // A phone moves: it gains a new address, the refresh loop learns it, the old one dies, and
  // the re-dialling finds the phone again.
  JsPeer phone("phone", {"", "allow"});
  PeerId pid = PeerId::parse(phone.hello()["peerId"].get<std::string>());
  a->Pair(bg, phone.result({{"op", "code"}, {"only", "/ip4/127.0.0.1/"}}).get<std::string>());
  const std::string old = addrWith(phone.hello()["addrs"].get<std::vector<std::string>>(), "/ip4/127.0.0.1/");
  auto moveAt = steady_clock::now();
  auto now = phone.result({{"op", "listen"}, {"addr", "/ip4/127.0.0.2/udp/0/quic-v1"}}).get<std::vector<std::string>>();
  const std::string moved = Multiaddr::parse(addrWith(now, "/ip4/127.0.0.2/")).splitPeerId().first.toString();
  bool learnt = waitFor([&] { return knows(a, pid, moved); }, seconds(90));
  std::string cmd = "nft add table inet thbench && nft add chain inet thbench out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet thbench out ip daddr 127.0.0.1 udp dport " +
                    std::to_string(*Multiaddr::parse(old).udpPort()) + " drop";
  if (std::system(cmd.c_str()) != 0) return 1;
  phone.result({{"op", "hangUp"}, {"peer", a->Host->ID().toString()}});
  bool back = learnt && waitFor([&] {
    for (auto& c : a->Host->Network().connsToPeer(pid))
      if (!c->isClosed() && c->remoteMultiaddr().toString() == moved) return true;
    return false;
  }, seconds(60));
  double moveSec = duration<double>(steady_clock::now() - moveAt).count();
  (void)std::system("nft delete table inet thbench");
  th::bench::goal(back && moveSec <= 65, "a moved phone is dialled again within 65 s");
  if (back)
    std::printf("p2p-refresh: from a phone's move to our next successful dial: %.1f s (goal <= 65 s)\n", moveSec);
  else
    std::printf("p2p-refresh: the moved phone was not found again (%s)\n", learnt ? "re-dial failed" : "never learnt");
  a->Close();

  // Behind the home router of the NAT topology (which wants a namespace holding only
  // loopback): NewHost to the first mapped address.
  (void)std::system("ip link del thv0 2>/dev/null");
  std::string why;
  if (!test::NatTopology::available(&why)) {
    std::printf("p2p-refresh: no NAT topology here (%s)\n", why.c_str());
    return th::bench::goalStatus();
  }
  test::NatTopology topo;
  test::FakeGateway gw(topo, test::NatTopology::Home, {true, false, "", test::FakeGateway::Good});
  HostPtr home;
  auto hostAt = steady_clock::now();
  topo.in(test::NatTopology::Home, test::NatTopology::Host, [&] {
    home = velda::NewHost(bg, PrivateKey::generateEd25519(), {"0.0.0.0", 0, nullptr, false});
  });
  bool mapped = waitFor([&] {
    for (auto& m : home->Addrs())
      if (m.ip4() == test::NatTopology::routerWan(test::NatTopology::Home)) return true;
    return false;
  }, seconds(30));
  double mapSec = duration<double>(steady_clock::now() - hostAt).count();
  if (mapped)
    std::printf("p2p-refresh: NewHost to the first mapped address: %.2f s (goal < 3 s)\n", mapSec);
  else
    std::printf("p2p-refresh: no mapped address within 30 s\n");
  th::bench::goal(mapped && mapSec < 3, "first mapped address under 3 s");
  home->Close();
  return th::bench::goalStatus();
}
