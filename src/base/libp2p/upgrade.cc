/*
 * Takes a raw stream through security negotiation, the handshake and multiplexer negotiation, then
 * hands the secured stream to a yamux session. TlsStream does the encryption by driving a GnuTLS
 * session whose push and pull callbacks use the raw stream. Those callbacks get no context
 * argument, so the calling method leaves its context in a thread-local for them. Exceptions must
 * not cross the C library, so a callback notes the error text and the outer call throws it. The
 * handshake has to succeed before read, write or closeWrite, since it creates the session they
 * use.
 */
#include "base/libp2p/upgrade.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <mutex>

#include "base/libp2p/error.h"
#include "base/libp2p/multistream.h"
#include "base/libp2p/tls.h"

namespace th::libp2p {
namespace {

// The context of the read or write under way on this thread, for the transport callbacks.
thread_local const Ctx* tlsCallCtx = nullptr;

// Holds a pointer, so the context must outlive this object. The previous value is put back, not
// cleared, so a nested call on the same thread leaves the outer call's context in place.
struct CallCtx {
  explicit CallCtx(const Ctx& c) : prev(tlsCallCtx) { tlsCallCtx = &c; }
  ~CallCtx() { tlsCallCtx = prev; }
  const Ctx* prev;
};

class TlsStream : public quic::Stream {
 public:
  TlsStream(quic::StreamPtr raw, quic::TlsIdentity id, bool server)
      : raw_(std::move(raw)), id_(std::move(id)), server_(server), life_(Context::withCancel(Context::background())) {}
  ~TlsStream() override {
    life_->cancel();
    // The session goes before the credentials, which GnuTLS refers to without copying. Both
    // pointers start null, so a handshake that threw during setup frees just what it had created.
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  // Runs the handshake; returns the peer id bytes its certificate proved.
  std::string handshake(const Ctx& ctx, const std::string& expected) {
    expected_ = expected;
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) throw Error("tls: cannot allocate credentials");
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(id_.certDer.data()), unsigned(id_.certDer.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(id_.keyDer.data()), unsigned(id_.keyDer.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(cred_, &cd, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0)
      throw Error(std::string("tls: load certificate: ") + gnutls_strerror(rv));
    gnutls_certificate_set_verify_function(cred_, verifyCb);
    if (gnutls_init(&session_, server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) != 0) throw Error("tls: cannot start a session");
    // Drops every version and adds back TLS 1.3 alone, so a peer limited to older versions fails
    // the handshake.
    if (gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0)
      throw Error("tls: cannot set the priorities");
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    // The peer id comes from the certificate, so a server has to demand one; TLS clients are not
    // asked by default.
    if (server_) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(id_.alpn.data()), unsigned(id_.alpn.size())};
    gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
    // verifyCb finds this object through the session pointer, pushCb and pullCb through the
    // transport pointer. The object must therefore stay at one address while the session exists.
    gnutls_session_set_ptr(session_, this);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, pushCb);
    gnutls_transport_set_pull_function(session_, pullCb);
    // Zero turns off GnuTLS's own handshake timer. What bounds the wait is ctx, which the
    // callbacks pass to the raw stream.
    gnutls_handshake_set_timeout(session_, 0);
    CallCtx cc(ctx);
    int rv;
    do rv = gnutls_handshake(session_);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) {
      std::string io = ioErr();
      // The most specific cause wins. GnuTLS reports a failed callback with a general code, so its
      // own text comes last.
      std::string why = !verifyErr_.empty() ? verifyErr_ : !io.empty() ? io : gnutls_strerror(rv);
      raw_->reset(0);
      throw Error("tls handshake: " + why);
    }
    // Only verifyCb fills peer_, so an empty value means no identity was proven even though GnuTLS
    // reported success.
    if (peer_.empty()) {
      raw_->reset(0);
      throw Error("tls handshake: the peer presented no certificate");
    }
    return peer_;
  }

  int64_t id() const override { return raw_->id(); }

