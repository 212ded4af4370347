// The one module of the QUIC layer that calls the QUIC library (and its TLS glue).
#include "base/quic/endpoint.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/codec.h"
#include "base/quic/debug.h"
#include "base/quic/gro.h"
#include "base/quic/socket.h"

namespace th::quic {
namespace {

// Our connection IDs: 8 bytes keeps the short header within the datagram allowance.
constexpr size_t kCidLen = 8;
// How long a client may take to come back with the token of our Retry.
constexpr auto kRetryTokenLife = std::chrono::seconds(10);
constexpr uint64_t kStreamSendLimit = 8u << 20;
constexpr size_t kMaxReceivedPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
constexpr size_t kChunk = 64 * 1024;

void randomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r <= 0) continue;
    p += r;
    n -= size_t(r);
  }
}

void traceLine(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

std::string key(const uint8_t* d, size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

uint64_t nowTs() { return uint64_t(clock().nowNanos()); }

class EndpointImpl;
class ConnImpl;

// Wakes an endpoint's loop; shared with its connections so a late call after the endpoint
// closed does nothing.
struct Waker {
  std::mutex mu;
  int fd = -1;
  void wake() {
    std::lock_guard l(mu);
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
  }
};

class StreamImpl : public Stream {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> c, int64_t id) : conn(std::move(c)), id_(id) {}
  int64_t id() const override { return id_; }
  size_t read(const Ctx& ctx, void* buf, size_t n) override;
  void write(const Ctx& ctx, std::string_view data) override;
  void closeWrite() override;
  void reset(uint64_t code) override;
  void stopSending(uint64_t code) override;
  // With conn->mu held: ends the read side (STOP_SENDING unless the peer already finished)
  // and drops what was buffered.
  void stopReading(const char* why, uint64_t code);

  std::shared_ptr<ConnImpl> conn;
  int64_t id_;
  // Everything below is guarded by conn->mu.
  std::condition_variable cv;
  std::deque<std::string> recv;
  size_t recvFront = 0;
  bool finRecv = false;
  std::optional<std::string> readErr;
  uint64_t uncredited = 0;
  std::deque<std::pair<uint64_t, std::string>> send;  // (stream offset, bytes), kept until acknowledged
  uint64_t written = 0, sent = 0, acked = 0;
  bool finWanted = false, finSent = false;
  std::optional<std::string> writeErr;
  bool blocked = false, closed = false;
  std::optional<uint64_t> resetWanted, stopWanted;

  bool hasWork() const { return !writeErr && !blocked && (sent < written || (finWanted && !finSent)); }
};

class ConnImpl : public Connection, public PacketTarget, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(EndpointImpl* e, std::shared_ptr<Waker> w, bool server, const Config& c)
      : ep(e), waker(std::move(w)), server_(server), cfg(c) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnImpl*>(r->user_data)->nc; };
    ref.user_data = this;
  }
  ~ConnImpl() override { freeNative(); }

  StreamPtr openStream(const Ctx& ctx) override;
  StreamPtr acceptStream(const Ctx& ctx) override;
  void close(uint64_t code, const std::string& reason) override;
  bool waitClosed(const Ctx& ctx) override {
    std::unique_lock l(mu);
    return ctx->wait(cv, l, [&] { return closeErr.has_value(); });
  }
  std::optional<std::string> closeError() override {
    std::lock_guard l(mu);
    return closeErr;
  }
  std::string peerIdentity() override {
    std::lock_guard l(mu);
    return peerId;
  }
  PeerParams peerParams() override {
    std::lock_guard l(mu);
    return params;
  }
  sockaddr_storage remoteAddr() override { return remote; }
  bool isServer() const override { return server_; }
  bool tunnelMode() const override { return cfg.tunnelMode(); }
  uint64_t packetsReceived() override { return nPackets.load(); }
  uint64_t groBuffersReceived() override { return nGro.load(); }
  uint64_t packetsDropped() override { return queue.dropped(); }
  sockaddr_storage localAddr() override { return local; }

  void sendDatagram(std::string_view payload) override;
  std::string receiveDatagram(const Ctx& ctx) override;
  size_t maxDatagramPayload() override { return peerDatagramMax.load() ? datagramMax.load() : 0; }
  void acceptDatagrams(bool on) override {
    std::lock_guard l(recvMu);
    recvAccepting = on;
    if (!on) {
      recvQ.clear();
      recvBytes = 0;
    }
  }
  size_t pathMaxUdpPayload() override { return pathMax.load(); }
  DatagramCounters datagramCounters() override {
    DatagramCounters d;
    d.queued = dgQueued.load();
    d.sent = dgSent.load();
    d.droppedOnArrival = dgDroppedOnArrival.load();
    d.droppedAtWrite = dgDroppedAtWrite.load();
    d.received = dgReceived.load();
    return d;
  }
  // Loop side, with mu held: recomputes the datagram maximum from the path and the peer.
  void updateDatagramMax();
  // Loop side: the head of the send queue once datagrams too long for `max` are dropped;
  // nullptr when empty. Only the loop pops, so the element stays put while it is used.
  const std::string* datagramHead(size_t max);
  void popDatagram(bool sent);
  size_t datagramsWaiting() {
    std::lock_guard l(sendMu);
    return sendQ.size();
  }
  void receivedDatagram(const uint8_t* data, size_t len);

  bool acceptsGRO() const override { return nc != nullptr && !dead; }
  void handleGROPacket(ReceivedPacket&& p) override;

  void freeNative() {
    if (nc) ngtcp2_conn_del(nc);
    nc = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
  }
  void finish(const std::string& why);  // with mu held

  EndpointImpl* ep;  // used on the loop only; callers wake it through `waker`
  std::shared_ptr<Waker> waker;
  bool server_;
  Config cfg;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* nc = nullptr;  // loop only
  gnutls_session_t tls = nullptr;
  sockaddr_storage remote{}, local{};
  socklen_t remoteLen = 0, localLen = 0;
  PacketQueue queue;
  std::vector<std::string> cids;  // loop only: our connection IDs in the endpoint's table
  bool dead = false;              // loop only
  bool halfOpen = false;          // loop only: accepted, handshake not yet complete
  std::string sourceKey;          // loop only: the source IP an accepted connection counts under
  std::atomic<uint64_t> nPackets{0}, nGro{0};

  // Datagrams: the send and the receive queue, each under its own lock (taken after mu, never
  // before it). The loop pops the send queue; callers push and wait without holding it.
  std::mutex sendMu;
  std::condition_variable sendCv;
  std::deque<std::string> sendQ;          // guarded by sendMu
  std::optional<std::string> sendClosed;  // guarded by sendMu
  std::mutex recvMu;
  std::condition_variable recvCv;
  std::deque<std::string> recvQ;          // guarded by recvMu
  size_t recvBytes = 0;                   // guarded by recvMu: the payload bytes in recvQ
  bool recvAccepting = false;             // guarded by recvMu: off until the owner asks
  std::optional<std::string> recvClosed;  // guarded by recvMu
  std::atomic<bool> dgWakePending{false};
  std::atomic<size_t> datagramMax{0}, pathMax{0};
  std::atomic<uint64_t> peerDatagramMax{0};
  std::atomic<uint64_t> dgQueued{0}, dgSent{0}, dgDroppedOnArrival{0}, dgDroppedAtWrite{0}, dgReceived{0};
  bool dgFirst = false;  // loop only: whether the next packet opens with datagrams
  int dgMisses = 0;      // loop only: packets the head datagram opened without fitting
  // Loop only: the library arms no probe time-out for packets that carry only datagrams, so
  // when all of them are lost nothing is ever acknowledged again. Datagrams leave room in the
  // congestion window for one more packet, and when nothing was acknowledged for a probe
  // time-out, one datagram packet goes out in that room as the probe.
  uint64_t dgInflight = 0, dgProgressTs = 0, dgWakeAt = UINT64_MAX;
  int dgProbes = 0;
  // Loop only: that probe needs room the window may no longer have once a loss shrank it, and
  // an outage (or one lost batch of packets) can take the probe too. So the last datagram
  // packets before the window fills, each own probe, and while the queue runs dry one every
  // probe time-out also carry a frame the library does retransmit: a grant of one more
  // unidirectional stream to the peer (nothing here opens those; the open ones stay capped).
  // When such a packet is lost the library's own probe time-out is armed, and its probes
  // ignore the window.
  uint64_t dgAnchorTs = 0;

  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu
  bool handshakeDone = false;
  std::optional<std::string> closeErr;
  std::string verifyErr;
  std::string expected, peerId;
  PeerParams params;
  std::map<int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> acceptQ;
  struct OpenReq {
    std::shared_ptr<StreamImpl> s;
    bool done = false, abandoned = false;
  };
  std::deque<std::shared_ptr<OpenReq>> openQ;
  std::set<int64_t> dirty;
  std::vector<std::shared_ptr<StreamImpl>> readable;  // streams that got data in this batch of packets
  std::vector<int64_t> sendOrder;
  uint64_t connCredit = 0, remoteStreamCredit = 0, remoteUniCredit = 0;
  uint64_t remoteUniOpen = 0;  // the peer's unidirectional streams not yet closed
  bool unblock = false;
  std::optional<std::pair<uint64_t, std::string>> closeWanted;
};

