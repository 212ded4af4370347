/*
 * Keeps the node's private key and its paired peers as JSON in the state folder. The key is loaded
 * first; when it is absent or broken, a new one is written to a temporary file and published under
 * the final name, and a process that loses that race loads the winner's key. The peer store is
 * read once on opening and then served from a map under a shared lock. Each change edits the map,
 * writes the whole store and undoes the edit if the write throws.
 */
#include "veldacore/core/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/codec.h"
#include "base/fs.h"
#include "base/text.h"
#include "veldacore/core/statefile.h"

namespace velda {
namespace {

using th::Json;
namespace p2p = th::libp2p;

// The error carries no sentinel, so LoadOrCreateIdentity passes it on instead of taking the file
// for a broken one.
[[noreturn]] void sysFail(const char* op, const std::string& path, int err) {
  throw Error(std::string(op) + " " + path + ": " + th::errnoText(err));
}

std::string brokenName(const std::string& path) { return path + ".broken-" + std::to_string(::time(nullptr)); }

// Creates each missing folder of `dir` with mode 0700.
void makeStateDir(const std::string& dir) {
  // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the leading
  // slash.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error("create state directory: mkdir " + part + ": " + th::errnoText(errno));
  }
  // mkdir also reports EEXIST for a plain file, so the type of the last part is checked here.
  if (!th::isDirPath(dir)) throw Error("create state directory: mkdir " + dir + ": not a directory");
}

enum class Load { ok, missing };

// Step 2 of the identity: the key of an existing file.
Load loadIdentity(const std::string& path, p2p::PrivateKey& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Load::missing;
    sysFail("stat", path, errno);
  }
  // Mode 0640 & 077 leaves 040 and is refused, 0600 leaves 0. Without the sentinel the file stays
  // in place and no new key is made.
  if (st.st_mode & 077) throw Error(th::sprintf("identity file %s is accessible to other users (expected 0600)", path));
  auto rd = th::readFile(path);
  if (!rd.ok()) sysFail("read", path, rd.err);
  std::string b64;
  try {
    Json j = th::parseJson(rd.data);
    if (!j.is_object()) throw std::runtime_error("expected a JSON object");
    auto it = j.find("private_key");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) throw std::runtime_error("\"private_key\" is not a string");
      b64 = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    // The sentinel tells LoadOrCreateIdentity that the content is at fault, so the file may be
    // moved aside and replaced.
    throw Error(std::string(ErrBrokenIdentity.text) + ": decode identity: " + e.what(), &ErrBrokenIdentity);
  }
  auto raw = th::b64Decode(b64);
  if (!raw) throw Error(std::string(ErrBrokenIdentity.text) + ": decode private key: illegal base64 data", &ErrBrokenIdentity);
  try {
    out = p2p::PrivateKey::unmarshal(*raw);
  } catch (const p2p::Error& e) {
    throw Error(std::string(ErrBrokenIdentity.text) + ": unmarshal private key: " + e.what(), &ErrBrokenIdentity);
  }
  return Load::ok;
}

