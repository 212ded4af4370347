#include "vault/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/json.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/space.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"
#include "vault/labels.h"

namespace th {

namespace {

constexpr int64_t kSec = 1000000000;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = char(v & 0xff);
  return out;
}

uint64_t readBe64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | uint8_t(p[i]);
  return v;
}

// A GCM context keyed once; each chunk sets only its nonce.
std::shared_ptr<EVP_CIPHER_CTX> gcmContext(std::string_view key, bool encrypt) {
  std::shared_ptr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new(), CtxFree());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!c || !(encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k, nullptr)
                      : EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k, nullptr)))
    throw std::runtime_error("aes-gcm init");
  return c;
}

void chunkNonceAad(const std::string& id, int64_t i, unsigned char nonce[12], std::string& aad) {
  std::string n = be64(uint64_t(i));
  std::memset(nonce, 0, 4);
  std::memcpy(nonce + 4, n.data(), 8);
  aad = id + n;
}

// Seals buf[0, n) in place and puts the tag behind it.
bool sealChunk(EVP_CIPHER_CTX* c, const std::string& id, int64_t i, char* buf, int n) {
  unsigned char nonce[12];
  std::string aad;
  chunkNonceAad(id, i, nonce, aad);
  int len = 0;
  auto* b = reinterpret_cast<unsigned char*>(buf);
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) &&
         EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) &&
         (n == 0 || EVP_EncryptUpdate(c, b, &len, b, n)) && EVP_EncryptFinal_ex(c, b + n, &len) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, b + n);
}

// Opens the sealed chunk in[0, n + 16): the plaintext lands in out[0, n), which may be `in`.
bool openChunk(EVP_CIPHER_CTX* c, const std::string& id, int64_t i, const char* in, char* out, int n) {
  unsigned char nonce[12];
  std::string aad;
  chunkNonceAad(id, i, nonce, aad);
  int len = 0;
  auto* src = reinterpret_cast<const unsigned char*>(in);
  unsigned char fin[16];
  unsigned char tag[16];
  std::memcpy(tag, src + n, 16);
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) &&
         EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) &&
         (n == 0 || EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out), &len, src, n)) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) && EVP_DecryptFinal_ex(c, fin, &len) == 1;
}

std::string fileKeyAad(const std::string& id, std::string_view sizeBytes) {
  return std::string(fileKeyLabel) + id + std::string(sizeBytes);
}

// The session's master key; vaultLocked once the session has ended (its key is zeroed then).
SecStr keyOf(const vSess& s) {
  std::lock_guard l(vaultMu);
  bool zero = true;
  for (char c : s.key) zero = zero && c == 0;
  if (s.decoy || s.key.empty() || zero) throw E("vaultLocked");
  return s.key;
}

void fsyncPath(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) throw std::system_error(e, std::generic_category(), "fsync");
}

// How often this process saved each vault folder's index: a kept list (vIndexHold) is current
// while the count it saw is the count now. saveMu is taken under the person's vault lock.
std::mutex saveMu;
std::map<std::string, uint64_t> saveCount;

uint64_t savesOf(const std::string& dir) {
  std::lock_guard l(saveMu);
  return saveCount[dir];
}

// A JSON string as dumpJson writes it; the plain names and ids the index is made of are
// copied as they stand.
void appendJsonString(std::string& out, const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += dumpJson(Json(v));
      return;
    }
  out += '"';
  out += v;
  out += '"';
}

size_t utf8Count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

int64_t vStoredSize(int64_t size) {
  int64_t full = size / kChunk, rest = size % kChunk;
  return kFileHeader + full * kChunkStored + (rest ? rest + 16 : 0);
}

// ---- the index ----

Json vEntryJson(const vEntry2& e) {
  Json j = {{"id", e.ID}, {"parent", e.Parent}, {"name", e.Name}};
  if (e.Dir) j["dir"] = true;
  if (e.Size) j["size"] = e.Size;
  j["mtime"] = e.MTime;
  return j;
}

// Written entry by entry, as vEntryJson's objects in an array would be: the index is
// rewritten on every change, and a tree of objects per entry made that the larger part of
// moving many small files in.
std::string vIndexEncode(const std::vector<vEntry2>& entries) {
  std::string out = "[";
  out.reserve(entries.size() * 96 + 2);
  for (auto& e : entries) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    appendJsonString(out, e.ID);
    out += ",\"parent\":";
    appendJsonString(out, e.Parent);
    out += ",\"name\":";
    appendJsonString(out, e.Name);
    if (e.Dir) out += ",\"dir\":true";
    if (e.Size) out += ",\"size\":" + std::to_string(e.Size);
    out += ",\"mtime\":" + std::to_string(e.MTime);
    out += '}';
  }
  out += ']';
  return out;
}