class EndpointImpl : public Endpoint, public Dispatcher {
 public:
  EndpointImpl(int fd, const Config& c, TlsIdentity t);
  ~EndpointImpl() override { close(); }

  ConnPtr dial(const Ctx& ctx, const std::string& host, uint16_t port, const std::string& expected) override;
  ConnPtr accept(const Ctx& ctx) override;
  void sendProbe(const std::string& host, uint16_t port, std::string_view data) override;
  void close() override;
  void abandon() override {
    silent = true;
    close();
  }
  uint16_t port() override {
    auto& a = sock->localAddr();
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }
  int socketFd() override { return sock->fd(); }
  EndpointStats stats() override {
    std::lock_guard l(statsMu);
    EndpointStats s = st;
    s.halfOpen = halfOpenNow.load();
    s.accepted = acceptedNow.load();
    s.receiveCalls = sock->receiveCalls();
    s.sharedGRO = sharedBuffers();
    s.copiedGRO = copiedBuffers();
    s.rxGRO = sock->rxGRO();
    s.txGSO = sock->txGSO();
    return s;
  }

  void wake() { waker->wake(); }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      commands.push_back(std::move(fn));
    }
    wake();
  }

  // loop side
  PacketTarget* lookup(std::string_view cid) override {
    auto it = byCid.find(std::string(cid));
    return it == byCid.end() ? nullptr : it->second.get();
  }
  void handleOrdinary(ReceivedPacket&& p) override;
  void run();
  void processQueue(ConnImpl* c);
  void service(ConnImpl* c, uint64_t ts);
  void writeConn(ConnImpl* c, uint64_t ts);
  void closeConn(ConnImpl* c, const std::string& why, ngtcp2_connection_close_error* ccerr);
  void closeLiberr(ConnImpl* c, int rv);
  bool setupConn(const std::shared_ptr<ConnImpl>& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                 const ngtcp2_pkt_hd* hd, const ngtcp2_cid* retryOdcid = nullptr);
  void registerCid(ConnImpl* c, const std::string& cid);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const ReceivedPacket& p);
  void sendStatelessReset(const ReceivedPacket& p, std::string_view dcid);
  void sendRaw(ConnImpl* c, const uint8_t* d, size_t n, size_t seg, uint8_t ecn);
  std::shared_ptr<ConnImpl> find(ConnImpl* c) {
    auto it = byPtr.find(c);
    return it == byPtr.end() ? nullptr : it->second;
  }
  // Loop side: a connection joins / leaves the tables and the counts of accepted ones.
  void track(const std::shared_ptr<ConnImpl>& c);
  void untrack(ConnImpl* c);
  // Loop side: whether a new Initial from `p` may make a connection; sends a Retry instead
  // when too many handshakes are open. `odcid` is set from a valid Retry token.
  bool admitInitial(const ReceivedPacket& p, const ngtcp2_pkt_hd& hd, std::optional<ngtcp2_cid>& odcid);
  void handshakeDone(ConnImpl* c) {
    if (c->halfOpen) {
      c->halfOpen = false;
      halfOpenCount--;
      halfOpenNow = halfOpenCount;
    }
  }

  Config cfg;
  TlsIdentity tlsId;
  gnutls_certificate_credentials_t cred = nullptr;
  std::unique_ptr<UdpSocket> sock;
  int efd = -1;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  uint8_t resetSecret[32];
  uint8_t tokenSecret[32];
  std::thread loop;
  std::atomic<bool> stopping{false}, silent{false};

  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu
  std::vector<std::function<void()>> commands;
  std::deque<std::shared_ptr<ConnImpl>> acceptQ;
  bool closed = false;

  // loop only
  std::vector<std::shared_ptr<ConnImpl>> conns;
  std::unordered_map<ConnImpl*, std::shared_ptr<ConnImpl>> byPtr;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> byCid;
  std::unordered_map<std::string, size_t> perSource;  // accepted connections by source IP
  size_t acceptedCount = 0, halfOpenCount = 0;
  size_t forgottenSinceTrim = 0;
  std::vector<ConnImpl*> touched;

  std::mutex statsMu;
  EndpointStats st;
  std::atomic<uint64_t> halfOpenNow{0}, acceptedNow{0};
};

void ConnImpl::handleGROPacket(ReceivedPacket&& p) {
  nGro++;
  queue.handleGROPacket(std::move(p));
  if (std::find(ep->touched.begin(), ep->touched.end(), this) == ep->touched.end()) ep->touched.push_back(this);
}

// ---- callbacks (loop thread, with the connection's mu held) ----

ConnImpl* C(void* user) { return static_cast<ConnImpl*>(user); }

void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  ConnImpl* c = C(user);
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->resetSecret, sizeof(c->ep->resetSecret), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->registerCid(c, key(cid->data, cid->datalen));
  return 0;
}

int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  ConnImpl* c = C(user);
  std::string k = key(cid->data, cid->datalen);
  c->ep->byCid.erase(k);
  std::erase(c->cids, k);
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn* nc, void* user) {
  ConnImpl* c = C(user);
  c->ep->handshakeDone(c);
  if (!c->server_) {
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 ||
        std::string_view(reinterpret_cast<char*>(alpn.data), alpn.size) != c->ep->tlsId.alpn) {
      c->verifyErr = "tls: the peer did not select the application protocol " + c->ep->tlsId.alpn;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(nc)) {
    PeerParams& q = c->params;
    q.initialMaxStreamsBidi = p->initial_max_streams_bidi;
    q.initialMaxStreamsUni = p->initial_max_streams_uni;
    q.initialMaxStreamDataBidiLocal = p->initial_max_stream_data_bidi_local;
    q.initialMaxStreamDataBidiRemote = p->initial_max_stream_data_bidi_remote;
    q.initialMaxStreamDataUni = p->initial_max_stream_data_uni;
    q.initialMaxData = p->initial_max_data;
    q.maxIdleTimeoutNanos = p->max_idle_timeout;
    q.maxAckDelayNanos = p->max_ack_delay;
    q.maxDatagramFrameSize = p->max_datagram_frame_size;
    c->peerDatagramMax = p->max_datagram_frame_size;
  }
  c->updateDatagramMax();
  c->handshakeDone = true;
  c->cv.notify_all();
  if (c->server_) {
    std::lock_guard l(c->ep->mu);
    if (auto self = c->ep->find(c)) c->ep->acceptQ.push_back(self);
    c->ep->cv.notify_all();
  }
  return 0;
}

