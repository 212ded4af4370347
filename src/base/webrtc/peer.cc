#include "base/webrtc/peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <nmmintrin.h>
#include <usrsctp.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/webrtc/dcep.h"
#include "base/webrtc/sdp.h"

namespace th::webrtc {

const char* stateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "closed";
}

std::string candidateJSON(const IceCandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdpMid ? nlohmann::ordered_json(*c.sdpMid) : nullptr;
  j["sdpMLineIndex"] = c.sdpMLineIndex ? nlohmann::ordered_json(*c.sdpMLineIndex) : nullptr;
  j["usernameFragment"] = c.usernameFragment ? nlohmann::ordered_json(*c.usernameFragment) : nullptr;
  return j.dump();
}

std::optional<IceCandidateInit> parseCandidateJSON(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  IceCandidateInit c;
  auto str = [&](const char* k, std::optional<std::string>& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> cand;
  if (!str("candidate", cand) || !str("sdpMid", c.sdpMid) || !str("usernameFragment", c.usernameFragment))
    return std::nullopt;
  c.candidate = cand.value_or("");
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) return std::nullopt;
    c.sdpMLineIndex = int(it->get<uint64_t>());
  }
  return c;
}

namespace {

constexpr int kMtu = 1200;
constexpr uint64_t kOurMaxMessage = 262144;
constexpr uint16_t kSctpPort = 5000;

struct ServerUrl {
  enum Kind { Stun, Turn, Turns } kind;
  std::string host;
  int port;
  bool tcp;
};

ServerUrl parseServerUrl(const std::string& url) {
  ServerUrl u{};
  std::string rest;
  if (url.rfind("stun:", 0) == 0) u.kind = ServerUrl::Stun, rest = url.substr(5), u.port = 3478;
  else if (url.rfind("turn:", 0) == 0) u.kind = ServerUrl::Turn, rest = url.substr(5), u.port = 3478;
  else if (url.rfind("turns:", 0) == 0) u.kind = ServerUrl::Turns, rest = url.substr(6), u.port = 5349, u.tcp = true;
  else throw Error("webrtc: unsupported ICE server URL " + url);
  if (auto q = rest.find('?'); q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest.resize(q);
    if (query == "transport=tcp") u.tcp = true;
    else if (query == "transport=udp") u.tcp = u.kind == ServerUrl::Turns;
    else throw Error("webrtc: bad ICE server URL " + url);
  }
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) throw Error("webrtc: bad ICE server URL " + url);
    u.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw Error("webrtc: bad ICE server URL " + url);
      portText = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string::npos) {
    u.host = rest.substr(0, c);
    portText = rest.substr(c + 1);
  } else {
    u.host = rest;
  }
  if (!portText.empty()) {
    try {
      size_t used = 0;
      u.port = std::stoi(portText, &used);
      if (used != portText.size() || u.port < 1 || u.port > 65535) throw Error("");
    } catch (...) {
      throw Error("webrtc: bad port in ICE server URL " + url);
    }
  }
  if (u.host.empty()) throw Error("webrtc: bad ICE server URL " + url);
  return u;
}

std::string resolveHost(const std::string& host) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  void* a = res->ai_family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  inet_ntop(res->ai_family, a, buf, sizeof buf);
  freeaddrinfo(res);
  return buf;
}

std::string randomText(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char raw[64];
  RAND_bytes(raw, int(n));
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(alphabet[raw[i] % 64]);
  return s;
}

const EVP_MD* digestFor(const std::string& alg) {
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string certDigest(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, md, buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

const char* typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

// Each record OpenSSL writes is collected as one datagram of its own.
int outWrite(BIO* b, const char* d, int n) {
  static_cast<std::vector<std::string>*>(BIO_get_data(b))->emplace_back(d, size_t(n));
  return n;
}
long outCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    default: return 0;
  }
}
BIO_METHOD* outMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc datagrams");
    BIO_meth_set_write(m, outWrite);
    BIO_meth_set_ctrl(m, outCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return m;
}

class Core;

// usrsctp refers to connections by an address of our choosing; the registry turns it back
// into a live connection, or into nothing once the connection is gone.
// Never destroyed: a closed connection's loop task leaves it on its own thread, which may still
// be at it while the program exits and runs the static destructors.
std::mutex regMu;
std::map<uintptr_t, std::weak_ptr<Core>>& registry = *new std::map<uintptr_t, std::weak_ptr<Core>>;  // guarded by regMu
uintptr_t nextId = 1;  // guarded by regMu

std::shared_ptr<Core> lookup(void* addr) {
  std::lock_guard l(regMu);
  auto it = registry.find(reinterpret_cast<uintptr_t>(addr));
  return it == registry.end() ? nullptr : it->second.lock();
}

int sctpOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t);

void initSctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, sctpOutput, nullptr);
    // Every packet travels inside an authenticated DTLS record, so the checksum of a packet
    // that arrives is not checked again; the one we send is made by sctpOutput, in hardware
    // where the processor has it (the browser checks it).
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    // A lost packet on a fast link is resent within a fraction of a second, not after the
    // default second or three; heartbeats then follow their interval closely.
    usrsctp_sysctl_set_sctp_rto_min_default(100);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  });
}

