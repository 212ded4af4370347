// ParsePairingCode of a 32-address code and text -> bytes -> text of 10,000 multiaddrs, in
// process, against the same work done by @multiformats/multiaddr and @libp2p/peer-id in Node
// (tests/p2p/js/driver.mjs, both sides warmed up first); prints ours/js in operations per
// second (goal >= 1.0) and the time to open a store of 1,000 peers (goal under 50 ms).
// Needs TH_SRC (the source folder) for the js driver; without node it prints ours only.
#include <chrono>
#include <cstdio>
#include <random>

#include "base/fs.h"
#include "base/libp2p/multiaddr.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "veldacore/core/identity.h"
#include "goal.h"

using namespace th;
using namespace th::libp2p;

namespace {

// Returns the mean seconds of one call of fn, after one untimed call. reps must be above zero, as
// it is the divisor.
double secondsOf(const std::function<void()>& fn, int reps) {
  fn();  // warm
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// Makes a valid peer id from a 32-byte seed drawn from rng. With the generator's fixed seed, the
// same ids come out on each run.
std::string peerOf(std::mt19937& rng) {
  std::string seed(32, '\0');
  for (auto& c : seed) c = (char)rng();
  return PeerId::fromPublicKey(PrivateKey::ed25519FromSeed(seed).publicKey()).toString();
}

std::vector<std::string> multiaddrs(int n, std::mt19937& rng) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; i++) ids.push_back(peerOf(rng));
  const char* tails[] = {"/udp/4001/quic-v1", "/udp/443/quic-v1/webtransport", "/tcp/4001/tls/ws", "/tcp/80/ws",
                         "/udp/9/quic"};
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // Every third address is IPv6 and the others IPv4. The number's decimal digits are read as one
    // hex group, which holds since 9998 has only four digits.
    std::string m = i % 3 == 0 ? "/ip6/2001:db8::" + std::to_string(rng() % 9999)
                               : "/ip4/10." + std::to_string(rng() % 256) + ".0." + std::to_string(rng() % 256);
    // The 5 must match the number of entries in tails.
    m += tails[rng() % 5];
    m += "/p2p/" + ids[rng() % ids.size()];
    // Every fourth address goes through a relay: the id before /p2p-circuit is the relay, the one
    // after it the peer to reach. So i = 4 is a relayed IPv4 address, and i = 0 a relayed IPv6
    // one.
    if (i % 4 == 0) m += "/p2p-circuit/p2p/" + ids[rng() % ids.size()];
    out.push_back(m);
  }
  return out;
}

}  // namespace

int main() {
  std::mt19937 rng(35);
  auto maddrs = multiaddrs(10000, rng);
  std::string self = peerOf(rng);
  velda::PeerRecord rec{1, self, {}};
  for (int i = 0; i < 32; i++) rec.Addrs.push_back("/ip4/10.0." + std::to_string(i) + ".1/udp/4001/quic-v1/p2p/" + self);
  std::string code = velda::PairingCode(rec);
  const int codes = 1000, reps = 5;

  // One call covers the whole list, so the rate is the list's size over this time: 0.02 s for
  // 10,000 addresses would print 500,000/s.
  double oursMaddr = secondsOf([&] {
    for (auto& t : maddrs) Multiaddr::fromBytes(Multiaddr::parse(t).bytes()).toString();
  }, reps);
  double oursCode = secondsOf([&] {
    for (int i = 0; i < codes; i++) velda::ParsePairingCode(code);
  }, reps);
  std::printf("multiaddr text->bytes->text: ours %.0f/s\n", maddrs.size() / oursMaddr);
  std::printf("ParsePairingCode (32 addresses): ours %.0f/s\n", codes / oursCode);

  if (test::JsPeer::available()) {
    test::JsPeer js("codec");
    // The js side gets the same addresses, code and repeat counts, so its seconds can be set
    // directly against ours.
    Json r = js.result({{"op", "bench"}, {"maddrs", maddrs}, {"code", code}, {"codes", codes}, {"reps", reps}}, 600000);
    double jsMaddr = r["maddrSec"].get<double>(), jsCode = r["codeSec"].get<double>();
    // The ratio of the rates is the inverse ratio of the times, as the count cancels out: 0.03 s
    // for js and 0.02 s for ours give 1.50.
    std::printf("multiaddr text->bytes->text: js %.0f/s, ours/js %.2f (goal >= 1.0)\n", maddrs.size() / jsMaddr,
                jsMaddr / oursMaddr);
    th::bench::goal(jsMaddr >= oursMaddr, "multiaddr codec against js");
    std::printf("ParsePairingCode (32 addresses): js %.0f/s, ours/js %.2f (goal >= 1.0)\n", codes / jsCode,
                jsCode / oursCode);
    th::bench::goal(jsCode >= oursCode, "pairing codes against js");
  } else {
    std::printf("js-libp2p packages or node missing: no js figures\n");
  }

  test::TempDir t;
  Json arr = Json::array();
  for (int i = 0; i < 1000; i++) {
    std::string id = peerOf(rng);
    velda::PeerRecord p{1, id, {}};
    for (int a = 0; a < 3; a++) p.Addrs.push_back("/ip4/10.1." + std::to_string(a) + ".1/udp/4001/quic-v1/p2p/" + id);
    arr.push_back(velda::peerRecordJson(p));
  }
  // The file has to be in the folder before OpenPeerStore is given that folder's path.
  writeFileDirect(t.file("peers.json"), dumpJson(arr, 2) + "\n", 0600);
  size_t n = 0;
  // Each call opens the store anew and lists it, so the listing is part of the time. The count
  // kept in n shows in the printed line whether all 1,000 peers were loaded.
  double open = secondsOf([&] { n = velda::OpenPeerStore(t.path())->List().size(); }, reps);
  std::printf("OpenPeerStore of %zu peers: %.1f ms (goal under 50 ms)\n", n, open * 1000);
  th::bench::goal(open < 0.05, "peer store opens under 50 ms");
  return th::bench::goalStatus();
}