std::shared_ptr<StreamImpl> streamOf(ConnImpl* c, int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

// The second-lowest bit of a stream ID marks a unidirectional stream.
bool isUni(int64_t id) { return id & 2; }

int cbStreamOpen(ngtcp2_conn* nc, int64_t id, void* user) {
  ConnImpl* c = C(user);
  auto s = std::make_shared<StreamImpl>(c->shared_from_this(), id);
  c->streams[id] = s;
  if (isUni(id) && !ngtcp2_conn_is_local_stream(nc, id) && ++c->remoteUniOpen > c->cfg.maxIncomingUniStreams) {
    // Over the number the peer may hold open at once (the grants that keep datagrams probed
    // raise the library's count): asked to stop, never handed out.
    s->readErr = "stream refused";
    s->stopWanted = 0;
    c->dirty.insert(id);
    return 0;
  }
  c->acceptQ.push_back(s);
  c->cv.notify_all();
  return 0;
}

int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* user,
                     void*) {
  ConnImpl* c = C(user);
  auto s = streamOf(c, id);
  if (!s) return 0;
  if (len > 0 && !s->readErr) s->recv.emplace_back(reinterpret_cast<const char*>(data), len);
  if (len > 0 && s->readErr) {
    // Nobody reads any more: keep the window open so the connection does not stall.
    s->uncredited += len;
    c->connCredit += len;
    c->dirty.insert(id);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finRecv = true;
  // Readers are woken once per batch of packets (processQueue), not once per packet.
  if (std::find(c->readable.begin(), c->readable.end(), s) == c->readable.end()) c->readable.push_back(s);
  return 0;
}

int cbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto s = streamOf(C(user), id);
  if (!s) return 0;
  // A writer waits only at a full send buffer; it is woken once an eighth of it is free
  // again, so it queues large pieces instead of one per acknowledgement.
  uint64_t wake = kStreamSendLimit - kStreamSendLimit / 8;
  bool waiting = s->written - s->acked > wake;
  s->acked = std::max(s->acked, offset + len);
  while (!s->send.empty() && s->send.front().first + s->send.front().second.size() <= s->acked) s->send.pop_front();
  if (waiting && s->written - s->acked <= wake) s->cv.notify_all();
  return 0;
}

int cbStreamClose(ngtcp2_conn* nc, uint32_t, int64_t id, uint64_t code, void* user, void*) {
  ConnImpl* c = C(user);
  auto s = streamOf(c, id);
  if (s) {
    s->closed = true;
    if (!s->finRecv && !s->readErr) s->readErr = "stream closed";
    if (!(s->finWanted && s->finSent) && !s->writeErr) s->writeErr = "stream closed";
    s->send.clear();
    s->cv.notify_all();
    c->streams.erase(id);
  }
  if (!ngtcp2_conn_is_local_stream(nc, id)) {
    if (!isUni(id)) {
      c->remoteStreamCredit++;
    } else {
      c->remoteUniCredit++;
      if (c->remoteUniOpen) c->remoteUniOpen--;
    }
  }
  return 0;
}

int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto s = streamOf(C(user), id);
  if (!s) return 0;
  s->readErr = sprintf("stream reset by peer (error code %d)", code);
  s->recv.clear();
  s->recvFront = 0;
  s->cv.notify_all();
  return 0;
}

int cbExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  ConnImpl* c = C(user);
  if (auto s = streamOf(c, id)) {
    s->blocked = false;
    c->dirty.insert(id);
  }
  return 0;
}

int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  C(user)->receivedDatagram(data, len);
  return 0;
}

int cbExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
  C(user)->waker->wake();
  return 0;
}

int verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnImpl* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c->verifyErr = "peer certificate: none presented";
    return -1;
  }
  std::vector<std::string> chain;
  for (unsigned i = 0; i < n; i++) chain.emplace_back(reinterpret_cast<char*>(certs[i].data), certs[i].size);
  try {
    if (!c->ep->tlsId.verify) throw Error("peer certificate: no verifier configured");
    c->peerId = c->ep->tlsId.verify(chain, c->expected);
  } catch (const std::exception& e) {
    c->verifyErr = e.what();
    return -1;
  }
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cbRand;
  cb.get_new_connection_id = cbNewCid;
  cb.remove_connection_id = cbRemoveCid;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.stream_open = cbStreamOpen;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAcked;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.extend_max_stream_data = cbExtendStreamData;
  cb.extend_max_local_streams_bidi = cbExtendStreams;
  cb.recv_datagram = cbRecvDatagram;
  return cb;
}

// ---- streams (caller threads) ----

size_t StreamImpl::read(const Ctx& ctx, void* buf, size_t n) {
  std::unique_lock l(conn->mu);
  if (!ctx->wait(cv, l, [&] { return !recv.empty() || finRecv || readErr || conn->closeErr; }))
    throw Error(*ctx->err());
  if (readErr) throw Error(*readErr);
  if (!recv.empty()) {
    size_t got = 0;
    auto* out = static_cast<char*>(buf);
    while (got < n && !recv.empty()) {
      std::string& f = recv.front();
      size_t k = std::min(n - got, f.size() - recvFront);
      std::memcpy(out + got, f.data() + recvFront, k);
      got += k;
      recvFront += k;
      if (recvFront == f.size()) {
        recv.pop_front();
        recvFront = 0;
      }
    }
    uncredited += got;
    conn->connCredit += got;
    conn->dirty.insert(id_);
    // The loop hands credit back whenever it runs; it is woken for it only once an eighth of
    // a window is due. A sender stalled at its window has sent a whole window, so a reader
    // that read it all always reaches that step.
    bool due = uncredited >= conn->cfg.initialStreamReceiveWindow / 8 ||
               conn->connCredit >= conn->cfg.initialConnectionReceiveWindow / 8;
    l.unlock();
    if (due) conn->waker->wake();
    return got;
  }
  if (finRecv) return 0;
  throw Error(*conn->closeErr);
}

void StreamImpl::write(const Ctx& ctx, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    std::unique_lock l(conn->mu);
    if (!ctx->wait(cv, l, [&] { return written - acked < kStreamSendLimit || writeErr || conn->closeErr; }))
      throw Error(*ctx->err());
    if (writeErr) throw Error(*writeErr);
    if (conn->closeErr) throw Error(*conn->closeErr);
    if (finWanted) throw Error("write on a stream whose sending side is closed");
    size_t k = std::min<uint64_t>({data.size() - off, kStreamSendLimit - (written - acked), kChunk});
    send.emplace_back(written, std::string(data.substr(off, k)));
    written += k;
    off += k;
    conn->dirty.insert(id_);
    l.unlock();
    conn->waker->wake();
  }
}

void StreamImpl::closeWrite() {
  {
    std::lock_guard l(conn->mu);
    if (finWanted || writeErr) return;
    finWanted = true;
    conn->dirty.insert(id_);
  }
  conn->waker->wake();
}