class Channel;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const Settings& s, std::vector<ServerUrl> urls, std::vector<IceServer> servers)
      : settings_(s), urls_(std::move(urls)), servers_(std::move(servers)) {}
  ~Core();

  void start();
  void setRemote(std::string_view sdp);
  std::string answer();
  void setLocal(const std::string& sdp);
  void addCandidate(const IceCandidateInit& c);
  std::shared_ptr<DataChannel> createChannel(const std::string& label, uint16_t id);
  void close();

  // --- wire paths
  void onDatagram(const char* buf, size_t len);
  void sendSctpPacket(const void* buf, size_t len);
  void drain();
  void pump();
  void tick();
  void onComponentState(guint state);
  void onLocalCandidate(NiceCandidate* c);
  void onGatheringDone();

  // --- channel helpers
  void queueMessage(uint16_t sid, uint32_t ppid, std::string data, bool control);
  void channelClosed(uint16_t sid);
  void resetOutgoing(uint16_t sid);
  void consumed(size_t n);
  uint64_t peerMaxMessage() const { return offer_.maxMessageSize; }
  bool detachAllowed() const { return settings_.detachDataChannels; }
  void post(void (Core::*fn)());

  Settings settings_;
  std::vector<ServerUrl> urls_;
  std::vector<IceServer> servers_;

  mutable std::mutex mu_;  // guards the fields down to `closed_`; never held across I/O
  PeerState state_ = PeerState::New;
  std::function<void(std::optional<IceCandidateInit>)> onCandidate_;
  std::function<void(PeerState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::function<void(std::optional<std::string>)> onSctpClose_;
  std::map<uint16_t, std::shared_ptr<Channel>> channels_;
  std::string localSdp_, answerSdp_;
  bool haveOffer_ = false, localSet_ = false;
  std::vector<CandidateInfo> remoteCandidates_;  // as signalled, at most kMaxRemoteCandidates
  int64_t phaseStart_ = 0;  // when connecting began, on th::clock
  bool sctpClosedReported_ = false;
  bool closed_ = false;

  Offer offer_;
  bool dtlsClient_ = true;
  std::string ufrag_, pwd_;
  uintptr_t id_ = 0;

  // GLib loop of this connection, run by its own task.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::recursive_mutex agentMu_;  // guards agent_ against its teardown; libnice may call back while held
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::atomic<int64_t> lastRecv_{0};
  std::atomic<bool> iceUp_{false};

  // DTLS
  std::mutex dtlsMu_;  // guards ssl_ and out_
  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::vector<std::string> out_;
  bool handshakeDone_ = false;
  bool dtlsStarted_ = false;
  bool dtlsFailed_ = false;
  bool fingerprintOk_ = false;
  int64_t handshakeStart_ = 0;

  // SCTP
  std::mutex sendMu_;  // guards sock_ use for sending, the send queues and pendingResets_
  struct socket* sock_ = nullptr;
  std::atomic<bool> sctpUp_{false};
  std::set<uint16_t> pendingResets_;
  std::vector<struct socket*> closing_;  // taken out of use, closed on the loop task
  std::map<uint16_t, std::string> partial_;  // loop task only
  std::atomic<size_t> recvQueued_{0};
  std::atomic<bool> drainPaused_{false};
  std::atomic<bool> drainPending_{false}, pumpPending_{false};

  void flushDtls(std::unique_lock<std::mutex>& l);
  void startDtls();
  void dtlsDone();
  void startSctp();
  void fail(const std::string& why);
  void setState(PeerState s);
  void reportSctpClose(std::optional<std::string> why);
  void teardownSctp(const std::optional<std::string>& why);
  void closeSockets();
  void handleNotification(const char* buf, size_t len);
  void handleMessage(uint16_t sid, uint32_t ppid, std::string msg);
  void sendDatagram(std::string d);
  void widenSocketBuffer();
  bool verifyPeer(X509* cert);
};

class Stream;

class Channel : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<Core> core, std::string label, uint16_t id) : core_(std::move(core)), label_(std::move(label)), id_(id) {}
  const std::string& label() const override { return label_; }
  uint16_t id() const override { return id_; }
  std::shared_ptr<ChannelStream> detach() override;
  uint64_t bufferedAmount() const override {
    std::lock_guard l(mu_);
    return buffered_;
  }
  void setBufferedAmountLowThreshold(uint64_t n) override {
    std::lock_guard l(mu_);
    threshold_ = n;
  }
  void onBufferedAmountLow(std::function<void()> f) override {
    std::lock_guard l(mu_);
    onLow_ = std::move(f);
  }
  void onClose(std::function<void()> f) override {
    bool now;
    {
      std::lock_guard l(mu_);
      now = ended_;
      if (!now) onClose_ = std::move(f);
    }
    if (now && f) f();
  }
  void close() override;

  // Called by the core.
  bool deliver(std::string msg);  // false when dropped
  void end(std::optional<std::string> error);  // no more data; wakes readers

  size_t read(char* buf, size_t n);
  void write(std::string_view data);
  void setReadDeadline(int64_t ns) {
    {
      std::lock_guard l(mu_);
      deadline_ = ns;
    }
    cv_.notify_all();
  }

  std::weak_ptr<Core> core_;
  std::string label_;
  uint16_t id_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> recv_;
  size_t recvOff_ = 0;
  bool ended_ = false;       // no further messages will arrive
  bool localClosed_ = false;  // close() was called
  std::optional<std::string> error_;
  int64_t deadline_ = 0;
  bool detached_ = false;
  std::function<void()> onClose_;

  // send side, guarded by the core's sendMu_ (buffered_ also by mu_ for readers)
  struct Out {
    uint32_t ppid;
    std::string data;
  };
  std::deque<Out> sendq_;
  uint64_t buffered_ = 0;  // guarded by mu_, changed under sendMu_ as well
  uint64_t threshold_ = 0;
  std::function<void()> onLow_;
  bool resetWanted_ = false;
};

class Stream : public ChannelStream {
 public:
  explicit Stream(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  ~Stream() override = default;
  size_t read(char* buf, size_t n) override { return c_->read(buf, n); }
  void write(std::string_view d) override { c_->write(d); }
  void close() override { c_->close(); }
  void setReadDeadline(int64_t ns) override { c_->setReadDeadline(ns); }

 private:
  std::shared_ptr<Channel> c_;
};

std::shared_ptr<ChannelStream> Channel::detach() {
  auto core = core_.lock();
  if (!core || !core->detachAllowed()) throw Error("webrtc: data channels are not detached");
  std::lock_guard l(mu_);
  if (detached_) throw Error("webrtc: data channel already detached");
  detached_ = true;
  return std::make_shared<Stream>(shared_from_this());
}

bool Channel::deliver(std::string msg) {
  {
    std::lock_guard l(mu_);
    if (ended_ || localClosed_) return false;
    recv_.push_back(std::move(msg));
  }
  cv_.notify_all();
  return true;
}

void Channel::end(std::optional<std::string> error) {
  std::function<void()> cb;
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    ended_ = true;
    if (error && !error_) error_ = error;
    cb = std::move(onClose_);
  }
  cv_.notify_all();
  if (cb) cb();
}