  // Returns 0 once the peer has sent close_notify. Reading has its own mutex, so a blocked read
  // does not hold up a writer.
  size_t read(const Ctx& ctx, void* buf, size_t n) override {
    std::lock_guard l(readMu_);
    CallCtx cc(ctx);
    for (;;) {
      ssize_t k = gnutls_record_recv(session_, buf, n);
      if (k >= 0) return size_t(k);
      if (k == GNUTLS_E_AGAIN || k == GNUTLS_E_INTERRUPTED) continue;
      std::string io = ioErr();
      // The raw stream ended without close_notify, so the data may be cut short; it must not look
      // like a normal end.
      if (k == GNUTLS_E_PREMATURE_TERMINATION && io.empty()) throw Error("tls: connection closed without close_notify");
      throw Error("tls: " + (io.empty() ? std::string(gnutls_strerror(int(k))) : io));
    }
  }

  void write(const Ctx& ctx, std::string_view data) override {
    std::lock_guard l(writeMu_);
    CallCtx cc(ctx);
    while (!data.empty()) {
      // One call may take only a part: with 16384-byte records, 20000 bytes go out as 16384 and
      // then 3616.
      ssize_t k = gnutls_record_send(session_, data.data(), data.size());
      if (k == GNUTLS_E_AGAIN || k == GNUTLS_E_INTERRUPTED) continue;
      if (k < 0) {
        std::string io = ioErr();
        throw Error("tls: " + (io.empty() ? std::string(gnutls_strerror(int(k))) : io));
      }
      data.remove_prefix(size_t(k));
    }
  }

  // The close_notify must leave before the raw write side closes, or the peer would see a
  // truncated stream. GNUTLS_SHUT_WR does not wait for the peer's answer, so reading can go on.
  // With no caller context here, life_ is used, which reset() cancels.
  void closeWrite() override {
    {
      std::lock_guard l(writeMu_);
      CallCtx cc(life_);
      gnutls_bye(session_, GNUTLS_SHUT_WR);
    }
    raw_->closeWrite();
  }
  void reset(uint64_t code) override {
    life_->cancel();
    raw_->reset(code);
  }
  void stopSending(uint64_t code) override { raw_->stopSending(code); }

 private:
  static ssize_t pushCb(gnutls_transport_ptr_t p, const void* data, size_t n) {
    auto* self = static_cast<TlsStream*>(p);
    try {
      self->raw_->write(tlsCallCtx ? *tlsCallCtx : self->life_, std::string_view(static_cast<const char*>(data), n));
      return ssize_t(n);
    } catch (const std::exception& e) {
      self->noteIoErr(e.what());
      // EIO makes this a hard error. An EAGAIN would send the calling loops round again on a
      // broken stream.
      gnutls_transport_set_errno(self->session_, EIO);
      return -1;
    }
  }
  static ssize_t pullCb(gnutls_transport_ptr_t p, void* data, size_t n) {
    auto* self = static_cast<TlsStream*>(p);
    try {
      // A result of 0 passes through as the end of the raw stream.
      return ssize_t(self->raw_->read(tlsCallCtx ? *tlsCallCtx : self->life_, data, n));
    } catch (const std::exception& e) {
      self->noteIoErr(e.what());
      gnutls_transport_set_errno(self->session_, EIO);
      return -1;
    }
  }
  // The last transport error: the reading and the writing thread each may note one.
  void noteIoErr(const char* what) {
    std::lock_guard l(errMu_);
    ioErr_ = what;
  }
  std::string ioErr() {
    std::lock_guard l(errMu_);
    return ioErr_;
  }
  // Called by GnuTLS during the handshake; a nonzero return aborts it. The reason is kept in
  // verifyErr_, because only the return code reaches GnuTLS.
  static int verifyCb(gnutls_session_t s) {
    auto* self = static_cast<TlsStream*>(gnutls_session_get_ptr(s));
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
      self->verifyErr_ = "peer certificate: none presented";
      return -1;
    }
    std::vector<std::string> chain;
    for (unsigned i = 0; i < n; i++) chain.emplace_back(reinterpret_cast<char*>(certs[i].data), certs[i].size);
    try {
      self->peer_ = self->id_.verify(chain, self->expected_);
    } catch (const std::exception& e) {
      self->verifyErr_ = e.what();
      return -1;
    }
    return 0;
  }