void StreamImpl::stopReading(const char* why, uint64_t code) {
  if (finRecv && recv.empty()) return;  // the peer finished and everything was read
  if (!readErr) readErr = why;
  // What nobody will read is credited back at once, so the connection's window stays open.
  uint64_t buffered = 0;
  for (auto& f : recv) buffered += f.size();
  buffered -= recvFront;
  recv.clear();
  recvFront = 0;
  conn->connCredit += buffered;
  if (!finRecv && !closed) stopWanted = code;
}

void StreamImpl::reset(uint64_t code) {
  {
    std::lock_guard l(conn->mu);
    if (!writeErr) writeErr = "stream reset";
    resetWanted = code;
    // A reset abandons both directions: the peer is asked to stop sending as well.
    stopReading("stream reset", code);
    conn->dirty.insert(id_);
    cv.notify_all();
  }
  conn->waker->wake();
}

void StreamImpl::stopSending(uint64_t code) {
  {
    std::lock_guard l(conn->mu);
    stopReading("stream stopped", code);
    conn->dirty.insert(id_);
    cv.notify_all();
  }
  conn->waker->wake();
}

// ---- connections (caller threads) ----

StreamPtr ConnImpl::openStream(const Ctx& ctx) {
  auto req = std::make_shared<OpenReq>();
  {
    std::lock_guard l(mu);
    if (closeErr) throw Error(*closeErr);
    openQ.push_back(req);
  }
  waker->wake();
  std::unique_lock l(mu);
  if (!ctx->wait(cv, l, [&] { return req->done || closeErr; })) {
    req->abandoned = true;
    if (req->s) {
      req->s->resetWanted = 0;
      dirty.insert(req->s->id_);
    }
    throw Error(*ctx->err());
  }
  if (!req->done) throw Error(*closeErr);
  return req->s;
}

StreamPtr ConnImpl::acceptStream(const Ctx& ctx) {
  std::unique_lock l(mu);
  if (!ctx->wait(cv, l, [&] { return !acceptQ.empty() || closeErr; })) throw Error(*ctx->err());
  if (acceptQ.empty()) throw Error(*closeErr);
  auto s = acceptQ.front();
  acceptQ.pop_front();
  return s;
}

void ConnImpl::close(uint64_t code, const std::string& reason) {
  {
    std::lock_guard l(mu);
    if (closeErr || closeWanted) return;
    closeWanted = std::make_pair(code, reason);
  }
  waker->wake();
}

void ConnImpl::finish(const std::string& why) {
  if (!closeErr) closeErr = why;
  for (auto& [id, s] : streams) {
    if (!s->readErr && !s->finRecv) s->readErr = why;
    if (!s->writeErr) s->writeErr = why;
    s->cv.notify_all();
  }
  for (auto& s : acceptQ) s->cv.notify_all();
  cv.notify_all();
  {
    std::lock_guard l(sendMu);
    if (!sendClosed) sendClosed = closeErr;
    sendCv.notify_all();
  }
  {
    std::lock_guard l(recvMu);
    if (!recvClosed) recvClosed = closeErr;
    recvCv.notify_all();
  }
}

// ---- datagrams ----