size_t Channel::read(char* buf, size_t n) {
  std::unique_lock l(mu_);
  for (;;) {
    if (!recv_.empty()) {
      auto& front = recv_.front();
      size_t take = std::min(n, front.size() - recvOff_);
      memcpy(buf, front.data() + recvOff_, take);
      recvOff_ += take;
      if (recvOff_ == front.size()) {
        size_t sz = front.size();
        recv_.pop_front();
        recvOff_ = 0;
        l.unlock();
        if (auto c = core_.lock()) c->consumed(sz);
        if (take == 0) {  // an empty message carries no bytes; keep waiting for data
          l.lock();
          continue;
        }
      }
      return take;
    }
    if (localClosed_) throw Error("webrtc: data channel closed");
    if (ended_) {
      if (error_) throw Error(*error_);
      return 0;
    }
    if (deadline_ != 0) {
      int64_t left = deadline_ - clock().nowNanos();
      if (left <= 0) throw Error("i/o timeout");
      cv_.wait_for(l, std::chrono::nanoseconds(std::min<int64_t>(left, 50'000'000)));
    } else {
      cv_.wait(l);
    }
  }
}

void Channel::write(std::string_view data) {
  auto core = core_.lock();
  if (!core) throw Error("webrtc: connection closed");
  if (data.size() > core->peerMaxMessage()) throw Error("webrtc: message larger than the peer accepts");
  {
    std::lock_guard l(mu_);
    if (localClosed_ || ended_) throw Error("webrtc: data channel closed");
  }
  core->queueMessage(id_, data.empty() ? kPpidBinaryEmpty : kPpidBinary, std::string(data), false);
}

void Channel::close() {
  size_t unread = 0;
  bool ended;
  {
    std::lock_guard l(mu_);
    if (localClosed_) return;
    ended = ended_;
    localClosed_ = true;
    for (auto& m : recv_) unread += m.size();
    recv_.clear();
    recvOff_ = 0;
  }
  cv_.notify_all();
  auto core = core_.lock();
  if (!core) return;
  if (unread) core->consumed(unread);
  if (!ended) core->resetOutgoing(id_);
}

// ----- Core

Core::~Core() {
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  if (cert_) X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
// GLib's main context passes a source from the thread that attaches it to the loop task under
// its own futex lock, which ThreadSanitizer cannot see; these two tell it that what was written
// before the attach is seen by the callback.
void handToLoop(void* payload) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(payload);
#else
  (void)payload;
#endif
}
void takeOnLoop(void* payload) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(payload);
#else
  (void)payload;
#endif
}

void Core::post(void (Core::*fn)()) {
  // Always queued on the loop, never run inside the caller (usrsctp calls its upcall with
  // its own locks held); one pending run of each kind is enough.
  std::atomic<bool>& pending = fn == &Core::drain ? drainPending_ : pumpPending_;
  if (pending.exchange(true)) return;
  struct Job {
    std::weak_ptr<Core> w;
    void (Core::*fn)();
  };
  auto* job = new Job{weak_from_this(), fn};
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        takeOnLoop(p);
        auto* j = static_cast<Job*>(p);
        if (auto c = j->w.lock()) {
          (j->fn == &Core::drain ? c->drainPending_ : c->pumpPending_) = false;
          ((*c).*(j->fn))();
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  handToLoop(job);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void Core::start() {
  initSctp();
  {
    std::lock_guard l(regMu);
    id_ = nextId++;
    registry[id_] = weak_from_this();
  }
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (!key_ || !cert_) throw Error("webrtc: cannot make the DTLS certificate");
  X509_set_version(cert_, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert_);
  std::string cn = randomText(16);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509_set_pubkey(cert_, key_);
  if (!X509_sign(cert_, key_, EVP_sha256())) throw Error("webrtc: cannot sign the DTLS certificate");

  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  // The peer's consent to our traffic is its authenticated records: none for iceFailedTimeout
  // ends the connection (tick). libnice's own consent check is not used: it gives up for good
  // about 10 s after its last answered request, and a browser on a busy machine drops a few of
  // those while its records still come by the thousand.
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  g_object_set(agent_, "controlling-mode", FALSE, "ice-tcp", FALSE, "max-connectivity-checks", 100, nullptr);
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) throw Error("webrtc: cannot add the ICE stream");
  ufrag_ = randomText(16);
  pwd_ = randomText(24);
  nice_agent_set_local_credentials(agent_, stream_, ufrag_.c_str(), pwd_.c_str());
  auto* self = reinterpret_cast<gpointer>(id_);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(+[](NiceAgent*, NiceCandidate* c, gpointer p) {
                     if (auto core = lookup(p)) core->onLocalCandidate(c);
                   }),
                   self);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer p) {
                     if (auto core = lookup(p)) core->onGatheringDone();
                   }),
                   self);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(+[](NiceAgent*, guint, guint, guint st, gpointer p) {
                     if (auto core = lookup(p)) core->onComponentState(st);
                   }),
                   self);
  nice_agent_attach_recv(
      agent_, stream_, 1, ctx_,
      [](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
        if (auto core = lookup(p)) core->onDatagram(buf, len);
      },
      self);
  // DTLS resends, the idle timers and stalled sends: four times a second is fine enough for
  // each and keeps an idle connection's wake-ups low.
  GSource* timer = g_timeout_source_new(250);
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        if (auto core = lookup(p)) core->tick();
        return G_SOURCE_CONTINUE;
      },
      self, nullptr);
  g_source_attach(timer, ctx_);
  g_source_unref(timer);

  auto keep = shared_from_this();
  std::thread([keep] {
    g_main_context_push_thread_default(keep->ctx_);
    g_main_loop_run(keep->loop_);
    while (g_main_context_iteration(keep->ctx_, FALSE)) {
    }
    keep->closeSockets();
    usrsctp_deregister_address(reinterpret_cast<void*>(keep->id_));
    {
      std::lock_guard l(regMu);
      registry.erase(keep->id_);
    }
    {
      std::lock_guard l(keep->agentMu_);
      g_signal_handlers_disconnect_matched(keep->agent_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           reinterpret_cast<gpointer>(keep->id_));
      nice_agent_attach_recv(keep->agent_, keep->stream_, 1, keep->ctx_, nullptr, nullptr);
      g_object_unref(keep->agent_);
      keep->agent_ = nullptr;
    }
    while (g_main_context_iteration(keep->ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(keep->ctx_);
    g_main_loop_unref(keep->loop_);
    g_main_context_unref(keep->ctx_);
  }).detach();
}

void Core::setRemote(std::string_view sdp) {
  Offer o;
  try {
    o = parseOffer(sdp);
  } catch (const SdpError& e) {
    throw Error(e.what());
  }
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("webrtc: connection closed");
    if (haveOffer_) throw Error("webrtc: an offer was already set");
    haveOffer_ = true;
    offer_ = o;
    dtlsClient_ = o.setup != "active";
  }
  {
    std::lock_guard l(agentMu_);
    if (!agent_) throw Error("webrtc: connection closed");
    nice_agent_set_remote_credentials(agent_, stream_, o.ufrag.c_str(), o.pwd.c_str());
  }
  for (const auto& c : o.candidates) {
    try {
      addCandidate(IceCandidateInit{
          fmt::format("candidate:{} {} {} {} {} {} typ {}{}", c.foundation, c.component, c.transport, c.priority,
                      c.address, c.port, c.type, c.tcpType.empty() ? "" : " tcptype " + c.tcpType),
          std::nullopt, std::nullopt, std::nullopt});
    } catch (const Error&) {
    }
  }
}

