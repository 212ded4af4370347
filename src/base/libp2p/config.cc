/*
 * Node options are closures that applyNodeOptions runs against one NodeConfig, skipping empty
 * ones.
 */
#include "base/libp2p/config.h"

namespace th::libp2p {

NodeOption EnableQUICDatagrams() {
  return [](NodeConfig& c) { c.QUICDatagramsEnabled = true; };
}

void applyNodeOptions(NodeConfig& cfg, const std::vector<NodeOption>& options) {
  for (auto& o : options)
    if (o) o(cfg);
}

}  // namespace th::libp2p
