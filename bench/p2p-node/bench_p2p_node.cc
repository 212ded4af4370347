// Round trips of a manual "ping", each on a fresh stream, from a js-libp2p phone to our node,
// against the same requests from that phone to another js-libp2p peer's echo protocol in the
// same run, both over QUIC on loopback: prints requests per second of each and ours/js (goal
// at least 1.0). Also Status over 1,000 paired peers (goal under 5 ms) and NewNode to the
// first Code (goal under 200 ms). Run it inside scripts/netns-run (it adds a private address
// to the namespace, since pairing codes leave loopback out).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/libp2p/peerid.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "veldacore/p2p_fixture.h"
#include "veldacore/core/node.h"
#include "goal.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono;
using th::test::JsPeer;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  if (!JsPeer::available()) {
    std::printf("p2p-node: node or the js-libp2p packages are missing\n");
    return 1;
  }
  if (!std::getenv("TH_IN_NETNS")) {
    std::printf("p2p-node: run it inside scripts/netns-run\n");
    return 1;
  }
  if (!test::addPrivateAddress()) return 1;
  auto bg = Context::background();

  test::TempDir dir;
  auto t0 = steady_clock::now();
  auto node = velda::NewNode(bg, dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
  std::string code = node->Code();
  double startMs = duration<double, std::milli>(steady_clock::now() - t0).count();

  JsPeer phone("phone", {"", "allow"}), other("phone", {"", "allow"});
  node->Pair(bg, phone.hello()["code"].get<std::string>());
  std::string ours = velda::ParsePairingCode(code).Addrs.at(0);
  std::string theirs = other.hello()["addrs"][0].get<std::string>();
  auto rate = [&](const std::string& addr, const std::string& protocol) {
    Json req{{"op", "rounds"}, {"addr", addr}, {"protocol", protocol}, {"n", n}, {"line", "{\"type\":\"ping\"}\n"}};
    phone.result({{"op", "rounds"}, {"addr", addr}, {"protocol", protocol}, {"n", 20}, {"line", req["line"]}});
    return n / phone.result(req, 600000)["sec"].get<double>();
  };
  double js = rate(theirs, "/velda-test/echo/1.0.0");
  double we = rate(ours, velda::kManualProtocol);

  // Status over 1,000 paired peers.
  for (int i = 0; i < 1000; i++) {
    auto id = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()).toString();
    node->Peers->Add({1, id, {"/ip4/10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/udp/1/quic-v1/p2p/" + id}});
  }
  node->Status();
  auto s0 = steady_clock::now();
  const int reps = 20;
  size_t seen = 0;
  for (int i = 0; i < reps; i++) seen += node->Status().size();
  double statusMs = duration<double, std::milli>(steady_clock::now() - s0).count() / reps;

  std::printf("p2p-node: manual ping round trips on fresh streams: ours %.0f/s, js echo %.0f/s, ours/js %.2f (goal >= 1.0)\n",
              we, js, we / js);
  std::printf("p2p-node: Status over %zu paired peers: %.2f ms (goal < 5 ms)\n", seen / reps, statusMs);
  std::printf("p2p-node: NewNode to the first Code: %.1f ms (goal < 200 ms)\n", startMs);
  th::bench::goal(we >= js, "manual pings against js");
  th::bench::goal(statusMs < 5, "Status under 5 ms");
  th::bench::goal(startMs < 200, "NewNode to the first Code under 200 ms");
  node->Close();
  return th::bench::goalStatus();
}