std::string Core::answer() {
  std::lock_guard l(mu_);
  if (!haveOffer_) throw Error("webrtc: no remote offer");
  if (closed_) throw Error("webrtc: connection closed");
  AnswerParams p;
  p.ufrag = ufrag_;
  p.pwd = pwd_;
  p.fingerprint = "sha-256 " + fingerprintText(certDigest(cert_, EVP_sha256()));
  p.dtlsClient = dtlsClient_;
  p.maxMessageSize = kOurMaxMessage;
  uint64_t sid = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&sid), sizeof sid);
  p.sessionId = sid >> 2;
  answerSdp_ = writeAnswer(offer_, p);
  return answerSdp_;
}

void Core::setLocal(const std::string& sdp) {
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("webrtc: connection closed");
    if (answerSdp_.empty() || sdp != answerSdp_) throw Error("webrtc: the local description is not our answer");
    if (localSet_) throw Error("webrtc: local description already set");
    localSet_ = true;
    localSdp_ = sdp;
    phaseStart_ = clock().nowNanos();
  }
  setState(PeerState::Connecting);
  std::lock_guard l(agentMu_);
  if (!agent_) throw Error("webrtc: connection closed");
  bool stunSet = false;
  for (size_t i = 0; i < urls_.size(); i++) {
    const auto& u = urls_[i];
    std::string ip = resolveHost(u.host);
    if (ip.empty()) continue;
    if (u.kind == ServerUrl::Stun) {
      if (!stunSet) g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", guint(u.port), nullptr);
      stunSet = true;
      continue;
    }
    // the IceServer the URL came from carries the credentials
    size_t k = 0, seen = 0;
    for (; k < servers_.size(); k++) {
      if (i < seen + servers_[k].urls.size()) break;
      seen += servers_[k].urls.size();
    }
    const auto& srv = servers_[std::min(k, servers_.size() - 1)];
    NiceRelayType t = u.kind == ServerUrl::Turns ? NICE_RELAY_TYPE_TURN_TLS
                      : u.tcp                    ? NICE_RELAY_TYPE_TURN_TCP
                                                 : NICE_RELAY_TYPE_TURN_UDP;
    nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), guint(u.port), srv.username.c_str(),
                              srv.credential.c_str(), t);
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) throw Error("webrtc: cannot gather ICE candidates");
}

void Core::addCandidate(const IceCandidateInit& init) {
  if (init.candidate.empty()) {
    std::lock_guard l(agentMu_);
    if (agent_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
    return;
  }
  Candidate c;
  try {
    c = parseCandidate(init.candidate);
  } catch (const SdpError& e) {
    throw Error(e.what());
  }
  // Only the UDP component this agent checks; TCP candidates would never pair (no ICE-TCP).
  if (c.component != 1 || c.transport != "udp") return;
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("webrtc: connection closed");
    if (remoteCandidates_.size() >= kMaxRemoteCandidates) return;
    remoteCandidates_.push_back({c.address, c.port, c.type});
  }
  NiceCandidateType t = c.type == "host"    ? NICE_CANDIDATE_TYPE_HOST
                        : c.type == "srflx" ? NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE
                        : c.type == "prflx" ? NICE_CANDIDATE_TYPE_PEER_REFLEXIVE
                                            : NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidate* nc = nice_candidate_new(t);
  nc->component_id = 1;
  nc->stream_id = stream_;
  nc->priority = c.priority;
  nc->transport = c.transport == "udp"         ? NICE_CANDIDATE_TRANSPORT_UDP
                  : c.tcpType == "active"      ? NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE
                  : c.tcpType == "passive"     ? NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE
                                               : NICE_CANDIDATE_TRANSPORT_TCP_SO;
  g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  nice_address_set_from_string(&nc->addr, c.address.c_str());
  nice_address_set_port(&nc->addr, guint(c.port));
  nc->base_addr = nc->addr;
  GSList* list = g_slist_append(nullptr, nc);
  {
    std::lock_guard l(agentMu_);
    if (agent_) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  }
  g_slist_free(list);
  nice_candidate_free(nc);
}

void Core::onLocalCandidate(NiceCandidate* c) {
  gchar* text = nullptr;
  {
    std::lock_guard l(agentMu_);
    if (!agent_) return;
    text = nice_agent_generate_local_candidate_sdp(agent_, c);
  }
  if (!text) return;
  std::string line = text;
  g_free(text);
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  decltype(onCandidate_) cb;
  IceCandidateInit init;
  {
    std::lock_guard l(mu_);
    cb = onCandidate_;
    init.candidate = line;
    init.sdpMid = offer_.sections[offer_.dataIndex].mid;
    init.sdpMLineIndex = int(offer_.dataIndex);
    init.usernameFragment = ufrag_;
  }
  if (cb) cb(init);
}

void Core::onGatheringDone() {
  decltype(onCandidate_) cb;
  {
    std::lock_guard l(mu_);
    cb = onCandidate_;
  }
  if (cb) cb(std::nullopt);
}

