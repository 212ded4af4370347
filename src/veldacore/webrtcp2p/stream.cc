/*
 * Turns a detached data channel into a stream with two halves that end separately. Data and flags
 * travel as length-prefixed protobuf messages; Read and Write move the data, and
 * processIncomingFlag applies the remote side's flags to the two states. mx guards states,
 * deadlines and the message being read, and is released during waits. Once the receiving half is
 * over, a control message reader takes over the channel, waits until the sending half is settled
 * and closes it. Waits are broken by a read deadline in the past or by waking writeStateChanged.
 */
#include "veldacore/webrtcp2p/stream.h"

#include <cstring>

#include "base/clock.h"
#include "base/codec.h"
#include "base/libp2p/protobuf.h"
#include "base/smallthread.h"

namespace velda {

using th::libp2p::Error;
using th::libp2p::StreamError;

const th::libp2p::ComponentLog& webrtcLog() {
  static const th::libp2p::ComponentLog log("webrtcp2p");
  return log;
}

// ----- errors

std::exception_ptr errConnectionTimeout() { return std::make_exception_ptr(TimeoutError("connection timeout", false)); }
std::exception_ptr errDeadlineExceeded() { return std::make_exception_ptr(TimeoutError("i/o timeout", true)); }
std::exception_ptr errConnectionClosed() { return std::make_exception_ptr(Error("connection closed")); }

std::string errorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// A single error is passed on as it is, type included; two are flattened into one Error with both
// texts.
std::exception_ptr joinErrors(std::exception_ptr a, std::exception_ptr b) {
  if (!a) return b;
  if (!b) return a;
  return std::make_exception_ptr(Error(errorText(a) + "\n" + errorText(b)));
}

namespace {

std::exception_ptr ctxError(const th::Ctx& ctx) {
  return std::make_exception_ptr(Error(ctx->err().value_or("context canceled")));
}

// A passed channel deadline is recognised by its text alone. `e` must not be null, as rethrowing
// null is undefined.
bool isTimeout(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const wrtc::Error& x) {
    return std::strcmp(x.what(), "i/o timeout") == 0;
  } catch (...) {
    return false;
  }
}

int64_t nowNs() { return th::clock().nowNanos(); }
// Set on the channel, a deadline already over makes a waiting read return.
int64_t pastDeadline() { return nowNs() - std::chrono::nanoseconds(kReadDeadlinePast).count(); }
// 0 stands for no deadline and must not win the minimum: earliest(0, 5) is 5, and earliest(0, 0)
// stays 0.
int64_t earliest(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

// ----- messages

std::string encodeMessage(const StreamMessage& m) {
  namespace pb = th::libp2p::pb;
  std::string out;
  if (m.flag) pb::putVarint(out, 1, *m.flag);
  if (m.message) pb::putBytes(out, 2, *m.message);
  if (m.errorCode) pb::putVarint(out, 3, *m.errorCode);
  return out;
}

StreamMessage decodeMessage(std::string_view body) {
  namespace pb = th::libp2p::pb;
  StreamMessage m;
  pb::Reader r(body, "stream message");
  pb::Field f;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 0) {
      // A flag value above FIN_ACK is left unset rather than refused, so the message's data still
      // counts.
      if (f.varint <= FIN_ACK) m.flag = uint32_t(f.varint);
    } else if (f.number == 2 && f.wire == 2) {
      m.message = std::string(f.bytes);
    } else if (f.number == 3 && f.wire == 0) {
      if (f.varint > UINT32_MAX) throw Error("stream message: error code beyond 32 bits");
      m.errorCode = uint32_t(f.varint);
    } else if (f.number <= 3) {
      throw Error("stream message: field " + std::to_string(f.number) + " of the wrong type");
    }
  }
  return m;
}