size_t varintLen(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// The longest payload whose DATAGRAM frame (type, length field, payload) fits in `room`.
size_t payloadWithin(size_t room) {
  if (room < 2) return 0;
  size_t best = 0;
  for (size_t l : {1, 2, 4, 8})
    if (room > l && varintLen(room - 1 - l) <= l) best = std::max(best, room - 1 - l);
  return best;
}

void ConnImpl::updateDatagramMax() {
  if (!nc) return;
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(nc);
  pathMax = path;
  // The short header (first byte, destination connection ID, packet number of up to 4 bytes),
  // the AEAD tag and the frame's type and 2-byte length: 37 bytes for IDs of up to 13 bytes.
  size_t dcidLen = 0;
  ngtcp2_cid_token toks[8];
  if (ngtcp2_conn_get_num_active_dcid(nc) <= 8) {
    size_t n = ngtcp2_conn_get_active_dcid(nc, toks);
    for (size_t i = 0; i < n; i++) dcidLen = std::max(dcidLen, toks[i].cid.datalen);
  } else {
    dcidLen = NGTCP2_MAX_CIDLEN;
  }
  size_t allowance = std::max<size_t>(37, 1 + dcidLen + 4 + 16 + 1 + 2);
  size_t m = path > allowance ? path - allowance : 0;
  uint64_t peer = peerDatagramMax.load();
  m = std::min(m, payloadWithin(size_t(std::min<uint64_t>(peer, 1u << 20))));
  datagramMax = m;
}

void ConnImpl::sendDatagram(std::string_view payload) {
  std::unique_lock l(sendMu);
  if (sendClosed) throw Error(*sendClosed);
  if (peerDatagramMax.load() == 0) throw Error("datagram support disabled");
  size_t max = datagramMax.load();
  if (payload.size() > max) throw DatagramTooLarge(max);
  sendCv.wait(l, [&] { return sendQ.size() < kDatagramSendQueue || sendClosed; });
  if (sendClosed) throw Error(*sendClosed);
  sendQ.emplace_back(payload);
  dgQueued++;
  l.unlock();
  if (!dgWakePending.exchange(true)) waker->wake();
}

std::string ConnImpl::receiveDatagram(const Ctx& ctx) {
  if (!cfg.enableDatagrams) throw Error("datagram support disabled");
  std::unique_lock l(recvMu);
  if (!ctx->wait(recvCv, l, [&] { return !recvQ.empty() || recvClosed; })) {
    if (!recvQ.empty()) recvCv.notify_one();  // the wake-up meant for us goes to another reader
    throw Error(*ctx->err());
  }
  if (recvQ.empty()) throw Error(*recvClosed);
  std::string d = std::move(recvQ.front());
  recvQ.pop_front();
  recvBytes -= d.size();
  return d;
}

void ConnImpl::receivedDatagram(const uint8_t* data, size_t len) {
  {
    std::lock_guard l(recvMu);
    if (!recvAccepting || recvQ.size() >= kDatagramReceiveQueue || recvBytes + len > kDatagramReceiveBytes) {
      dgDroppedOnArrival++;
      debugf("Discarding received DATAGRAM frame (%d bytes payload)", len);
      return;
    }
    recvQ.emplace_back(reinterpret_cast<const char*>(data), len);
    recvBytes += len;
    dgReceived++;
  }
  recvCv.notify_one();
}

const std::string* ConnImpl::datagramHead(size_t max) {
  std::lock_guard l(sendMu);
  bool freed = false;
  while (!sendQ.empty() && sendQ.front().size() > max) {
    sendQ.pop_front();
    dgDroppedAtWrite++;
    freed = true;
  }
  if (freed) sendCv.notify_all();
  return sendQ.empty() ? nullptr : &sendQ.front();
}

void ConnImpl::popDatagram(bool sent) {
  {
    std::lock_guard l(sendMu);
    sendQ.pop_front();
  }
  (sent ? dgSent : dgDroppedAtWrite)++;
  dgMisses = 0;
  sendCv.notify_one();
}

// ---- the endpoint ----

// The QUIC library always announces that peers may grease the fixed bit, so coalesced
// buffers are told apart by their connection IDs alone.
EndpointImpl::EndpointImpl(int fd, const Config& c, TlsIdentity t) : Dispatcher(kCidLen, false), cfg(c), tlsId(std::move(t)) {
  randomBytes(resetSecret, sizeof(resetSecret));
  randomBytes(tokenSecret, sizeof(tokenSecret));
  if (gnutls_certificate_allocate_credentials(&cred) != 0) throw Error("tls: cannot allocate credentials");
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(tlsId.certDer.data()), unsigned(tlsId.certDer.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(tlsId.keyDer.data()), unsigned(tlsId.keyDer.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0) {
    gnutls_certificate_free_credentials(cred);
    ::close(fd);
    throw Error(std::string("tls: load certificate: ") + gnutls_strerror(rv));
  }
  gnutls_certificate_set_verify_function(cred, verifyPeer);
  sock = std::make_unique<UdpSocket>(fd);
  efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  waker->fd = efd;
  if (cfg.tunnelMode()) debugf("enabled tunnel optimizations for datagram traffic");
  loop = std::thread([this] { run(); });
}

void EndpointImpl::close() {
  {
    std::lock_guard l(mu);
    if (closed) return;
    closed = true;
  }
  stopping = true;
  wake();
  if (loop.joinable()) loop.join();
  sock.reset();
  {
    std::lock_guard l(waker->mu);
    waker->fd = -1;
  }
  if (efd >= 0) ::close(efd);
  efd = -1;
  if (cred) gnutls_certificate_free_credentials(cred);
  cred = nullptr;
}

void EndpointImpl::registerCid(ConnImpl* c, const std::string& cid) {
  if (auto self = find(c)) {
    byCid[cid] = self;
    c->cids.push_back(cid);
  }
}

namespace {
ngtcp2_path pathOf(ConnImpl* c) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<sockaddr*>(&c->local);
  p.local.addrlen = c->localLen;
  p.remote.addr = reinterpret_cast<sockaddr*>(&c->remote);
  p.remote.addrlen = c->remoteLen;
  return p;
}
}  // namespace

bool EndpointImpl::setupConn(const std::shared_ptr<ConnImpl>& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                             const ngtcp2_pkt_hd* hd, const ngtcp2_cid* retryOdcid) {
  uint64_t ts = nowTs();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  switch (c->cfg.congestion) {
    case Config::Congestion::Reno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case Config::Congestion::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Config::Congestion::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case Config::Congestion::Bbr2: s.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  s.max_window = c->cfg.maxConnectionReceiveWindow;
  s.max_stream_window = c->cfg.maxStreamReceiveWindow;
  s.ack_thresh = c->cfg.ackThreshold();
  s.handshake_timeout = uint64_t(c->cfg.handshakeIdleTimeout.count());
  s.no_pmtud = c->cfg.disablePathMTUDiscovery ? 1 : 0;
  // ngtcp2 starts a path at 1,200 bytes and lets discovery raise it; without discovery the
  // configured initial packet size holds for the connection's life.
  if (c->cfg.disablePathMTUDiscovery) {
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = c->cfg.initialPacketSize;
  }
  s.rand_ctx.native_handle = nullptr;
  uint32_t v1 = NGTCP2_PROTO_VER_V1;
  s.preferred_versions = &v1;
  s.preferred_versionslen = 1;
  s.other_versions = &v1;
  s.other_versionslen = 1;
  if (debugOn() && std::getenv("QUIC_DEBUG_TRACE"))
    s.log_printf = traceLine;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = c->cfg.maxIncomingStreams;
  p.initial_max_streams_uni = c->cfg.maxIncomingUniStreams;
  p.initial_max_stream_data_bidi_local = c->cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = c->cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_uni = c->cfg.initialStreamReceiveWindow;
  p.initial_max_data = c->cfg.initialConnectionReceiveWindow;
  p.max_idle_timeout = uint64_t(c->cfg.maxIdleTimeout.count());
  p.max_ack_delay = uint64_t(std::chrono::nanoseconds(kMaxAckDelay).count());
  p.max_datagram_frame_size = c->cfg.enableDatagrams ? kMaxDatagramFrameSize : 0;
  p.active_connection_id_limit = 4;
  // No peer needs to send packets larger than the largest path MTU probe; the limit also
  // bounds what the receive queue of datagrams can hold.
  p.max_udp_payload_size = kMaxReceivedPacket;

  ngtcp2_path path = pathOf(c.get());
  ngtcp2_callbacks cb = callbacks(c->server_);
  int rv;
  if (c->server_) {
    p.original_dcid = hd->dcid;
    if (retryOdcid) {
      // The client came back with our Retry token: its first Initial named the original ID.
      p.original_dcid = *retryOdcid;
      p.retry_scid = hd->dcid;
      p.retry_scid_present = 1;
    }
    s.token = hd->token;
    rv = ngtcp2_conn_server_new(&c->nc, dcid, scid, &path, hd->version, &cb, &s, &p, nullptr, c.get());
  } else {
    rv = ngtcp2_conn_client_new(&c->nc, dcid, scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
  }
  if (rv != 0) {
    c->nc = nullptr;
    return false;
  }
  if (gnutls_init(&c->tls, (c->server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    c->tls = nullptr;
    return false;
  }
  rv = c->server_ ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c->tls);
  if (rv != 0) return false;
  if (gnutls_priority_set_direct(c->tls,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                 "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0)
    return false;
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (c->server_) gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(tlsId.alpn.data()), unsigned(tlsId.alpn.size())};
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  if (c->cfg.keepAlivePeriod.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->nc, uint64_t(c->cfg.keepAlivePeriod.count()));
  track(c);
  registerCid(c.get(), key(scid->data, scid->datalen));
  return true;
}

std::string sourceKeyOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    auto& v = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  auto& v = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

void EndpointImpl::track(const std::shared_ptr<ConnImpl>& c) {
  conns.push_back(c);
  byPtr[c.get()] = c;
  if (!c->server_) return;
  c->halfOpen = true;
  c->sourceKey = sourceKeyOf(c->remote);
  perSource[c->sourceKey]++;
  acceptedCount++;
  halfOpenCount++;
  halfOpenNow = halfOpenCount;
  acceptedNow = acceptedCount;
}

void EndpointImpl::untrack(ConnImpl* c) {
  for (auto& k : c->cids) byCid.erase(k);
  c->cids.clear();
  if (c->server_ && !c->sourceKey.empty()) {
    auto it = perSource.find(c->sourceKey);
    if (it != perSource.end() && --it->second == 0) perSource.erase(it);
    c->sourceKey.clear();
    acceptedCount--;
    acceptedNow = acceptedCount;
    handshakeDone(c);
  }
  forgottenSinceTrim++;
  byPtr.erase(c);
}

bool EndpointImpl::admitInitial(const ReceivedPacket& p, const ngtcp2_pkt_hd& hd, std::optional<ngtcp2_cid>& odcid) {
  auto drop = [&] {
    std::lock_guard l(statsMu);
    st.initialsDropped++;
    return false;
  };
  if (acceptedCount >= cfg.maxConnections) return drop();
  auto src = perSource.find(sourceKeyOf(p.remote));
  if (src != perSource.end() && src->second >= cfg.maxConnectionsPerAddress) return drop();
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid o;
    if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, tokenSecret, sizeof(tokenSecret),
                                         hd.version, reinterpret_cast<const sockaddr*>(&p.remote), p.remoteLen,
                                         &hd.dcid, uint64_t(std::chrono::nanoseconds(kRetryTokenLife).count()),
                                         nowTs()) != 0)
      return drop();
    odcid = o;
    // The source address is proven; the handshakes it may open are still bounded.
    return halfOpenCount < cfg.maxHalfOpen ? true : drop();
  }
  if (halfOpenCount < cfg.retryAbove) return true;
  // Too many handshakes open: the client proves its address before it gets any state.
  ngtcp2_cid rscid;
  rscid.datalen = kCidLen;
  randomBytes(rscid.data, rscid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tl = ngtcp2_crypto_generate_retry_token(token, tokenSecret, sizeof(tokenSecret), hd.version,
                                               reinterpret_cast<const sockaddr*>(&p.remote), p.remoteLen, &rscid,
                                               &hd.dcid, nowTs());
  if (tl < 0) return drop();
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &rscid, &hd.dcid, token, size_t(tl));
  if (n > 0) sock->send(reinterpret_cast<const sockaddr*>(&p.remote), p.remoteLen, buf, size_t(n), 0, 0);
  std::lock_guard l(statsMu);
  st.retriesSent++;
  return false;
}

// A socket bound to the wildcard address sends from the address the route picks; the
// connection's path must name that one, as received packets do.
void localFor(sockaddr_storage& local, const sockaddr_storage& to, socklen_t toLen) {
  bool wildcard = local.ss_family == AF_INET
                      ? reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr == htonl(INADDR_ANY)
                      : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr);
  if (!wildcard) return;
  int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage got{};
  socklen_t gl = sizeof(got);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), toLen) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0 && got.ss_family == local.ss_family) {
    if (got.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(local).sin_addr = reinterpret_cast<sockaddr_in&>(got).sin_addr;
    else
      reinterpret_cast<sockaddr_in6&>(local).sin6_addr = reinterpret_cast<sockaddr_in6&>(got).sin6_addr;
  }
  ::close(fd);
}