void Core::onComponentState(guint st) {
  if (st == NICE_COMPONENT_STATE_CONNECTED || st == NICE_COMPONENT_STATE_READY) {
    if (!iceUp_.exchange(true)) {
      lastRecv_ = clock().nowNanos();
      widenSocketBuffer();
      startDtls();
    }
  } else if (st == NICE_COMPONENT_STATE_FAILED && !iceUp_) {
    // Once up, the idle timers decide: a check list that fails later (new candidates that
    // never answer) does not end a pair that still carries traffic.
    fail("ice failed");
  }
}

// A browser sends in bursts of a congestion window; the default UDP receive buffer drops
// most of one, which costs a resend each time.
void Core::widenSocketBuffer() {
  std::lock_guard l(agentMu_);
  if (!agent_) return;
  GSocket* gs = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!gs) return;
  int fd = g_socket_get_fd(gs);
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  g_object_unref(gs);
}

void Core::sendDatagram(std::string d) {
  auto w = weak_from_this();
  auto send = [w](const std::string& dgram) {
    auto c = w.lock();
    if (!c) return;
    std::lock_guard l(c->agentMu_);
    if (c->agent_) nice_agent_send(c->agent_, c->stream_, 1, guint(dgram.size()), dgram.data());
  };
  if (settings_.net) settings_.net->send(std::move(d), send);
  else send(d);
}

void Core::flushDtls(std::unique_lock<std::mutex>& l) {
  auto pending = std::move(out_);
  out_.clear();
  l.unlock();
  for (auto& d : pending) sendDatagram(std::move(d));
  l.lock();
}

bool Core::verifyPeer(X509* cert) {
  for (const auto& fp : offer_.fingerprints) {
    const EVP_MD* md = digestFor(fp.algorithm);
    if (md && certDigest(cert, md) == fp.digest) return true;
  }
  return false;
}

int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void Core::startDtls() {
  std::unique_lock l(dtlsMu_);
  if (dtlsStarted_) return;
  dtlsStarted_ = true;
  handshakeStart_ = clock().nowNanos();
  sslCtx_ = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(sslCtx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(sslCtx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(sslCtx_, cert_);
  SSL_CTX_use_PrivateKey(sslCtx_, key_);
  SSL_CTX_set_cipher_list(sslCtx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(sslCtx_, "P-256:X25519:P-384");
  // Self-signed certificates are the rule here; the offer's fingerprint is the check.
  SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX* st) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(st, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* core = static_cast<Core*>(SSL_get_ex_data(ssl, sslIndex()));
    if (X509_STORE_CTX_get_error_depth(st) != 0) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(st);
    bool ok = cert && core->verifyPeer(cert);
    core->fingerprintOk_ = ok;
    return ok ? 1 : 0;
  });
  ssl_ = SSL_new(sslCtx_);
  SSL_set_ex_data(ssl_, sslIndex(), this);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_set_mtu(ssl_, kMtu - 28);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(outMethod());
  BIO_set_data(wbio, &out_);
  SSL_set_bio(ssl_, rbio, wbio);
  if (dtlsClient_) {
    SSL_set_connect_state(ssl_);
    SSL_do_handshake(ssl_);
    flushDtls(l);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

void Core::onDatagram(const char* buf, size_t len) {
  if (len == 0) return;
  unsigned char first = static_cast<unsigned char>(buf[0]);
  if (first < 20 || first > 63) return;  // not DTLS
  std::vector<std::string> plain;
  bool justDone = false;
  {
    std::unique_lock l(dtlsMu_);
    if (!ssl_ || dtlsFailed_) return;
    BIO_write(SSL_get_rbio(ssl_), buf, int(len));
    if (!handshakeDone_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshakeDone_ = true;
        justDone = true;
      } else {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          dtlsFailed_ = true;
          flushDtls(l);
          l.unlock();
          fail(fingerprintOk_ ? "dtls handshake failed" : "dtls: peer certificate does not match the offer");
          return;
        }
      }
    }
    if (handshakeDone_) {
      char tmp[65536];
      for (;;) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) {
          int e = SSL_get_error(ssl_, n);
          if (e == SSL_ERROR_ZERO_RETURN) {
            dtlsFailed_ = true;
          }
          ERR_clear_error();
          break;
        }
        plain.emplace_back(tmp, size_t(n));
      }
    }
    flushDtls(l);
  }
  if (justDone || !plain.empty()) {
    // Only what decrypts counts as the peer's: a datagram anyone could send keeps nothing alive.
    lastRecv_ = clock().nowNanos();
    bool wasDisconnected;
    {
      std::lock_guard l(mu_);
      wasDisconnected = state_ == PeerState::Disconnected;
    }
    if (wasDisconnected) setState(PeerState::Connected);
  }
  if (justDone) dtlsDone();
  void* addr = reinterpret_cast<void*>(id_);
  for (auto& p : plain) usrsctp_conninput(addr, p.data(), p.size(), 0);
  bool closedByPeer;
  {
    std::lock_guard l(dtlsMu_);
    closedByPeer = dtlsFailed_;
  }
  if (closedByPeer) fail("dtls closed by the peer");
}

void Core::dtlsDone() {
  X509* peer = nullptr;
  {
    std::lock_guard l(dtlsMu_);
    peer = SSL_get1_peer_certificate(ssl_);
  }
  bool ok = peer && verifyPeer(peer);
  if (peer) X509_free(peer);
  if (!ok) {
    fail("dtls: peer certificate does not match the offer");
    return;
  }
  startSctp();
}

void Core::sendSctpPacket(const void* buf, size_t len) {
  std::unique_lock l(dtlsMu_);
  if (!handshakeDone_ || dtlsFailed_) return;
  SSL_write(ssl_, buf, int(len));
  flushDtls(l);
}

__attribute__((target("sse4.2"))) uint32_t crc32cSse42(const unsigned char* p, size_t n) {
  uint64_t c = 0xFFFFFFFF;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = uint32_t(c);
  for (; n > 0; p++, n--) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

// The CRC32c of an SCTP packet as its checksum field holds it (the field counted as zero).
void setSctpChecksum(unsigned char* pkt, size_t len) {
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (len < 12) return;
  memset(pkt + 8, 0, 4);
  uint32_t sum = hw ? crc32cSse42(pkt, len) : usrsctp_crc32c(pkt, len);
  memcpy(pkt + 8, &sum, 4);
}

int sctpOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  setSctpChecksum(static_cast<unsigned char*>(buf), len);
  if (auto c = lookup(addr)) c->sendSctpPacket(buf, len);
  return 0;
}

