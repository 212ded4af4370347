#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "household/records.h"
#include "vault/secure.h"
#include "vault/seams.h"

// The vault of a household person: "<person root>/.tarnhold-vault" (0700) with its settings
// "vault.json", the sealed index and files, and the decoy hint. A random master key seals
// everything; it is stored only wrapped under keys derived from the passcode and from the
// recovery code, and lives in memory only inside open sessions, named by random tokens.
//
// Locks: `vaultMu` guards the session, upload and lock tables and the session fields other
// code changes. A person's vault mutex (vaultLock) serialises every change of that person's
// vault files; it may be held while vaultMu is taken, never the reverse. The failure
// throttle has a lock of its own and is taken with no vault lock held.
namespace th {

constexpr int kVaultIter = 600000;        // PBKDF2 iterations of a new vault
constexpr int64_t kVaultIdle = 600;       // seconds a session lives without use
constexpr int64_t kVaultUploadIdle = 1800;  // seconds an upload lives without a part
inline constexpr const char* kVaultFolder = ".tarnhold-vault";

// One open vault session. The media, streaming and import code share it by pointer.
struct vSess {
  bool decoy = false;                          // opened with the decoy passcode
  std::string droot;                           // decoy folder (decoy sessions)
  std::string dreal;                           // where droot really was when first used
  std::map<std::string, std::string> dids;     // decoy id -> relative path
  std::map<std::string, std::string> drev;     // relative path -> decoy id
  std::string pid;                             // person key
  std::string root;                            // person root, the vault folder's parent
  SecStr key;                                  // master key; empty for a decoy session
  int64_t last = 0;                            // last use, Unix nanoseconds
  std::map<std::string, std::string> thumbs;   // "<id>_360" -> JPEG
  std::function<void(const std::string&)> prog;  // progress of a running import job
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct vUpload;

// The registry, in process memory only.
extern std::mutex vaultMu;
extern std::map<std::string, std::shared_ptr<vSess>> vSessions;   // token -> session
extern std::map<std::string, std::shared_ptr<vUpload>> vUploads;  // upload id -> upload
extern std::map<std::string, std::shared_ptr<std::mutex>> vLocks;  // person key -> mutex

// "vault.json". Byte fields are raw bytes here, padded standard base64 in the file.
struct vaultMeta {
  int64_t V = 1;
  int64_t Iter = 0;
  std::string Salt, Wrap, RSalt, RWrap, DSalt, DWrap;
};
// The compact JSON of the record, keys in the stored order.
std::string vMetaEncode(const vaultMeta& m);
// Parses "vault.json"; throws vaultBroken for anything that is not a complete record
// (an "iter" outside 1..100,000,000 included: a damaged file must not stall a request).
vaultMeta vMetaDecode(std::string_view text);

// The vault folder of the device's person; throws noFolder when the person root is empty or
// not an existing folder.
std::string vaultDir(const Device& d);
// The person's vault mutex (made on first use); lock it after this returns.
std::shared_ptr<std::mutex> vaultLock(const std::string& personKey);
// Whether the device's person has a "vault.json".
bool vaultExists(const Device& d);

// AES-256-GCM: 12-byte random nonce, ciphertext, 16-byte tag.
std::string vSeal(std::string_view key, std::string_view plain, std::string_view aad);
// Opens a seal; throws std::runtime_error "short" for a blob under 28 bytes and "open" when
// it does not authenticate. Callers map both to their own codes.
std::string vOpen(std::string_view key, std::string_view blob, std::string_view aad);
// The same into the secure heap, for keys.
SecStr vOpenSecret(std::string_view key, std::string_view blob, std::string_view aad);

// A new recovery code: 8 groups of 4 base32 characters joined by "-".
std::string vRecoveryCode();
// A typed recovery code as derivation input: trimmed, without "-", blanks, newlines and tabs,
// upper case.
std::string vNormCode(std::string_view typed);
// 20 random bytes as upper-case base32: 32 characters.
std::string vNewToken();

// Reads "vault.json" of a vault folder: vaultNone when missing or unreadable, vaultBroken
// when it does not parse.
vaultMeta vReadMeta(const std::string& dir);
// writeFileSync with mode 0600 (noAccess on failure), then vChown.
void vWriteAtomic(const std::string& path, std::string_view data, const std::string& ownerFolder);
// In container mode, gives `path` (not following a link) the owner and group of
// `ownerFolder` unless that is root. Failures are ignored.
void vChown(const std::string& ownerFolder, const std::string& path);

// The passcode rule of vault and decoy passcodes: vaultShortPw, pinWeak.
void vPassRule(std::string_view pass);
// PBKDF2-HMAC-SHA256 to 32 bytes in the secure heap.
SecStr vDerive(std::string_view pass, std::string_view salt, int64_t iter);
// Derivations made by this process (tests read it to see that a refusal derived nothing).
int64_t vDerivations();

struct vCreated {
  std::string code, token;
};
vCreated vaultCreate(const Device& d, std::string_view pass);
// vaultCreate with another iteration count. Tests only: no route passes one.
vCreated vaultCreateIter(const Device& d, std::string_view pass, int64_t iter);
// A session token, or vaultTooMany, noFolder, vaultNone, vaultBroken, vaultBadPw.
std::string vaultUnlock(const Device& d, std::string_view pass);
// A session token after setting a new passcode with the recovery code.
std::string vaultRecover(const Device& d, std::string_view code, std::string_view newPass);
// Changes the passcode of a real session's vault; other sessions stay open.
void vaultChangePw(const Device& d, const std::shared_ptr<vSess>& s, std::string_view oldPass,
                   std::string_view newPass);

// Opens a session (a decoy one when `key` is empty) and returns its token.
std::string vNewSession(const std::string& personKey, const std::string& root, SecStr key);
// The request's token: the header "X-Vault", else the first query value "vt".
std::string vTokenOf(const http::Request& r);
// The request's session when it is the caller's person's and not idle; renews it. Throws
// vaultLocked.
std::shared_ptr<vSess> vSessionOf(const Device& d, const http::Request& r);
// The session of a token for that person, renewed; vaultLocked otherwise.
std::shared_ptr<vSess> vSessionFor(const std::string& personKey, const std::string& token);
// Ends a session: key zeroed, thumbnails dropped, streams stopped, token removed. vaultMu held.
void vDropLocked(const std::string& token);
// Stops the streams of a session that ends: its key and stream references are forgotten at
// once, its HLS sessions are killed by a task of their own. vaultMu is held: this must not
// take it.
void vaultStreamDrop(const std::shared_ptr<vSess>& s);

// One pass of the sweeper: ends sessions idle over 600 s and drops uploads idle over
// 1,800 s (not one whose part is being written). Takes vaultMu. The task's first act at start
// removes the uploads' files a previous run left.
void vaultSweepOnce();

// Forgets every session, upload and lock (tests only).
void vKeysResetForTest();

}  // namespace th
