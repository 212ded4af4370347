/*
 * Serves paired controllers over HTTP on TCP and tells them when values change. The serve loop
 * accepts clients and gives each its own thread, which gathers bytes, cuts off whole messages and
 * hands them to one dispatcher. A client first pairs with the setup code, then proves its stored
 * key on a connection, which from then on is encrypted; reading, writing and pairing management
 * need that encrypted state. Connections share one mutex for the connection set, the subscriptions
 * and the single pair-setup in progress. The Server must outlive serve(), which returns only after
 * its connection threads have ended.
 */
#include "base/hap/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/aead.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/hap/frames.h"
#include "base/hap/httpmsg.h"
#include "base/hap/srp.h"
#include "base/hap/tlv8.h"
#include "base/libp2p/keys.h"
#include "base/mdns/responder.h"

namespace th::hap {
namespace {

constexpr const char* kTlvType = "application/pairing+tlv8";
constexpr const char* kJsonType = "application/hap+json";
// Wrong setup codes accepted before pair-setup is refused outright. The count is kept in memory
// and a successful pairing does not lower it.
constexpr int kMaxTries = 100;
constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxPerAddress = 8;
// Applies to each wait for data, not to the whole connection, so a client that keeps sending stays
// on. Once encrypted, a connection may idle without limit.
constexpr int kUnverifiedIdleMs = 60'000;

enum Method : uint8_t { kPairSetup = 0, kPairSetupAuth = 1, kAddPairing = 3, kRemovePairing = 4, kListPairings = 5 };

std::string tlvReply(const Tlv& t) { return reply(200, kTlvType, t.encode()); }
std::string tlvErr(uint8_t state, uint8_t err) { return tlvReply(Tlv().addByte(kTlvState, state).addByte(kTlvError, err)); }
std::string jsonReply(int status, const Json& j) { return reply(status, kJsonType, dumpJson(j)); }
std::string statusReply(int http, int status) { return jsonReply(http, Json{{"status", status}}); }

// Refuses the two plain runs and a single repeated digit, such as 77777777. It reads digits[0], so
// the caller checks the length first.
bool forbiddenCode(const std::string& digits) {
  if (digits == "12345678" || digits == "87654321") return true;
  return digits.find_first_not_of(digits[0]) == std::string::npos;
}

// Strict decimal: the whole text must be consumed, so "12x", "-1", an empty string and a number
// over 64 bits all give nullopt rather than a partial value.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Negative numbers, fractions and numbers in quotes count as missing, so callers need only one
// check for a bad or absent id.
std::optional<uint64_t> jsonUint(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Packs both ids into one set key, aid in the upper 32 bits and iid in the lower: aid 1, iid 9
// gives 4294967305. Subscribing, reading back and notifying must all build the key here to match.
uint64_t charKey(uint64_t aid, uint64_t iid) { return aid << 32 | (iid & 0xffffffff); }

// Writes everything; false once the peer is gone (never a SIGPIPE).
bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    // A signal can interrupt the call before any byte went out; the same bytes are simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Also the way out when the send timeout set in serve() expires, so a peer that stops reading
    // cannot hold the thread forever.
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// Brings both accepted spellings to one form, since the SRP password must match the controller's
// byte for byte: 31415926 and 314-15-926 both give 314-15-926. Throws for any other form and for
// the forbidden codes.
std::string canonicalSetupCode(const std::string& code) {
  const char* kBadForm = "homekit: the setup code must be eight digits, as 123-45-678 or 12345678";
  std::string digits;
  // The size test comes first and keeps the two index reads in range. Dashes elsewhere, as in
  // 1234-5678, fail the digit check below.
  bool dashed = code.size() == 10 && code[3] == '-' && code[6] == '-';
  for (size_t i = 0; i < code.size(); i++) {
    if (dashed && (i == 3 || i == 6)) continue;
    if (code[i] < '0' || code[i] > '9') throw std::runtime_error(kBadForm);
    digits += code[i];
  }
  if (digits.size() != 8) throw std::runtime_error(kBadForm);
  if (forbiddenCode(digits)) throw std::runtime_error("homekit: the setup code " + code + " is not allowed");
  return digits.substr(0, 3) + "-" + digits.substr(3, 2) + "-" + digits.substr(5);
}

// Holds the state behind Server and the protocol handlers. Each connection thread calls in here,
// and so does whoever changes a characteristic. mu and a connection's wmu are never held together:
// handlers build their reply, let go of mu and only then send.
struct Server::Impl {
  // One client connection, shared between its own thread and notify() calls from other threads.
  // The shared_ptr keeps it alive for a notifier that picked it just before it was dropped.
  struct Conn {
    int fd = -1;
    std::string peer;  // the client's address
    std::mutex wmu;  // guards writer and every write to fd
    std::unique_ptr<FrameWriter> writer;
    std::unique_ptr<FrameReader> reader;  // only the connection's own task uses it
    std::string controllerId;  // once verified; guarded by Impl::mu
    std::set<uint64_t> events;  // guarded by Impl::mu
    // pair-verify in progress
    X25519Pair pv;
    // Carried from the first verify step to the second. The shared secret is needed once more,
    // after the last reply, to derive the session keys.
    std::string pvCtrlPub, pvShared, pvKey;
    // 2 while the first verify reply is out and the second request is awaited, otherwise 0.
    int pvState = 0;

    // Sealing and writing happen under one lock, so frames reach the wire in the order they were
    // sealed and an event cannot land in the middle of a reply.
    bool send(std::string_view bytes) {
      std::lock_guard l(wmu);
      if (writer) return sendAll(fd, writer->seal(bytes));
      return sendAll(fd, bytes);
    }
  };

  ServerSettings set;
  std::string code;
  Store store;
  libp2p::PrivateKey key;
  std::map<uint64_t, std::shared_ptr<Accessory>> byAid;
  uint32_t config = 1;
  std::string name;

  mutable std::mutex mu;  // guards conns, setup*, failures, nextTryMs, adId
  std::set<std::shared_ptr<Conn>> conns;
  // A raw pointer used only for comparison. run() clears it before the connection goes away, so it
  // cannot dangle and block later setups.
  Conn* setupOwner = nullptr;
  std::unique_ptr<SrpServer> setupSrp;
  // State number of the last good setup reply: 0 for none, 2 when the proof is awaited, 4 when the
  // encrypted key exchange is awaited. A step that arrives out of order is refused by this.
  int setupStep = 0;
  int failures = 0;
  int64_t nextTryMs = 0;
  uint64_t adId = 0;
  bool advertising = false;
  // Atomic because port() may be called from another thread while serve() runs. 0 means not
  // listening.
  std::atomic<int> port{0};
  int running = 0;  // connection tasks alive; guarded by mu
  std::condition_variable ended;

  // Members are built in declaration order, so code and store read the already moved-in settings,
  // and key reads the opened store. Reordering the fields would break this. Throws when the setup
  // code is bad.
  explicit Impl(ServerSettings s) : set(std::move(s)), code(canonicalSetupCode(set.setupCode)), store(set.storeDir),
                                    key(libp2p::PrivateKey::ed25519FromSeed(store.seed())) {}

  void log(const std::string& m) const {
    if (set.logging) fprintf(stderr, "homekit: %s\n", m.c_str());
  }

  // Takes no lock itself, because readvertise() and serve() call it with mu held. The sf entry is
  // 1 while there is no pairing and 0 after, so it must be published again whenever pairings come
  // or go.
  std::vector<std::string> txt() const {
    return {"c#=" + std::to_string(config), "ff=0", "id=" + store.pairingId(), "md=" + name, "pv=1.1", "s#=1",
            std::string("sf=") + (store.pairings().empty() ? "1" : "0"), "ci=2", "sh=" + setupHash()};
  }

  std::string setupHash() const { return b64Encode(sha512(set.setupId + store.pairingId()).substr(0, 4)); }

  // Locks mu, so callers must have released it; the mutex is not recursive.
  void readvertise() {
    std::lock_guard l(mu);
    if (advertising) mdns::Responder::shared().updateTxt(adId, txt());
  }

  // -- events ---------------------------------------------------------------------------

  void notify(const Characteristic& c, const Json& v, const Conn* except) {
    Json body{{"characteristics", Json::array({{{"aid", c.aid()}, {"iid", c.iid()}, {"value", v}}})}};
    std::string b = dumpJson(body);
    std::string msg = "EVENT/1.0 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                      std::to_string(b.size()) + "\r\n\r\n" + b;
    // Targets are collected under mu but written to after it is released. A slow client can then
    // delay this caller, but not the other connections waiting for mu.
    std::vector<std::shared_ptr<Conn>> to;
    {
      std::lock_guard l(mu);
      for (auto& cn : conns)
        if (cn.get() != except && cn->events.count(charKey(c.aid(), c.iid()))) to.push_back(cn);
    }
    for (auto& cn : to) cn->send(msg);
  }

  // -- pair-setup -----------------------------------------------------------------------

  std::string pairSetup(Conn& cn, const Tlv& in) {
    auto state = in.byte(kTlvState);
    if (!state) return tlvErr(2, kErrUnknown);
    if (*state == 1) return setupM1(cn, in);
    if (*state == 3) return setupM3(cn, in);
    if (*state == 5) return setupM5(cn, in);
    return tlvErr(uint8_t(*state + 1), kErrUnknown);
  }

  // Starts a setup. Refused once a pairing exists, after too many wrong codes, while another
  // connection is in the middle of setup, or during the wait after a wrong code. The same
  // connection may start over, which discards its earlier attempt.
  std::string setupM1(Conn& cn, const Tlv& in) {
    auto method = in.byte(kTlvMethod);
    if (method && *method != kPairSetup && *method != kPairSetupAuth) return tlvErr(2, kErrUnknown);
    if (!store.pairings().empty()) return tlvErr(2, kErrUnavailable);
    std::unique_lock l(mu);
    if (failures >= kMaxTries) return tlvErr(2, kErrMaxTries);
    if (setupOwner && setupOwner != &cn) return tlvErr(2, kErrBusy);
    int64_t now = nowMs();
    if (now < nextTryMs) {
      // Rounds up so the client never retries too early: 1500 ms left gives 2 seconds. The delay
      // is sent low byte first.
      int64_t secs = (nextTryMs - now + 999) / 1000;
      std::string d{char(secs & 0xff), char(secs >> 8)};
      return tlvReply(Tlv().addByte(kTlvState, 2).addByte(kTlvError, kErrBackoff).add(kTlvRetryDelay, d));
    }
    // The slot is claimed before the lock is released, so other clients get the busy answer while
    // the SRP values are computed. Step 0 marks that no proof can be checked yet.
    setupOwner = &cn;
    setupStep = 0;
    l.unlock();
    auto srp = std::make_unique<SrpServer>("Pair-Setup", code, randomBytes(16));
    Tlv out;
    out.addByte(kTlvState, 2).add(kTlvSalt, srp->salt()).add(kTlvPublicKey, srp->publicKey());
    l.lock();
    if (setupOwner != &cn) return tlvErr(2, kErrBusy);
    setupSrp = std::move(srp);
    setupStep = 2;
    return tlvReply(out);
  }

  // Frees the setup slot for any connection. The caller must hold mu.
  void endSetup() {
    setupOwner = nullptr;
    setupSrp.reset();
    setupStep = 0;
  }

  // Checks the controller's proof that it knows the setup code. A failure of any kind ends the
  // setup, so each guess costs a fresh start with a new salt and key.
  std::string setupM3(Conn& cn, const Tlv& in) {
    std::unique_lock l(mu);
    if (setupOwner != &cn || setupStep != 2) return tlvErr(4, kErrUnknown);
    auto A = in.get(kTlvPublicKey), M1 = in.get(kTlvProof);
    if (!A || !M1) {
      endSetup();
      return tlvErr(4, kErrUnknown);
    }
    if (!setupSrp->verify(*A, *M1)) {
      failures++;
      // The wait doubles with each failure: 1, 2, 4, 8, 16, 32 seconds, then 60, as the seventh
      // would be 64. The shift is capped at 6 so that a large count cannot overflow it.
      int64_t wait = std::min<int64_t>(60, int64_t(1) << std::min(failures - 1, 6));
      nextTryMs = nowMs() + wait * 1000;
      endSetup();
      log("pair-setup: wrong setup code (" + std::to_string(failures) + " failures)");
      return tlvErr(4, kErrAuthentication);
    }
    // The SRP object stays in place, since the next step takes its session key.
    setupStep = 4;
    return tlvReply(Tlv().addByte(kTlvState, 4).add(kTlvProof, setupSrp->serverProof()));
  }

  // Swaps long-term keys under the SRP session key and stores the controller. The setup slot is
  // freed at the start, so whatever goes wrong afterwards, the client must begin again from the
  // first step.
  std::string setupM5(Conn& cn, const Tlv& in) {
    std::unique_lock l(mu);
    if (setupOwner != &cn || setupStep != 4) return tlvErr(6, kErrUnknown);
    // Copied out first, because endSetup() destroys the SRP object that holds it.
    std::string K = setupSrp->sessionKey();
    endSetup();
    // From here on only local data, the key and the store are used; readvertise() below also needs
    // mu to be free.
    l.unlock();
    auto enc = in.get(kTlvEncryptedData);
    std::string skey = hkdfSha512(K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    std::optional<std::string> plain;
    if (enc) plain = chachaPolyOpen(skey, labelNonce("PS-Msg05"), *enc);
    if (!plain) return tlvErr(6, kErrAuthentication);
    Tlv sub;
    try {
      sub = Tlv::decode(*plain);
    } catch (const TlvError&) {
      return tlvErr(6, kErrUnknown);
    }
    auto id = sub.get(kTlvIdentifier), ltpk = sub.get(kTlvPublicKey), sig = sub.get(kTlvSignature);
    if (!id || id->empty() || !ltpk || ltpk->size() != 32 || !sig) return tlvErr(6, kErrUnknown);
    std::string x = hkdfSha512(K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
    bool ok = false;
    try {
      // The signature covers a value derived from the session key, the identifier and the public
      // key. That ties the offered key to this very setup. A key the library rejects by throwing
      // counts as a bad signature.
      ok = libp2p::PublicKey::fromRaw(libp2p::KeyType::Ed25519, *ltpk).verify(x + *id + *ltpk, *sig);
    } catch (const std::exception&) {
    }
    if (!ok) return tlvErr(6, kErrAuthentication);
    // Asked again because the slot was freed above and the first check was made when the setup
    // began.
    if (!store.pairings().empty()) return tlvErr(6, kErrUnavailable);
    try {
      // The first controller is stored as admin, since only admins may add others. It is saved
      // before the reply, so the client is not told of success when the write failed.
      store.put(Pairing{*id, *ltpk, true});
    } catch (const std::exception& e) {
      log(std::string("pair-setup: cannot save the pairing: ") + e.what());
      return tlvErr(6, kErrUnknown);
    }
    std::string ax = hkdfSha512(K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
    std::string pub = key.publicKey().raw();
    Tlv mine;
    mine.add(kTlvIdentifier, store.pairingId()).add(kTlvPublicKey, pub).add(kTlvSignature,
                                                                            key.sign(ax + store.pairingId() + pub));
    std::string sealed = chachaPolySeal(skey, labelNonce("PS-Msg06"), mine.encode());
    log("pair-setup: paired with " + *id);
    readvertise();
    return tlvReply(Tlv().addByte(kTlvState, 6).add(kTlvEncryptedData, sealed));
  }

  // -- pair-verify ----------------------------------------------------------------------

  // Returns the reply; sets `secure` when the session turns encrypted after it.
  std::string pairVerify(Conn& cn, const Tlv& in, bool& secure) {
    auto state = in.byte(kTlvState);
    if (state == 1) {
      auto pub = in.get(kTlvPublicKey);
      if (!pub || pub->size() != 32) return tlvErr(2, kErrUnknown);
      cn.pv = x25519Generate();
      auto shared = x25519Shared(cn.pv.priv, *pub);
      if (!shared) return tlvErr(2, kErrAuthentication);
      cn.pvCtrlPub = *pub;
      cn.pvShared = *shared;
      cn.pvKey = hkdfSha512(*shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
      Tlv sub;
      // The accessory signs its own fresh key, its id, then the controller's fresh key. The
      // controller's signature below uses the mirrored order, with the controller's key first.
      sub.add(kTlvIdentifier, store.pairingId())
          .add(kTlvSignature, key.sign(cn.pv.pub + store.pairingId() + cn.pvCtrlPub));
      cn.pvState = 2;
      return tlvReply(Tlv()
                          .addByte(kTlvState, 2)
                          .add(kTlvPublicKey, cn.pv.pub)
                          .add(kTlvEncryptedData, chachaPolySeal(cn.pvKey, labelNonce("PV-Msg02"), sub.encode())));
    }
    if (state == 3 && cn.pvState == 2) {
      // Cleared before any check, so one key exchange allows one attempt. A second try must start
      // with new keys.
      cn.pvState = 0;
      auto enc = in.get(kTlvEncryptedData);
      std::optional<std::string> plain;
      if (enc) plain = chachaPolyOpen(cn.pvKey, labelNonce("PV-Msg03"), *enc);
      if (!plain) return tlvErr(4, kErrAuthentication);
      Tlv sub;
      try {
        sub = Tlv::decode(*plain);
      } catch (const TlvError&) {
        return tlvErr(4, kErrAuthentication);
      }
      auto id = sub.get(kTlvIdentifier), sig = sub.get(kTlvSignature);
      if (!id || !sig) return tlvErr(4, kErrAuthentication);
      // An identifier that is not stored gets the same error as a bad signature, so the reply does
      // not tell which it was.
      auto p = store.find(*id);
      if (!p) return tlvErr(4, kErrAuthentication);
      bool ok = false;
      try {
        ok = libp2p::PublicKey::fromRaw(libp2p::KeyType::Ed25519, p->publicKey).verify(cn.pvCtrlPub + *id + cn.pv.pub, *sig);
      } catch (const std::exception&) {
      }
      if (!ok) return tlvErr(4, kErrAuthentication);
      {
        std::lock_guard l(mu);
        cn.controllerId = *id;
      }
      secure = true;
      log("pair-verify: session with " + *id);
      return tlvReply(Tlv().addByte(kTlvState, 4));
    }
    cn.pvState = 0;
    // The error carries the state number of the reply that was due: a request with state 3 but no
    // first step gets 4, one without a state gets 2.
    return tlvErr(uint8_t(state ? *state + 1 : 2), kErrUnknown);
  }

  // -- pairings -------------------------------------------------------------------------

  // Returns the reply and the controllers whose sessions must close after it.
  std::string pairings(Conn& cn, const Tlv& in, std::vector<std::string>& drop, bool& dropAll) {
    auto method = in.byte(kTlvMethod);
    if (in.byte(kTlvState) != 1 || !method) return tlvErr(2, kErrUnknown);
    // Looked up for each request, so a controller that was removed or lost its admin right is
    // refused even on a session that is still open.
    auto me = store.find(cn.controllerId);
    if (!me || !me->admin) return tlvErr(2, kErrAuthentication);
    if (*method == kAddPairing) {
      auto id = in.get(kTlvIdentifier), pk = in.get(kTlvPublicKey);
      auto perm = in.byte(kTlvPermissions);
      if (!id || id->empty() || !pk || pk->size() != 32 || !perm) return tlvErr(2, kErrUnknown);
      auto old = store.find(*id);
      // A known identifier with the same key only has its permissions updated. A different key is
      // refused, so one controller cannot be replaced by another under its name.
      if (old && old->publicKey != *pk) return tlvErr(2, kErrUnknown);
      try {
        store.put(Pairing{*id, *pk, (*perm & 1) != 0});
      } catch (const std::exception&) {
        return tlvErr(2, kErrUnknown);
      }
      return tlvReply(Tlv().addByte(kTlvState, 2));
    }
    if (*method == kRemovePairing) {
      auto id = in.get(kTlvIdentifier);
      if (!id) return tlvErr(2, kErrUnknown);
      try {
        store.remove(*id);
      } catch (const std::exception&) {
        return tlvErr(2, kErrUnknown);
      }
      drop.push_back(*id);
      // With no pairing left, every verified session has to end, not just those of the removed
      // controller.
      if (store.pairings().empty()) dropAll = true;
      readvertise();
      return tlvReply(Tlv().addByte(kTlvState, 2));
    }
    if (*method == kListPairings) {
      Tlv out;
      out.addByte(kTlvState, 2);
      bool first = true;
      for (auto& p : store.pairings()) {
        if (!first) out.separator();
        first = false;
        out.add(kTlvIdentifier, p.id).add(kTlvPublicKey, p.publicKey).addByte(kTlvPermissions, p.admin ? 1 : 0);
      }
      return tlvReply(out);
    }
    return tlvErr(2, kErrUnknown);
  }

  // -- accessory database ---------------------------------------------------------------

  std::shared_ptr<Characteristic> findChar(uint64_t aid, uint64_t iid) const {
    auto it = byAid.find(aid);
    return it == byAid.end() ? nullptr : it->second->find(iid);
  }

  // Reads a list such as id=1.9,2.10, with ev=1 to add the subscription state. One malformed id
  // rejects the whole request with 400, while an unknown or unreadable one only marks its own
  // entry.
  std::string getCharacteristics(Conn& cn, std::string_view query) {
    std::string ids;
    bool wantEv = false;
    size_t p = 0;
    // The bound includes size() so that the last part is handled; p then becomes size() + 1 and
    // ends the loop. The id loop below works the same way, so a trailing comma yields an empty id
    // and a 400.
    while (p <= query.size()) {
      size_t e = query.find('&', p);
      if (e == std::string_view::npos) e = query.size();
      std::string_view kv = query.substr(p, e - p);
      if (kv.starts_with("id=")) ids = kv.substr(3);
      if (kv == "ev=1") wantEv = true;
      p = e + 1;
    }
    if (ids.empty()) return statusReply(400, kStatusInvalidValue);
    Json list = Json::array();
    bool failed = false;
    size_t q = 0;
    while (q <= ids.size()) {
      size_t e = ids.find(',', q);
      if (e == std::string::npos) e = ids.size();
      std::string_view one = std::string_view(ids).substr(q, e - q);
      size_t dot = one.find('.');
      auto aid = parseUint(one.substr(0, dot)), iid = dot == std::string_view::npos ? std::nullopt : parseUint(one.substr(dot + 1));
      if (!aid || !iid) return statusReply(400, kStatusInvalidValue);
      Json item{{"aid", *aid}, {"iid", *iid}};
      auto c = findChar(*aid, *iid);
      int status = !c ? kStatusNotFound : !c->can("pr") ? kStatusWriteOnly : kStatusOK;
      if (status == kStatusOK) item["value"] = c->value();
      if (wantEv && c) {
        std::lock_guard l(mu);
        item["ev"] = cn.events.count(charKey(*aid, *iid)) > 0;
      }
      if (status != kStatusOK) failed = true;
      item["status"] = status;
      list.push_back(std::move(item));
      q = e + 1;
    }
    // Each entry carries a status only when at least one failed. If all succeeded the fields are
    // removed and the reply is 200 instead of 207.
    if (!failed)
      for (auto& i : list) i.erase("status");
    return jsonReply(failed ? 207 : 200, Json{{"characteristics", list}});
  }

  // Applies subscriptions and writes entry by entry. If all succeed the reply is an empty 204;
  // otherwise a 207 lists the status of each entry, the good ones included.
  std::string putCharacteristics(Conn& cn, const std::string& body) {
    Json j;
    try {
      j = parseJson(body);
    } catch (const std::exception&) {
      return statusReply(400, kStatusInvalidValue);
    }
    if (!j.is_object() || !j.contains("characteristics") || !j["characteristics"].is_array())
      return statusReply(400, kStatusInvalidValue);
    Json out = Json::array();
    bool failed = false;
    for (auto& w : j["characteristics"]) {
      if (!w.is_object()) return statusReply(400, kStatusInvalidValue);
      auto aid = jsonUint(w, "aid"), iid = jsonUint(w, "iid");
      if (!aid || !iid) return statusReply(400, kStatusInvalidValue);
      int status = kStatusOK;
      auto c = findChar(*aid, *iid);
      if (!c) status = kStatusNotFound;
      // The subscription comes before the value, and if it fails the value in the same entry is
      // not written.
      if (status == kStatusOK && w.contains("ev")) {
        const Json& ev = w["ev"];
        // Subscription flags may be true and false or the integers 1 and 0. Other values, such as
        // 2 or "1", are rejected just below.
        bool on = ev.is_boolean() ? ev.get<bool>() : ev.is_number_integer() && ev == 1;
        if (!ev.is_boolean() && !(ev.is_number_integer() && (ev == 0 || ev == 1)))
          status = kStatusInvalidValue;
        else if (!c->can("ev"))
          status = kStatusNoNotify;
        else {
          std::lock_guard l(mu);
          if (on)
            cn.events.insert(charKey(*aid, *iid));
          else
            cn.events.erase(charKey(*aid, *iid));
        }
      }
      if (status == kStatusOK && w.contains("value")) {
        const Json& v = w["value"];
        if (!c->can("pw"))
          status = kStatusReadOnly;
        else if (!c->accepts(v))
          status = kStatusInvalidValue;
        else {
          status = c->write(v);
          // Sends the value read back from the characteristic to the other subscribers. The writer
          // is left out because it has its own reply.
          if (status == kStatusOK && c->can("ev")) notify(*c, c->value(), &cn);
        }
      }
      if (status != kStatusOK) failed = true;
      out.push_back(Json{{"aid", *aid}, {"iid", *iid}, {"status", status}});
    }
    if (!failed) return reply(204, "", "");
    return jsonReply(207, Json{{"characteristics", out}});
  }

  // -- connections ----------------------------------------------------------------------

  // Handles one request; false when the connection must close after the reply.
  bool handle(Conn& cn, const HttpMessage& rq) {
    std::string path = rq.target, query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    // Having a writer is what marks a connection as verified. It is set only after a completed
    // pair-verify.
    bool secure = bool(cn.writer);
    Tlv in;
    if (rq.method == "POST" && (path == "/pair-setup" || path == "/pair-verify" || path == "/pairings")) {
      try {
        in = Tlv::decode(rq.body);
      } catch (const TlvError&) {
        cn.send(reply(400, "", ""));
        return false;
      }
    }
    if (rq.method == "POST" && path == "/pair-setup") {
      if (secure) return cn.send(tlvErr(2, kErrUnavailable));
      return cn.send(pairSetup(cn, in));
    }
    if (rq.method == "POST" && path == "/pair-verify") {
      bool turn = false;
      std::string r = pairVerify(cn, in, turn);
      // This reply must leave before the writer exists, or it would go out encrypted to a client
      // that does not yet expect it.
      if (!cn.send(r)) return false;
      if (turn) {
        std::lock_guard l(cn.wmu);
        // The key labels are from the controller's side: what it writes is read here, so the
        // reader takes the Write key and the writer the Read key. Swapping them would make every
        // frame fail to open.
        cn.reader = std::make_unique<FrameReader>(hkdfSha512(cn.pvShared, "Control-Salt", "Control-Write-Encryption-Key"));
        cn.writer = std::make_unique<FrameWriter>(hkdfSha512(cn.pvShared, "Control-Salt", "Control-Read-Encryption-Key"));
        cn.pvShared.clear();
        cn.pvKey.clear();
      }
      return true;
    }
    if (rq.method == "POST" && path == "/identify") {
      // Without a session this is open to anyone who can connect, so it works only until the first
      // pairing.
      if (!store.pairings().empty()) return cn.send(statusReply(400, kStatusDenied));
      log("identify");
      return cn.send(reply(204, "", ""));
    }
    // The gate for everything below. A route that must not be reachable without a verified session
    // belongs after this line.
    if (!secure) return cn.send(statusReply(470, kStatusDenied));
    if (rq.method == "GET" && path == "/accessories") {
      Json list = Json::array();
      for (auto& a : set.accessories) list.push_back(a->describe());
      return cn.send(jsonReply(200, Json{{"accessories", list}}));
    }
    if (path == "/characteristics" && rq.method == "GET") return cn.send(getCharacteristics(cn, query));
    if (path == "/characteristics" && rq.method == "PUT") return cn.send(putCharacteristics(cn, rq.body));
    if (rq.method == "POST" && path == "/pairings") {
      std::vector<std::string> drop;
      bool dropAll = false;
      if (!cn.send(pairings(cn, in, drop, dropAll))) return false;
      bool self = false;
      std::lock_guard l(mu);
      for (auto& c : conns) {
        bool gone = dropAll || std::find(drop.begin(), drop.end(), c->controllerId) != drop.end();
        // Connections that have not completed pair-verify have an empty controllerId and are left
        // alone, even when all sessions are dropped.
        if (gone && !c->controllerId.empty()) {
          if (c.get() == &cn)
            self = true;
          else
            ::shutdown(c->fd, SHUT_RDWR);
        }
      }
      return !self;
    }
    return cn.send(reply(404, "", ""));
  }

  // Body of a connection's thread: wait, receive, decrypt if verified, then handle each whole
  // message in the buffer. Every exit from the loop leads to the cleanup at the end.
  void run(std::shared_ptr<Conn> cn) {
    std::string plain;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      pollfd p{cn->fd, POLLIN, 0};
      int r = ::poll(&p, 1, cn->reader ? -1 : kUnverifiedIdleMs);
      if (r == 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      ssize_t n = ::recv(cn->fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      try {
        if (cn->reader)
          plain += cn->reader->feed(std::string_view(buf.data(), size_t(n)));
        else
          plain.append(buf.data(), size_t(n));
      } catch (const FrameError& e) {
        log(std::string("closing a session: ") + e.what());
        break;
      }
      bool keep = true;
      try {
        while (keep) {
          bool wasSecure = bool(cn->reader);
          // One read can bring several requests or only part of one. Whole ones are answered in
          // order and the rest stays in `plain` for the next read.
          auto m = takeMessage(plain);
          if (!m) break;
          // A message without a method is a reply or an event, which a client has no business
          // sending here, so the connection ends.
          if (m->method.empty()) {
            keep = false;
            break;
          }
          keep = handle(*cn, *m);
          // Bytes that arrived before the session turned encrypted cannot be trusted.
          if (!wasSecure && cn->reader && !plain.empty()) keep = false;
        }
      } catch (const HttpBad& e) {
        cn->send(reply(400, "", ""));
        keep = false;
      }
      if (!keep) break;
    }
    // Held to the end of the function. The connection leaves the set before its descriptor is
    // closed, so code that walks conns cannot shut down a number already reused. serve() cannot
    // see the lowered count until the cleanup is done.
    std::lock_guard l(mu);
    if (setupOwner == cn.get()) endSetup();
    conns.erase(cn);
    ::shutdown(cn->fd, SHUT_RDWR);
    ::close(cn->fd);
    cn->fd = -1;
    running--;
    ended.notify_all();
  }
};

// Checks the settings, indexes the accessories by id and hooks their change events. Throws when
// the bridge is not first with id 1, there are too many accessories, an id repeats or the setup
// identifier has the wrong length.
Server::Server(ServerSettings s) {
  if (s.accessories.empty() || s.accessories[0]->aid() != 1 || s.accessories[0]->kind() != Accessory::Kind::Bridge)
    throw std::runtime_error("homekit: the bridge (accessory 1) must come first");
  if (s.accessories.size() > kMaxAccessories)
    throw std::runtime_error("homekit: at most " + std::to_string(kMaxAccessories) + " accessories per bridge (" +
                             std::to_string(s.accessories.size()) + " given)");
  if (s.setupId.size() != 4) throw std::runtime_error("homekit: the setup identifier must be 4 characters");
  impl_ = std::make_unique<Impl>(std::move(s));
  Json shape = Json::array();
  for (auto& a : impl_->set.accessories) {
    if (!impl_->byAid.emplace(a->aid(), a).second)
      throw std::runtime_error("homekit: accessory id " + std::to_string(a->aid()) + " used twice");
    shape.push_back(a->shape());
  }
  impl_->name = impl_->set.accessories[0]->info().name;
  // The store is given a hash of the accessories' shapes in their given order and returns the
  // configuration number that is then advertised.
  impl_->config = impl_->store.noteDatabase(sha256Hex(dumpJson(shape)));
  Impl* im = impl_.get();
  for (auto& a : impl_->set.accessories)
    for (auto& c : a->characteristics()) {
      std::lock_guard l(c->mu_);
      // The callback holds a bare pointer to Impl, which is why the destructor has to take it out
      // again.
      c->notify_ = [im](const Characteristic& ch, const Json& v) { im->notify(ch, v, nullptr); };
    }
}

// Accessories are shared and can outlive the server. Clearing the callbacks keeps a later value
// change from calling into the destroyed Impl.
Server::~Server() {
  for (auto& a : impl_->set.accessories)
    for (auto& c : a->characteristics()) {
      std::lock_guard l(c->mu_);
      c->notify_ = nullptr;
    }
}

// Listens and accepts until ctx is done, then closes all connections and waits for their threads.
// Throws when the address is bad or cannot be bound; failing to advertise is only logged.
void Server::serve(const Ctx& ctx) {
  Impl& im = *impl_;
  std::string host = im.set.listen, portText;
  // The last colon splits off the port, as an IPv6 host has colons of its own: [::1]:8080 gives
  // port 8080 and, without the brackets, ::1.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("homekit: bad listen address " + host);
  portText = host.substr(colon + 1);
  host.resize(colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseUint(portText);
  if (!port || *port > 65535) throw std::runtime_error("homekit: bad listen address " + im.set.listen);
  int fd = -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  in_addr a4{};
  in6_addr a6{};
  // An empty host means all addresses. IPv6 is tried first, with V6ONLY off so that the socket
  // takes IPv4 clients too; if no IPv6 socket can be made, the IPv4 branch below takes over. Host
  // names are not resolved.
  if (host.empty() || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* s6 = (sockaddr_in6*)&ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(*port));
    s6->sin6_addr = host.empty() ? in6addr_any : a6;
    len = sizeof *s6;
    int zero = 0;
    if (fd >= 0) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (fd < 0 && (host.empty() || inet_pton(AF_INET, host.c_str(), &a4) == 1)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* s4 = (sockaddr_in*)&ss;
    *s4 = sockaddr_in{};
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(*port));
    s4->sin_addr = host.empty() ? in_addr{htonl(INADDR_ANY)} : a4;
    len = sizeof *s4;
  }
  if (fd < 0) throw std::runtime_error("homekit: bad listen address " + im.set.listen);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, (sockaddr*)&ss, len) != 0 || ::listen(fd, 16) != 0) {
    // Taken before the close, which may overwrite errno.
    std::string e = errnoText(errno);
    ::close(fd);
    throw std::runtime_error("homekit: cannot listen on " + im.set.listen + ": " + e);
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  // Asks for the real port, since with port 0 the system chooses one. The advertisement below
  // needs the actual number.
  getsockname(fd, (sockaddr*)&got, &gl);
  im.port = ntohs(got.ss_family == AF_INET6 ? ((sockaddr_in6*)&got)->sin6_port : ((sockaddr_in*)&got)->sin_port);
  if (im.set.advertise) {
    try {
      std::lock_guard l(im.mu);
      im.adId = mdns::Responder::shared().add({im.name, "_hap._tcp", uint16_t(im.port.load()), im.txt()});
      im.advertising = true;
    } catch (const std::exception& e) {
      im.log(std::string("cannot advertise: ") + e.what());
    }
  }
  while (!ctx->done()) {
    pollfd p{fd, POLLIN, 0};
    // Wakes at least every 100 ms to look at ctx, so a stop is noticed even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int c = ::accept4(fd, (sockaddr*)&from, &fl, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto cn = std::make_shared<Impl::Conn>();
    cn->fd = c;
    char host[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &((sockaddr_in6*)&from)->sin6_addr, host, sizeof host);
    else
      inet_ntop(AF_INET, &((sockaddr_in*)&from)->sin_addr, host, sizeof host);
    // On a socket that serves both families an IPv4 client appears in mapped form, such as
    // ::ffff:192.0.2.7. The admit callback and the per-address limit both see that text.
    cn->peer = host;
    if (im.set.admit && !im.set.admit(cn->peer)) {
      ::close(c);
      continue;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    // Bounds a blocked send to 10 seconds, after which sendAll() reports the peer as gone.
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard l(im.mu);
      size_t same = 0;
      for (auto& o : im.conns) same += o->peer == cn->peer;
      if (im.conns.size() >= kMaxConnections || same >= kMaxPerAddress) {
        ::close(c);
        continue;
      }
      im.conns.insert(cn);
      // Counted in the same locked step as the insert and before the thread starts, so the
      // shutdown below cannot miss a connection that is just beginning.
      im.running++;
    }
    // The thread is detached and refers to im directly. This holds because serve() does not return
    // until the running count is back to 0.
    std::thread([&im, cn] { im.run(cn); }).detach();
  }
  {
    std::unique_lock l(im.mu);
    // Wakes threads blocked in poll, recv or send. They need mu for their cleanup, and the wait
    // below releases it for them.
    for (auto& c : im.conns) ::shutdown(c->fd, SHUT_RDWR);
    if (im.advertising) mdns::Responder::shared().remove(im.adId);
    im.advertising = false;
    im.ended.wait(l, [&] { return im.running == 0; });
  }
  ::close(fd);
  im.port = 0;
}

int Server::port() const { return impl_->port; }
std::vector<Pairing> Server::pairings() const { return impl_->store.pairings(); }
bool Server::paired() const { return !impl_->store.pairings().empty(); }
uint32_t Server::configNumber() const { return impl_->config; }
const std::string& Server::pairingId() const { return impl_->store.pairingId(); }
std::string Server::setupHash() const { return impl_->setupHash(); }
std::vector<std::string> Server::txt() const { return impl_->txt(); }

}  // namespace th::hap