void Core::startSctp() {
  void* addr = reinterpret_cast<void*>(id_);
  usrsctp_register_address(addr);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) {
    fail("sctp: cannot make a socket");
    return;
  }
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int rcv = int(settings_.sctpMaxReceiveBuffer), snd = int(std::max<uint64_t>(1 << 20, kOurMaxMessage * 2));
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int one = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one);
  for (uint16_t ev : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_type = ev;
    e.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &e, sizeof e);
  }
  sctp_initmsg im{};
  im.sinit_num_ostreams = 1024;
  im.sinit_max_instreams = 1024;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
  usrsctp_set_upcall(
      s,
      [](struct socket* so, void* arg, int) {
        auto c = lookup(arg);
        if (!c) return;
        int ev = usrsctp_get_events(so);
        if (ev & SCTP_EVENT_READ) c->post(&Core::drain);
        if (ev & SCTP_EVENT_WRITE) c->post(&Core::pump);
      },
      addr);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = addr;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    usrsctp_close(s);
    fail("sctp: cannot bind");
    return;
  }
  {
    std::lock_guard l(sendMu_);
    sock_ = s;
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(uint16_t(offer_.sctpPort));
  int r = usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (r < 0 && errno != EINPROGRESS) fail("sctp: cannot connect");
}

void Core::drain() {
  std::vector<char> buf(65536);
  for (;;) {
    if (recvQueued_.load() >= settings_.sctpMaxReceiveBuffer) {
      // Paused until the readers take enough. The flag is raised before the second look, so a
      // reader that caught up in between either sees it and restarts us, or we see its take.
      drainPaused_ = true;
      if (recvQueued_.load() >= settings_.sctpMaxReceiveBuffer || !drainPaused_.exchange(false)) return;
    }
    struct socket* s;
    {
      std::lock_guard l(sendMu_);
      s = sock_;
    }
    if (!s) return;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned infoType = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(s, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info, &infoLen,
                              &infoType, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;
      fail("sctp: receive failed");
      return;
    }
    if (n == 0) {
      teardownSctp(std::nullopt);
      reportSctpClose(std::nullopt);
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      std::string& part = partial_[65535];
      part.append(buf.data(), size_t(n));
      if (flags & MSG_EOR) {
        std::string note = std::move(part);
        partial_.erase(65535);
        handleNotification(note.data(), note.size());
      }
      continue;
    }
    uint16_t sid = info.rcv_sid;
    uint32_t ppid = ntohl(info.rcv_ppid);
    std::string& part = partial_[sid];
    if (part.size() + size_t(n) > kOurMaxMessage) {
      // Above what we announced: the channel is refused, the rest of the message dropped.
      part.clear();
      part.shrink_to_fit();
      std::shared_ptr<Channel> ch;
      {
        std::lock_guard l(mu_);
        if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
      }
      if (ch) {
        ch->end("webrtc: message larger than the channel accepts");
        resetOutgoing(sid);
      }
      if (flags & MSG_EOR) partial_.erase(sid);
      continue;
    }
    part.append(buf.data(), size_t(n));
    if (flags & MSG_EOR) {
      std::string msg = std::move(part);
      partial_.erase(sid);
      handleMessage(sid, ppid, std::move(msg));
    }
  }
}

void Core::consumed(size_t n) {
  size_t after = recvQueued_.fetch_sub(n) - n;
  if (after < settings_.sctpMaxReceiveBuffer && drainPaused_.load() && drainPaused_.exchange(false)) post(&Core::drain);
}

void Core::handleMessage(uint16_t sid, uint32_t ppid, std::string msg) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu_);
    if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
  }
  if (ppid == kPpidControl) {
    auto m = decodeDcep(msg);
    if (!m) {
      if (!ch) resetOutgoing(sid);  // a channel that cannot be opened is refused
      return;
    }
    if (m->type != kDcepOpen || ch) return;
    if (m->open.channelType != kChannelReliable) {
      resetOutgoing(sid);
      return;
    }
    auto nc = std::make_shared<Channel>(weak_from_this(), m->open.label, sid);
    decltype(onChannel_) cb;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      channels_[sid] = nc;
      cb = onChannel_;
    }
    queueMessage(sid, kPpidControl, encodeAck(), true);
    if (cb) cb(nc);
    return;
  }
  if (!ch) return;
  if (ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty) msg.clear();
  else if (ppid != kPpidString && ppid != kPpidBinary) return;
  if (msg.empty()) return;  // nothing to read
  size_t n = msg.size();
  recvQueued_ += n;
  if (!ch->deliver(std::move(msg))) consumed(n);
}

void Core::handleNotification(const char* buf, size_t len) {
  if (len < sizeof(sctp_notification::sn_header)) return;
  auto* n = reinterpret_cast<const sctp_notification*>(buf);
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && len >= sizeof(sctp_assoc_change)) {
    uint16_t st = n->sn_assoc_change.sac_state;
    if (st == SCTP_COMM_UP) {
      sctp_paddrparams pp{};
      sockaddr_conn remote{};
      remote.sconn_family = AF_CONN;
      remote.sconn_port = htons(uint16_t(offer_.sctpPort));
      remote.sconn_addr = reinterpret_cast<void*>(id_);
      memcpy(&pp.spp_address, &remote, sizeof remote);
      pp.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
      pp.spp_hbinterval = uint32_t(settings_.iceKeepaliveInterval.count());
      pp.spp_pathmtu = kMtu - 28 - 13 - 16;
      {
        std::lock_guard l(sendMu_);
        if (sock_) usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
      }
      sctpUp_ = true;
      setState(PeerState::Connected);
      pump();
    } else if (st == SCTP_COMM_LOST || st == SCTP_CANT_STR_ASSOC) {
      reportSctpClose("sctp: association lost");
      fail("sctp: association lost");
    } else if (st == SCTP_SHUTDOWN_COMP) {
      teardownSctp(std::nullopt);
      reportSctpClose(std::nullopt);
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && len >= sizeof(sctp_stream_reset_event)) {
    const auto& ev = n->sn_strreset_event;
    if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    size_t count = (std::min<size_t>(ev.strreset_length, len) - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    for (size_t i = 0; i < count; i++) {
      uint16_t sid = ev.strreset_stream_list[i];
      if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        std::shared_ptr<Channel> ch;
        {
          std::lock_guard l(mu_);
          if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
        }
        partial_.erase(sid);
        if (ch) {
          ch->end(std::nullopt);
          bool ours;
          {
            std::lock_guard l(ch->mu_);
            ours = ch->localClosed_;
          }
          if (!ours) resetOutgoing(sid);
          channelClosed(sid);
        }
      }
    }
    pump();
  }
}

