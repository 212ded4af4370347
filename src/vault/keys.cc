/*
 * Creates a person's vault, opens it with a passcode or recovery code, changes that passcode, and
 * keeps the open sessions. A typed secret goes through vDerive to a wrapping key, which unseals
 * the master key held in "vault.json"; the master key then lives in a session that vNewSession
 * files under a random token. Requests come back with the token through vSessionFor, which renews
 * the session until it goes idle and vDropLocked wipes it. Changing a passcode rewraps the same
 * master key, so sealed files stay as they are. The throttle is asked first, then the person's
 * mutex is taken, and vaultMu last and briefly.
 */
#include "vault/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "files/paths.h"
#include "host/hostfs.h"
#include "household/pin.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/seamnote.h"
#include "vault/labels.h"
#include "vault/media.h"
#include "vault/store.h"

namespace th {

std::mutex vaultMu;
std::map<std::string, std::shared_ptr<vSess>> vSessions;
std::map<std::string, std::shared_ptr<vUpload>> vUploads;
std::map<std::string, std::shared_ptr<std::mutex>> vLocks;

namespace {

constexpr int64_t kSec = 1000000000;
// Low enough that the narrowing to int in vDerive loses nothing.
constexpr int64_t kMaxIter = 100000000;
// The two filler sizes are for random bytes stored where a decoy record would be. Such bytes do
// not authenticate under a derived key, so an unlock that tries them simply finds no decoy.
constexpr size_t kSaltLen = 16, kKeyLen = 32, kFillerWrap = 540, kFillerHint = 1052;

// Atomic because derive2 runs vDerive on two threads at once.
std::atomic<int64_t> derivations{0};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Opens nonce ‖ ciphertext ‖ tag into `out`, which holds blob.size() - 28 bytes.
bool gcmOpen(std::string_view key, std::string_view blob, std::string_view aad, char* out) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
  // read past its end. The empty key of a decoy session is turned away here too.
  if (key.size() != kKeyLen) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  // The blob must hold at least 28 bytes, which openAs checks. A 60-byte blob gives n = 32: nonce
  // at 0 to 11, ciphertext at 12 to 43, tag from 44.
  int n = int(blob.size() - 28), len = 0;
  if (!c || !EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k, b)) return false;
  // A null output makes this data authenticated but not decrypted. GCM needs it before the
  // ciphertext.
  if (!aad.empty() &&
      !EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())))
    return false;
  if (n > 0 && !EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out), &len, b + 12, n)) return false;
  // The cast only satisfies the OpenSSL signature; setting the tag reads those bytes.
  if (!EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + n))) return false;
  unsigned char fin[16];
  // The tag is compared here, after the plaintext has already been written to `out`. On false the
  // caller must discard what is there.
  return EVP_DecryptFinal_ex(c.get(), fin, &len) == 1;
}

template <class S>
S openAs(std::string_view key, std::string_view blob, std::string_view aad) {
  if (blob.size() < 28) throw std::runtime_error("short");
  S out(blob.size() - 28, '\0');
  if (!gcmOpen(key, blob, aad, out.data())) {
    // The buffer may already hold decrypted bytes that failed the tag check, so the secret kind is
    // wiped before it is released.
    if constexpr (std::is_same_v<S, SecStr>) secZero(out);
    throw std::runtime_error("open");
  }
  return out;
}

// Opens a blob into the secure heap, or nothing.
std::optional<SecStr> tryOpenKey(std::string_view key, std::string_view blob, std::string_view aad) {
  try {
    return vOpenSecret(key, blob, aad);
  } catch (const std::runtime_error&) {
    // Too short and not authentic both become "nothing", which callers treat as a wrong key. Other
    // failures, such as running out of memory, still propagate.
    return std::nullopt;
  }
}