// Publishes `tmp` as `path` unless `path` exists; returns 0 or the errno (EEXIST when another
// process was first).
int publish(const std::string& tmp, const std::string& path) {
  int rc;
  // link fails with EEXIST where a plain rename would replace the file, so a key published first
  // by another process survives.
  do rc = ::link(tmp.c_str(), path.c_str());
  while (rc != 0 && errno == EINTR);
  // Saved at once, since the calls below may change errno.
  int err = rc == 0 ? 0 : errno;
  if (err != 0 && err != EEXIST && !th::pathExists(path)) {
    // No hard links here (vfat and the like): a rename that refuses to replace, where the
    // file system knows that, else a plain one.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) err = 0;
    else if (errno == EEXIST) err = EEXIST;
    else if (errno == EINVAL || errno == ENOSYS) err = ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    else err = errno;
  }
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

p2p::PrivateKey LoadOrCreateIdentity(const std::string& stateDir) {
  makeStateDir(stateDir);
  std::string path = th::joinPath(stateDir, "identity.json");
  p2p::PrivateKey key;
  try {
    if (loadIdentity(path, key) == Load::ok) return key;
  } catch (const Error& e) {
    // Only broken content leads to a new key. After a permission or read error the old key may
    // still be good, and replacing it would change the node's peer id.
    if (!e.is(ErrBrokenIdentity)) throw;
    ::rename(path.c_str(), brokenName(path).c_str());
  }

  key = p2p::PrivateKey::generateEd25519();
  Json rec = Json::object();
  rec["private_key"] = th::b64Encode(key.marshal());
  // The process id keeps two starting processes from writing the same temporary file.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) sysFail("open", tmp, errno);
  try {
    finishStateFile(fd, tmp, th::dumpJson(rec) + "\n");
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  int err = publish(tmp, path);
  if (err == EEXIST) {
    // The key generated here is dropped. The winner's file passes the same checks as in the first
    // load, and its errors go to the caller.
    p2p::PrivateKey winner;
    if (loadIdentity(path, winner) == Load::missing) sysFail("link", path, ENOENT);
    return winner;
  }
  if (err != 0) sysFail("link", path, err);
  // Syncing the folder makes the new name itself last through a crash.
  th::fsyncDir(stateDir);
  return key;
}

std::unique_ptr<PeerStore> OpenPeerStore(const std::string& stateDir) {
  std::unique_ptr<PeerStore> s(new PeerStore());
  s->path = th::joinPath(stateDir, "peers.json");
  auto rd = th::readFile(s->path);
  // The path is set already, so the first save of an empty store knows where to write.
  if (rd.missing()) return s;
  if (!rd.ok()) sysFail("read", s->path, rd.err);
  PeerStoreFile f;
  try {
    f = decodePeerStoreFile(rd.data);
  } catch (const Error&) {
    ::rename(s->path.c_str(), brokenName(s->path).c_str());
    return s;
  }
  // The id is copied into the map as its key before the assignment moves the record out.
  for (auto& r : f.records) s->peers[r.PeerID] = std::move(r);
  if (!f.rejected.empty()) {
    // The entries that did not load are kept beside the store, which forgets them at its
    // next save; the others stay paired.
    std::string aside = brokenName(s->path);
    // Entries keep their original text, so two of them, A and B, give "[", A with a comma, B and
    // "]" on four lines.
    std::string bytes = "[";
    for (size_t i = 0; i < f.rejected.size(); i++) bytes += (i ? ",\n  " : "\n  ") + f.rejected[i].text;
    bytes += "\n]\n";
    try {
      th::writeFileSync(aside, bytes, 0600);
    } catch (const std::exception& e) {
      s->setAside_.push_back("keep rejected peer entries in " + aside + ": " + e.what());
    }
    for (auto& r : f.rejected) s->setAside_.push_back(th::sprintf("peer entry %d set aside in %s: %s", r.index, aside, r.why));
  }
  return s;
}

PeerStoreFile decodePeerStoreFile(std::string_view bytes) {
  PeerStoreFile f;
  // Outside the try below: a failure to split the array rejects the whole file, while a bad entry
  // rejects only itself.
  auto entries = splitJsonArray(bytes);
  for (size_t i = 0; i < entries.size(); i++) {
    try {
      PeerRecord v = ValidatePeerRecord(decodePeerRecordJson(entries[i], false, true));
      // A later entry of an id wins, as it would have when the file was written.
      std::erase_if(f.records, [&](const PeerRecord& r) { return r.PeerID == v.PeerID; });
      // Entries A, B, A leave B and the second A. Erasing comes after validation, so a bad later
      // entry does not remove a good earlier one.
      f.records.push_back(std::move(v));
    } catch (const Error& e) {
      f.rejected.push_back({i + 1, std::string(entries[i]), e.what()});
    }
  }
  return f;
}

std::vector<PeerRecord> PeerStore::List() const {
  // The records are copied under the lock, so the caller can go through them while others change
  // the store.
  std::shared_lock lk(mu);
  std::vector<PeerRecord> out;
  out.reserve(peers.size());
  for (auto& [id, r] : peers) out.push_back(r);
  return out;
}

std::optional<PeerRecord> PeerStore::Get(const std::string& peerID) const {
  std::shared_lock lk(mu);
  auto it = peers.find(peerID);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

void PeerStore::Add(const PeerRecord& record) {
  // Validated before the lock and the map are touched, so a refused record changes nothing.
  PeerRecord v = ValidatePeerRecord(record);
  std::unique_lock lk(mu);
  auto it = peers.find(v.PeerID);
  std::optional<PeerRecord> old;
  if (it != peers.end()) old = it->second;
  peers[v.PeerID] = v;
  // The lock is held through the save, so saves follow the order of the changes and readers don't
  // see an edit that is later undone.
  try {
    saveLocked();
  } catch (...) {
    if (old) peers[v.PeerID] = std::move(*old);
    else peers.erase(v.PeerID);
    throw;
  }
}

void PeerStore::Delete(const std::string& peerID) {
  std::unique_lock lk(mu);
  auto it = peers.find(peerID);
  // Thrown before any change, so an unknown id causes no write.
  if (it == peers.end()) throw Error(ErrPeerNotPaired);
  PeerRecord old = std::move(it->second);
  peers.erase(it);
  try {
    saveLocked();
  } catch (...) {
    // The record was moved out, not copied, so it has to be put back before the error goes on.
    peers[peerID] = std::move(old);
    throw;
  }
}

void PeerStore::saveLocked() {
  // std::map keeps the ids in byte order already.
  Json arr = Json::array();
  for (auto& [id, r] : peers) arr.push_back(peerRecordJson(r));
  replaceStateFile(path, ".peers-", th::dumpJson(arr, 2) + "\n");
}

}  // namespace velda
