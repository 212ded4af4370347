/*
 * Runs the peer stack's streams over one WebRTC peer connection. OpenStream creates a data channel
 * with an id of this side, AcceptStream takes one waiting in the accept queue; either way the
 * channel is wrapped in a stream and entered in a map by its id, and the stream's done callback
 * takes it out again. Every end goes through closeWithError, which stores the reason, cancels the
 * connection's context, shuts the streams down and closes the peer connection. The context is what
 * IsClosed and the waits look at, so the reason has to be stored before it is cancelled.
 */
#include "veldacore/webrtcp2p/connection.h"

#include "base/clock.h"
#include "base/text.h"

namespace velda {

using th::libp2p::Error;

// ----- accept queue

bool AcceptQueue::tryPush(dataChannel c) {
  {
    std::lock_guard l(mu_);
    // The check and the push share one lock, so concurrent pushes cannot take the queue past cap_.
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

std::optional<dataChannel> AcceptQueue::pop(const th::Ctx& ctx) {
  std::unique_lock l(mu_);
  if (!ctx->wait(cv_, l, [&] { return !q_.empty(); })) return std::nullopt;
  dataChannel c = std::move(q_.front());
  q_.pop_front();
  return c;
}

size_t AcceptQueue::size() {
  std::lock_guard l(mu_);
  return q_.size();
}

// ----- connection

std::shared_ptr<connection> connection::newConnection(
    th::libp2p::Direction direction, std::shared_ptr<wrtc::PeerConnection> pc,
    std::shared_ptr<th::libp2p::Transport> transport, std::shared_ptr<th::libp2p::ConnScope> scope,
    th::libp2p::PeerId localPeer, th::libp2p::Multiaddr localMultiaddr, th::libp2p::PeerId remotePeer,
    std::optional<th::libp2p::PublicKey> remoteKey, th::libp2p::Multiaddr remoteMultiaddr,
    std::shared_ptr<AcceptQueue> incoming, std::shared_ptr<ClosedSignal> closed) {
  std::shared_ptr<connection> c(new connection());
  c->ctx_ = th::Context::withCancel(th::Context::background());
  // An empty map means open without streams, no map means closed; addStream tells the two apart by
  // this.
  c->streams_.emplace();
  c->pc_ = std::move(pc);
  c->transport_ = std::move(transport);
  c->scope_ = std::move(scope);
  c->localPeer_ = std::move(localPeer);
  c->localMultiaddr_ = std::move(localMultiaddr);
  c->remotePeer_ = std::move(remotePeer);
  c->remoteKey_ = std::move(remoteKey);
  c->remoteMultiaddr_ = std::move(remoteMultiaddr);
  c->acceptQueue_ = incoming ? std::move(incoming) : std::make_shared<AcceptQueue>();
  c->stats_.direction = direction;
  c->stats_.opened = th::clock().nowNanos();
  // OpenStream steps by 2 and so keeps the parity chosen here: 1, 3, 5 for an inbound connection,
  // 2, 4, 6 for an outbound one.
  c->nextStreamID_ = direction == th::libp2p::Direction::Inbound ? 1 : 2;

  // The handlers hold the connection weakly. It owns the peer connection that keeps them, and a
  // strong pointer would close a cycle in which the destructor never runs.
  std::weak_ptr<connection> w = c;
  c->pc_->onConnectionStateChange([w](wrtc::PeerState s) {
    if (s != wrtc::PeerState::Failed && s != wrtc::PeerState::Closed) return;
    if (auto self = w.lock()) self->closeWithError(errConnectionTimeout());
  });
  c->pc_->onSctpClose([w](std::optional<std::string> why) {
    auto self = w.lock();
    if (!self) return;
    // With a reason given, this call wins and the one after it returns at once, since closing_ is
    // already set.
    if (why) self->closeWithError(std::make_exception_ptr(Error("connection closed: " + *why)));
    self->closeWithError(errConnectionClosed());
  });
  // The handlers are set before this check, so a close that comes after it still reaches them.
  if (closed && closed->fired()) {
    c->closeWithError(errConnectionClosed());
    throw Error("connection closed");
  }
  return c;
}

// A connection nobody closed ends with its last owner, its peer connection with it.
connection::~connection() { closeWithError(errConnectionClosed()); }

std::exception_ptr connection::closeErr() {
  std::lock_guard l(errMu_);
  return closeErr_;
}

void connection::closeWithError(std::exception_ptr err) {
  // Later calls return at once: the peer connection's close below calls back into this from
  // its handlers, on this thread or another.
  if (closing_.exchange(true)) return;
  {
    {
      // Whoever sees the context done rethrows this pointer, and rethrowing a null one is
      // undefined; hence the store before the cancel.
      std::lock_guard l(errMu_);
      closeErr_ = err;
    }
    ctx_->cancel();
    // The streams learn the reason before their channels end, so that a read waiting on one
    // reports it rather than the channel's end.
    std::map<uint16_t, StreamPtr> streams;
    {
      // The map is moved out under m_ and the streams are shut down after the lock is gone:
      // closeForShutdown runs the done callback, which calls removeStream and would lock m_ a
      // second time.
      std::lock_guard l(m_);
      streams = std::move(*streams_);
      streams_.reset();
    }
    for (auto& [id, s] : streams) s->closeForShutdown(err);
    pc_->close();
    std::lock_guard l(scopeMu_);
    scope_.reset();
  }
}

std::shared_ptr<th::libp2p::ConnScope> connection::Scope() {
  std::lock_guard l(scopeMu_);
  return scope_;
}

void connection::addStream(const StreamPtr& s) {
  std::lock_guard l(m_);
  if (!streams_) std::rethrow_exception(closeErr());
  if (streams_->count(s->id())) throw Error("stream ID already exists");
  streams_->emplace(s->id(), s);
}

void connection::removeStream(uint16_t id) {
  std::lock_guard l(m_);
  // Once closeWithError has taken the map, the done callbacks of its streams still arrive here and
  // find nothing to erase.
  if (streams_) streams_->erase(id);
}

size_t connection::streamCount() {
  std::lock_guard l(m_);
  return streams_ ? streams_->size() : 0;
}

std::shared_ptr<wrtc::ChannelStream> connection::detachChannel(const th::Ctx& ctx,
                                                                const std::shared_ptr<wrtc::DataChannel>& c) {
  // Our stack hands out channels already open: the detach needs no wait for an open event,
  // only the two ends checked.
  if (ctx_->done()) std::rethrow_exception(closeErr());
  if (ctx && ctx->done()) throw Error(ctx->err().value_or("context canceled"));
  return c->detach();
}

StreamPtr connection::OpenStream(const th::Ctx& ctx) {
  if (IsClosed()) std::rethrow_exception(closeErr());
  // Concurrent calls get different ids, and an id is spent even when a later step fails.
  int32_t id = nextStreamID_.fetch_add(2);
  // The id must fit the channel's uint16_t: after 65534 the counter gives 65536 and the call
  // throws.
  if (id > 65535) throw Error("exhausted stream ID space");
  auto ch = pc_->createDataChannel("", uint16_t(id));
  std::shared_ptr<wrtc::ChannelStream> detached;
  try {
    detached = detachChannel(ctx, ch);
  } catch (const std::exception& e) {
    // A detach that failed because the connection ended is reported with the connection's close
    // reason, not as a failure of this stream.
    if (IsClosed() || pc_->state() == wrtc::PeerState::Closed) {
      closeWithError(errConnectionClosed());
      std::rethrow_exception(closeErr());
    }
    ch->close();
    throw Error(th::sprintf("detach channel failed for stream(%d): %s", id, e.what()));
  }
  // The map owns the stream, so the stream's callback may hold the connection only weakly.
  std::weak_ptr<connection> w = weak_from_this();
  uint16_t sid = uint16_t(id);
  auto s = stream::newStream(ch, detached, [w, sid] {
    if (auto self = w.lock()) self->removeStream(sid);
  });
  try {
    addStream(s);
  } catch (const std::exception& e) {
    s->Reset();
    throw Error(th::sprintf("failed to add stream(%d) to connection: %s", id, e.what()));
  }
  return s;
}

StreamPtr connection::adopt(dataChannel dc) {
  std::weak_ptr<connection> w = weak_from_this();
  // The remote side opened this channel, so its id is read from it and nextStreamID_ is left
  // alone.
  uint16_t sid = dc.channel->id();
  auto s = stream::newStream(dc.channel, dc.stream, [w, sid] {
    if (auto self = w.lock()) self->removeStream(sid);
  });
  try {
    addStream(s);
  } catch (...) {
    s->Reset();
    throw;
  }
  return s;
}

StreamPtr connection::AcceptStream(const th::Ctx& ctx) {
  // Waits on the connection's end and on the caller's context alike.
  th::Ctx both = th::Context::withCancel(ctx ? ctx : th::Context::background());
  std::weak_ptr<th::Context> wb = both;
  uint64_t hook = ctx_->onDone([wb] {
    if (auto b = wb.lock()) b->cancel();
  });
  auto dc = acceptQueue_->pop(both);
  // Removed after each wait, else every accept would leave a hook on the connection's context.
  ctx_->removeOnDone(hook);
  if (!dc) {
    // The connection's end is tested first, so its reason is reported even if the caller's context
    // ended too. With a null `ctx` nothing but the connection's end cancels `both`.
    if (IsClosed()) std::rethrow_exception(closeErr());
    throw Error(ctx->err().value_or("context canceled"));
  }
  return adopt(std::move(*dc));
}

th::libp2p::StreamPtr connection::openStream(const th::Ctx& ctx) {
  return std::make_shared<StreamHandle>(OpenStream(ctx));
}

th::libp2p::StreamPtr connection::acceptStream(const th::Ctx& ctx) {
  return std::make_shared<StreamHandle>(AcceptStream(ctx));
}

// Waits on a context that ends with the caller's or the connection's; false means the caller's
// ended while the connection was still open.
bool connection::waitClosed(const th::Ctx& ctx) {
  th::Ctx both = th::Context::withCancel(ctx ? ctx : th::Context::background());
  std::weak_ptr<th::Context> wb = both;
  uint64_t hook = ctx_->onDone([wb] {
    if (auto b = wb.lock()) b->cancel();
  });
  both->waitDone();
  ctx_->removeOnDone(hook);
  return IsClosed();
}

// The text is that of the first closeWithError; a plain Close gives "connection closed".
std::optional<std::string> connection::closeError() {
  if (!IsClosed()) return std::nullopt;
  return errorText(closeErr());
}

}  // namespace velda
