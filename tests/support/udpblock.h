#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace th::test {

// Drops UDP between two local ports both ways (nftables, in the test's own namespace): a
// blocked direct path.
inline void blockUdpBetween(int a, int b) {
  std::string cmd = "nft add table inet thblock && nft add chain inet thblock out "
                    "'{ type filter hook output priority 0; }'";
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}})
    cmd += " && nft add rule inet thblock out udp sport " + std::to_string(x) + " udp dport " + std::to_string(y) + " drop";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace th::test