void Core::queueMessage(uint16_t sid, uint32_t ppid, std::string data, bool control) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu_);
    if (closed_) throw Error("webrtc: connection closed");
    if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
  }
  if (!ch) throw Error("webrtc: data channel closed");
  {
    std::lock_guard l(sendMu_);
    if (data.empty()) data.push_back('\0');  // an empty message travels as one byte
    size_t n = control ? 0 : data.size();
    if (control) ch->sendq_.push_front({ppid, std::move(data)});
    else ch->sendq_.push_back({ppid, std::move(data)});
    std::lock_guard cl(ch->mu_);
    ch->buffered_ += n;
  }
  pump();
}

void Core::pump() {
  std::vector<std::function<void()>> lows;
  std::vector<uint16_t> resets;
  {
    std::lock_guard l(sendMu_);
    if (!sock_ || !sctpUp_) return;
    std::vector<std::shared_ptr<Channel>> chans;
    {
      std::lock_guard ml(mu_);
      for (auto& [id, c] : channels_) chans.push_back(c);
    }
    // One message of each channel in turn: a channel with a long queue would otherwise hold
    // back every channel after it until its queue is empty, and many streams at once would
    // finish one after the other instead of together.
    std::vector<Channel*> active;
    for (auto& ch : chans)
      if (!ch->sendq_.empty()) active.push_back(ch.get());
    bool blocked = false;
    while (!active.empty() && !blocked) {
      size_t keep = 0;
      for (size_t i = 0; i < active.size(); i++) {
        Channel* ch = active[i];
        auto& m = ch->sendq_.front();
        sctp_sndinfo si{};
        si.snd_sid = ch->id_;
        si.snd_flags = SCTP_EOR;
        si.snd_ppid = htonl(m.ppid);
        ssize_t r = usrsctp_sendv(sock_, m.data.data(), m.data.size(), nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
        if (r < 0) {
          if (errno == EWOULDBLOCK || errno == EAGAIN) {
            blocked = true;
            break;
          }
          // a message the association refuses is dropped; the channel goes on
        }
        size_t n = m.ppid == kPpidControl ? 0 : (m.ppid == kPpidBinaryEmpty || m.ppid == kPpidStringEmpty ? 1 : m.data.size());
        ch->sendq_.pop_front();
        std::lock_guard cl(ch->mu_);
        uint64_t before = ch->buffered_;
        ch->buffered_ -= std::min<uint64_t>(n, ch->buffered_);
        if (before > ch->threshold_ && ch->buffered_ <= ch->threshold_ && ch->onLow_) lows.push_back(ch->onLow_);
        if (!ch->sendq_.empty()) active[keep++] = ch;
      }
      active.resize(keep);
    }
    for (auto& ch : chans) {
      if (ch->sendq_.empty() && ch->resetWanted_) {
        ch->resetWanted_ = false;
        pendingResets_.insert(ch->id_);
      }
    }
    for (auto it = pendingResets_.begin(); it != pendingResets_.end();) {
      size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
      std::vector<char> raw(len);
      auto* srs = reinterpret_cast<sctp_reset_streams*>(raw.data());
      srs->srs_assoc_id = SCTP_ALL_ASSOC;
      srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      srs->srs_number_streams = 1;
      srs->srs_stream_list[0] = *it;
      if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(len)) == 0) {
        resets.push_back(*it);
        it = pendingResets_.erase(it);
      } else {
        ++it;  // a reset is under way; tried again on the next tick
      }
    }
  }
  for (auto& f : lows) f();
  (void)resets;
}

void Core::resetOutgoing(uint16_t sid) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu_);
    if (auto it = channels_.find(sid); it != channels_.end()) ch = it->second;
  }
  {
    std::lock_guard l(sendMu_);
    if (ch) ch->resetWanted_ = true;
    else pendingResets_.insert(sid);
  }
  pump();
}

void Core::channelClosed(uint16_t sid) {
  std::lock_guard l(mu_);
  channels_.erase(sid);
}

std::shared_ptr<DataChannel> Core::createChannel(const std::string& label, uint16_t id) {
  if (id == 65535) throw Error("webrtc: stream identifier out of range");
  auto ch = std::make_shared<Channel>(weak_from_this(), label, id);
  {
    std::lock_guard l(mu_);
    if (closed_ || state_ == PeerState::Failed) throw Error("webrtc: connection closed");
    if (channels_.count(id)) throw Error("webrtc: stream identifier in use");
    channels_[id] = ch;
  }
  DcepOpen o;
  o.label = label;
  queueMessage(id, kPpidControl, encodeOpen(o), true);
  return ch;
}

void Core::setState(PeerState s) {
  decltype(onState_) cb;
  {
    std::lock_guard l(mu_);
    if (state_ == s || state_ == PeerState::Closed) return;
    if (state_ == PeerState::Failed && s != PeerState::Closed) return;
    state_ = s;
    cb = onState_;
  }
  if (cb) cb(s);
}

void Core::reportSctpClose(std::optional<std::string> why) {
  decltype(onSctpClose_) cb;
  {
    std::lock_guard l(mu_);
    if (sctpClosedReported_) return;
    sctpClosedReported_ = true;
    cb = onSctpClose_;
  }
  if (cb) cb(why);
}

