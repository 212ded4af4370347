#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/libp2p/host.h"
#include "base/libp2p/transport.h"
#include "base/webrtc/peer.h"
#include "veldacore/webrtcp2p/connection.h"
#include "veldacore/webrtcp2p/signaling.h"

// The browser transport of the peer stack. It never dials: a browser that reached us over
// another connection (through the web relay) opens a signalling stream, offers WebRTC, and
// the connection we answer with is handed to the host like any other.
namespace velda {

// What a browser may keep running at once: answers in progress per remote peer and in all.
// Each holds an ICE agent, a DTLS context and an SCTP association for up to 30 s; streams
// beyond these are reset before anything is read.
inline constexpr int kMaxAnswersPerPeer = 8;
inline constexpr int kMaxAnswers = 64;
inline constexpr auto kAnswerLimit = std::chrono::seconds(30);
inline constexpr size_t kConnMemory = 2 << 20;

class Transport;

// An empty UDP address: the listener's own address has no IP or port.
struct UDPAddr {
  std::string ip;
  int port = 0;
};

// The one listener of the transport: a queue of 16 answered connections for the peer stack.
class listener : public th::libp2p::Listener {
 public:
  listener(std::weak_ptr<Transport> t, th::libp2p::Multiaddr addr);
  ~listener() override;
  // The next connection; throws th::libp2p::Error("listener closed") once closed, or the
  // error of `ctx` when it ends first.
  th::libp2p::CapableConnPtr Accept(const th::Ctx& ctx = nullptr);
  // Always succeeds: cancels every answer in progress, closes the connections still queued
  // and frees the transport for a new Listen.
  void Close();
  UDPAddr Addr() const { return {}; }
  // The address given to Listen; empty once closed, which tells the peer stack's accept loop
  // that the listener is done.
  th::libp2p::Multiaddr Multiaddr();

  // Waits for room in the queue; false (and nothing queued) when the listener ends first.
  bool offer(const ConnectionPtr& c);
  const th::Ctx& ctx() const { return ctx_; }

  th::libp2p::CapableConnPtr accept(const th::Ctx& ctx) override { return Accept(ctx); }
  th::libp2p::Multiaddr multiaddr() override { return Multiaddr(); }
  void close() override { Close(); }

 private:
  static constexpr size_t kQueue = 16;
  std::weak_ptr<Transport> t_;
  th::libp2p::Multiaddr addr_;
  th::Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnectionPtr> q_;  // guarded by mu_
};
using WebListenerPtr = std::shared_ptr<listener>;

// The result of one answer.
struct answered {
  ConnectionPtr conn;
  std::string state;
  std::function<void()> stopReader;  // ends the candidate reader
};

class Transport : public th::libp2p::Transport, public std::enable_shared_from_this<Transport> {
 public:
  // The owner logs how each browser is connected; set once before browsers arrive.
  std::function<void(const th::libp2p::PeerId&, const std::string&)> OnState;

  // Stores the host and takes its signalling streams. Called once, after the host is up.
  void Attach(const th::libp2p::HostPtr& host);
  // Answers already running keep the list they started with.
  void SetICEServers(std::vector<wrtc::IceServer> list);
  bool CanDial(const th::libp2p::Multiaddr&) { return false; }
  // Throws "webrtcp2p: 只接收".
  th::libp2p::CapableConnPtr Dial(const th::Ctx& ctx, const th::libp2p::Multiaddr& raddr,
                                  const th::libp2p::PeerId& peer);
  std::vector<uint32_t> Protocols() { return {th::libp2p::proto::webrtc}; }
  bool Proxy() { return false; }
  // Throws "webrtcp2p: 已經在聽" while a listener exists.
  WebListenerPtr Listen(const th::libp2p::Multiaddr& addr);

  // One signalling run.
  void handleSignaling(const th::libp2p::NetStreamPtr& s);
  // Answers the offer on `s` within `ctx`; throws what failed.
  answered answer(const th::Ctx& ctx, const th::libp2p::StreamPtr& s, const std::vector<wrtc::IceServer>& ice,
                  const th::libp2p::PeerId& localPeer, const th::libp2p::PeerId& remotePeer,
                  const std::optional<th::libp2p::PublicKey>& remoteKey,
                  const std::shared_ptr<th::libp2p::ConnScope>& scope);

  // The peer stack's face.
  th::libp2p::CapableConnPtr dial(const th::Ctx& ctx, const th::libp2p::Multiaddr& raddr,
                                  const th::libp2p::PeerId& peer) override {
    return Dial(ctx, raddr, peer);
  }
  bool canDial(const th::libp2p::Multiaddr& a) override { return CanDial(a); }
  th::libp2p::ListenerPtr listen(const th::libp2p::Multiaddr& laddr) override { return Listen(laddr); }
  std::vector<uint32_t> protocols() override { return Protocols(); }
  bool proxy() override { return Proxy(); }
  void close() override;

  // Answers in progress (for tests and the status).
  int answersRunning();

 private:
  friend class listener;
  void forget(const listener* l);
  bool admit(const th::libp2p::PeerId& p);
  void leave(const th::libp2p::PeerId& p);

  std::mutex mu;
  std::weak_ptr<th::libp2p::Host> host;  // the host owns this transport
  std::vector<wrtc::IceServer> ice;
  WebListenerPtr ln;

  std::mutex runsMu_;
  std::map<th::libp2p::PeerId, int> runs_;  // guarded by runsMu_
  int running_ = 0;                         // guarded by runsMu_
};
using WebTransportPtr = std::shared_ptr<Transport>;

// ----- the test delay: TARNHOLD_TEST_DELAY_MS slows every datagram we send to a browser

// A delay in milliseconds from the variable's text: a decimal integer, anything else 0.
std::chrono::milliseconds parseTestDelay(const char* text);
// The variable, read once.
std::chrono::milliseconds testDelay();
// Puts the delaying network layer into `st` when the delay is on and the interface list can
// be read.
void applyTestDelay(wrtc::Settings& st, std::chrono::milliseconds delay = testDelay());

// The network layer of one peer connection: every datagram is copied and sent `delay` later,
// in order, by one task; the caller never waits unless 16384 datagrams are still pending.
class delayUDP : public wrtc::NetLayer {
 public:
  explicit delayUDP(std::chrono::milliseconds delay);
  ~delayUDP() override;
  void send(std::string datagram, std::function<void(const std::string&)> send) override;
  static constexpr size_t kQueue = 16384;

 private:
  struct delayPkt {
    std::chrono::steady_clock::time_point due;
    std::string data;
    std::function<void(const std::string&)> to;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<delayPkt> q;
    bool closed = false;
  };
  std::chrono::milliseconds delay_;
  std::shared_ptr<Queue> q_;
};
// The layer for a new peer connection; null when the interface list cannot be read.
std::shared_ptr<wrtc::NetLayer> delayNet(std::chrono::milliseconds delay);

}  // namespace velda