std::vector<vEntry2> vIndexDecode(std::string_view text) {
  Json j;
  try {
    j = parseJson(text);
  } catch (const std::exception&) {
    throw E("vaultBroken");
  }
  if (!j.is_array()) throw E("vaultBroken");
  std::vector<vEntry2> out;
  out.reserve(j.size());
  auto str = [](const Json& o, const char* k, std::string& v, bool need) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) {
      if (need) throw E("vaultBroken");
      return;
    }
    if (!it->is_string()) throw E("vaultBroken");
    v = it->get<std::string>();
  };
  auto num = [](const Json& o, const char* k, int64_t& v) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      throw E("vaultBroken");
    v = it->get<int64_t>();
  };
  for (auto& o : j) {
    if (!o.is_object()) throw E("vaultBroken");
    vEntry2 e;
    str(o, "id", e.ID, true);
    str(o, "parent", e.Parent, false);
    str(o, "name", e.Name, true);
    if (auto it = o.find("dir"); it != o.end() && !it->is_null()) {
      if (!it->is_boolean()) throw E("vaultBroken");
      e.Dir = it->get<bool>();
    }
    num(o, "size", e.Size);
    num(o, "mtime", e.MTime);
    if (e.ID.empty() || e.Size < 0) throw E("vaultBroken");
    out.push_back(std::move(e));
  }
  return out;
}

std::string vNewID() { return base32Encode(randomBytes(10)); }

bool vIDValid(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

std::string vCleanName(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  if (auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  n = validUtf8(trimSpace(n));  // stored as JSON text, so kept as valid UTF-8
  if (n.empty() || n == "." || n == "..") throw E("badName");
  for (unsigned char c : n)
    if (c < 0x20 || std::strchr("\\/:*?\"<>|", c)) throw E("badName");
  if (utf8Count(n) > 200) throw E("badName");
  return n;
}

namespace {

// `wanted`, or its first free numbered form, among the lower-cased names `taken`.
std::string freeNameAmong(const std::set<std::string>& taken, const std::string& wanted) {
  if (!taken.count(toLowerSimple(wanted))) return wanted;
  size_t dot = wanted.rfind('.');
  std::string base = dot == std::string::npos ? wanted : wanted.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : wanted.substr(dot);
  for (int n = 1;; n++) {
    std::string c = base + " (" + std::to_string(n) + ")" + ext;
    if (!taken.count(toLowerSimple(c))) return c;
  }
}

}  // namespace

std::string vFreeName(const std::vector<vEntry2>& entries, const std::string& parent, const std::string& wanted,
                      const std::string& ignore) {
  std::set<std::string> taken;
  for (auto& e : entries)
    if (e.Parent == parent && (ignore.empty() || e.ID != ignore)) taken.insert(toLowerSimple(e.Name));
  return freeNameAmong(taken, wanted);
}

std::string vDirOf(const vSess& s) { return joinPath(s.root, kVaultFolder); }

std::vector<vEntry2> vLoadIndex(const std::string& dir, std::string_view key) {
  ReadResult r = readFile(joinPath(dir, "index.thv"));
  if (!r.ok()) throw E("vaultBroken");
  std::string plain;
  try {
    plain = vOpen(key, r.data, indexLabel);
  } catch (const std::runtime_error&) {
    throw E("vaultBroken");
  }
  return vIndexDecode(plain);
}

void vSaveIndex(const std::string& dir, const std::string& owner, std::string_view key,
                const std::vector<vEntry2>& entries) {
  {
    std::lock_guard l(saveMu);
    saveCount[dir]++;  // before the write: a kept list is stale even when the write fails
  }
  vWriteAtomic(joinPath(dir, "index.thv"), vSeal(key, vIndexEncode(entries), indexLabel), owner);
}

std::vector<vEntry2> vIndexOf(const std::shared_ptr<vSess>& s) {
  SecStr key = keyOf(*s);
  auto mu = vaultLock(s->pid);
  std::lock_guard l(*mu);
  return vLoadIndex(vDirOf(*s), secView(key));
}

void vEdit(const std::shared_ptr<vSess>& s, const std::function<void(std::vector<vEntry2>&)>& change) {
  SecStr key = keyOf(*s);
  std::string dir = vDirOf(*s);
  auto mu = vaultLock(s->pid);
  std::lock_guard l(*mu);
  std::vector<vEntry2> list = vLoadIndex(dir, secView(key));
  change(list);
  vSaveIndex(dir, s->root, secView(key), list);
}

vIndexHold::vIndexHold(std::shared_ptr<vSess> s) : s_(std::move(s)) {}

bool vIndexHold::stampOf(const std::string& path, Stamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
         int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec, int64_t(st.st_ctim.tv_sec) * kSec + st.st_ctim.tv_nsec};
  return true;
}

void vIndexHold::edit(const std::function<void(std::vector<vEntry2>&)>& change) {
  SecStr key = keyOf(*s_);
  const std::string dir = vDirOf(*s_), path = joinPath(dir, "index.thv");
  auto mu = vaultLock(s_->pid);
  std::lock_guard l(*mu);
  Stamp now;
  // Another request's change (same process) or a file put in place of the index (anyone
  // else) means the kept list is not the index any more.
  if (!have_ || savesOf(dir) != saves_ || !stampOf(path, now) || !(now == stamp_))
    list_ = vLoadIndex(dir, secView(key));
  have_ = false;  // until the change is saved
  change(list_);
  vSaveIndex(dir, s_->root, secView(key), list_);
  saves_ = savesOf(dir);
  have_ = stampOf(path, stamp_);
}

// ---- uploads ----

void vAbandon(const std::shared_ptr<vUpload>& up) {
  {
    std::lock_guard l(vaultMu);
    auto it = vUploads.find(up->id);
    if (it != vUploads.end() && it->second == up) vUploads.erase(it);
  }
  ::unlink(up->tmp.c_str());
}

std::optional<int64_t> vDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return parseInt64(s);
}