ConnPtr EndpointImpl::dial(const Ctx& ctx, const std::string& host, uint16_t port, const std::string& expected) {
  socklen_t len = 0;
  auto to = socketAddress(host, port, &len);
  if (!to) throw Error("dial: bad address " + host);
  auto c = std::make_shared<ConnImpl>(this, waker, false, cfg);
  c->remote = *to;
  c->remoteLen = len;
  c->local = sock->localAddr();
  c->localLen = sock->localAddrLen();
  localFor(c->local, *to, len);
  c->expected = expected;
  post([this, c] {
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randomBytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    randomBytes(scid.data, scid.datalen);
    std::lock_guard l(c->mu);
    if (!setupConn(c, &dcid, &scid, nullptr)) {
      c->freeNative();
      c->finish("dial: cannot set up the connection");
    }
  });
  std::unique_lock l(c->mu);
  if (!ctx->wait(c->cv, l, [&] { return c->handshakeDone || c->closeErr; })) {
    l.unlock();
    c->close(0, "");
    throw Error("dial: " + *ctx->err());
  }
  if (c->closeErr) throw Error(*c->closeErr);
  return c;
}

ConnPtr EndpointImpl::accept(const Ctx& ctx) {
  std::unique_lock l(mu);
  if (!ctx->wait(cv, l, [&] { return !acceptQ.empty() || closed; })) throw Error(*ctx->err());
  if (acceptQ.empty()) throw Error("endpoint closed");
  auto c = acceptQ.front();
  acceptQ.pop_front();
  return c;
}

void EndpointImpl::sendProbe(const std::string& host, uint16_t port, std::string_view data) {
  socklen_t len = 0;
  auto to = socketAddress(host, port, &len);
  if (!to) throw Error("probe: bad address " + host);
  post([this, to = *to, len, d = std::string(data)] {
    sock->send(reinterpret_cast<const sockaddr*>(&to), len, reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0, 0);
    std::lock_guard l(statsMu);
    st.sendCalls++;
    st.packetsSent++;
  });
}

void EndpointImpl::sendRaw(ConnImpl* c, const uint8_t* d, size_t n, size_t seg, uint8_t ecn) {
  sock->send(reinterpret_cast<sockaddr*>(&c->remote), c->remoteLen, d, n, seg, ecn);
  std::lock_guard l(statsMu);
  st.sendCalls++;
  st.packetsSent += seg ? (n + seg - 1) / seg : 1;
}

void EndpointImpl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const ReceivedPacket& p) {
  uint8_t buf[1500];
  uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
  uint8_t r;
  randomBytes(&r, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, sv, 1);
  if (n > 0) sock->send(reinterpret_cast<const sockaddr*>(&p.remote), p.remoteLen, buf, size_t(n), 0, 0);
}

void EndpointImpl::sendStatelessReset(const ReceivedPacket& p, std::string_view dcid) {
  // Only in answer to packets large enough that the reset can be smaller (no reset loops).
  if (p.len < 43) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, reinterpret_cast<const uint8_t*>(dcid.data()), dcid.size());
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret, sizeof(resetSecret), &cid) != 0) return;
  uint8_t rnd[64];
  size_t rlen = std::min<size_t>(sizeof(rnd), p.len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  randomBytes(rnd, rlen);
  uint8_t buf[128];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rnd, rlen);
  if (n > 0) sock->send(reinterpret_cast<const sockaddr*>(&p.remote), p.remoteLen, buf, size_t(n), 0, 0);
}

void EndpointImpl::handleOrdinary(ReceivedPacket&& p) {
  // The QUIC library asserts on an empty datagram; one from the network must not end us.
  if (p.len == 0) {
    release(p.buffer);
    return;
  }
  std::string_view dcid;
  if (destinationCid(p.data, p.len, kCidLen, dcid, false)) {
    auto it = byCid.find(std::string(dcid));
    if (it != byCid.end() && !it->second->dead) {
      ConnImpl* c = it->second.get();
      c->queue.push(std::move(p));
      if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
      return;
    }
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, p.data, p.len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, p);
  } else if (rv == 0 && (p.data[0] & 0x80)) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, p.data, p.len) == 0 && !stopping) {
      if (hd.version != NGTCP2_PROTO_VER_V1) {
        sendVersionNegotiation(vc, p);
      } else if (std::optional<ngtcp2_cid> odcid; admitInitial(p, hd, odcid)) {
        auto c = std::make_shared<ConnImpl>(this, waker, true, cfg);
        std::memcpy(&c->remote, &p.remote, p.remoteLen);
        c->remoteLen = p.remoteLen;
        std::memcpy(&c->local, &p.local, p.localLen);
        c->localLen = p.localLen;
        ngtcp2_cid scid;
        scid.datalen = kCidLen;
        randomBytes(scid.data, scid.datalen);
        bool ok;
        {
          std::lock_guard l(c->mu);
          ok = setupConn(c, &hd.scid, &scid, &hd, odcid ? &*odcid : nullptr);
        }
        if (ok) {
          registerCid(c.get(), key(hd.dcid.data, hd.dcid.datalen));
          c->queue.push(std::move(p));
          touched.push_back(c.get());
          return;
        }
        c->freeNative();
        std::erase(conns, c);
        untrack(c.get());
      }
    }
  } else if (rv == 0 && dcid.size() == kCidLen) {
    sendStatelessReset(p, dcid);
  }
  release(p.buffer);
}

void EndpointImpl::closeConn(ConnImpl* c, const std::string& why, ngtcp2_connection_close_error* ccerr) {
  if (c->dead) return;
  if (ccerr && c->nc && !ngtcp2_conn_is_in_draining_period(c->nc)) {
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(c->nc, &ps.path, &pi, buf, sizeof(buf), ccerr, nowTs());
    if (n > 0) sendRaw(c, buf, size_t(n), 0, 0);
  }
  c->dead = true;
  c->finish(c->verifyErr.empty() ? why : c->verifyErr);
}

