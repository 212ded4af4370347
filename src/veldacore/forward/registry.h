#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/libp2p/swarm.h"
#include "veldacore/core/node.h"
#include "veldacore/forward/framing.h"

// The forwarder's registry on one running node: the loopback services it offers to paired
// peers, the forwards it runs towards other peers' services (only those stored in
// "<folder>/application.json": nothing adds one at run time), and at most 128 live sessions.
// Errors are Error texts that wrap their cause; nothing is logged.
//
// Every change is written to application.json before it counts. The lock `mu` is never held
// while the node, its peer store or host, or a session's stop action is called, so a stop
// action may end its session (endSession) from any task.
namespace velda {

struct Service {
  std::string ID;
  std::string Protocol;  // "tcp" or "udp"
  std::string Target;    // numeric loopback host and port
  std::vector<std::string> AllowedPeers;  // 1 to 64 paired peer ids
  template <class V>
  void visit(V& v) {
    v("id", ID);
    v("protocol", Protocol);
    v("target", Target);
    v("allowed_peers", AllowedPeers);
  }
  bool operator==(const Service&) const = default;
};

struct Forward {
  std::string ID;
  std::string Protocol;  // "tcp" or "udp"
  std::string Listen;    // numeric loopback host and port
  std::string PeerID;    // the paired peer that offers the service
  std::string ServiceID;
  template <class V>
  void visit(V& v) {
    v("id", ID);
    v("protocol", Protocol);
    v("listen", Listen);
    v("peer_id", PeerID);
    v("service_id", ServiceID);
  }
  bool operator==(const Forward&) const = default;
};

// application.json: "version" 1, both lists sorted by id, an empty list as null.
struct diskConfig {
  int Version = 0;
  std::vector<Service> Services;
  std::vector<Forward> Forwards;
  template <class V>
  void visit(V& v) {
    v("version", Version);
    v("services", Services);
    v("forwards", Forwards);
  }
};
// The file's text: two-space indentation and one newline at the end.
std::string encodeDiskConfig(const diskConfig& c);
// The file decoded; nullopt when it does not decode or its version is not 1.
std::optional<diskConfig> decodeDiskConfig(std::string_view text);

// Is a peer id text paired (the peer store's answer).
using PairedFn = std::function<bool(const std::string&)>;
// Throw Error with the first rule an entry breaks.
void validateService(const Service& s, const PairedFn& paired);
void validateForward(const Forward& f, const PairedFn& paired);
// What loading keeps of a decoded file: the valid entries, the first of each id.
diskConfig keepValid(const diskConfig& c, const PairedFn& paired);

// A live relay. `RuleID` is the forward's id for a local forward, empty for a served one.
struct Session {
  uint64_t ID = 0;
  std::string RuleID;
  std::string ServiceID;
  std::string PeerID;
};
// Closes a session's ends, once; called from any task, never under the registry's lock.
using StopFn = std::function<void()>;

inline constexpr size_t kMaxSessions = 128;
inline constexpr size_t kMaxAllowedPeers = 64;

// A local listener of a forward: closing it ends its loop.
class forwardListener {
 public:
  virtual ~forwardListener() = default;
  virtual void close() = 0;
};
using ListenerPtr = std::shared_ptr<forwardListener>;
class tcpListener;
class tcpConn;
class udpListener;
struct udpFlow;
struct relayEnd;
class datagramReceiver;
struct datagramFlow;

// Throws Error: "only numeric loopback IP is allowed: %q", "invalid port in %q", or the split
// error ("missing port in address", ...).
void validLoopbackAddr(const std::string& addr);
// The peer id text decoded; throws Error with the decoder's text.
th::libp2p::PeerId decodePeer(const std::string& text);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();

  // For the node's owner. Each throws Error.
  void AddService(const std::string& id, const std::string& protocol, const std::string& target,
                  const std::vector<std::string>& allowedPeers);
  void GrantServicePeer(const std::string& serviceID, const std::string& peerID);
  // Also stops the sessions this node serves that peer on that service.
  void DenyServicePeer(const std::string& serviceID, const std::string& peerID);
  // Also stops the sessions this node serves on that service.
  void RemoveService(const std::string& id);
  std::vector<Service> Services();  // copies, sorted by id
  std::vector<Forward> Forwards();  // copies, sorted by id
  // Stops every live session with the peer, on both sides.
  void ClosePeer(const std::string& peerID);
  // Once: closes the listeners, stops every session, removes both stream handlers. The file
  // stays as it is.
  void Close();

