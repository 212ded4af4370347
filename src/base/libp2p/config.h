#pragma once
#include <functional>
#include <vector>

// The peer stack's node configuration: one record filled by node options, from which the host
// is built.
namespace th::libp2p {

struct NodeConfig {
  // Marks that the node's QUIC connections carry datagrams. The mark alone enables nothing:
  // the datagrams come from the QUIC transport built with WithDatagrams.
  bool QUICDatagramsEnabled = false;
};

// A node option changes the configuration; it throws when it cannot be applied.
using NodeOption = std::function<void(NodeConfig&)>;

NodeOption EnableQUICDatagrams();

// Applies `options` in order; the first that throws ends it with its error.
void applyNodeOptions(NodeConfig& cfg, const std::vector<NodeOption>& options);

}  // namespace th::libp2p