vResumed vResume(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const std::string& uid, int64_t offset,
                 int64_t total, bool realign) {
  vResumed out;
  std::shared_ptr<vUpload> up;
  if (!uid.empty()) {
    std::lock_guard l(vaultMu);
    auto it = vUploads.find(uid);
    if (it != vUploads.end() && it->second->pid == s->pid && it->second->size == total) up = it->second;
  }
  if (up) {
    std::unique_lock lk(up->mu);
    bool live;
    {
      std::lock_guard l(vaultMu);
      auto it = vUploads.find(uid);
      live = it != vUploads.end() && it->second == up;
    }
    if (live) {
      if (realign && offset != up->done) {
        // Plain decoy uploads: the file holds exactly the bytes received.
        up->done -= up->done % kChunk;
        while (::truncate(up->tmp.c_str(), up->done) != 0 && errno == EINTR) {
        }
      }
      if (offset == up->done) {
        out.up = up;
        out.lock = std::move(lk);
        return out;
      }
      int64_t have = up->done;
      lk.unlock();
      writeJSON(w, Json{{"error", "E:uploadGap:"}, {"have", have}, {"uid", up->id}}, 409);
      out.handled = true;
      return out;
    }
  }
  if (offset != 0) throw E("badAction");
  return out;
}

std::shared_ptr<vUpload> vStartUpload(const std::shared_ptr<vSess>& s, const std::string& parent,
                                      const std::string& name, int64_t total, int* keep) {
  SecStr master = keyOf(*s);
  auto up = std::make_shared<vUpload>();
  up->pid = s->pid;
  up->id = vNewID();
  up->tmp = joinPath(vDirOf(*s), up->id + ".thv.part");
  up->parent = parent;
  up->name = name;
  up->size = total;
  up->fkey = SecStr(32, '\0');
  {
    std::string r = randomBytes(32);
    std::copy(r.begin(), r.end(), up->fkey.begin());
    OPENSSL_cleanse(r.data(), r.size());
  }
  std::string sz = be64(uint64_t(total));
  std::string header = "THV1" + sz + vSeal(secView(master), secView(up->fkey), fileKeyAad(up->id, sz));
  up->ctx = gcmContext(secView(up->fkey), true);
  int fd = ::open(up->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw E("noAccess");
  bool ok = writeAll(fd, header);
  if (!keep || !ok) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(up->tmp.c_str());
    throw E("noAccess");
  }
  if (keep) *keep = fd;
  up->last = clock().nowNanos();
  std::lock_guard l(vaultMu);
  vUploads[up->id] = up;
  return up;
}

