/*
 * Acts as the controller in HomeKit pairing and then talks to the accessory over the same
 * connection. Requests go through call(), which encrypts when writer_ is set and puts aside events
 * that arrive before the reply. pairSetup() learns the accessory's identity, and pairVerify()
 * checks it and installs the session keys. The order is therefore connect, pairSetup once, then
 * pairVerify on each new connection that is to be encrypted.
 */
#include "support/hapctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "base/codec.h"
#include "base/aead.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/hap/srp.h"

namespace th::test {

using hap::Tlv;

HapController::HapController(std::string id) : id_(std::move(id)), key_(libp2p::PrivateKey::generateEd25519()) {
  // Six random bytes become 12 hex digits, so controllers made without a name get different
  // identifiers.
  if (id_.empty()) id_ = "ctl-" + hexEncode(randomBytes(6));
}

HapController::~HapController() { close(); }

void HapController::connect(int port, const std::string& host) {
  // Drops the previous connection's keys, buffered bytes and events, so the new one starts in
  // plain text.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd_, (sockaddr*)&a, sizeof a) != 0) throw std::runtime_error("controller: cannot connect");
}

// Ends the session but keeps the key pair and the accessory's identity, so pairVerify() works
// after reconnecting. It may be called repeatedly.
void HapController::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writer_.reset();
  reader_.reset();
  buf_.clear();
  events_.clear();
}

// Bytes that arrive while waiting are thrown away. An orderly close and a receive error both count
// as closed.
bool HapController::closedByPeer(int timeoutMs) {
  char b[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return true;
  }
  return false;
}

void HapController::sendRaw(const std::string& bytes) {
  std::string_view b(bytes);
  while (!b.empty()) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the accessory closed the connection
    b.remove_prefix(size_t(n));
  }
}

std::optional<hap::HttpMessage> HapController::readMessage(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is tried before the socket, since one read may bring several messages, such as an
    // event together with a reply.
    if (auto m = hap::takeMessage(buf_)) return m;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char b[16384];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) throw std::runtime_error("controller: connection closed");
    // buf_ holds only plain text: once verified, received bytes pass through the reader first.
    buf_ += reader_ ? reader_->feed(std::string_view(b, size_t(n))) : std::string(b, size_t(n));
  }
}

hap::HttpMessage HapController::call(const std::string& method, const std::string& path, const std::string& body,
                                     const std::string& type) {
  // A GET without a body sends no content type. Other methods keep theirs even when the body is
  // empty.
  std::string rq = hap::request(method, path, body.empty() && method == "GET" ? "" : type, body);
  sendRaw(writer_ ? writer_->seal(rq) : rq);
  for (;;) {
    // The 20 seconds start again after each event, so they limit the gap between messages and not
    // the whole call.
    auto m = readMessage(20000);
    if (!m) throw std::runtime_error("controller: no reply to " + method + " " + path);
    if (m->version == "EVENT/1.0") {
      events_.push_back(std::move(*m));
      continue;
    }
    return *m;
  }
}

// An empty reply body gives a null Json, so a caller that needs to tell success from failure
// passes `status`.
Json HapController::json(const std::string& method, const std::string& path, const Json& body, int* status) {
  auto m = call(method, path, body.is_null() ? "" : dumpJson(body));
  if (status) *status = m.status;
  return m.body.empty() ? Json() : parseJson(m.body);
}

Tlv HapController::tlv(const std::string& path, const Tlv& body) {
  auto m = call("POST", path, body.encode(), "application/pairing+tlv8");
  return Tlv::decode(m.body);
}

std::optional<hap::HttpMessage> HapController::event(int timeoutMs) {
  // Events set aside by call() come first, in order of arrival. Only with none waiting is the
  // socket read.
  if (events_.empty()) {
    auto m = readMessage(timeoutMs);
    if (!m) return std::nullopt;
    events_.push_back(std::move(*m));
  }
  auto m = std::move(events_.front());
  events_.pop_front();
  return m;
}

