#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "household/records.h"

// Start-up services of peer-to-peer connectivity and remote access that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Task: the peer-to-peer connection.
void p2pWorker();
// Withdraws a phone peer's access to the peer-to-peer network: unpairs it from the running
// node (nothing while no node runs or when it is not paired).
void p2pRevoke(const std::string& peer);
// The app link of an invitation: "tarnhold://invite?" with the web address, the token, the
// server ID, the certificate fingerprint and the node's pairing code; "" with neither a host
// nor a pairing code.
std::string p2pInviteLink(const std::string& host, const std::string& token);
// The running node's pairing code; "" when no node runs or it has no code.
std::string p2pPairingCode();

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

// The remote-access worker's status, guarded by the peer-to-peer lock with the running node.
struct P2PStatus {
  std::string state = "starting";  // "off", "starting", "disabled", "error" or "ready"
  std::string error;               // shown with the state; empty when none
  int64_t since = 0;               // clock nanoseconds of the last change of `state`
  std::string entry;               // "127.0.0.1:<port>" of the entry listener, once bound
};
// Sets state word and error text; `since` moves only when the word changes.
void p2pSet(const std::string& state, const std::string& errText);
void p2pSetEntry(const std::string& addr);
// A copy of the status; `alsoLocked` runs under the peer-to-peer lock (it may take the state
// lock, which comes after it).
P2PStatus p2pStatus(const std::function<void()>& alsoLocked = nullptr);

// Remote access is switched off by the owner (State.P2POff).
bool p2pRemoteOff();
// Some device holds a phone peer.
bool p2pHasPhones();
// The phone claim of "/rapi/p2p/claim" when it is a POST from home not through the tunnel
// (answered there, true); false leaves the request to the remaining gates.
bool p2pClaimAtHome(http::ResponseWriter& w, http::Request& r, const Device& d, const std::string& address,
                    const std::string& role);

// Makes p2pPairingCode answer `code` whatever the node holds; "" ends that (in-process tests).
void p2pSetPairingCodeForTest(std::string code);

}  // namespace th