// buf_ keeps partial input between calls, so after a read that timed out the next call goes on
// where this one stopped. nullopt means the channel ended.
std::optional<StreamMessage> MessageReader::next() {
  for (;;) {
    // The prefix: at most 10 bytes (a longer varint is refused), then the message.
    size_t plen = 0;
    uint64_t len = 0;
    bool have = false;
    for (size_t i = 0; i < buf_.size() && i < 10; i++) {
      uint8_t b = uint8_t(buf_[i]);
      // Nine bytes carry 63 bits, so the tenth may add just one more.
      if (i == 9 && b > 1) throw Error("stream message: length prefix too long");
      len |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        plen = i + 1;
        have = true;
        break;
      }
    }
    if (!have && buf_.size() >= 10) throw Error("stream message: length prefix too long");
    // Checked before the buffer grows for the body, so a huge prefix costs no memory.
    if (have && len > kMaxMessageSize)
      throw Error("stream message: message of " + std::to_string(len) + " bytes is over the limit of 16384");
    size_t want;
    if (have) {
      if (buf_.size() >= plen + len) {
        StreamMessage m = decodeMessage(std::string_view(buf_).substr(plen, size_t(len)));
        buf_.erase(0, plen + size_t(len));
        return m;
      }
      want = plen + size_t(len) - buf_.size();
    } else {
      // While the prefix is unfinished, the buffer is filled up to 10 bytes: with 1 byte there, 9
      // are asked for. These may include body bytes or a following message, which stay in buf_ for
      // the next pass.
      want = 10 - buf_.size();
    }
    size_t at = buf_.size();
    buf_.resize(at + want);
    size_t got;
    try {
      got = ch_->read(buf_.data() + at, want);
    } catch (...) {
      // Without this the zero bytes added by the resize would be parsed as received data after a
      // timeout.
      buf_.resize(at);
      throw;
    }
    buf_.resize(at + got);
    if (got == 0) return std::nullopt;
  }
}

// Prefix and body are two writes, so nothing else may write to the channel between them.
void writeMessage(wrtc::ChannelStream& ch, const StreamMessage& m) {
  std::string body = encodeMessage(m);
  ch.write(th::uvarintEncode(body.size()));
  ch.write(body);
}

// ----- stream

std::shared_ptr<stream> stream::newStream(std::shared_ptr<wrtc::DataChannel> channel,
                                          std::shared_ptr<wrtc::ChannelStream> detached, std::function<void()> onDone) {
  std::shared_ptr<stream> s(new stream());
  s->reader = std::make_unique<MessageReader>(detached);
  s->writeStateChanged = std::make_shared<th::WakeChan>();
  s->id_ = channel->id();
  s->channel = channel;
  s->dataChannel = std::move(detached);
  s->onDone = std::move(onDone);
  channel->setBufferedAmountLowThreshold(kBufferedAmountLowThreshold);
  // The callback may outlive the stream; it then finds no wake channel and does nothing.
  std::weak_ptr<th::WakeChan> w = s->writeStateChanged;
  channel->onBufferedAmountLow([w] {
    if (auto c = w.lock()) c->wake();
  });
  return s;
}

stream::~stream() = default;

uint8_t stream::receiveState() {
  std::lock_guard l(mx);
  return receiveState_;
}
uint8_t stream::sendState() {
  std::lock_guard l(mx);
  return sendState_;
}