  quic::StreamPtr raw_;
  quic::TlsIdentity id_;
  const bool server_;
  Ctx life_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string expected_, peer_, verifyErr_;
  std::mutex errMu_;
  std::string ioErr_;  // guarded by errMu_
  std::mutex readMu_, writeMu_;
};

SecureConn finish(std::shared_ptr<TlsStream> s, const std::string& peerBytes) {
  PeerId id = PeerId::fromBytes(peerBytes);
  return SecureConn{std::move(s), id, id.publicKey(), kTlsProtocol};
}

}  // namespace

SecurityTransport tlsSecurity(const PrivateKey& key) {
  // One identity serves both closures and all their connections; each TlsStream takes its own
  // copy.
  auto ident = std::make_shared<quic::TlsIdentity>(tlsIdentity(key));
  SecurityTransport t;
  t.id = kTlsProtocol;
  t.outbound = [ident](const Ctx& ctx, quic::StreamPtr raw, const PeerId& expected) {
    auto s = std::make_shared<TlsStream>(std::move(raw), *ident, false);
    return finish(s, s->handshake(ctx, expected.bytes()));
  };
  t.inbound = [ident](const Ctx& ctx, quic::StreamPtr raw) {
    auto s = std::make_shared<TlsStream>(std::move(raw), *ident, true);
    return finish(s, s->handshake(ctx, ""));
  };
  return t;
}

namespace {

std::vector<std::string> securityIds(const Upgrader& u) {
  std::vector<std::string> ids;
  for (auto& s : u.security) ids.push_back(s.id);
  return ids;
}

const SecurityTransport& securityOf(const Upgrader& u, const std::string& id) {
  for (auto& s : u.security)
    if (s.id == id) return s;
  throw Error("upgrade: no security transport " + id);
}

// Runs one stage and, if it throws, resets the stream and puts the stage name in front, as in
// "security handshake: tls handshake: ...". The error is always rethrown as Error.
template <class F>
auto step(const char* what, const quic::StreamPtr& raw, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    raw->reset(0);
    throw Error(std::string(what) + ": " + e.what());
  }
}

}  // namespace

UpgradedConn upgradeOutbound(const Ctx& ctx, const Upgrader& u, quic::StreamPtr raw, const PeerId& expected) {
  std::string proto = step("negotiate security", raw, [&] { return selectProtocol(ctx, raw, securityIds(u)); });
  SecureConn sc = step("security handshake", raw, [&] { return securityOf(u, proto).outbound(ctx, raw, expected); });
  // The result is dropped because yamux is the only proposal. From here a failure resets
  // sc.stream, and with it the raw stream underneath.
  step("negotiate multiplexer", sc.stream, [&] { return selectProtocol(ctx, sc.stream, {kYamuxProtocol}); });
  // The dialling side is the yamux client and opens odd stream ids; upgradeInbound passes false
  // and opens even ones.
  return {YamuxSession::start(sc.stream, true, u.yamux), sc.remote, sc.remoteKey, sc.protocol};
}

UpgradedConn upgradeInbound(const Ctx& ctx, const Upgrader& u, quic::StreamPtr raw) {
  ProtocolHandlers secIds;
  // The handlers do nothing because only the negotiated name is wanted; the next step runs the
  // handshake itself.
  for (auto& s : u.security) secIds.add(s.id, [](const Ctx&, const quic::StreamPtr&) {});
  std::string proto = step("negotiate security", raw, [&] { return negotiateProtocol(ctx, raw, secIds).first; });
  SecureConn sc = step("security handshake", raw, [&] { return securityOf(u, proto).inbound(ctx, raw); });
  ProtocolHandlers mux;
  mux.add(kYamuxProtocol, [](const Ctx&, const quic::StreamPtr&) {});
  step("negotiate multiplexer", sc.stream, [&] { return negotiateProtocol(ctx, sc.stream, mux).first; });
  return {YamuxSession::start(sc.stream, false, u.yamux), sc.remote, sc.remoteKey, sc.protocol};
}

}  // namespace th::libp2p
