#pragma once
#include <string>

// Start-up services of peer-to-peer connectivity and remote access that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: the peer-to-peer connection.
void p2pWorker();
// The companion player's proxy (container mode only).
void startHPProxy();
// Withdraws a phone peer's access to the peer-to-peer network (nothing while no node runs).
void p2pRevoke(const std::string& peer);

}  // namespace th