// Callers hold mx, which keeps the two writes of a message together and lets no other message in
// between.
std::exception_ptr stream::send(const StreamMessage& m) {
  try {
    writeMessage(*dataChannel, m);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

void stream::setDataChannelReadDeadline(int64_t t) { dataChannel->setReadDeadline(t); }

// nullopt without an error is the channel's end. Called with mx released, since it may wait.
std::optional<StreamMessage> stream::readMessage(std::exception_ptr* err) {
  try {
    return reader->next();
  } catch (...) {
    *err = std::current_exception();
    return std::nullopt;
  }
}

stream::Result stream::Read(char* buf, size_t n, const th::Ctx& ctx) {
  // readerMx is taken before mx here and in controlMessageReader; the opposite order could
  // deadlock. It is held for the whole call, so a second Read waits for the first.
  std::unique_lock rl(readerMx);
  std::unique_lock l(mx);
  // receiveState_ is 0 while open, 1 after the remote FIN and 2 after a reset, closeRead or an
  // abrupt channel end. The shutdown reason outranks them all.
  auto stateResult = [&]() -> std::optional<Result> {
    if (closeForShutdownErr) return Result{0, closeForShutdownErr};
    if (receiveState_ == 1) return Result{0, nullptr, true};
    if (receiveState_ == 2) return Result{0, readError};
    return std::nullopt;
  };
  if (auto r = stateResult()) return *r;
  // A read of no bytes reports an ended state but does not wait.
  if (n == 0) return {};
  if (ctx && ctx->done()) return {0, ctxError(ctx)};
  for (;;) {
    if (!nextMessage) {
      // A context bounds this wait besides the stored deadline; its cancel wakes the read.
      uint64_t hook = 0;
      if (ctx) {
        setDataChannelReadDeadline(earliest(readDeadline, ctx->deadline()));
        l.unlock();
        std::weak_ptr<wrtc::ChannelStream> w = dataChannel;
        hook = ctx->onDone([w] {
          if (auto c = w.lock()) c->setReadDeadline(pastDeadline());
        });
      } else {
        l.unlock();
      }
      std::exception_ptr err;
      std::optional<StreamMessage> msg = readMessage(&err);
      if (ctx) ctx->removeOnDone(hook);
      l.lock();
      // The context's bound was for this wait only; the stored deadline, perhaps changed
      // meanwhile, goes back.
      if (ctx) setDataChannelReadDeadline(readDeadline);
      if (err || !msg) {
        // The states may have changed while mx was released. A close or reset wakes this read
        // through a past deadline, so the reason is looked for before the error is taken as a
        // timeout.
        if (closeForShutdownErr) return {0, closeForShutdownErr};
        if (!err) {
          if (receiveState_ == 1) return {0, nullptr, true};
          // The channel ended with neither FIN nor RESET: this counts as a reset by the remote
          // side with code 0.
          receiveState_ = 2;
          readError = std::make_exception_ptr(StreamError(0, true));
          return {0, readError};
        }
        if (receiveState_ == 2) return {0, readError};
        if (receiveState_ == 1) return {0, nullptr, true};
        if (isTimeout(err)) {
          if (ctx && ctx->done()) return {0, ctxError(ctx)};
          // A wake-up meant for an earlier wait: the stored deadline has not come.
          if (readDeadline == 0 || readDeadline > nowNs()) {
            setDataChannelReadDeadline(readDeadline);
            continue;
          }
          return {0, errDeadlineExceeded()};
        }
        return {0, err};
      }
      nextMessage = std::move(msg);
      nextOffset = 0;
    }
    // What does not fit stays in nextMessage: a 10-byte message read with `n` of 4 comes out as 4,
    // 4 and 2 bytes.
    if (nextMessage->message && nextOffset < nextMessage->message->size()) {
      size_t take = std::min(n, nextMessage->message->size() - nextOffset);
      std::memcpy(buf, nextMessage->message->data() + nextOffset, take);
      nextOffset += take;
      return {take, nullptr};
    }
    // The flag counts only after its message's data is used up, so data sent along with a FIN is
    // delivered before the end.
    processIncomingFlag(*nextMessage);
    nextMessage.reset();
    if (auto r = stateResult()) return *r;
  }
}

// Needs mx; null means writing is allowed. sendState_ 1 means CloseWrite ran, 2 that a FIN_ACK
// came, and 3 that the half was reset or stopped, with the reason in writeError.
std::exception_ptr stream::writeBlocked() {
  if (closeForShutdownErr) return closeForShutdownErr;
  if (sendState_ == 1 || sendState_ == 2) return std::make_exception_ptr(Error("write after close"));
  if (sendState_ == 3) return writeError;
  return nullptr;
}

stream::Result stream::Write(std::string_view data, const th::Ctx& ctx) {
  std::unique_lock l(mx);
  if (auto e = writeBlocked()) return {0, e};
  // A passed deadline fails the call even if there is room; in the loop it matters only when there
  // is none.
  if (writeDeadline != 0 && writeDeadline <= nowNs()) return {0, errDeadlineExceeded()};
  if (ctx && ctx->done()) return {0, ctxError(ctx)};
  uint64_t hook = 0;
  if (ctx) {
    std::weak_ptr<th::WakeChan> w = writeStateChanged;
    l.unlock();
    hook = ctx->onDone([w] {
      if (auto c = w.lock()) c->wake();
    });
    l.lock();
  }
  // Takes the hook off on every return. It runs with mx still held, as `l` is destroyed after it,
  // so the hook must not lock mx; it only wakes.
  struct Unhook {
    const th::Ctx& ctx;
    uint64_t id;
    ~Unhook() {
      if (ctx) ctx->removeOnDone(id);
    }
  } unhook{ctx, hook};
  size_t n = 0;
  while (n < data.size()) {
    // Asked on each pass, because mx was released for the hook and is released during each wait.
    if (auto e = writeBlocked()) return {n, e};
    if (ctx && ctx->done()) return {n, ctxError(ctx)};
    int64_t space = availableSendSpace();
    if (space < kMinSendSpace) {
      int64_t until = earliest(writeDeadline, ctx ? ctx->deadline() : 0);
      if (until != 0 && until <= nowNs()) {
        if (ctx && ctx->done()) return {n, ctxError(ctx)};
        return {n, errDeadlineExceeded()};
      }
      auto wake = writeStateChanged;
      l.unlock();
      if (until == 0)
        wake->wait();
      else
        wake->wait(th::waitSlice(until));
      l.lock();
      // A wake-up says nothing about its cause, so state, context, space and deadline are all
      // checked again.
      continue;
    }
    // Leaves room for the framing within both the message limit and the free space. kMinSendSpace
    // has to stay above kFramingAllowance, or the unsigned subtraction gives 0 or wraps.
    size_t chunk = std::min<size_t>(size_t(std::min<int64_t>(int64_t(kMaxMessageSize), space)) - kFramingAllowance,
                                    data.size() - n);
    StreamMessage m;
    m.message = std::string(data.substr(n, chunk));
    // `n` counts the chunks sent before, so the caller learns how far the write got.
    if (auto e = send(m)) return {n, e};
    n += chunk;
  }
  return {n, nullptr};
}

// Control messages are sent without asking for space, so the buffered amount can pass the maximum
// and the result be negative; Write takes that as no room.
int64_t stream::availableSendSpace() {
  int64_t buffered = int64_t(channel->bufferedAmount());
  if (buffered > kMaxBufferedAmount + kBufferedAmountSlack)
    webrtcLog().error("data channel buffered more data than the maximum amount",
                      {{"max", std::to_string(kMaxBufferedAmount)}, {"buffered", std::to_string(buffered)}});
  return kMaxBufferedAmount - buffered;
}

void stream::SetDeadline(int64_t t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void stream::SetReadDeadline(int64_t t) {
  std::lock_guard l(mx);
  // After the receiving half has ended, the channel's read deadline belongs to the control message
  // reader and must not be moved from here.
  if (receiveState_ == 0) {
    readDeadline = t;
    setDataChannelReadDeadline(t);
  }
}

void stream::SetWriteDeadline(int64_t t) {
  std::lock_guard l(mx);
  writeDeadline = t;
  // A waiting Write worked out its wait from the old deadline.
  writeStateChanged->wake();
}

std::exception_ptr stream::CloseWrite() {
  std::lock_guard l(mx);
  if (sendState_ != 0) return nullptr;
  sendState_ = 1;
  channel->onBufferedAmountLow(nullptr);
  // Writes waiting for space wake up and fail with "write after close".
  writeStateChanged->wake();
  StreamMessage m;
  m.flag = FIN;
  return send(m);
}

std::exception_ptr stream::closeRead(uint32_t code, bool remote) {
  std::exception_ptr err;
  {
    std::lock_guard l(mx);
    // After a remote FIN or an earlier reset there is nothing to stop, so no message goes out and
    // the first reason stays.
    if (receiveState_ == 0 && !closeForShutdownErr) {
      StreamMessage m;
      m.flag = STOP_SENDING;
      m.errorCode = code;
      err = send(m);
      receiveState_ = 2;
      readError = std::make_exception_ptr(StreamError(code, remote));
    }
  }
  // Reached on every path: with Read finished, someone still has to take the remote side's FIN_ACK
  // or RESET off the channel.
  spawnControlMessageReader();
  return err;
}

std::exception_ptr stream::cancelWrite(uint32_t code) {
  std::lock_guard l(mx);
  // State 1 is let through, so a FIN not yet acknowledged can still be followed by a RESET.
  if (sendState_ == 2 || sendState_ == 3) return nullptr;
  sendState_ = 3;
  writeError = std::make_exception_ptr(StreamError(code, false));
  channel->onBufferedAmountLow(nullptr);
  writeStateChanged->wake();
  StreamMessage m;
  m.flag = RESET;
  m.errorCode = code;
  return send(m);
}

std::exception_ptr stream::Close() {
  {
    std::lock_guard l(mx);
    if (closeForShutdownErr) return nullptr;
  }
  // Declared before the lock further down, so cleanup runs after mx is released. When
  // ResetWithError has already run it, the second run does nothing.
  struct Cleanup {
    stream* s;
    ~Cleanup() { s->cleanup(); }
  } cleanupAtEnd{this};
  std::exception_ptr ew = CloseWrite();
  std::exception_ptr er = closeRead(0, false);
  // If either message could not be sent, waiting for a FIN_ACK is pointless and the stream is
  // reset.
  if (ew || er) {
    ResetWithError(0);
    return joinErrors(ew, er);
  }
  std::lock_guard l(mx);
  // Only the first Close sets the end time, so repeated calls do not extend the wait. The past
  // deadline wakes the control message reader to take the new end into account.
  if (controlMessageReaderEndTime == 0) {
    controlMessageReaderEndTime = nowNs() + std::chrono::nanoseconds(kFinAckWait).count();
    setDataChannelReadDeadline(pastDeadline());
  }
  return nullptr;
}

std::exception_ptr stream::ResetWithError(uint32_t code) {
  {
    std::lock_guard l(mx);
    if (closeForShutdownErr) return nullptr;
  }
  struct Cleanup {
    stream* s;
    ~Cleanup() { s->cleanup(); }
  } cleanupAtEnd{this};
  std::exception_ptr ew = cancelWrite(code);
  std::exception_ptr er = closeRead(code, false);
  {
    std::lock_guard l(mx);
    // sendState_ is 2 or 3 by now, so the woken control message reader leaves its loop and closes
    // the channel.
    setDataChannelReadDeadline(pastDeadline());
  }
  return joinErrors(er, ew);
}

void stream::closeForShutdown(std::exception_ptr err) {
  {
    std::lock_guard l(mx);
    // Nothing is sent to the remote side, as the whole connection is ending. The woken Write finds
    // this error through writeBlocked, and the control message reader stops on it.
    closeForShutdownErr = err;
    writeStateChanged->wake();
    // A read waiting on the channel returns and reports the reason.
    setDataChannelReadDeadline(pastDeadline());
  }
  cleanup();
}

// Called with mx held, by Read and by the control message reader.
void stream::processIncomingFlag(const StreamMessage& m) {
  if (!m.flag) return;
  switch (*m.flag) {
    case FIN: {
      // A half ended by closeRead stays at 2, but the FIN is acknowledged all the same.
      if (receiveState_ == 0) receiveState_ = 1;
      StreamMessage ack;
      ack.flag = FIN_ACK;
      if (auto e = send(ack)) webrtcLog().debug("failed to send FIN_ACK: " + errorText(e));
      spawnControlMessageReader();
      break;
    }
    case STOP_SENDING:
      // A half already reset keeps its first error; a missing code counts as 0.
      if (sendState_ == 0 || sendState_ == 1) {
        sendState_ = 3;
        writeError = std::make_exception_ptr(StreamError(m.errorCode.value_or(0), true));
      }
      writeStateChanged->wake();
      break;
    case RESET:
      // A RESET ends both halves, each only if it has not ended before.
      if (receiveState_ == 0) {
        receiveState_ = 2;
        readError = std::make_exception_ptr(StreamError(m.errorCode.value_or(0), true));
      }
      if (sendState_ == 0 || sendState_ == 1) {
        sendState_ = 3;
        writeError = std::make_exception_ptr(StreamError(m.errorCode.value_or(0), true));
      }
      writeStateChanged->wake();
      spawnControlMessageReader();
      break;
    case FIN_ACK:
      sendState_ = 2;
      writeStateChanged->wake();
      break;
  }
}

void stream::spawnControlMessageReader() {
  // Several paths come here, some with mx held; the first one starts the task. Its shared pointer
  // keeps the stream alive until the reader is done, even after the connection dropped it.
  if (controlMessageReaderStarted.exchange(true)) return;
  auto self = shared_from_this();
  if (!th::spawnSmall([self] { self->controlMessageReader(); })) {
    // No thread: the channel is closed at once, as the reader would at its end.
    dataChannel->close();
  }
}

void stream::controlMessageReader() {
  // Makes a Read still waiting on the channel return and give up readerMx.
  setDataChannelReadDeadline(pastDeadline());
  std::unique_lock rl(readerMx);
  std::unique_lock l(mx);
  // The lock served only to wait for the last Read. Later ones return on the ended state before
  // they touch the MessageReader, so this task has it to itself.
  rl.unlock();
  // Read may have left a message behind: its flag still counts, its unread data is dropped.
  if (nextMessage) {
    processIncomingFlag(*nextMessage);
    nextMessage.reset();
  }
  // 2 and 3 settle the sending half; until then the remote side's answer is awaited.
  while (!closeForShutdownErr && sendState_ != 2 && sendState_ != 3) {
    int64_t end = controlMessageReaderEndTime;
    if (end != 0 && end <= nowNs()) break;
    // Before Close the end is 0, and the wait has no limit.
    setDataChannelReadDeadline(end);
    l.unlock();
    std::exception_ptr err;
    std::optional<StreamMessage> msg = readMessage(&err);
    l.lock();
    // Either the end time came or someone woke this read; the checks at the top of the loop tell
    // which.
    if (err && isTimeout(err)) continue;
    if (err || !msg) break;
    // Data arriving now is ignored, only flags count.
    processIncomingFlag(*msg);
  }
  l.unlock();
  dataChannel->close();
  setDataChannelReadDeadline(0);
}

void stream::cleanup() {
  // Close, ResetWithError and closeForShutdown may all get here, but the owner is told once.
  std::call_once(onDoneOnce, [this] {
    if (onDone) onDone();
  });
}

// ----- the peer stack's face

size_t StreamHandle::read(const th::Ctx& ctx, void* buf, size_t n) {
  auto r = s_->Read(static_cast<char*>(buf), n, ctx);
  if (r.err) std::rethrow_exception(r.err);
  // At the end of the stream this is 0 without an error, which is how the caller sees the end.
  return r.n;
}

void StreamHandle::write(const th::Ctx& ctx, std::string_view data) {
  auto r = s_->Write(data, ctx);
  if (r.err) std::rethrow_exception(r.err);
}

void StreamHandle::closeWrite() {
  if (auto e = s_->CloseWrite()) webrtcLog().debug("stream(" + std::to_string(s_->id()) + ") FIN not sent: " + errorText(e));
}

// Stream codes have 32 bits. A larger one is capped, since a plain cast would turn 4294967296 into
// 0.
void StreamHandle::reset(uint64_t code) { s_->ResetWithError(uint32_t(std::min<uint64_t>(code, UINT32_MAX))); }

void StreamHandle::stopSending(uint64_t code) { s_->closeRead(uint32_t(std::min<uint64_t>(code, UINT32_MAX)), false); }

}  // namespace velda