void vUploadPart(const std::shared_ptr<vSess>& s, vUpload& up, const std::function<size_t(char*, size_t)>& read,
                 int given) {
  (void)s;
  std::shared_ptr<vUpload> self;
  {
    std::lock_guard l(vaultMu);
    auto it = vUploads.find(up.id);
    if (it != vUploads.end()) self = it->second;
  }
  // A broken write ends the upload: the next chunk must never land behind a torn one, nor be
  // sealed again under the same key and nonce.
  auto broken = [&]() -> apiErr {
    if (self) vAbandon(self);
    else ::unlink(up.tmp.c_str());
    return E("noAccess");
  };
  const bool own = given < 0;
  int fd = own ? ::open(up.tmp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : given;
  if (fd < 0) throw broken();
  // Not zeroed first: only what a chunk used is plaintext, and only that is wiped after.
  std::unique_ptr<char[]> buf(new char[size_t(kChunkStored)]);
  size_t used = 0;
  auto wipe = [&] { OPENSSL_cleanse(buf.get(), used); };
  try {
    for (;;) {
      size_t n = 0;
      try {
        while (n < size_t(kChunk)) {
          size_t got = read(buf.get() + n, size_t(kChunk) - n);
          if (got == 0) break;
          n += got;
          used = std::max(used, n);
        }
      } catch (const std::exception&) {
        throw E("badAction");  // the chunks before stay; `done` says where to go on
      }
      if (n == 0) break;
      if (up.done + int64_t(n) > up.size || (n < size_t(kChunk) && up.done + int64_t(n) != up.size))
        throw E("badAction");
      used = std::max(used, n + 16);
      if (!sealChunk(up.ctx.get(), up.id, up.done / kChunk, buf.get(), int(n))) throw broken();
      if (!writeAll(fd, std::string_view(buf.get(), n + 16))) throw broken();
      up.done += int64_t(n);
      if (n < size_t(kChunk)) break;
    }
  } catch (...) {
    wipe();
    if (own) ::close(fd);
    throw;
  }
  wipe();
  if (own && ::close(fd) != 0) throw broken();
  up.last = clock().nowNanos();
}

vEntry2 vFinishUpload(const std::shared_ptr<vSess>& s, const std::shared_ptr<vUpload>& up) {
  return vFinishUploads(s, {up}).front();
}

std::vector<vEntry2> vFinishUploads(const std::shared_ptr<vSess>& s, const std::vector<std::shared_ptr<vUpload>>& ups,
                                    vIndexHold* hold, const std::function<void(std::vector<vEntry2>&)>& first) {
  {
    std::lock_guard l(vaultMu);
    for (auto& up : ups) {
      auto it = vUploads.find(up->id);
      if (it != vUploads.end() && it->second == up) vUploads.erase(it);
    }
  }
  const std::string dir = vDirOf(*s);
  std::vector<std::string> finals;
  auto dropAll = [&] {
    for (auto& up : ups) ::unlink(up->tmp.c_str());
    for (auto& f : finals) ::unlink(f.c_str());
  };
  // The encrypted files must be whole and on the disk before they count as stored: an import
  // deletes the originals right after this. Many files are flushed with one pass over the
  // file system rather than one journal commit each.
  try {
    for (auto& up : ups)
      if (fileSize(up->tmp) != vStoredSize(up->size)) throw std::runtime_error("length");
    if (ups.size() == 1) {
      fsyncPath(ups.front()->tmp);
    } else {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool ok = fd >= 0 && ::syncfs(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) throw std::runtime_error("syncfs");
    }
    for (auto& up : ups) {
      std::string final = joinPath(dir, up->id + ".thv");
      if (::rename(up->tmp.c_str(), final.c_str()) != 0) throw std::runtime_error("rename");
      finals.push_back(std::move(final));
    }
  } catch (const std::exception&) {
    dropAll();
    throw E("noAccess");
  }
  fsyncDir(dir);
  for (auto& f : finals) vChown(s->root, f);
  std::vector<vEntry2> out;
  const auto change = [&](std::vector<vEntry2>& list) {
    out.clear();
    if (first) first(list);
    // One pass over the list for the folders the files go into and the names taken there.
    std::map<std::string, std::set<std::string>> taken;  // parent -> lower-cased names
    std::set<std::string> folders;
    for (auto& up : ups) taken.try_emplace(up->parent);
    for (auto& x : list) {
      auto it = taken.find(x.Parent);
      if (it != taken.end()) it->second.insert(toLowerSimple(x.Name));
      if (x.Dir && taken.count(x.ID)) folders.insert(x.ID);
    }
    for (auto& up : ups) {
      vEntry2 e;
      e.ID = up->id;
      e.Parent = up->parent;
      e.Size = up->size;
      e.MTime = up->mtime ? up->mtime : now();
      if (!e.Parent.empty() && !folders.count(e.Parent)) throw E("noFolder");
      std::set<std::string>& names = taken[e.Parent];
      e.Name = freeNameAmong(names, up->name);
      names.insert(toLowerSimple(e.Name));
      list.push_back(e);
      out.push_back(std::move(e));
    }
  };
  try {
    if (hold) hold->edit(change);
    else vEdit(s, change);
  } catch (...) {
    dropAll();
    throw;
  }
  return out;
}

void vSweepUploadsLocked(int64_t nowNanos) {
  for (auto it = vUploads.begin(); it != vUploads.end();) {
    vUpload& up = *it->second;
    std::unique_lock lk(up.mu, std::try_to_lock);
    // A part being written keeps its upload, however long it takes.
    if (!lk.owns_lock() || nowNanos - up.last <= kVaultUploadIdle * kSec) {
      ++it;
      continue;
    }
    ::unlink(up.tmp.c_str());
    lk.unlock();
    it = vUploads.erase(it);
  }
}

void vRemoveDeadParts() {
  std::vector<std::string> roots;
  {
    auto st = LoadState();
    if (st->Own) roots.push_back(st->Own->Root);
    for (auto& u : st->Users) roots.push_back(u.Folder);
  }
  for (auto& root : roots) {
    if (root.empty()) continue;
    std::string dir = joinPath(root, kVaultFolder);
    for (auto& name : dirNamesSorted(dir))
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".thv.part") == 0)
        ::unlink(joinPath(dir, name).c_str());
  }
}

