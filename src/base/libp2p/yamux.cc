/*
 * Carries many flow-controlled streams over one connection, framed with 12-byte yamux headers. Two
 * threads serve a session: readerLoop decodes frames and applies them through handle, while
 * writerLoop sends the frames that other calls leave in outQ. A StreamHandle is the user's end of
 * a StreamState, which the session keeps in its map until both directions are over. Session::mu
 * guards this shared state and is released around connection I/O. The first closeErr recorded ends
 * the session and wakes its blocked calls.
 */
#include "base/libp2p/yamux.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/libp2p/error.h"

namespace th::libp2p {

// Writes version, type, two flag bytes, stream id and length, the numbers big-endian: stream 258
// becomes 0, 0, 1, 2 in bytes 4 to 7.
std::string YamuxHeader::encode() const {
  std::string out(12, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = 0;
  p[1] = type;
  p[2] = uint8_t(flags >> 8), p[3] = uint8_t(flags);
  for (int i = 0; i < 4; i++) p[4 + i] = uint8_t(stream >> (24 - 8 * i)), p[8 + i] = uint8_t(length >> (24 - 8 * i));
  return out;
}

YamuxHeader YamuxHeader::decode(std::string_view in) {
  // The "yamux:" prefix has a function: readerLoop sends a go-away only for errors that start with
  // it.
  if (in.size() != 12) throw Error("yamux: short frame header");
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if (p[0] != 0) throw Error("yamux: unknown version " + std::to_string(p[0]));
  if (p[1] > GoAway) throw Error("yamux: unknown frame type " + std::to_string(p[1]));
  YamuxHeader h;
  h.type = p[1];
  h.flags = uint16_t(p[2] << 8 | p[3]);
  for (int i = 0; i < 4; i++) h.stream = h.stream << 8 | p[4 + i], h.length = h.length << 8 | p[8 + i];
  return h;
}

namespace {

constexpr size_t kMaxQueued = 1 << 20;    // bytes waiting for the writer before stream writes wait
constexpr uint32_t kMaxFrame = 128 * 1024;  // payload of one data frame we send
constexpr size_t kCoalesce = 64000;         // queued frames joined into one write, up to this

struct Session;

// Shared by the session's map, the accept queue and the user's handle, so it can outlive its map
// entry. Its fields are guarded by Session::mu, which is also the mutex cv waits with.
struct StreamState {
  uint32_t id = 0;
  std::condition_variable cv;
  std::string rbuf;
  // Bytes of rbuf before this offset have been read already.
  size_t roff = 0;
  uint32_t recvWindow = 0;  // credit the peer has left
  uint32_t windowSize = 0;  // the full receive window now
  uint32_t consumed = 0;    // read since the last window update
  // Kept in 64 bits so that adding a 32-bit update cannot wrap before the overflow check in
  // handle.
  uint64_t sendWindow = 0;
  bool outbound = false, acked = false;
  bool localFin = false, remoteFin = false, resetFlag = false, readStopped = false;
  // Set when the stream leaves the map; no window updates are sent for it afterwards.
  bool removed = false;
};

struct Session : YamuxSession, std::enable_shared_from_this<Session> {
  Session(quic::StreamPtr c, bool client, YamuxConfig cfg)
      : conn(std::move(c)), client(client), cfg(cfg), ctx(Context::withCancel(Context::background())) {
    nextId = client ? 1 : 2;
  }

  quic::StreamPtr conn;
  const bool client;
  const YamuxConfig cfg;
  // Passed to the reads and writes on conn; cancelling it releases both threads.
  Ctx ctx;

  std::mutex mu;
  std::condition_variable acceptCv, writerCv, roomCv, closedCv, pingCv, openCv;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<std::shared_ptr<StreamState>> acceptQ;
  std::deque<std::string> outQ;
  // Counts headers as well as payload, and includes the batch being written until that write
  // returns.
  size_t queued = 0;
  uint32_t nextId, lastInbound = 0;
  size_t unacked = 0;  // outbound streams the peer has not acknowledged
  // closing lets the writer drain outQ although closeErr is set; writerDone tells those waiting
  // that it has finished.
  bool remoteGoAway = false, closing = false, writerDone = false;
  // Having a value means the session is over; the first reason is kept.
  std::optional<std::string> closeErr;
  uint32_t pingId = 0;
  bool pingAnswered = false;

  // ---- writing (mu held)
  void enqueue(const YamuxHeader& h, std::string_view payload = {}) {
    std::string f = h.encode();
    f.append(payload);
    queued += f.size();
    outQ.push_back(std::move(f));
    writerCv.notify_one();
  }
  void sendFlags(uint32_t id, uint16_t flags, uint32_t delta = 0) {
    enqueue(YamuxHeader{YamuxHeader::WindowUpdate, flags, id, delta});
  }

  void writerLoop() {
    auto self = shared_from_this();
    std::unique_lock l(mu);
    for (;;) {
      writerCv.wait(l, [&] { return !outQ.empty() || closing || closeErr; });
      if (outQ.empty()) {
        // An orderly close ends here: the queue is empty, so the write side can be closed after
        // the last frame.
        if (closing && !writerDone) {
          l.unlock();
          try {
            conn->closeWrite();
          } catch (const std::exception&) {
          }
          l.lock();
        }
        break;
      }
      // Frames that queued up while the last write ran go out in one write: one encrypted
      // message for many small frames instead of one each.
      std::string f = std::move(outQ.front());
      outQ.pop_front();
      // The first frame goes out whatever its size. Frames of 40012, 20012 and 10012 bytes give
      // one write of 60024, and the third waits because 70036 is over the limit.
      while (!outQ.empty() && f.size() + outQ.front().size() <= kCoalesce) {
        f += outQ.front();
        outQ.pop_front();
      }
      l.unlock();
      bool ok = true;
      std::string why;
      try {
        conn->write(ctx, f);
      } catch (const std::exception& e) {
        ok = false;
        why = e.what();
      }
      l.lock();
      queued -= f.size();
      roomCv.notify_all();
      if (!ok) {
        // fail() takes mu itself, so it must be released first.
        l.unlock();
        fail("write: " + why);
        l.lock();
        break;
      }
      if (closeErr && !closing) break;
    }
    writerDone = true;
    closedCv.notify_all();
  }

  // ---- ending
  void failLocked(const std::string& why) {
    if (!closeErr) closeErr = why;
    for (auto& [id, st] : streams) st->cv.notify_all();
    acceptCv.notify_all();
    writerCv.notify_all();
    roomCv.notify_all();
    pingCv.notify_all();
    openCv.notify_all();
    closedCv.notify_all();
  }
  void fail(const std::string& why) {
    {
      std::lock_guard l(mu);
      failLocked(why);
      closing = false;  // nothing more is flushed after a failure
    }
    // Cancelling and resetting release a reader or writer blocked on the connection, so both loops
    // can end.
    ctx->cancel();
    conn->reset(0);
  }

  // The go-away queues behind data already written, so that data still gets a chance to leave.
  // Blocked calls fail at once with "session closed", and a second close returns early. The wait
  // runs on its own thread so that the caller is not held up.
  void close() override {
    std::unique_lock l(mu);
    if (closeErr) return;
    enqueue(YamuxHeader{YamuxHeader::GoAway, 0, 0, 0});
    closing = true;
    failLocked("session closed");
    l.unlock();
    // The go-away gets a moment to leave; a peer that does not read cannot hold us longer.
    auto self = shared_from_this();
    std::thread([self] {
      std::unique_lock l(self->mu);
      self->closedCv.wait_for(l, std::chrono::seconds(2), [&] { return self->writerDone; });
      l.unlock();
      self->ctx->cancel();
      self->conn->reset(0);
    }).detach();
  }

  // Returns true when the session has ended and false when the caller's context ended first.
  bool waitClosed(const Ctx& c) override {
    std::unique_lock l(mu);
    return c->wait(closedCv, l, [&] { return closeErr.has_value(); });
  }
  std::optional<std::string> closeError() override {
    std::lock_guard l(mu);
    return closeErr;
  }
  size_t streamCount() override {
    std::lock_guard l(mu);
    return streams.size();
  }

  // ---- reading
  void readFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      size_t k = conn->read(ctx, buf + got, n - got);
      // A read of 0 is the end of the connection, which is an error for the session even between
      // two frames.
      if (k == 0) throw Error("remote closed the connection");
      got += k;
    }
  }
  // Consumes a payload nobody wants so that the next header is read from the right place. 40000
  // bytes go as 16384, 16384 and 7232.
  void discard(uint32_t n) {
    char tmp[16384];
    while (n > 0) {
      uint32_t k = std::min<uint32_t>(n, sizeof(tmp));
      readFull(tmp, k);
      n -= k;
    }
  }

  void readerLoop() {
    auto self = shared_from_this();
    std::string why;
    try {
      char hb[12];
      for (;;) {
        readFull(hb, 12);
        handle(YamuxHeader::decode(std::string_view(hb, 12)));
      }
    } catch (const std::exception& e) {
      why = e.what();
    }
    {
      std::lock_guard l(mu);
      // A read that failed because we are closing is not the peer's fault.
      if (closeErr) why = *closeErr;
      if (why.rfind("yamux:", 0) == 0 && !closeErr) enqueue(YamuxHeader{YamuxHeader::GoAway, 0, 0, 1});
    }
    if (why.rfind("yamux:", 0) == 0) {
      // Let the go-away naming the protocol error go out first.
      std::unique_lock l(mu);
      // Without this flag the writer would stop after one batch once closeErr is set, possibly
      // before the go-away.
      closing = true;
      failLocked(why);
      closedCv.wait_for(l, std::chrono::seconds(2), [&] { return writerDone; });
    }
    fail(why);
  }

  void maybeRemoveLocked(const std::shared_ptr<StreamState>& st) {
    if (st->removed) return;
    // A stream ends when both sides have sent FIN, or at once on a reset from either side.
    if ((st->localFin || st->resetFlag) && (st->remoteFin || st->resetFlag)) {
      st->removed = true;
      // A stream that ends before its ACK gives its place back, or openStream could wait for an
      // ACK that no longer counts.
      if (st->outbound && !st->acked && unacked > 0) unacked--, openCv.notify_all();
      streams.erase(st->id);
    }
  }

  std::shared_ptr<StreamState> newInboundLocked(uint32_t id) {
    if (id == 0) throw Error("yamux: stream id 0 opened");
    // Clients open odd ids and servers even ones, so a client session accepts id 2 from its peer
    // and rejects 3.
    if ((id % 2 == 1) == client) throw Error("yamux: stream " + std::to_string(id) + " has the wrong parity");
    if (id <= lastInbound || streams.count(id)) throw Error("yamux: stream id " + std::to_string(id) + " reused");
    // Recorded before the limits are checked, so a refused id is used up as well.
    lastInbound = id;
    // Over a limit only this stream is refused with RST; the session goes on, and handle discards
    // any payload that came with the SYN.
    if (closeErr || streams.size() >= cfg.maxStreams || acceptQ.size() >= cfg.acceptBacklog) {
      sendFlags(id, YamuxHeader::RST);
      return nullptr;
    }
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->recvWindow = st->windowSize = cfg.initialWindow;
    st->sendWindow = cfg.initialWindow;
    streams[id] = st;
    acceptQ.push_back(st);
    // The ACK goes out on arrival and does not wait for acceptStream.
    sendFlags(id, YamuxHeader::ACK);
    acceptCv.notify_one();
    return st;
  }

  void handle(const YamuxHeader& h) {
    switch (h.type) {
      case YamuxHeader::Ping: {
        std::lock_guard l(mu);
        if (h.flags & YamuxHeader::SYN)
          enqueue(YamuxHeader{YamuxHeader::Ping, YamuxHeader::ACK, 0, h.length});
        else if ((h.flags & YamuxHeader::ACK) && h.length == pingId)
          pingAnswered = true, pingCv.notify_all();
        return;
      }
      case YamuxHeader::GoAway: {
        std::lock_guard l(mu);
        // Only new outbound streams are refused from now on; existing ones keep working.
        remoteGoAway = true;
        openCv.notify_all();
        return;
      }
      default:
        break;
    }
    // Data and window updates both get here, and either may carry SYN, ACK, FIN or RST.
    std::shared_ptr<StreamState> st;
    bool drop = false;
    {
      std::lock_guard l(mu);
      if (h.flags & YamuxHeader::SYN) {
        st = newInboundLocked(h.stream);
        drop = !st;
      } else {
        auto it = streams.find(h.stream);
        // An unknown id is not an error: frames may still be on their way for a stream already
        // removed here.
        if (it != streams.end()) st = it->second;
      }
      // Checked before the payload is allocated, so the buffer is never larger than the credit
      // granted. Only this thread lowers recvWindow, so the check still holds after mu is
      // released.
      if (st && h.type == YamuxHeader::Data && h.length > st->recvWindow)
        throw Error("yamux: data beyond the window on stream " + std::to_string(h.stream));
      if (st && h.type == YamuxHeader::WindowUpdate) {
        if (st->sendWindow + h.length > 0xffffffffull)
          throw Error("yamux: window overflow on stream " + std::to_string(h.stream));
        // An update on a SYN adds to the starting window: 262144 with a delta of 100 gives 262244.
        st->sendWindow += h.length;
      }
    }
    if (h.type == YamuxHeader::Data && h.length > 0) {
      if (!st || drop) {
        discard(h.length);  // a stream already gone or refused
      } else {
        std::string payload(h.length, '\0');
        // Read without mu, so calls on other streams continue while the payload arrives.
        readFull(payload.data(), h.length);
        std::lock_guard l(mu);
        st->recvWindow -= h.length;
        if (st->readStopped || st->resetFlag) {
          // Nobody reads it: hand the credit straight back so the sender is not stuck.
          st->recvWindow += h.length;
          if (!st->removed) sendFlags(st->id, 0, h.length);
        } else {
          if (st->roff > 0 && st->roff == st->rbuf.size()) st->rbuf.clear(), st->roff = 0;
          st->rbuf += payload;
        }
      }
    }
    if (!st) return;
    std::lock_guard l(mu);
    if ((h.flags & YamuxHeader::ACK) && st->outbound && !st->acked) {
      st->acked = true;
      if (unacked > 0) unacked--;
      openCv.notify_all();
    }
    // Flags come after the payload, so data in a frame that also carries FIN is in rbuf before the
    // reader can see the end.
    if (h.flags & YamuxHeader::FIN) st->remoteFin = true;
    if (h.flags & YamuxHeader::RST) st->resetFlag = true;
    st->cv.notify_all();
    maybeRemoveLocked(st);
  }

  // ---- the user's calls
  quic::StreamPtr openStream(const Ctx& c) override;
  quic::StreamPtr acceptStream(const Ctx& c) override;

  std::chrono::nanoseconds ping(const Ctx& c) override {
    std::unique_lock l(mu);
    if (closeErr) throw Error(*closeErr);
    pingId = randomUniform(0xffffffffu) + 1;
    pingAnswered = false;
    uint32_t mine = pingId;
    // Taken before the frame is queued, so the result includes the wait behind earlier frames.
    int64_t t0 = clock().nowNanos();
    enqueue(YamuxHeader{YamuxHeader::Ping, YamuxHeader::SYN, 0, mine});
    if (!c->wait(pingCv, l, [&] { return (pingAnswered && pingId == mine) || closeErr.has_value(); }))
      throw Error(*c->err());
    if (!pingAnswered) throw Error(*closeErr);
    return std::chrono::nanoseconds(clock().nowNanos() - t0);
  }
};

// What the user holds; dropping it resets the stream unless its write side is closed and
// its read side closed or stopped (then the peer's FIN or RST removes it).
class StreamHandle : public quic::Stream {
 public:
  StreamHandle(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~StreamHandle() override {
    // The handle keeps the session alive through s_, so its mutex still exists here.
    std::lock_guard l(s_->mu);
    if (!st_->removed && !st_->resetFlag && !(st_->localFin && (st_->remoteFin || st_->readStopped))) resetLocked();
  }
  int64_t id() const override { return st_->id; }

  size_t read(const Ctx& ctx, void* buf, size_t n) override {
    std::unique_lock l(s_->mu);
    auto& st = *st_;
    if (!ctx->wait(st.cv, l, [&] {
          return st.roff < st.rbuf.size() || st.remoteFin || st.resetFlag || st.readStopped || s_->closeErr;
        }))
      throw Error(*ctx->err());
    // A reset discards unread bytes, whereas after a FIN or a session error the buffered bytes are
    // still delivered first.
    if (st.resetFlag) throw Error("stream reset");
    if (st.roff < st.rbuf.size()) {
      size_t k = std::min(n, st.rbuf.size() - st.roff);
      std::memcpy(buf, st.rbuf.data() + st.roff, k);
      st.roff += k;
      if (st.roff == st.rbuf.size()) st.rbuf.clear(), st.roff = 0;
      st.consumed += uint32_t(k);
      // Waiting for half a window avoids an update for every small read. With a window of 262144
      // and 131072 read, a maxWindow of at least 524288 gives a delta of 131072 + 262144 = 393216,
      // which brings the credit to the new full window.
      if (!st.removed && !st.remoteFin && st.consumed >= st.windowSize / 2) {
        // Give back what was read, and grow the window while the stream keeps it busy.
        uint32_t delta = st.consumed;
        if (st.windowSize < s_->cfg.maxWindow) {
          uint32_t grown = std::min<uint64_t>(uint64_t(st.windowSize) * 2, s_->cfg.maxWindow);
          delta += grown - st.windowSize;
          st.windowSize = grown;
        }
        st.consumed = 0;
        st.recvWindow += delta;
        s_->sendFlags(st.id, 0, delta);
      }
      return k;
    }
    // An orderly end comes before closeErr, so a finished stream still reads as ended after the
    // session closes.
    if (st.remoteFin || st.readStopped) return 0;
    throw Error(*s_->closeErr);
  }

  // Returns once the data is queued, not when it is sent. With a send window of 262144, 300000
  // bytes become two frames of 131072 and, after a window update, one of 37856. The lock is
  // released between frames so that other streams can interleave.
  void write(const Ctx& ctx, std::string_view data) override {
    auto& st = *st_;
    while (!data.empty()) {
      std::unique_lock l(s_->mu);
      if (!ctx->wait(st.cv, l, [&] { return st.sendWindow > 0 || st.resetFlag || st.localFin || s_->closeErr; }))
        throw Error(*ctx->err());
      check();
      if (!ctx->wait(s_->roomCv, l, [&] { return s_->queued < kMaxQueued || st.resetFlag || s_->closeErr; }))
        throw Error(*ctx->err());
      // Checked again because the second wait released the lock, and the stream or session may
      // have ended meanwhile.
      check();
      uint32_t k = uint32_t(std::min<uint64_t>({st.sendWindow, data.size(), kMaxFrame}));
      st.sendWindow -= k;
      s_->enqueue(YamuxHeader{YamuxHeader::Data, 0, st.id, k}, data.substr(0, k));
      data.remove_prefix(k);
    }
  }

  void closeWrite() override {
    std::lock_guard l(s_->mu);
    auto& st = *st_;
    if (st.localFin || st.resetFlag || st.removed) return;
    st.localFin = true;
    // The FIN queues behind data already written, so the peer gets that data first. It travels on
    // a window update with delta 0.
    if (!s_->closeErr) s_->sendFlags(st.id, YamuxHeader::FIN);
    s_->maybeRemoveLocked(st_);
  }

  void reset(uint64_t) override {
    std::lock_guard l(s_->mu);
    resetLocked();
  }

  // Yamux has no frame for this: the rest of what the peer sends is thrown away as it comes,
  // its credit handed back. A reset here would also take back what we wrote before our FIN
  // (a peer drops unread data on RST), so the stream stays until the peer closes its side.
  void stopSending(uint64_t) override {
    std::lock_guard l(s_->mu);
    auto& st = *st_;
    st.readStopped = true;
    if (!st.rbuf.empty() && !st.removed) s_->sendFlags(st.id, 0, uint32_t(st.rbuf.size() - st.roff));
    st.rbuf.clear(), st.roff = 0;
    st.cv.notify_all();
  }

 private:
  void check() {
    if (st_->resetFlag) throw Error("stream reset");
    if (s_->closeErr) throw Error(*s_->closeErr);
    if (st_->localFin) throw Error("write after close");
  }
  void resetLocked() {
    auto& st = *st_;
    // The stream is already over, so no frame is sent; the flag makes later calls on this handle
    // throw "stream reset".
    if (st.resetFlag || st.removed) {
      st.resetFlag = true;
      return;
    }
    st.resetFlag = true;
    if (!s_->closeErr) s_->sendFlags(st.id, YamuxHeader::RST);
    st.cv.notify_all();
    s_->maybeRemoveLocked(st_);
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<StreamState> st_;
};

quic::StreamPtr Session::openStream(const Ctx& c) {
  std::unique_lock l(mu);
  // Limits streams opened but not yet acknowledged; an ACK, or the end of such a stream, lets a
  // waiting call proceed.
  if (!c->wait(openCv, l, [&] { return unacked < cfg.acceptBacklog || closeErr || remoteGoAway; }))
    throw Error(*c->err());
  if (closeErr) throw Error(*closeErr);
  if (remoteGoAway) throw Error("yamux: the peer is going away");
  if (streams.size() >= cfg.maxStreams) throw Error("yamux: too many streams");
  // Keeps nextId += 2 from wrapping: a client's last id is 0xfffffffd, and the following
  // 0xffffffff is refused.
  if (nextId > 0xfffffffdu) throw Error("yamux: stream ids exhausted");
  auto st = std::make_shared<StreamState>();
  st->id = nextId;
  nextId += 2;
  st->outbound = true;
  st->recvWindow = st->windowSize = cfg.initialWindow;
  st->sendWindow = cfg.initialWindow;
  streams[st->id] = st;
  unacked++;
  // The SYN grants no extra credit, so cfg.initialWindow has to be the window the peer assumes for
  // a new stream. The handle is usable at once, without waiting for the ACK.
  sendFlags(st->id, YamuxHeader::SYN);
  return std::make_shared<StreamHandle>(shared_from_this(), st);
}

quic::StreamPtr Session::acceptStream(const Ctx& c) {
  std::unique_lock l(mu);
  if (!c->wait(acceptCv, l, [&] { return !acceptQ.empty() || closeErr.has_value(); })) throw Error(*c->err());
  // Streams queued before the session ended are still handed out; the error comes once the queue
  // is empty.
  if (acceptQ.empty()) throw Error(*closeErr);
  auto st = acceptQ.front();
  acceptQ.pop_front();
  return std::make_shared<StreamHandle>(shared_from_this(), st);
}

}  // namespace

// Each thread holds a reference, so dropping the returned pointer does not end the session. That
// takes close() or a connection failure.
std::shared_ptr<YamuxSession> YamuxSession::start(quic::StreamPtr conn, bool client, YamuxConfig cfg) {
  auto s = std::make_shared<Session>(std::move(conn), client, cfg);
  std::thread([s] { s->readerLoop(); }).detach();
  std::thread([s] { s->writerLoop(); }).detach();
  return s;
}

}  // namespace th::libp2p
