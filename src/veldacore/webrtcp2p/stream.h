#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/libp2p/complog.h"
#include "base/libp2p/error.h"
#include "base/libp2p/stream_error.h"
#include "base/quic/endpoint.h"
#include "base/webrtc/peer.h"

// libp2p streams over WebRTC data channels: every channel message is a varint-length-prefixed
// protobuf message with an optional flag, payload and error code; the flags FIN, STOP_SENDING,
// RESET and FIN_ACK end the two directions. A stream keeps at most 1 MiB in its channel's
// send buffer.
namespace velda {

namespace wrtc = th::webrtc;

// The stream message.
enum Flag : uint32_t { FIN = 0, STOP_SENDING = 1, RESET = 2, FIN_ACK = 3 };
struct StreamMessage {
  std::optional<uint32_t> flag;  // a flag number other than the four arrives as no flag
  std::optional<std::string> message;
  std::optional<uint32_t> errorCode;
};
std::string encodeMessage(const StreamMessage& m);
// Throws th::libp2p::Error for bytes that are no stream message (an error code beyond 32 bits
// among them).
StreamMessage decodeMessage(std::string_view body);

inline constexpr size_t kMaxMessageSize = 16384;    // what the reader takes
inline constexpr size_t kFramingAllowance = 7;      // 5 protobuf, 2 varint
inline constexpr size_t kMaxPayload = kMaxMessageSize - kFramingAllowance;  // 16,377
inline constexpr int64_t kMinSendSpace = 1024;
inline constexpr int64_t kMaxBufferedAmount = 1 << 20;
inline constexpr uint64_t kBufferedAmountLowThreshold = 512 * 1024;
inline constexpr int64_t kBufferedAmountSlack = 50;
inline constexpr std::chrono::seconds kFinAckWait{10};
inline constexpr std::chrono::hours kReadDeadlinePast{1};

// A time-out: the deadline-exceeded error ("i/o timeout", temporary) and the connection's
// "connection timeout" (not temporary).
struct TimeoutError : th::libp2p::Error {
  TimeoutError(const std::string& text, bool temporary) : Error(text), temporary_(temporary) {}
  bool timeout() const { return true; }
  bool temporary() const { return temporary_; }

 private:
  bool temporary_;
};
std::exception_ptr errConnectionTimeout();
std::exception_ptr errDeadlineExceeded();
std::exception_ptr errConnectionClosed();  // "connection closed"
// Both errors as one (either may be null); null when both are.
std::exception_ptr joinErrors(std::exception_ptr a, std::exception_ptr b);
std::string errorText(const std::exception_ptr& e);

// Whole messages from a detached channel, whose bytes are one ordered byte stream (a prefix
// and its message may come in channel messages of their own). Holds at most one message.
class MessageReader {
 public:
  explicit MessageReader(std::shared_ptr<wrtc::ChannelStream> ch) : ch_(std::move(ch)) {}
  // The next message; nullopt at the channel's end. Throws what the channel throws (its read
  // deadline: wrtc::Error "i/o timeout"), th::libp2p::Error for a bad prefix or message; a
  // message cut by a deadline stays buffered for the next call.
  std::optional<StreamMessage> next();

 private:
  std::shared_ptr<wrtc::ChannelStream> ch_;
  std::string buf_;
};
// The prefix and the message as two channel writes.
void writeMessage(wrtc::ChannelStream& ch, const StreamMessage& m);

class stream : public std::enable_shared_from_this<stream> {
 public:
  static std::shared_ptr<stream> newStream(std::shared_ptr<wrtc::DataChannel> channel,
                                           std::shared_ptr<wrtc::ChannelStream> detached, std::function<void()> onDone);
  ~stream();

  // A read's or write's outcome: the bytes moved, the error (null: none), and for reads the
  // end of the stream (then n is 0 and err null). A context adds its deadline and cancel to the
  // stored deadlines; its end returns its error.
  struct Result {
    size_t n = 0;
    std::exception_ptr err;
    bool eof = false;
  };
  Result Read(char* buf, size_t n, const th::Ctx& ctx = nullptr);
  Result Write(std::string_view data, const th::Ctx& ctx = nullptr);

  // Unix nanoseconds on th::clock(); 0 = none.
  void SetDeadline(int64_t t);
  void SetReadDeadline(int64_t t);
  void SetWriteDeadline(int64_t t);

  std::exception_ptr CloseWrite();
  std::exception_ptr CloseRead() { return closeRead(0, false); }
  std::exception_ptr Close();
  std::exception_ptr Reset() { return ResetWithError(0); }
  std::exception_ptr ResetWithError(uint32_t code);

  uint16_t id() const { return id_; }
  uint8_t receiveState();
  uint8_t sendState();

  std::exception_ptr closeRead(uint32_t code, bool remote);
  std::exception_ptr cancelWrite(uint32_t code);
  void closeForShutdown(std::exception_ptr err);
  void spawnControlMessageReader();
  int64_t availableSendSpace();

 private:
  stream() = default;
  // All below with mx held.
  void processIncomingFlag(const StreamMessage& m);
  void setDataChannelReadDeadline(int64_t t);
  // One message from the channel, taken with readerMx held (by Read or the control reader) and
  // mx released; nullopt with `err` unset at the channel's end.
  std::optional<StreamMessage> readMessage(std::exception_ptr* err);
  std::exception_ptr send(const StreamMessage& m);
  std::exception_ptr writeBlocked();  // why a write cannot go on; null when it can
  void cleanup();
  void controlMessageReader();

  std::mutex mx;
  std::mutex readerMx;  // taken before mx
  std::unique_ptr<MessageReader> reader;
  std::exception_ptr readError;
  std::optional<StreamMessage> nextMessage;
  size_t nextOffset = 0;  // of nextMessage's payload handed out
  uint8_t receiveState_ = 0;  // 0 receiving, 1 FIN received, 2 reset
  std::shared_ptr<th::WakeChan> writeStateChanged;
  uint8_t sendState_ = 0;  // 0 sending, 1 FIN sent, 2 FIN_ACK received, 3 reset
  int64_t writeDeadline = 0;
  int64_t readDeadline = 0;  // as SetReadDeadline stored it
  std::exception_ptr writeError;
  std::atomic<bool> controlMessageReaderStarted{false};
  int64_t controlMessageReaderEndTime = 0;
  std::once_flag onDoneOnce;
  std::function<void()> onDone;
  uint16_t id_ = 0;
  std::shared_ptr<wrtc::DataChannel> channel;
  std::shared_ptr<wrtc::ChannelStream> dataChannel;
  std::exception_ptr closeForShutdownErr;
};
using StreamPtr = std::shared_ptr<stream>;

// What the peer stack holds of a stream: the stream interface of QUIC streams (reset is
// ResetWithError, closeWrite CloseWrite, stopSending CloseRead). Dropping it closes the
// stream (FIN, STOP_SENDING, then up to 10 s for the FIN_ACK) unless it was reset.
class StreamHandle : public th::quic::Stream {
 public:
  explicit StreamHandle(StreamPtr s) : s_(std::move(s)) {}
  ~StreamHandle() override { s_->Close(); }
  int64_t id() const override { return s_->id(); }
  size_t read(const th::Ctx& ctx, void* buf, size_t n) override;
  void write(const th::Ctx& ctx, std::string_view data) override;
  void closeWrite() override;
  void reset(uint64_t code) override;
  void stopSending(uint64_t code) override;
  const StreamPtr& inner() const { return s_; }

 private:
  StreamPtr s_;
};

const th::libp2p::ComponentLog& webrtcLog();

}  // namespace velda
