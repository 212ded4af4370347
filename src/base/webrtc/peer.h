#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// An answer-only WebRTC peer connection that carries data channels only: ICE (libnice, in the
// controlled role, trickle both ways), DTLS 1.2 (OpenSSL, one self-signed P-256 certificate
// per connection, the peer's certificate checked against the offer's fingerprint) and SCTP
// (usrsctp over DTLS) with the data-channel establishment messages. Every method is safe from
// any thread; callbacks run on the stack's own tasks and may call back into it, but must not
// block for long.
namespace th::webrtc {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct IceServer {
  std::vector<std::string> urls;  // "stun:h:p", "turn:h:p?transport=udp|tcp", "turns:h:p"
  std::string username;
  std::string credential;
};

// The JSON form a browser's RTCIceCandidateInit takes.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};
std::string candidateJSON(const IceCandidateInit& c);
// nullopt for "null", text that is not such an object, or members of the wrong type.
std::optional<IceCandidateInit> parseCandidateJSON(std::string_view json);

// Sees every datagram the stack hands to ICE (DTLS records: all data-channel bytes) and sends
// it through `send` when it wants, from any thread; `send` may outlive the connection (it
// then drops the datagram). ICE's own checks and TURN traffic do not pass through it.
class NetLayer {
 public:
  virtual ~NetLayer() = default;
  virtual void send(std::string datagram, std::function<void(const std::string&)> send) = 0;
};

struct Settings {
  bool detachDataChannels = false;
  size_t sctpMaxReceiveBuffer = 1 << 20;
  std::chrono::milliseconds iceDisconnectedTimeout{5000};
  std::chrono::milliseconds iceFailedTimeout{25000};
  std::chrono::milliseconds iceKeepaliveInterval{2000};
  std::shared_ptr<NetLayer> net;  // null: datagrams go to ICE as they come
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* stateName(PeerState s);

struct CandidateInfo {
  std::string address;
  int port = 0;
  std::string type;  // host, srflx, prflx, relay
};
struct CandidatePair {
  CandidateInfo local, remote;
};

// A detached data channel: a byte stream over its messages. Each write is one message; reads
// return the bytes of the messages in order, a message split over several reads when the
// buffer is smaller.
class ChannelStream {
 public:
  virtual ~ChannelStream() = default;
  // Blocks until bytes, the end (0: the channel was closed) or the read deadline (throws
  // Error "i/o timeout"). Throws Error when the channel failed.
  virtual size_t read(char* buf, size_t n) = 0;
  // Queues one message; throws Error when closed or above the peer's message-size limit.
  virtual void write(std::string_view data) = 0;
  virtual void close() = 0;
  // Unix nanoseconds on th::clock(); 0 removes it. A deadline in the past wakes a blocked
  // read at once.
  virtual void setReadDeadline(int64_t unixNanos) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual uint16_t id() const = 0;
  // The stream of this channel; throws Error unless the settings detach channels, or when
  // it was detached before.
  virtual std::shared_ptr<ChannelStream> detach() = 0;
  // Bytes written but not yet taken by SCTP.
  virtual uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(uint64_t n) = 0;
  // Called each time the buffered amount falls to the threshold or below.
  virtual void onBufferedAmountLow(std::function<void()> f) = 0;
  // Called once when the channel closes (either side's stream reset, or the connection's end).
  virtual void onClose(std::function<void()> f) = 0;
  // Resets the stream: the peer's side ends too; other channels are untouched.
  virtual void close() = 0;
};

class PeerConnection {
 public:
  // Throws Error for an ICE server URL it cannot use.
  static std::shared_ptr<PeerConnection> create(const Settings& settings, const std::vector<IceServer>& ice);
  virtual ~PeerConnection() = default;

  // Throws Error (the offer's fault) when the offer cannot be answered.
  virtual void setRemoteDescription(std::string_view offerSdp) = 0;
  virtual std::string createAnswer() = 0;
  // Takes the answer from createAnswer and starts gathering.
  virtual void setLocalDescription(const std::string& answerSdp) = 0;
  // Beyond 64 remote candidates the rest are ignored; throws Error for an unusable one.
  virtual void addIceCandidate(const IceCandidateInit& c) = 0;
  // An in-band negotiated reliable ordered channel on stream `id`, which the caller chose
  // (even when this side is the DTLS client, odd otherwise). Throws Error when in use or
  // the connection is closed.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, uint16_t id) = 0;
  virtual void close() = 0;

  virtual void onIceCandidate(std::function<void(std::optional<IceCandidateInit>)> f) = 0;
  virtual void onConnectionStateChange(std::function<void(PeerState)> f) = 0;
  // An open channel the peer made.
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) = 0;
  // The SCTP association ended; the text says why when it was an error.
  virtual void onSctpClose(std::function<void(std::optional<std::string>)> f) = 0;

  virtual PeerState state() const = 0;
  virtual std::string localDescription() const = 0;
  virtual std::optional<CandidatePair> selectedCandidatePair() const = 0;
};

}  // namespace th::webrtc
