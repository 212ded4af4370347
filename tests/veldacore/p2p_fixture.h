#pragma once
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/libp2p/multiaddr.h"
#include "veldacore/core/pairing.h"

// Peers with fresh Ed25519 keys and QUIC or relay addresses for records and stores.
namespace th::test {

struct TestPeer {
  libp2p::PrivateKey key = libp2p::PrivateKey::generateEd25519();
  libp2p::PeerId id = libp2p::PeerId::fromPublicKey(key.publicKey());
  std::string text = id.toString();

  // "/ip4/10.0.0.<n>/udp/4001/quic-v1/p2p/<id>"
  std::string quic(int n) const { return "/ip4/10.0.0." + std::to_string(n) + "/udp/4001/quic-v1/p2p/" + text; }
  velda::PeerRecord record(int addrs = 1) const {
    velda::PeerRecord r{1, text, {}};
    for (int i = 0; i < addrs; i++) r.Addrs.push_back(quic(i + 1));
    return r;
  }
};

// The error text of `f`, "(no error)" when it returns.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Pairing codes leave loopback out: inside a test's own network namespace, a private address
// 10.200.0.1/24 on a veth pair whose other end holds nothing (so 10.200.0.2 is a black hole).
// True when the address is there.
inline bool addPrivateAddress() {
  return std::system("ip link show thv0 >/dev/null 2>&1 || { ip link add thv0 type veth peer name thv1 && "
                     "ip addr add 10.200.0.1/24 dev thv0 && ip link set thv1 up && ip link set thv0 up; }") == 0;
}

// The names in a folder (without "." and ".."), sorted.
inline std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace th::test