// ---- reading ----

namespace {

// Chunks decrypted from one read of the file, and so the feed's and downloads' write size.
constexpr int64_t kReadBatch = 16;
constexpr size_t kBatchBytes = size_t(kReadBatch * kChunkStored);

// Batch buffers kept between answers: fresh memory costs a page fault a page, about a
// millisecond a buffer on a busy machine, and a probe of ffmpeg is three short answers. An
// answer uses at most three (two of plaintext, the reader's sealed one). None holds plaintext
// while kept.
constexpr size_t kKeptBatches = 4;
struct KeptBatches {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> free;  // guarded by mu
};
KeptBatches& keptBatches() {
  static auto* kept = new KeptBatches();  // never destroyed: readers may close at exit
  return *kept;
}

std::unique_ptr<char[]> takeBatch() {
  auto& k = keptBatches();
  {
    std::lock_guard l(k.mu);
    if (!k.free.empty()) {
      auto b = std::move(k.free.back());
      k.free.pop_back();
      return b;
    }
  }
  return std::unique_ptr<char[]>(new char[kBatchBytes]);
}

// Zeroes the first `used` bytes of `b` and keeps it, or frees it when enough are kept.
void keepBatch(std::unique_ptr<char[]>& b, size_t used) {
  if (!b) return;
  OPENSSL_cleanse(b.get(), std::min(used, kBatchBytes));
  auto& k = keptBatches();
  std::lock_guard l(k.mu);
  if (k.free.size() < kKeptBatches) k.free.push_back(std::move(b));
  b.reset();
}

// Exactly `want` stored bytes at `at`.
void readStored(int fd, char* buf, size_t want, int64_t at) {
  for (size_t got = 0; got < want;) {
    ssize_t n = ::pread(fd, buf + got, want - got, at + int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) throw E("vaultBroken");  // cut short: never passes for a shorter file
    got += size_t(n);
  }
}

}  // namespace