// Two derivations at once, both finished before either result is used: one on a helper
// thread, one here. The same CPU work and half the wait.
std::pair<SecStr, SecStr> derive2(std::string_view pass1, std::string_view salt1, std::string_view pass2,
                                  std::string_view salt2, int64_t iter) {
  SecStr second;
  std::exception_ptr err;
  std::thread t([&] {
    // An exception leaving a thread function ends the process, so it is carried over to the
    // calling thread instead.
    try {
      second = vDerive(pass2, salt2, iter);
    } catch (...) {
      err = std::current_exception();
    }
  });
  SecStr first;
  try {
    first = vDerive(pass1, salt1, iter);
  } catch (...) {
    // The helper writes to locals of this function, and destroying a thread that was not joined
    // terminates the process. If both derivations fail, this side's exception is the one reported.
    t.join();
    throw;
  }
  // The join also orders the helper's writes before `second` and `err` are read.
  t.join();
  if (err) std::rethrow_exception(err);
  return {std::move(first), std::move(second)};
}

std::string metaPath(const std::string& dir) { return joinPath(dir, "vault.json"); }

// One attempt against the failure throttle: counted as a failure from the start, taken back
// unless the attempt ends as a wrong guess (fail()).
class Attempt {
 public:
  explicit Attempt(std::string key) : key_(std::move(key)) {
    // Throwing from the constructor means the destructor does not run, so a refused attempt is not
    // taken back.
    if (!vAttempt(key_, stamp_)) throw E("vaultTooMany");
  }
  ~Attempt() {
    // Runs on success and also on errors that say nothing about the guess, such as missing
    // settings or a new passcode that breaks the rule.
    if (!failed_) vForgive(key_, stamp_);
  }
  // A copy would take the same attempt back twice.
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  void fail() { failed_ = true; }

 private:
  std::string key_;
  int64_t stamp_ = 0;
  bool failed_ = false;
};

// The decoy folder of opened decoy settings, or "" when they do not name an existing folder.
std::string decoyFolderOf(const SecStr& plain) {
  try {
    Json j = parseJson(secView(plain));
    if (!j.is_object()) return "";
    std::string folder = jstr(j, "folder");
    return !folder.empty() && isDir(folder) ? folder : "";
  } catch (const std::exception&) {
    return "";
  }
}

// Whether `pass` is the decoy passcode: it opens `dwrap` under its key.
bool opensDecoy(const vaultMeta& m, const SecStr& decoyKey) {
  // Without a decoy salt the callers derive `decoyKey` from the main salt just to have a second
  // input, so that key must not be tried.
  return !m.DSalt.empty() && !m.DWrap.empty() && tryOpenKey(secView(decoyKey), m.DWrap, decoyLabel).has_value();
}

void writeMeta(const std::string& dir, const vaultMeta& m, const std::string& owner) {
  vWriteAtomic(metaPath(dir), vMetaEncode(m), owner);
}

// Replaces only the passcode salt and wrap. The recovery and decoy fields are carried over, so the
// recovery code and a decoy passcode keep working after the change.
vaultMeta newWrap(vaultMeta m, const SecStr& master, std::string_view pass) {
  m.Salt = randomBytes(kSaltLen);
  SecStr k = vDerive(pass, m.Salt, m.Iter);
  m.Wrap = vSeal(secView(k), secView(master), masterLabel);
  return m;
}

// Empty bytes are written as null, which vMetaDecode reads back as absent for the decoy fields and
// refuses for the other four.
std::string b64OrNull(const std::string& b) { return b.empty() ? "null" : dumpJson(Json(b64Encode(b))); }

}  // namespace

// ---- format ----

std::string vMetaEncode(const vaultMeta& m) {
  // Written by hand so the key order and the null of an absent decoy filler stay exactly so.
  return "{\"v\":" + std::to_string(m.V) + ",\"iter\":" + std::to_string(m.Iter) + ",\"salt\":" + b64OrNull(m.Salt) +
         ",\"wrap\":" + b64OrNull(m.Wrap) + ",\"rsalt\":" + b64OrNull(m.RSalt) + ",\"rwrap\":" + b64OrNull(m.RWrap) +
         ",\"dsalt\":" + b64OrNull(m.DSalt) + ",\"dwrap\":" + b64OrNull(m.DWrap) + "}";
}