  // For the data paths.
  // A copy of the service when the peer is paired and allowed on it for `protocol`.
  std::optional<Service> serviceFor(const std::string& peerID, const std::string& serviceID,
                                    const std::string& protocol);
  // A stream of the forward protocol ("tcp" or "udp") to a paired peer. Throws Error.
  th::libp2p::NetStreamPtr openStream(const th::Ctx& ctx, const std::string& peerID, const std::string& protocol);
  // Keeps `rec` under the next id with its stop action. Throws Error("session limit reached
  // or manager closed").
  Session beginSession(StopFn stop, Session rec);
  void endSession(const Session& s);
  void stopSessions(const std::function<bool(const Session&)>& filter);
  // Listens on the forward's address and starts its loop. Throws Error.
  ListenerPtr openForward(const Forward& f);
  // Enters the flow id on the connection's datagram receiver (started with the first flow).
  // Throws Error: "no direct QUIC datagram transport" (a relayed or closed connection, one
  // without datagrams, or flow id 0), "use of closed network connection" once the registry
  // closed, "duplicate UDP flow ID".
  datagramFlow registerDatagram(const th::libp2p::ConnPtr& c, uint64_t flowID);
  // Receivers running now, one per connection.
  size_t datagramReceivers();
  // Live sessions now.
  std::vector<Session> sessions();
  const th::Ctx& context() const { return ctx; }

  std::shared_ptr<velda::Node> Node;

 private:
  friend std::shared_ptr<Manager> NewManager(const th::Ctx&, const std::shared_ptr<velda::Node>&, const std::string&);
  Manager() = default;
  void load();
  void persistLocked();
  bool paired(const std::string& peerID);
  void handleTCP(const th::Ctx& ctx, const th::libp2p::NetStreamPtr& s);
  void handleUDP(const th::Ctx& ctx, const th::libp2p::NetStreamPtr& s);
  // Reads and checks the request of a new stream; nullopt once the error answer went out.
  std::optional<Service> acceptRequest(const th::libp2p::NetStreamPtr& s, const th::Ctx& xctx,
                                       const std::string& protocol, controlFrame& req);
  void serveTCP(const std::shared_ptr<tcpListener>& l, const Forward& f);
  void forwardTCP(const std::shared_ptr<tcpConn>& local, const Forward& f);
  void serveUDP(const std::shared_ptr<udpListener>& l, const Forward& f);
  void forwardUDP(const std::shared_ptr<udpListener>& l, const std::shared_ptr<udpFlow>& flow, const Forward& f);
  // The relays of a flow once its mode is agreed; each returns when the flow has ended and
  // its stream is closed (`stop`).
  void runUDPFlow(const relayEnd& stream, const std::shared_ptr<udpListener>& l, const std::shared_ptr<udpFlow>& flow,
                  const StopFn& stop);
  void relayUDPStream(const relayEnd& stream, const std::shared_ptr<tcpConn>& target, const StopFn& stop);
  void runNativeClientUDP(const relayEnd& stream, const std::shared_ptr<udpListener>& l,
                          const std::shared_ptr<udpFlow>& flow, const datagramFlow& dg, uint64_t flowID,
                          const StopFn& stop);
  void runNativeServerUDP(const relayEnd& stream, const std::shared_ptr<tcpConn>& target, const datagramFlow& dg,
                          uint64_t flowID, const StopFn& stop);

  th::Ctx ctx;
  std::function<void()> cancel;
  std::string path;
  std::mutex mu;  // guards the fields below; never held across calls out of the registry
  bool closed = false;
  std::map<std::string, Service> services;
  std::map<std::string, Forward> forwards;
  std::map<std::string, ListenerPtr> listeners;
  std::map<uint64_t, std::pair<Session, StopFn>> sessions_;
  uint64_t nextID = 0;

  // The QUIC datagram receivers of the UDP forwarding, by connection. Taken before a
  // receiver's own lock, never together with `mu`.
  std::mutex dgramMu;
  std::map<th::libp2p::Conn*, std::shared_ptr<datagramReceiver>> dgrams;  // guarded by dgramMu
};
using ManagerPtr = std::shared_ptr<Manager>;

// Opens the registry of `folder`'s application.json on a running node: loads it (a file that
// does not decode or has another version is moved aside to "<path>.broken-<seconds>"),
// sets both stream handlers and opens the stored forwards in id order. Throws Error: "P2P
// node is not initialized", a read error, "restore forward %s: %w".
ManagerPtr NewManager(const th::Ctx& ctx, const std::shared_ptr<velda::Node>& node, const std::string& folder);

}  // namespace velda