std::unique_ptr<vReader> vOpenPath(const std::string& path, std::string_view master, const std::string& id) {
  std::unique_ptr<vReader> r(new vReader());
  r->f_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r->f_ < 0) throw E("noFile");
  char h[kFileHeader];
  if (::pread(r->f_, h, sizeof h, 0) != ssize_t(sizeof h) || std::memcmp(h, "THV1", 4) != 0) throw E("vaultBroken");
  uint64_t size = readBe64(h + 4);
  if (size > uint64_t(INT64_MAX / 2)) throw E("vaultBroken");
  try {
    r->fkey_ = vOpenSecret(master, std::string_view(h + 12, 60), fileKeyAad(id, std::string_view(h + 4, 8)));
  } catch (const std::runtime_error&) {
    throw E("vaultBroken");
  }
  r->id_ = id;
  r->size_ = int64_t(size);
  r->g_ = gcmContext(secView(r->fkey_), false);
  r->chunk_.assign(kChunkStored, '\0');
  return r;
}

std::unique_ptr<vReader> vOpenFile(const std::shared_ptr<vSess>& s, const std::string& id) {
  if (!vIDValid(id)) throw E("noFile");
  SecStr key = keyOf(*s);
  return vOpenPath(joinPath(vDirOf(*s), id + ".thv"), secView(key), id);
}

vReader::~vReader() { Close(); }

void vReader::Close() {
  if (f_ >= 0) ::close(f_);
  f_ = -1;
  if (!chunk_.empty()) OPENSSL_cleanse(chunk_.data(), chunk_.size());
  keepBatch(stored_, 0);
  ci_ = -1;
}

void vReader::load(int64_t ci) {
  if (f_ < 0) throw std::system_error(EBADF, std::generic_category(), "closed");
  int64_t plain = std::min<int64_t>(kChunk, size_ - ci * kChunk);
  size_t want = size_t(plain + 16);
  int64_t at = kFileHeader + ci * kChunkStored;
  ci_ = -1;
  readStored(f_, chunk_.data(), want, at);
  opened_++;
  if (!openChunk(g_.get(), id_, ci, chunk_.data(), chunk_.data(), int(plain))) throw E("vaultBroken");
  ci_ = ci;
  have_ = plain;
}

size_t vReader::readChunks(char* buf, size_t n) {
  if (f_ < 0) throw std::system_error(EBADF, std::generic_category(), "closed");
  const int64_t first = pos_ / kChunk;
  int64_t count = 0, plain = 0;
  while (count < kReadBatch && pos_ + plain < size_) {
    const int64_t len = std::min<int64_t>(kChunk, size_ - pos_ - plain);
    if (plain + len > int64_t(n)) break;
    plain += len;
    count++;
  }
  const size_t want = size_t(plain + count * 16);
  if (!stored_) stored_ = takeBatch();
  const int64_t at = kFileHeader + first * kChunkStored;
  readStored(f_, stored_.get(), want, at);
  for (int64_t j = 0; j < count; j++) {
    const int64_t len = std::min<int64_t>(kChunk, size_ - (first + j) * kChunk);
    opened_++;
    if (!openChunk(g_.get(), id_, first + j, stored_.get() + j * kChunkStored, buf + j * kChunk, int(len))) {
      // Nothing of a batch is handed out unless every chunk of it is whole.
      OPENSSL_cleanse(buf, size_t(j * kChunk + len));
      throw E("vaultBroken");
    }
  }
  pos_ += plain;
  return size_t(plain);
}

size_t vReader::read(char* buf, size_t n) {
  if (pos_ >= size_ || n == 0) return 0;
  int64_t ci = pos_ / kChunk;
  // Whole chunks asked for at once skip the cached chunk: decrypted straight into buf, up to
  // kReadBatch of them from one read of the file.
  if (ci != ci_ && pos_ % kChunk == 0 && int64_t(n) >= std::min(kChunk, size_ - pos_)) return readChunks(buf, n);
  if (ci != ci_) load(ci);
  int64_t off = pos_ - ci * kChunk;
  size_t k = size_t(std::min<int64_t>(int64_t(n), have_ - off));
  std::memcpy(buf, chunk_.data() + off, k);
  pos_ += int64_t(k);
  return k;
}

size_t vReader::readAt(char* buf, size_t n, int64_t off) {
  if (off < 0) throw std::runtime_error("negative");
  int64_t saved = pos_;
  pos_ = off;
  size_t got = 0;
  try {
    while (got < n) {
      size_t k = read(buf + got, n - got);
      if (k == 0) break;
      got += k;
    }
  } catch (...) {
    pos_ = saved;
    throw;
  }
  pos_ = saved;
  return got;
}

