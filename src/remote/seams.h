#pragma once
#include <memory>
#include <string>
#include <vector>

// Start-up services of peer-to-peer connectivity and remote access that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: the peer-to-peer connection.
void p2pWorker();
// The companion player's proxy (container mode only).
void startHPProxy();
// Withdraws a phone peer's access to the peer-to-peer network (nothing while no node runs).
void p2pRevoke(const std::string& peer);

// What the running node knows of one paired peer.
struct PeerStatus {
  std::string ID;
  bool Connected = false;
  std::string Transport;  // "relay", "direct QUIC" or "offline"
  std::string Remote;     // the remote address of an open connection
};
// The running peer node as the rest of the server sees it.
class P2PNode {
 public:
  virtual ~P2PNode() = default;
  // Every paired peer, ordered by id.
  virtual std::vector<PeerStatus> Status() = 0;
};
// The node's forward manager; nothing here looks inside it.
class P2PForwards {
 public:
  virtual ~P2PForwards() = default;
};
struct P2PReady {
  std::shared_ptr<P2PNode> node;         // null while no node runs
  std::shared_ptr<P2PForwards> manager;  // null while no node runs
};
// The running node and its forward manager (both null until the peer-to-peer worker runs
// one). Never blocks for long; safe from any thread.
P2PReady p2pReady();
// Publishes the running node (the worker, and in-process tests); {} withdraws it.
void p2pSetReady(P2PReady ready);

// The running node's pairing code; "" while no node runs or its code cannot be made.
std::string p2pPairingCode();
// Sets the code p2pPairingCode answers (in-process tests; the worker once it runs a node).
void p2pSetPairingCode(std::string code);
// The app's invitation link for a token: "tarnhold://invite?" with u ("http://<host:port>/",
// when hostPort is set), i (the token), id (the server id) and oc (the pairing code, while a
// node runs); "" when there is neither a host nor a pairing code.
std::string p2pInviteLink(const std::string& hostPort, const std::string& token);

}  // namespace th