vaultMeta vMetaDecode(std::string_view text) {
  Json j;
  try {
    j = parseJson(text);
  } catch (const std::exception&) {
    throw E("vaultBroken");
  }
  if (!j.is_object()) throw E("vaultBroken");
  vaultMeta m;
  auto it = j.find("v");
  // A missing or non-integer "v" leaves the default of 1 rather than failing.
  if (it != j.end() && it->is_number_integer()) m.V = it->get<int64_t>();
  it = j.find("iter");
  if (it == j.end() || !it->is_number_integer()) throw E("vaultBroken");
  // An unsigned value above the limit, say 200000000, becomes -1 before any conversion to signed,
  // and the range check below then refuses it.
  m.Iter = it->is_number_unsigned() ? (it->get<uint64_t>() > uint64_t(kMaxIter) ? -1 : int64_t(it->get<uint64_t>()))
                                    : it->get<int64_t>();
  if (m.Iter < 1 || m.Iter > kMaxIter) throw E("vaultBroken");
  // An absent or null optional field leaves `out` empty, which the rest of the code reads as "no
  // decoy data". Bad base64 is refused even in an optional field.
  auto bytes = [&](const char* key, bool required, std::string& out) {
    auto f = j.find(key);
    if (f == j.end() || f->is_null()) {
      if (required) throw E("vaultBroken");
      return;
    }
    if (!f->is_string() || !bytesFromB64(f->get<std::string>(), out)) throw E("vaultBroken");
    if (required && out.empty()) throw E("vaultBroken");
  };
  bytes("salt", true, m.Salt);
  bytes("wrap", true, m.Wrap);
  bytes("rsalt", true, m.RSalt);
  bytes("rwrap", true, m.RWrap);
  bytes("dsalt", false, m.DSalt);
  bytes("dwrap", false, m.DWrap);
  if (m.Salt.size() != kSaltLen || m.RSalt.size() != kSaltLen || (!m.DSalt.empty() && m.DSalt.size() != kSaltLen))
    throw E("vaultBroken");
  return m;
}

// GCM loses its protection when a nonce repeats under one key, so each seal draws a new one and
// stores it in front for openAs to find. The same `aad` has to be given when opening, which keeps
// a blob sealed for one purpose from opening as another.
std::string vSeal(std::string_view key, std::string_view plain, std::string_view aad) {
  std::string nonce = randomBytes(12);
  return nonce + aesGcmSeal(key, nonce, plain, aad);
}

std::string vOpen(std::string_view key, std::string_view blob, std::string_view aad) {
  return openAs<std::string>(key, blob, aad);
}

SecStr vOpenSecret(std::string_view key, std::string_view blob, std::string_view aad) {
  return openAs<SecStr>(key, blob, aad);
}

std::string vRecoveryCode() {
  // 20 bytes are 160 bits, so 32 characters of 5 bits; with 7 hyphens the code is 39 characters
  // long.
  std::string raw = base32Encode(randomBytes(20), true);
  std::string out;
  for (size_t i = 0; i < raw.size(); i += 4) {
    if (i) out += '-';
    out += raw.substr(i, 4);
  }
  return out;
}