int64_t vReader::seek(int64_t off, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : -1;
  if (base < 0) throw std::runtime_error("whence");
  int64_t np;
  if (__builtin_add_overflow(base, off, &np) || np < 0) throw std::runtime_error("negative");
  pos_ = np;
  return np;
}

int64_t vReader::Read(void* buf, size_t n) {
  try {
    return int64_t(read(static_cast<char*>(buf), n));
  } catch (const std::exception&) {
    return -1;
  }
}

int64_t vReader::ReadAt(void* buf, size_t n, int64_t off) {
  try {
    return int64_t(readAt(static_cast<char*>(buf), n, off));
  } catch (const std::exception&) {
    return -1;
  }
}

int64_t vReader::Seek(int64_t off, int whence) {
  try {
    return seek(off, whence);
  } catch (const std::exception&) {
    return -1;
  }
}

namespace {

// Fills `buf` from the reader: n bytes, or fewer only at the end of the file.
size_t readFull(vReader& rd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = rd.read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// A plaintext batch buffer of one answer, zeroed as far as it was used when the answer ends.
struct PlainBatch {
  std::unique_ptr<char[]> p = takeBatch();
  size_t used = 0;
  ~PlainBatch() { keepBatch(p, used); }
  std::string_view fill(vReader& rd, size_t n) {
    size_t got = readFull(rd, p.get(), n);
    if (got == 0) throw E("vaultBroken");
    used = std::max(used, got);
    return {p.get(), got};
  }
};

constexpr size_t kBatchPlain = size_t(kReadBatch * kChunk);

// Writes the next `len` bytes of the reader, which start on a chunk's start, in whole
// batches: a helper thread decrypts into one buffer while the other is written, so that the
// reader of a long answer waits for the decryption only at its start.
void sendAhead(http::ResponseWriter& out, vReader& rd, int64_t len, PlainBatch& first) {
  PlainBatch second;
  PlainBatch* bufs[2] = {&first, &second};
  size_t filled[2] = {0, 0};  // bytes ready in a buffer, 0 while it is free; guarded by mu
  bool stop = false, done = false;  // guarded by mu
  std::exception_ptr err;           // the helper's, set before done
  std::mutex mu;
  std::condition_variable cv;
  std::thread ahead([&] {
    try {
      for (int64_t left = len, i = 0; left > 0; i ^= 1) {
        {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return stop || filled[i] == 0; });
          if (stop) break;
        }
        const size_t n = bufs[i]->fill(rd, std::min<size_t>(size_t(left), kBatchPlain)).size();
        left -= int64_t(n);
        std::lock_guard l(mu);
        filled[i] = n;
        cv.notify_all();
      }
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  auto end = [&] {
    {
      std::lock_guard l(mu);
      stop = true;
      cv.notify_all();
    }
    ahead.join();
  };
  try {
    for (int i = 0; len > 0; i ^= 1) {
      size_t n;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return filled[i] != 0 || done; });
        n = filled[i];
      }
      if (n == 0) break;
      out.write(std::string_view(bufs[i]->p.get(), n));
      len -= int64_t(n);
      std::lock_guard l(mu);
      filled[i] = 0;
      cv.notify_all();
    }
  } catch (...) {
    end();
    throw;
  }
  end();
  if (err) std::rethrow_exception(err);
}

}  // namespace

void vServeReader(http::ResponseWriter& w, http::Request& r, vReader& rd, std::string_view name, int64_t mtime,
                  std::string_view head) {
  PlainBatch buf;
  http::serveContent(w, r, name, mtime, rd.size(), head, [&](http::ResponseWriter& out, int64_t off, int64_t len) {
    rd.seek(off, SEEK_SET);
    // A player or ffmpeg often reads a little and then seeks elsewhere: the first writes
    // are a chunk, then twice as much each time up to a whole batch, so that little is
    // decrypted in vain. Each ends on a chunk's end, so that the next one is whole chunks
    // decrypted straight into the buffer; what is left past two batches goes ahead.
    for (int64_t step = kChunk; len > 0; step = std::min<int64_t>(2 * step, int64_t(kBatchPlain))) {
      if (step == int64_t(kBatchPlain) && rd.pos() % kChunk == 0 && len > 2 * step) return sendAhead(out, rd, len, buf);
      std::string_view got = buf.fill(rd, size_t(std::min(len, step - rd.pos() % kChunk)));
      out.write(got);
      len -= int64_t(got.size());
    }
  });
}

}  // namespace th