void EndpointImpl::closeLiberr(ConnImpl* c, int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c->nc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    why = sprintf("tls handshake failed (alert %d)", int(alert));
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    closeConn(c, "no common QUIC version with the peer", nullptr);
    return;
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    closeConn(c, "timeout: no recent network activity", nullptr);
    return;
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    closeConn(c, "timeout: handshake did not complete in time", nullptr);
    return;
  } else if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(c->nc, &e);
    std::string reason(reinterpret_cast<const char*>(e.reason ? e.reason : (const uint8_t*)""), e.reasonlen);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      why = sprintf("connection closed by peer (application error %d)", e.error_code);
    else if (e.error_code == 0)
      why = "connection closed by peer";
    else
      why = sprintf("connection closed by peer (error %d)", e.error_code);
    if (!reason.empty()) why += ": " + reason;
    closeConn(c, why, nullptr);
    return;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    why = std::string("quic: ") + ngtcp2_strerror(rv);
  }
  closeConn(c, why, rv == NGTCP2_ERR_DROP_CONN ? nullptr : &ccerr);
}

void EndpointImpl::processQueue(ConnImpl* c) {
  std::lock_guard l(c->mu);
  ReceivedPacket p;
  while (c->queue.pop(p)) {
    if (c->dead || !c->nc) {
      release(p.buffer);
      continue;
    }
    c->nPackets++;
    if (p.len > kMaxReceivedPacket) {  // beyond what we announced
      release(p.buffer);
      continue;
    }
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&p.local);
    path.local.addrlen = p.localLen;
    path.remote.addr = reinterpret_cast<sockaddr*>(&p.remote);
    path.remote.addrlen = p.remoteLen;
    ngtcp2_pkt_info pi{};
    pi.ecn = p.ecn;
    int rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, p.data, p.len, nowTs());
    release(p.buffer);
    c->unblock = true;
    if (rv != 0) closeLiberr(c, rv);
  }
  for (auto& s : c->readable) s->cv.notify_all();
  c->readable.clear();
}

void EndpointImpl::service(ConnImpl* c, uint64_t ts) {
  std::lock_guard l(c->mu);
  if (c->dead || !c->nc) return;
  if (ngtcp2_conn_get_expiry(c->nc) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(c->nc, ts);
    if (rv != 0) {
      closeLiberr(c, rv);
      return;
    }
  }
  if (c->closeWanted) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto& [code, reason] = *c->closeWanted;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    closeConn(c, sprintf("connection closed (application error %d)", code), &ccerr);
    return;
  }
  if (c->connCredit) {
    ngtcp2_conn_extend_max_offset(c->nc, c->connCredit);
    c->connCredit = 0;
  }
  if (c->remoteStreamCredit) {
    ngtcp2_conn_extend_max_streams_bidi(c->nc, c->remoteStreamCredit);
    c->remoteStreamCredit = 0;
  }
  if (c->remoteUniCredit) {
    ngtcp2_conn_extend_max_streams_uni(c->nc, c->remoteUniCredit);
    c->remoteUniCredit = 0;
  }
  std::set<int64_t> dirty;
  dirty.swap(c->dirty);
  for (int64_t id : dirty) {
    auto s = streamOf(c, id);
    if (!s) continue;
    if (s->uncredited) {
      ngtcp2_conn_extend_max_stream_offset(c->nc, id, s->uncredited);
      s->uncredited = 0;
    }
    if (s->resetWanted) {
      ngtcp2_conn_shutdown_stream_write(c->nc, id, *s->resetWanted);
      s->resetWanted.reset();
      s->send.clear();
    }
    if (s->stopWanted) {
      ngtcp2_conn_shutdown_stream_read(c->nc, id, *s->stopWanted);
      s->stopWanted.reset();
    }
    if (s->hasWork() && std::find(c->sendOrder.begin(), c->sendOrder.end(), id) == c->sendOrder.end())
      c->sendOrder.push_back(id);
  }
  while (!c->openQ.empty()) {
    auto req = c->openQ.front();
    if (req->abandoned) {
      c->openQ.pop_front();
      continue;
    }
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(c->nc, &id, nullptr) != 0) break;
    req->s = std::make_shared<StreamImpl>(c->shared_from_this(), id);
    c->streams[id] = req->s;
    req->done = true;
    c->openQ.pop_front();
    c->cv.notify_all();
  }
  if (c->unblock) {
    c->unblock = false;
    for (auto& [id, s] : c->streams)
      if (s->blocked) {
        s->blocked = false;
        if (s->hasWork() && std::find(c->sendOrder.begin(), c->sendOrder.end(), id) == c->sendOrder.end())
          c->sendOrder.push_back(id);
      }
  }
  writeConn(c, ts);
}