// Runs the six-message exchange: this side sends states 1, 3 and 5 and reads the answers to each.
// An error item in an answer ends it early, with the whole answer copied to `failure` if given.
int HapController::pairSetup(const std::string& code, Tlv* failure) {
  auto fail = [&](const Tlv& t) {
    if (failure) *failure = t;
    return int(t.byte(hap::kTlvError).value_or(0));
  };
  Tlv m2 = tlv("/pair-setup", Tlv().addByte(hap::kTlvState, 1).addByte(hap::kTlvMethod, 0));
  if (m2.get(hap::kTlvError)) return fail(m2);
  hap::SrpClient srp("Pair-Setup", code);
  if (!srp.compute(m2.get(hap::kTlvSalt).value_or(""), m2.get(hap::kTlvPublicKey).value_or("")))
    throw std::runtime_error("controller: bad SRP public value");
  Tlv m4 = tlv("/pair-setup", Tlv()
                                  .addByte(hap::kTlvState, 3)
                                  .add(hap::kTlvPublicKey, srp.publicKey())
                                  .add(hap::kTlvProof, srp.proof()));
  if (m4.get(hap::kTlvError)) return fail(m4);
  // The accessory must prove that it knows the setup code too before the session key is used for
  // anything.
  if (!srp.verifyServer(m4.get(hap::kTlvProof).value_or(""))) throw std::runtime_error("controller: bad server proof");
  std::string K = srp.sessionKey();
  std::string skey = hkdfSha512(K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
  std::string x = hkdfSha512(K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
  std::string ltpk = key_.publicKey().raw();
  Tlv sub;
  // The signature covers a value derived from this SRP session as well as the identifier and
  // public key, so it cannot be carried over to another session.
  sub.add(hap::kTlvIdentifier, id_).add(hap::kTlvPublicKey, ltpk).add(hap::kTlvSignature, key_.sign(x + id_ + ltpk));
  // Messages 5 and 6 share one key, so each has its own nonce label. Using a nonce twice under one
  // key would break ChaCha20-Poly1305.
  Tlv m6 = tlv("/pair-setup",
               Tlv()
                   .addByte(hap::kTlvState, 5)
                   .add(hap::kTlvEncryptedData, chachaPolySeal(skey, hap::labelNonce("PS-Msg05"), sub.encode())));
  if (m6.get(hap::kTlvError)) return fail(m6);
  auto plain = chachaPolyOpen(skey, hap::labelNonce("PS-Msg06"), m6.get(hap::kTlvEncryptedData).value_or(""));
  if (!plain) throw std::runtime_error("controller: M6 does not decrypt");
  Tlv acc = Tlv::decode(*plain);
  std::string aid = acc.get(hap::kTlvIdentifier).value_or(""), apk = acc.get(hap::kTlvPublicKey).value_or("");
  // The accessory signs with a value derived from its own salt and info, followed by its
  // identifier and key in the same order as above.
  std::string ax = hkdfSha512(K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
  if (!libp2p::PublicKey::fromRaw(libp2p::KeyType::Ed25519, apk)
           .verify(ax + aid + apk, acc.get(hap::kTlvSignature).value_or("")))
    throw std::runtime_error("controller: the accessory's signature does not verify");
  // Stored only after the signature has been checked, so a failed setup leaves an earlier pairing
  // as it was.
  accessoryId = aid;
  accessoryKey = apk;
  return 0;
}

// Needs the identity stored by pairSetup(). The X25519 pair is new on each run, so each session
// gets its own keys.
int HapController::pairVerify() {
  X25519Pair mine = x25519Generate();
  Tlv m2 = tlv("/pair-verify", Tlv().addByte(hap::kTlvState, 1).add(hap::kTlvPublicKey, mine.pub));
  if (auto e = m2.byte(hap::kTlvError)) return *e;
  std::string accPub = m2.get(hap::kTlvPublicKey).value_or("");
  auto shared = x25519Shared(mine.priv, accPub);
  if (!shared) throw std::runtime_error("controller: bad accessory key");
  std::string key = hkdfSha512(*shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
  auto plain = chachaPolyOpen(key, hap::labelNonce("PV-Msg02"), m2.get(hap::kTlvEncryptedData).value_or(""));
  if (!plain) throw std::runtime_error("controller: M2 does not decrypt");
  Tlv sub = Tlv::decode(*plain);
  std::string aid = sub.get(hap::kTlvIdentifier).value_or("");
  // The accessory must be the one that was paired: same identifier, and a signature that fits the
  // stored long-term key. It covers both temporary keys, which ties it to this exchange.
  if (aid != accessoryId ||
      !libp2p::PublicKey::fromRaw(libp2p::KeyType::Ed25519, accessoryKey)
           .verify(accPub + aid + mine.pub, sub.get(hap::kTlvSignature).value_or("")))
    throw std::runtime_error("controller: the accessory's verify signature does not check");
  Tlv out;
  // Each side signs its own temporary key first and the peer's last, so this order is the reverse
  // of the one checked above.
  out.add(hap::kTlvIdentifier, id_).add(hap::kTlvSignature, key_.sign(mine.pub + id_ + accPub));
  Tlv m4 = tlv("/pair-verify",
               Tlv()
                   .addByte(hap::kTlvState, 3)
                   .add(hap::kTlvEncryptedData, chachaPolySeal(key, hap::labelNonce("PV-Msg03"), out.encode())));
  if (auto e = m4.byte(hap::kTlvError)) return *e;
  // Set only after the last answer was read, because the verify messages use the connection as it
  // was before. From here call() seals and readMessage() decrypts, with a separate key for each
  // direction.
  writer_.emplace(hkdfSha512(*shared, "Control-Salt", "Control-Write-Encryption-Key"));
  reader_.emplace(hkdfSha512(*shared, "Control-Salt", "Control-Read-Encryption-Key"));
  return 0;
}

}  // namespace th::test
