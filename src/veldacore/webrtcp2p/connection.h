#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/libp2p/conn.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/transport.h"
#include "base/webrtc/peer.h"
#include "veldacore/webrtcp2p/stream.h"

// A browser's WebRTC peer connection as a connection of the peer stack: already secured and
// multiplexed, each stream on a data channel of its own.
namespace velda {

// A data channel the remote side opened, detached.
struct dataChannel {
  std::shared_ptr<wrtc::ChannelStream> stream;
  std::shared_ptr<wrtc::DataChannel> channel;
};

// The channels a browser opened, waiting for AcceptStream; made by the answer with room for
// 256. A full queue refuses (the caller closes the channel).
class AcceptQueue {
 public:
  explicit AcceptQueue(size_t cap = 256) : cap_(cap) {}
  bool tryPush(dataChannel c);
  // The next channel; nullopt when `ctx` ended first.
  std::optional<dataChannel> pop(const th::Ctx& ctx);
  size_t size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<dataChannel> q_;
  size_t cap_;
};

// Fired once when the peer connection closed during the answer.
class ClosedSignal {
 public:
  void fire() { fired_ = true; }
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
};

struct ConnState {
  std::string transport = "webrtc";
  std::string streamMultiplexer;
  std::string security;
};

class connection : public th::libp2p::CapableConn, public std::enable_shared_from_this<connection> {
 public:
  // Throws th::libp2p::Error("connection closed") when `closed` fired already.
  static std::shared_ptr<connection> newConnection(
      th::libp2p::Direction direction, std::shared_ptr<wrtc::PeerConnection> pc,
      std::shared_ptr<th::libp2p::Transport> transport, std::shared_ptr<th::libp2p::ConnScope> scope,
      th::libp2p::PeerId localPeer, th::libp2p::Multiaddr localMultiaddr, th::libp2p::PeerId remotePeer,
      std::optional<th::libp2p::PublicKey> remoteKey, th::libp2p::Multiaddr remoteMultiaddr,
      std::shared_ptr<AcceptQueue> incoming, std::shared_ptr<ClosedSignal> closed);
  ~connection() override;

  ConnState connState() const { return {}; }
  void Close() { closeWithError(errConnectionClosed()); }
  // The code goes nowhere: a WebRTC connection has no place for it.
  void CloseWithError(uint32_t) { Close(); }
  bool IsClosed() { return ctx_->done(); }
  // Throw the close reason once closed.
  StreamPtr OpenStream(const th::Ctx& ctx);
  StreamPtr AcceptStream(const th::Ctx& ctx = nullptr);

  const std::shared_ptr<th::libp2p::Transport>& Transport() const { return transport_; }
  std::shared_ptr<th::libp2p::ConnScope> Scope();
  const std::optional<th::libp2p::PublicKey>& RemotePublicKey() const { return remoteKey_; }
  // The identifier the next stream this side opens gets.
  int32_t nextStreamID() const { return nextStreamID_.load(); }
  void setNextStreamID(int32_t id) { nextStreamID_ = id; }
  size_t streamCount();

  // The peer stack's face.
  th::libp2p::StreamPtr openStream(const th::Ctx& ctx) override;
  th::libp2p::StreamPtr acceptStream(const th::Ctx& ctx) override;
  void close() override { Close(); }
  bool isClosed() override { return IsClosed(); }
  bool waitClosed(const th::Ctx& ctx) override;
  std::optional<std::string> closeError() override;
  th::libp2p::PeerId localPeer() override { return localPeer_; }
  th::libp2p::PeerId remotePeer() override { return remotePeer_; }
  th::libp2p::Multiaddr localMultiaddr() override { return localMultiaddr_; }
  th::libp2p::Multiaddr remoteMultiaddr() override { return remoteMultiaddr_; }
  th::libp2p::ConnStats stat() override { return stats_; }

  void closeWithError(std::exception_ptr err);

 private:
  connection() = default;
  std::exception_ptr closeErr();
  void addStream(const StreamPtr& s);  // throws
  void removeStream(uint16_t id);
  std::shared_ptr<wrtc::ChannelStream> detachChannel(const th::Ctx& ctx, const std::shared_ptr<wrtc::DataChannel>& c);
  StreamPtr adopt(dataChannel dc);

  std::shared_ptr<wrtc::PeerConnection> pc_;
  std::shared_ptr<th::libp2p::Transport> transport_;
  std::mutex scopeMu_;
  std::shared_ptr<th::libp2p::ConnScope> scope_;
  std::atomic<bool> closing_{false};  // the close ran (or runs)
  std::mutex errMu_;
  std::exception_ptr closeErr_;
  th::libp2p::PeerId localPeer_;
  th::libp2p::Multiaddr localMultiaddr_;
  th::libp2p::PeerId remotePeer_;
  std::optional<th::libp2p::PublicKey> remoteKey_;
  th::libp2p::Multiaddr remoteMultiaddr_;
  std::mutex m_;
  std::optional<std::map<uint16_t, StreamPtr>> streams_;
  std::atomic<int32_t> nextStreamID_{0};
  std::shared_ptr<AcceptQueue> acceptQueue_;
  th::Ctx ctx_;
  th::libp2p::ConnStats stats_;
};
using ConnectionPtr = std::shared_ptr<connection>;

}  // namespace velda