void EndpointImpl::writeConn(ConnImpl* c, uint64_t ts) {
  c->dgWakePending = false;
  c->updateDatagramMax();
  size_t dgMax = c->peerDatagramMax.load() ? c->datagramMax.load() : 0;
  bool canDatagram = dgMax > 0 && ngtcp2_conn_get_handshake_completed(c->nc);
  size_t pathPkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->nc);
  // Room for the largest packet the library may write, a path MTU probe among them (it
  // keeps ordinary packets to the path's size itself).
  size_t maxPkt = std::max(pathPkt, ngtcp2_conn_get_max_tx_udp_payload_size(c->nc));
  size_t quantum = ngtcp2_conn_get_send_quantum(c->nc);
  size_t maxPkts = std::clamp<size_t>(quantum / pathPkt, 1, 64);
  Buffer* b = c->cfg.gsoPool().get();
  size_t used = 0, seg = 0, pkts = 0;
  uint8_t ecn = 0;
  auto flush = [&] {
    if (used) sendRaw(c, b->data, used, used > seg ? seg : 0, ecn);
    used = 0;
    seg = 0;
  };
  // A finished packet of `pn` bytes at b->data + used joins the batch; false once the batch
  // is as long as one call may make it.
  bool packetEmpty = true, openedByDatagram = false;
  auto addPacket = [&](size_t pn, const ngtcp2_pkt_info& pi) {
    packetEmpty = true;
    c->dgFirst = !openedByDatagram;
    openedByDatagram = false;
    if (used > 0 && (pi.ecn != ecn || pn > seg)) {
      uint8_t tmp[kLargeBufferSize];
      std::memcpy(tmp, b->data + used, pn);
      flush();
      std::memcpy(b->data, tmp, pn);
    }
    if (used == 0) {
      seg = pn;
      ecn = pi.ecn;
    }
    used += pn;
    pkts++;
    if (pn < seg || used + maxPkt > b->cap || !sock->txGSO()) flush();
    return pkts < maxPkts;
  };
  auto fail = [&](ngtcp2_ssize n) {
    flush();
    release(b);
    closeLiberr(c, int(n));
  };
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c->nc, &cs);
  if (cs.bytes_in_flight < c->dgInflight || cs.bytes_in_flight == 0 || c->dgProgressTs == 0) {
    c->dgProgressTs = ts;
    c->dgProbes = 0;
  }
  c->dgWakeAt = UINT64_MAX;
  uint64_t pto = ngtcp2_conn_get_pto(c->nc);
  uint64_t probeAt = c->dgProgressTs + (pto << c->dgProbes);
  bool probe = false;
  auto datagramRoom = [&] {
    ngtcp2_conn_stat now;
    ngtcp2_conn_get_conn_stat(c->nc, &now);
    if (now.bytes_in_flight + pathPkt < now.cwnd || probe) return true;
    if (ts >= probeAt && now.bytes_in_flight < now.cwnd) {
      probe = true;
      c->dgProgressTs = ts;
      c->dgProbes = std::min(c->dgProbes + 1, 6);
      return true;
    }
    // A full window waits for an acknowledgement or the library's own probe, which both
    // bring the loop back; waking for a probe that cannot go would only spin.
    if (ts < probeAt) c->dgWakeAt = probeAt;
    return false;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  size_t rr = 0;
  for (;;) {
    std::shared_ptr<StreamImpl> s;
    while (!c->sendOrder.empty()) {
      if (rr >= c->sendOrder.size()) rr = 0;
      s = streamOf(c, c->sendOrder[rr]);
      if (s && s->hasWork()) break;
      c->sendOrder.erase(c->sendOrder.begin() + long(rr));
      s.reset();
    }
    // Packets open with datagrams and with stream data in turn; either fills what room the
    // other left. A datagram that did not fit stays at the head for the next packet.
    const std::string* dg = canDatagram ? c->datagramHead(dgMax) : nullptr;
    if (dg && (c->dgFirst || !s) && datagramRoom()) {
      bool fresh = packetEmpty;
      if (fresh) {
        openedByDatagram = true;
        ngtcp2_conn_stat now;
        ngtcp2_conn_get_conn_stat(c->nc, &now);
        bool windowEnds = now.bytes_in_flight + 2 * pathPkt >= now.cwnd;
        if (probe || windowEnds || (c->datagramsWaiting() <= 1 && ts - c->dgAnchorTs >= pto)) {
          ngtcp2_conn_extend_max_streams_uni(c->nc, 1);
          c->dgAnchorTs = ts;
        }
      }
      int accepted = 0;
      // (the library asserts on an empty vector: an empty datagram has none)
      ngtcp2_vec dv{reinterpret_cast<uint8_t*>(const_cast<char*>(dg->data())), dg->size()};
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c->nc, &ps.path, &pi, b->data + used, maxPkt, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, dg->empty() ? 0 : 1, ts);
      if (accepted) c->popDatagram(true);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        packetEmpty = false;
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Refused by the library as too long for the peer: unreliable, so it goes.
        c->popDatagram(false);
        continue;
      }
      // One that opened two packets in a row without fitting would block the queue for good.
      if (n > 0 && !accepted && fresh && ++c->dgMisses >= 2) c->popDatagram(false);
      if (n < 0) {
        fail(n);
        return;
      }
      if (n == 0) break;
      bool probed = probe;
      probe = false;
      if (!addPacket(size_t(n), pi) || probed) break;
      continue;
    }
    ngtcp2_vec v[16];
    size_t vc = 0;
    bool fin = false;
    if (s) {
      uint64_t pos = s->sent;
      for (auto& [off, data] : s->send) {
        if (vc == 16) break;
        if (off + data.size() <= pos) continue;
        size_t skip = pos > off ? size_t(pos - off) : 0;
        v[vc].base = reinterpret_cast<uint8_t*>(data.data()) + skip;
        v[vc].len = data.size() - skip;
        pos += v[vc].len;
        vc++;
      }
      fin = s->finWanted && pos == s->written;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndata = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->nc, &ps.path, &pi, b->data + used, maxPkt, &ndata, flags,
                                               s ? s->id_ : -1, vc ? v : nullptr, vc, ts);
    if (s && ndata >= 0) {
      if (ndata > 0 || fin) packetEmpty = false;
      s->sent += uint64_t(ndata);
      if (fin && s->sent == s->written) s->finSent = true;
      rr++;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // Not our reset and not after our FIN: the peer asked us to stop.
        if (!s->writeErr) s->writeErr = "stream stopped by peer";
        s->send.clear();
        s->cv.notify_all();
        continue;
      }
      fail(n);
      return;
    }
    if (n == 0) break;
    if (!addPacket(size_t(n), pi)) break;
  }
  flush();
  release(b);
  ngtcp2_conn_update_pkt_tx_time(c->nc, ts);
  ngtcp2_conn_get_conn_stat(c->nc, &cs);
  c->dgInflight = cs.bytes_in_flight;
}

void EndpointImpl::run() {
  pollfd fds[2] = {{sock->fd(), POLLIN, 0}, {efd, POLLIN, 0}};
  // Whether the socket may hold datagrams: false only after a wait that the socket did not end
  // (a wake-up or a timer), which saves a receive call that would find nothing.
  bool mayRead = true;
  for (;;) {
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard l(mu);
      cmds.swap(commands);
    }
    for (auto& f : cmds) f();
    if (stopping) break;

    // Received packets first, each datagram's packets processed before the next is read.
    for (int i = 0; mayRead && i < 4 * kBatchSlots; i++) {
      ReceivedPacket p;
      int err = 0;
      if (!sock->read(p, err)) break;
      {
        std::lock_guard l(statsMu);
        st.datagrams++;
        st.packets += p.groSize ? (p.len + p.groSize - 1) / p.groSize : 1;
      }
      dispatch(std::move(p));
      for (ConnImpl* c : touched) processQueue(c);
      touched.clear();
    }

    uint64_t ts = nowTs();
    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < conns.size(); i++) {
      ConnImpl* c = conns[i].get();
      service(c, ts);
      if (!c->dead && c->nc) next = std::min<uint64_t>({next, ngtcp2_conn_get_expiry(c->nc), c->dgWakeAt});
    }
    // Forget closed connections.
    for (auto it = conns.begin(); it != conns.end();) {
      ConnImpl* c = it->get();
      if (!c->dead) {
        ++it;
        continue;
      }
      untrack(c);
      {
        std::lock_guard l(c->mu);
        c->freeNative();
        c->streams.clear();  // streams point back at their connection
        c->openQ.clear();
      }
      it = conns.erase(it);
    }
    // After a flood of handshakes ends, the memory their connections held goes back.
    if (forgottenSinceTrim >= 256 && conns.size() < 64) {
      malloc_trim(0);
      forgottenSinceTrim = 0;
    }

    int timeout = 1000;
    uint64_t now = nowTs();
    if (next != UINT64_MAX) timeout = next <= now ? 0 : int(std::min<uint64_t>((next - now + 999999) / 1000000, 1000));
    if (dynamic_cast<TestClock*>(&clock())) timeout = std::min(timeout, 2);
    fds[0].revents = fds[1].revents = 0;
    mayRead = true;
    if (timeout != 0 && poll(fds, 2, timeout) >= 0) mayRead = fds[0].revents != 0;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(efd, &v, sizeof(v));
    }
  }
  // Shutting down: every connection ends.
  for (auto& c : conns) {
    std::lock_guard l(c->mu);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    if (c->nc && c->handshakeDone && !silent)
      closeConn(c.get(), "endpoint closed", &ccerr);
    else
      closeConn(c.get(), "endpoint closed", nullptr);
    c->freeNative();
    c->streams.clear();
    c->openQ.clear();
  }
  conns.clear();
  byPtr.clear();
  byCid.clear();
  std::lock_guard l(mu);
  cv.notify_all();
}

}  // namespace

std::optional<sockaddr_storage> socketAddress(const std::string& host, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (len) *len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (len) *len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

std::shared_ptr<Endpoint> Endpoint::listen(const std::string& host, uint16_t port, const Config& cfg,
                                           TlsIdentity tls) {
  socklen_t len = 0;
  auto addr = socketAddress(host, port, &len);
  if (!addr) throw Error("listen: bad address " + host);
  int fd = socket(addr->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("listen: socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0) {
    int e = errno;
    ::close(fd);
    throw Error(std::string("listen: bind: ") + std::strerror(e));
  }
  return std::make_shared<EndpointImpl>(fd, cfg, std::move(tls));
}

}  // namespace th::quic