std::string vNormCode(std::string_view typed) {
  std::string t = trimSpace(typed), out;
  out.reserve(t.size());
  for (char c : t) {
    // "abcd-ef gh" becomes "ABCDEFGH". vaultCreateIter passes its new code through here as well,
    // so creation and recovery derive from the same string. Other characters are kept and just
    // lead to a key that does not fit.
    if (c == '-' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return out;
}

std::string vNewToken() { return base32Encode(randomBytes(20), true); }

// ---- folder and files ----

std::string vaultDir(const Device& d) {
  // Only the person root is checked; the vault folder itself may not exist yet.
  std::string root = userRoot(d);
  if (root.empty() || !isDir(root)) throw E("noFolder");
  return joinPath(root, kVaultFolder);
}

std::shared_ptr<std::mutex> vaultLock(const std::string& personKey) {
  // vaultMu is released on return, before the caller locks the person's mutex. Waiting for that
  // mutex with vaultMu held would reverse the lock order and could deadlock.
  std::lock_guard l(vaultMu);
  auto& m = vLocks[personKey];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool vaultExists(const Device& d) {
  try {
    return pathExists(metaPath(vaultDir(d)));
  } catch (const apiErr&) {
    return false;
  }
}

vaultMeta vReadMeta(const std::string& dir) {
  ReadResult r = readFile(metaPath(dir));
  if (!r.ok()) throw E("vaultNone");
  return vMetaDecode(r.data);
}

void vWriteAtomic(const std::string& path, std::string_view data, const std::string& ownerFolder) {
  try {
    writeFileSync(path, data, 0600);
  } catch (const std::exception&) {
    throw E("noAccess");
  }
  vChown(ownerFolder, path);
}

void vChown(const std::string& ownerFolder, const std::string& path) {
  if (!dockerMode()) return;
  uid_t uid;
  gid_t gid;
  if (!ownerOf(ownerFolder, uid, gid) || uid == 0) return;
  // Retried only when a signal interrupted the call; another error ends the loop and is ignored.
  while (::lchown(path.c_str(), uid, gid) != 0 && errno == EINTR) {
  }
}

// ---- keys ----

void vPassRule(std::string_view pass) { digitsValid(pass, 8, 20, "vaultShortPw"); }

SecStr vDerive(std::string_view pass, std::string_view salt, int64_t iter) {
  // Checked before the count goes up, so a refused value does not show in vDerivations.
  if (iter < 1 || iter > kMaxIter) throw E("vaultBroken");
  SecStr k(kKeyLen, '\0');
  derivations++;
  pbkdf2Sha256(pass, salt, int(iter), reinterpret_cast<unsigned char*>(k.data()), kKeyLen);
  return k;
}

int64_t vDerivations() { return derivations.load(); }

vCreated vaultCreate(const Device& d, std::string_view pass) { return vaultCreateIter(d, pass, kVaultIter); }

vCreated vaultCreateIter(const Device& d, std::string_view pass, int64_t iter) {
  vPassRule(pass);
  std::string dir = vaultDir(d);
  std::string root = dirOf(dir);
  auto mu = vaultLock(d.personKey());
  // Held from the existence check to the writing of the settings, so that two requests at once
  // cannot both create a vault and overwrite each other's master key.
  std::lock_guard l(*mu);
  if (pathExists(metaPath(dir))) throw E("vaultExists");
  // An existing folder without settings is accepted: a creation that failed earlier leaves one
  // behind.
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && isDirPath(dir))) throw E("noAccess");
  vChown(root, dir);

  SecStr master(kKeyLen, '\0');
  {
    // randomBytes returns an ordinary string, so this copy of the master key is wiped once it is
    // in the secure heap.
    std::string r = randomBytes(kKeyLen);
    std::copy(r.begin(), r.end(), master.begin());
    OPENSSL_cleanse(r.data(), r.size());
  }
  vCreated out;
  out.code = vRecoveryCode();
  vaultMeta m;
  m.Iter = iter;
  m.Salt = randomBytes(kSaltLen);
  m.RSalt = randomBytes(kSaltLen);
  auto [k, rk] = derive2(pass, m.Salt, vNormCode(out.code), m.RSalt, iter);
  m.Wrap = vSeal(secView(k), secView(master), masterLabel);
  m.RWrap = vSeal(secView(rk), secView(master), masterLabel);
  // Random salt and wrap fill the decoy fields from the start, so the settings have the same
  // fields with or without a decoy.
  m.DSalt = randomBytes(kSaltLen);
  m.DWrap = randomBytes(kFillerWrap);

  // The index and the decoy filler go first and "vault.json" last: a vault exists only once
  // its settings are written, so a failure half-way leaves no vault that cannot be opened.
  std::string index = joinPath(dir, "index.thv"), hint = joinPath(dir, "decoy.thv");
  vWriteAtomic(index, vSeal(secView(master), "[]", indexLabel), root);
  // The vault opens without this file, so failing to write it does not stop the creation.
  try {
    vWriteAtomic(hint, randomBytes(kFillerHint), root);
  } catch (const apiErr&) {
  }
  // Without settings the master key is lost and the index sealed under it useless, so both files
  // are removed again. The folder stays for the next try.
  try {
    writeMeta(dir, m, root);
  } catch (...) {
    ::unlink(index.c_str());
    ::unlink(hint.c_str());
    throw;
  }
  logf("保險箱：%s 建立了保險箱", d.Name);
  out.token = vNewSession(d.personKey(), root, std::move(master));
  return out;
}

std::string vaultUnlock(const Device& d, std::string_view pass) {
  const std::string pid = d.personKey();
  // Made before the settings are read or a key is derived, so a throttled caller costs no
  // derivation.
  Attempt attempt(pid);
  std::string dir = vaultDir(d);
  std::string root = dirOf(dir);
  vaultMeta m = vReadMeta(dir);
  // Two derivations run whether or not there is a decoy salt, so the work is the same in both
  // cases. With no decoy salt the second result goes unused.
  auto [k, kd] = derive2(pass, m.Salt, pass, m.DSalt.empty() ? m.Salt : m.DSalt, m.Iter);

  if (auto master = tryOpenKey(secView(k), m.Wrap, masterLabel)) {
    if (m.DWrap.empty()) {
      // A vault from before the decoy filler: give it the filler now, so that its files have
      // the same sizes as every other vault's.
      auto mu = vaultLock(pid);
      std::lock_guard l(*mu);
      try {
        // `m` was read without the lock, and the passcode may have changed since. Writing it back
        // could undo that change, so the settings are read again and only the decoy fields are
        // filled.
        vaultMeta again = vReadMeta(dir);
        if (again.DWrap.empty()) {
          again.DSalt = randomBytes(kSaltLen);
          again.DWrap = randomBytes(kFillerWrap);
          writeMeta(dir, again, root);
        }
      } catch (const apiErr&) {
      }
      std::string hint = joinPath(dir, "decoy.thv");
      if (!isFile(hint)) {
        try {
          vWriteAtomic(hint, randomBytes(kFillerHint), root);
        } catch (const apiErr&) {
        }
      }
    }
    logf("保險箱：%s 打開了保險箱", d.Name);
    return vNewSession(pid, root, std::move(*master));
  }

  if (!m.DWrap.empty() && !m.DSalt.empty()) {
    if (auto conf = tryOpenKey(secView(kd), m.DWrap, decoyLabel)) {
      std::string folder = decoyFolderOf(*conf);
      secZero(*conf);
      if (!folder.empty()) {
        const std::string real = realForm(cleanPath(folder));
        // The empty key goes in first and the decoy fields follow under the lock. Nobody else has
        // been given the token yet, so no request can arrive with it in between.
        std::string token = vNewSession(pid, root, SecStr());
        {
          std::lock_guard l(vaultMu);
          auto it = vSessions.find(token);
          // vNewSession released vaultMu, so the session is looked up again rather than assumed to
          // be there.
          if (it != vSessions.end()) {
            it->second->decoy = true;
            it->second->droot = folder;
            it->second->dreal = real;
          }
        }
        logf("保險箱：%s 打開了保險箱", d.Name);
        return token;
      }
    }
  }

  // Also reached with a correct decoy passcode whose folder no longer exists; it counts and reads
  // as a wrong passcode.
  attempt.fail();
  logf("保險箱：%s 密碼錯誤", d.Name);
  throw E("vaultBadPw");
}

std::string vaultRecover(const Device& d, std::string_view code, std::string_view newPass) {
  const std::string pid = d.personKey();
  Attempt attempt(pid);
  vPassRule(newPass);
  std::string dir = vaultDir(d);
  std::string root = dirOf(dir);
  auto mu = vaultLock(pid);
  std::lock_guard l(*mu);
  vaultMeta m = vReadMeta(dir);
  // The new passcode is derived under the decoy salt, not for wrapping but to compare it with the
  // decoy passcode below. newWrap derives the wrapping key later under a fresh salt.
  auto [rk, kd] = derive2(vNormCode(code), m.RSalt, newPass, m.DSalt.empty() ? m.Salt : m.DSalt, m.Iter);
  auto master = tryOpenKey(secView(rk), m.RWrap, masterLabel);
  if (!master) {
    attempt.fail();
    throw E("vaultBadCode");
  }
  // A new passcode equal to the decoy passcode would open the vault from then on and the
  // decoy never again, while the person believes both still work.
  if (opensDecoy(m, kd)) throw E("decoySame");
  writeMeta(dir, newWrap(m, *master, newPass), root);
  logf("保險箱：%s 用復原碼重設了密碼", d.Name);
  return vNewSession(pid, root, std::move(*master));
}

void vaultChangePw(const Device& d, const std::shared_ptr<vSess>& s, std::string_view oldPass,
                   std::string_view newPass) {
  (void)d;
  // A decoy session holds no master key and must not reach the real settings.
  if (!s || s->decoy) throw E("badAction");
  // Refused before anything is derived, like unlock: an unattended unlocked phone must not
  // allow unlimited guesses of the passcode.
  Attempt attempt(s->pid);
  vPassRule(newPass);
  std::string dir = joinPath(s->root, kVaultFolder);
  auto mu = vaultLock(s->pid);
  std::lock_guard l(*mu);
  vaultMeta m = vReadMeta(dir);
  auto [k, kd] = derive2(oldPass, m.Salt, newPass, m.DSalt.empty() ? m.Salt : m.DSalt, m.Iter);
  // The master key comes from the old passcode, not from the session, so holding an open session
  // is not enough to change it. Since that key stays the same, sessions already open keep working.
  auto master = tryOpenKey(secView(k), m.Wrap, masterLabel);
  if (!master) {
    attempt.fail();
    throw E("vaultBadPw");
  }
  if (opensDecoy(m, kd)) throw E("decoySame");
  writeMeta(dir, newWrap(m, *master, newPass), s->root);
}

// ---- sessions ----

std::string vNewSession(const std::string& personKey, const std::string& root, SecStr key) {
  auto s = std::make_shared<vSess>();
  s->pid = personKey;
  s->root = root;
  s->key = std::move(key);
  s->last = clock().nowNanos();
  std::string token = vNewToken();
  std::lock_guard l(vaultMu);
  vSessions[token] = std::move(s);
  return token;
}

std::string vTokenOf(const http::Request& r) {
  std::string t = r.header.get("X-Vault");
  return t.empty() ? r.query("vt") : t;
}

std::shared_ptr<vSess> vSessionOf(const Device& d, const http::Request& r) {
  return vSessionFor(d.personKey(), vTokenOf(r));
}

std::shared_ptr<vSess> vSessionFor(const std::string& personKey, const std::string& token) {
  if (token.empty()) throw E("vaultLocked");
  std::lock_guard l(vaultMu);
  auto it = vSessions.find(token);
  // An unknown token and another person's token give the same error, so the answer does not tell
  // whether a token exists.
  if (it == vSessions.end() || it->second->pid != personKey) throw E("vaultLocked");
  int64_t now = clock().nowNanos();
  // Exactly 600 seconds of idleness still passes and anything longer ends the session here,
  // without waiting for the sweeper's next pass.
  if (now - it->second->last > kVaultIdle * kSec) {
    vDropLocked(token);
    throw E("vaultLocked");
  }
  it->second->last = now;
  return it->second;
}

void vDropLocked(const std::string& token) {
  auto it = vSessions.find(token);
  if (it == vSessions.end()) return;
  vSess& s = *it->second;
  // Requests and jobs may still hold the session by pointer, so erasing the map entry would not
  // free the key. It is zeroed in place first.
  secZero(s.key);
  // Thumbnails are decrypted pictures, so their bytes are wiped before the strings are released.
  for (auto& [k, v] : s.thumbs) OPENSSL_cleanse(v.data(), v.size());
  s.thumbs.clear();
  vaultStreamDrop(it->second);
  vSessions.erase(it);
}

void vaultSweepOnce() {
  std::lock_guard l(vaultMu);
  int64_t now = clock().nowNanos();
  // Tokens are collected first because vDropLocked erases from the map, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::string> idle;
  for (auto& [token, s] : vSessions)
    if (now - s->last > kVaultIdle * kSec) idle.push_back(token);
  for (auto& t : idle) vDropLocked(t);
  vSweepUploadsLocked(now);
}

void vaultSweeper() {
  seamNote("vaultSweeper");  // the start-order check reads the order of these steps
  vSecureInit();
  // Uploads live in memory only: parts left by an earlier run can never be finished.
  vRemoveDeadParts();
  vMediaSweep();
  goTask("vault-sweeper", [] {
    for (;;) {
      // Sleeps outside vaultMu, which vaultSweepOnce takes for each pass.
      sleepFor(scaled(std::chrono::seconds(60)));
      vaultSweepOnce();
    }
  });
}

void vKeysResetForTest() {
  std::lock_guard l(vaultMu);
  std::vector<std::string> all;
  for (auto& [t, s] : vSessions) all.push_back(t);
  // Sessions go through vDropLocked rather than a plain clear, so that keys are zeroed and streams
  // stopped here too.
  for (auto& t : all) vDropLocked(t);
  vUploads.clear();
  vLocks.clear();
}

}  // namespace th