void Core::teardownSctp(const std::optional<std::string>& why) {
  struct socket* s;
  {
    std::lock_guard l(sendMu_);
    s = sock_;
    sock_ = nullptr;
    sctpUp_ = false;
  }
  std::map<uint16_t, std::shared_ptr<Channel>> chans;
  {
    std::lock_guard l(mu_);
    chans.swap(channels_);
  }
  for (auto& [id, c] : chans) c->end(why);
  if (!s) return;
  usrsctp_set_upcall(s, nullptr, nullptr);
  {
    std::lock_guard l(sendMu_);
    closing_.push_back(s);
  }
  // Closed on the loop task, where drain uses the socket.
  auto* self = new std::weak_ptr<Core>(weak_from_this());
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        takeOnLoop(p);
        if (auto c = static_cast<std::weak_ptr<Core>*>(p)->lock()) c->closeSockets();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
  handToLoop(self);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void Core::closeSockets() {
  std::vector<struct socket*> socks;
  {
    std::lock_guard l(sendMu_);
    socks.swap(closing_);
  }
  for (auto* s : socks) usrsctp_close(s);
}

void Core::fail(const std::string& why) {
  bool wasUp;
  {
    std::lock_guard l(mu_);
    if (state_ == PeerState::Failed || state_ == PeerState::Closed) return;
    wasUp = state_ == PeerState::Connected || state_ == PeerState::Disconnected;
  }
  setState(PeerState::Failed);
  if (wasUp || sctpUp_) reportSctpClose(why);
  teardownSctp(why);
}

void Core::tick() {
  {
    std::unique_lock l(dtlsMu_);
    if (ssl_ && !handshakeDone_ && !dtlsFailed_) {
      DTLSv1_handle_timeout(ssl_);
      flushDtls(l);
    }
  }
  int64_t now = clock().nowNanos();
  PeerState st;
  int64_t since;
  {
    std::lock_guard l(mu_);
    st = state_;
    since = phaseStart_;
  }
  int64_t failNs = std::chrono::nanoseconds(settings_.iceFailedTimeout).count();
  int64_t discNs = std::chrono::nanoseconds(settings_.iceDisconnectedTimeout).count();
  if (st == PeerState::Connecting) {
    // Gathering, checks, the DTLS handshake and the association must all finish in time.
    if (now - since > failNs) fail("webrtc: connection not established in time");
    return;
  }
  if (st == PeerState::Connected || st == PeerState::Disconnected) {
    int64_t idle = now - lastRecv_.load();
    if (idle > failNs) fail("ice: no traffic from the peer");
    else if (idle > discNs && st == PeerState::Connected) setState(PeerState::Disconnected);
    pump();
    drain();
  }
}

void Core::close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  teardownSctp(std::nullopt);
  reportSctpClose(std::nullopt);
  setState(PeerState::Closed);
  // Nothing is reported after the close: the loop still runs what libnice had queued (the end
  // of gathering among it), and the caller may already have freed what its callbacks use. They
  // are destroyed outside the lock, as what they hold may come back to us.
  decltype(onCandidate_) candidate;
  decltype(onState_) state;
  decltype(onChannel_) channel;
  decltype(onSctpClose_) sctpClose;
  {
    std::lock_guard l(mu_);
    candidate.swap(onCandidate_);
    state.swap(onState_);
    channel.swap(onChannel_);
    sctpClose.swap(onSctpClose_);
  }
  if (loop_) g_main_loop_quit(loop_);
}

class Peer : public PeerConnection {
 public:
  explicit Peer(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  ~Peer() override { c_->close(); }
  void setRemoteDescription(std::string_view sdp) override { c_->setRemote(sdp); }
  std::string createAnswer() override { return c_->answer(); }
  void setLocalDescription(const std::string& sdp) override { c_->setLocal(sdp); }
  void addIceCandidate(const IceCandidateInit& c) override { c_->addCandidate(c); }
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, uint16_t id) override {
    return c_->createChannel(label, id);
  }
  void close() override { c_->close(); }
  void onIceCandidate(std::function<void(std::optional<IceCandidateInit>)> f) override {
    std::lock_guard l(c_->mu_);
    c_->onCandidate_ = std::move(f);
  }
  void onConnectionStateChange(std::function<void(PeerState)> f) override {
    std::lock_guard l(c_->mu_);
    c_->onState_ = std::move(f);
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) override {
    std::lock_guard l(c_->mu_);
    c_->onChannel_ = std::move(f);
  }
  void onSctpClose(std::function<void(std::optional<std::string>)> f) override {
    std::lock_guard l(c_->mu_);
    c_->onSctpClose_ = std::move(f);
  }
  PeerState state() const override {
    std::lock_guard l(c_->mu_);
    return c_->state_;
  }
  std::string localDescription() const override {
    std::lock_guard l(c_->mu_);
    return c_->localSdp_;
  }
  std::optional<CandidatePair> selectedCandidatePair() const override {
    std::lock_guard l(c_->agentMu_);
    if (!c_->agent_) return std::nullopt;
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (!nice_agent_get_selected_pair(c_->agent_, c_->stream_, 1, &local, &remote)) return std::nullopt;
    auto info = [](NiceCandidate* n) {
      char buf[NICE_ADDRESS_STRING_LEN] = {};
      nice_address_to_string(&n->addr, buf);
      return CandidateInfo{buf, int(nice_address_get_port(&n->addr)), typeName(n->type)};
    };
    CandidatePair pair{info(local), info(remote)};
    // Checks that reach us before the candidate's own message make it peer-reflexive; once
    // the candidate is signalled it has its own type.
    if (pair.remote.type == "prflx") {
      std::lock_guard ml(c_->mu_);
      for (const auto& r : c_->remoteCandidates_) {
        unsigned char x[16], y[16];
        int fam = r.address.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (r.port == pair.remote.port && inet_pton(fam, r.address.c_str(), x) == 1 &&
            inet_pton(fam, pair.remote.address.c_str(), y) == 1 && memcmp(x, y, fam == AF_INET ? 4 : 16) == 0)
          pair.remote.type = r.type;
      }
    }
    return pair;
  }

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::create(const Settings& settings, const std::vector<IceServer>& ice) {
  std::vector<ServerUrl> urls;
  for (const auto& s : ice)
    for (const auto& u : s.urls) urls.push_back(parseServerUrl(u));
  auto core = std::make_shared<Core>(settings, std::move(urls), ice);
  core->start();
  return std::make_shared<Peer>(std::move(core));
}

}  // namespace th::webrtc
