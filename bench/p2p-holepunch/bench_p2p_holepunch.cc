// Over N rounds (argv[1], 50 unless given) on the NAT topology of the tests (two cone
// masquerades, the makers' relay stand-in on the wan): the time from pairing two fresh nodes
// of ours (each running the hole punching, both relayed) to their first direct connection,
// and the time from a relayed dial between two fresh js-libp2p peers with @libp2p/dcutr to
// theirs. Prints median, 95th percentile and success rate of each and ours/js. Runs itself
// inside scripts/netns-run when started outside.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/jspeer.h"
#include "support/nattopo.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/node.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono;
using th::test::JsPeer;
using th::test::NatTopology;

namespace {

constexpr auto kRoundLimit = seconds(20);

struct Figures {
  std::vector<double> ms;  // of the rounds that succeeded
  int rounds = 0;
  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double p95() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
  }
  double rate() { return rounds ? double(ms.size()) / rounds : 0; }
};

std::string transport(const velda::NodePtr& from, const velda::NodePtr& to) {
  for (auto& st : from->Status())
    if (st.ID == to->Host->ID().toString()) return st.Transport;
  return "";
}

// One round of ours: the time in ms, or a negative figure when no direct connection came.
double oursOnce(const NatTopology& topo, const JsPeer& relay) {
  test::TempDir dirs[2];
  velda::NodePtr nodes[2];
  std::function<void()> stops[2];
  for (auto s : {NatTopology::Home, NatTopology::Away}) {
    topo.in(s, NatTopology::Host, [&] {
      nodes[s] = velda::NewNode(Context::background(), dirs[s].path(), {}, {NatTopology::hostAddr(s), 0, nullptr, false});
    });
    std::string relayAddr = NatTopology::wanQuicAddr(s, relay.hello()["addrs"].get<std::vector<std::string>>()) +
                            "/p2p/" + relay.hello()["peerId"].get<std::string>();
    nodes[s]->UseRelay(test::within(), relayAddr);
    stops[s] = nodes[s]->StartRelayHolePunch(Context::background(), relayAddr, relayAddr);
  }
  std::string codes[2] = {nodes[0]->Code(), nodes[1]->Code()};
  auto t0 = steady_clock::now();
  nodes[0]->Pair(test::within(), codes[1]);
  nodes[1]->Pair(test::within(), codes[0]);
  bool ok = test::eventually(
      [&] { return transport(nodes[0], nodes[1]) == "direct QUIC" || transport(nodes[1], nodes[0]) == "direct QUIC"; },
      kRoundLimit);
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  for (auto& s : stops) s();
  for (auto& n : nodes) n->Close();
  return ok ? ms : -1;
}

bool directIn(const Json& conns, const std::string& peer) {
  for (auto& c : conns)
    if (c["peer"] == peer && !c["limited"].get<bool>() && c["addr"].get<std::string>().find("/p2p-circuit") == std::string::npos)
      return true;
  return false;
}

// One round of js (`direct`: "quic", or "tcp" for TCP direct addresses beside the QUIC relay).
double jsOnce(const NatTopology& topo, const JsPeer& relay, int round, const std::string& direct) {
  std::unique_ptr<JsPeer> peers[2];
  std::string port = std::to_string(4100 + round);
  for (auto s : {NatTopology::Home, NatTopology::Away}) {
    std::string relayAddr = NatTopology::wanQuicAddr(s, relay.hello()["addrs"].get<std::vector<std::string>>()) +
                            "/p2p/" + relay.hello()["peerId"].get<std::string>();
    topo.in(s, NatTopology::Host, [&] {
      std::string tail = direct == "tcp" ? "/tcp/" + port : "/udp/" + port + "/quic-v1";
      peers[s] = std::make_unique<JsPeer>(
          "punch", std::vector<std::string>{relayAddr, "/ip4/" + NatTopology::hostAddr(s) + tail,
                                            "/ip4/" + NatTopology::routerWan(s) + tail, direct});
    });
  }
  std::string home = peers[0]->hello()["peerId"], away = peers[1]->hello()["peerId"];
  std::string circuit;
  for (auto& a : peers[0]->hello()["addrs"])
    if (a.get<std::string>().find("/p2p-circuit") != std::string::npos) circuit = a.get<std::string>();
  if (circuit.empty()) return -1;
  // Home's circuit address names the relay at home's side of the wan; away reaches it at its own.
  std::string homeWan = NatTopology::wanAddr(NatTopology::Home), awayWan = NatTopology::wanAddr(NatTopology::Away);
  circuit.replace(circuit.find(homeWan), homeWan.size(), awayWan);
  auto t0 = steady_clock::now();
  try {
    peers[1]->result({{"op", "dial"}, {"addr", circuit}});
  } catch (const std::exception&) {
    return -1;
  }
  bool ok = test::eventually(
      [&] {
        try {
          return directIn(peers[1]->result({{"op", "conns"}}), home) || directIn(peers[0]->result({{"op", "conns"}}), away);
        } catch (const std::exception&) {
          return false;
        }
      },
      kRoundLimit);
  return ok ? duration<double, std::milli>(steady_clock::now() - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TH_IN_NETNS")) {
    std::string runner = test::sourceDir() + "/scripts/netns-run";
    std::vector<char*> args{runner.data()};
    for (int i = 0; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(runner.c_str(), args.data());
    std::printf("p2p-holepunch: cannot run %s\n", runner.c_str());
    return 1;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  std::string why;
  if (!NatTopology::available(&why) || !JsPeer::available()) {
    std::printf("p2p-holepunch: skipped: %s\n", why.empty() ? "node or the js-libp2p packages are missing" : why.c_str());
    return 0;
  }
  NatTopology topo(NatTopology::Cone);
  JsPeer relay("makers", {"/ip4/0.0.0.0/udp/0/quic-v1"});
  Figures ours, js;
  for (int i = 0; i < rounds; i++) {
    double o = -1, j = -1;
    try {
      o = oursOnce(topo, relay);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ours, round %d: %s\n", i + 1, e.what());
    }
    try {
      j = jsOnce(topo, relay, i, "quic");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "js, round %d: %s\n", i + 1, e.what());
    }
    ours.rounds++;
    js.rounds++;
    if (o >= 0) ours.ms.push_back(o);
    if (j >= 0) js.ms.push_back(j);
  }
  // The pinned js peers may not punch over QUIC at all: then their figure is the one over TCP.
  std::string jsTransport = "QUIC";
  if (js.ms.empty()) {
    jsTransport = "TCP, none of its QUIC rounds made a direct connection";
    js = {};
    for (int i = 0; i < rounds; i++) {
      double j = -1;
      try {
        j = jsOnce(topo, relay, rounds + i, "tcp");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "js over TCP, round %d: %s\n", i + 1, e.what());
      }
      js.rounds++;
      if (j >= 0) js.ms.push_back(j);
    }
  }
  std::printf("p2p-holepunch over %d rounds (cone NATs), pairing to first direct connection:\n", rounds);
  std::printf("  ours (QUIC): median %.0f ms, p95 %.0f ms, success %.0f %%\n", ours.median(), ours.p95(), 100 * ours.rate());
  std::printf("  js (@libp2p/dcutr, %s): median %.0f ms, p95 %.0f ms, success %.0f %%\n", jsTransport.c_str(),
              js.median(), js.p95(), 100 * js.rate());
  if (!js.ms.empty() && !ours.ms.empty())
    std::printf("  ours/js (median): %.2f\n", ours.median() / js.median());
  else
    std::printf("  ours/js: n/a (%s)\n", js.ms.empty() ? "js made no direct connection" : "we made none");
  return 0;
}
