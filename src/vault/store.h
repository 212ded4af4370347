#pragma once
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "media/exif.h"
#include "vault/keys.h"

// The encrypted contents of a vault: the folder tree "index.thv" (one sealed JSON list) and
// one "<id>.thv" per file. A file is the header "THV1", the size as u64 big-endian and the
// file key sealed under the master key, then the plaintext in chunks of 64 KiB, each sealed
// by itself under the file key with its number as nonce and AAD, so that any chunk can be
// read alone and no chunk can be moved to another place or another file.
namespace th {

constexpr int64_t kChunk = 65536;
constexpr int64_t kChunkStored = kChunk + 16;
constexpr int64_t kFileHeader = 72;

// The stored length of a file of `size` plaintext bytes.
int64_t vStoredSize(int64_t size);

// One node of the folder tree.
struct vEntry2 {
  std::string ID, Parent, Name;
  bool Dir = false;
  int64_t Size = 0, MTime = 0;
};
Json vEntryJson(const vEntry2& e);
// The index list from its JSON text; throws vaultBroken for anything else.
std::vector<vEntry2> vIndexDecode(std::string_view text);
std::string vIndexEncode(const std::vector<vEntry2>& entries);

// 10 random bytes as lower-case base32: 16 characters.
std::string vNewID();
// Whether `id` has the form vNewID makes (so it can name a file).
bool vIDValid(std::string_view id);
// The last element of a requested name, trimmed; throws badName.
std::string vCleanName(std::string_view name);
// `wanted`, or "base (n)ext" with the first n free among parent's children (ignoring case),
// skipping the entry `ignore`.
std::string vFreeName(const std::vector<vEntry2>& entries, const std::string& parent, const std::string& wanted,
                      const std::string& ignore);

// The index of a vault folder; vaultBroken when it cannot be read or opened.
std::vector<vEntry2> vLoadIndex(const std::string& dir, std::string_view key);
void vSaveIndex(const std::string& dir, const std::string& owner, std::string_view key,
                const std::vector<vEntry2>& entries);
// The index of a real session, loaded under the person's vault lock.
std::vector<vEntry2> vIndexOf(const std::shared_ptr<vSess>& s);
// Loads, changes and saves the index under the person's vault lock; nothing is saved when
// the change throws.
void vEdit(const std::shared_ptr<vSess>& s, const std::function<void(std::vector<vEntry2>&)>& change);
// The vault folder of a session.
std::string vDirOf(const vSess& s);

// The decoded index of one session kept from one change to the next, for a run of many
// changes (an import): each change still takes the person's vault lock and saves the whole
// index, but the list is decrypted and parsed again only when someone else saved the index
// meanwhile or its file changed on the disk. A change that throws, or whose save fails,
// drops the kept list. Made lazily; not for concurrent use.
//
// Lock order: the person's vault lock (vaultLock), then vaultMu or the small lock of the save
// counters inside; never the reverse. Nothing here takes the search index's lock.
class vIndexHold {
 public:
  explicit vIndexHold(std::shared_ptr<vSess> s);
  vIndexHold(const vIndexHold&) = delete;
  vIndexHold& operator=(const vIndexHold&) = delete;
  // As vEdit.
  void edit(const std::function<void(std::vector<vEntry2>&)>& change);

 private:
  std::shared_ptr<vSess> s_;
  std::vector<vEntry2> list_;
  bool have_ = false;
  uint64_t saves_ = 0;  // the index's save count when the list was last known to match it
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  } stamp_;
  static bool stampOf(const std::string& path, Stamp& out);
};

// One chunked upload. `mu` is held while a part is written.
struct vUpload {
  std::string pid, tmp, id, parent, name;
  int64_t size = 0, done = 0, mtime = 0;
  SecStr fkey;
  std::atomic<int64_t> last{0};  // Unix nanoseconds
  std::mutex mu;
  std::shared_ptr<EVP_CIPHER_CTX> ctx;  // AES-256-GCM set up with fkey
};

// A decimal 64-bit integer of digits only, not negative: no sign, blank or other base (the
// offsets and totals of uploads).
std::optional<int64_t> vDecimal(std::string_view s);

struct vResumed {
  std::shared_ptr<vUpload> up;       // the upload to continue, its mu held by `lock`
  std::unique_lock<std::mutex> lock;
  bool handled = false;              // a 409 uploadGap reply was written
};
// Finds the upload a part continues (see the resume rule); badAction for an offset that
// continues nothing.
vResumed vResume(http::ResponseWriter& w, const std::shared_ptr<vSess>& s, const std::string& uid, int64_t offset,
                 int64_t total, bool realign);
// Starts and registers an upload; noAccess when its file cannot be made. With `keep` the
// file stays open for writing behind its header and the caller closes it (one whole-file
// part, without opening the file again).
std::shared_ptr<vUpload> vStartUpload(const std::shared_ptr<vSess>& s, const std::string& parent,
                                      const std::string& name, int64_t total, int* keep = nullptr);
// Encrypts one part from `read` (bytes into a buffer, 0 at the end, throws on a broken body).
// The caller holds the upload's mu. `fd`, when given, is the descriptor `keep` gave, written
// to and left open.
void vUploadPart(const std::shared_ptr<vSess>& s, vUpload& up, const std::function<size_t(char*, size_t)>& read,
                 int fd = -1);
// Moves a complete upload into the vault and the index; the entry with its final name.
vEntry2 vFinishUpload(const std::shared_ptr<vSess>& s, const std::shared_ptr<vUpload>& up);
// The same for several uploads with one flush and one index change: all of them, in order,
// or none (every file dropped) and the error.
// `hold`, when given, is the kept index the change goes through; `first`, when given, changes
// the list in the same change before the files are entered (the folders they go into).
std::vector<vEntry2> vFinishUploads(const std::shared_ptr<vSess>& s, const std::vector<std::shared_ptr<vUpload>>& ups,
                                    vIndexHold* hold = nullptr,
                                    const std::function<void(std::vector<vEntry2>&)>& first = nullptr);
// Drops an upload and its file (vaultMu not held).
void vAbandon(const std::shared_ptr<vUpload>& up);

// A decrypting reader over one "<id>.thv": one position and one decrypted chunk; a read of
// whole chunks decrypts them straight into the caller's buffer, several from one read of the
// file. Not for concurrent use. The exifSrc forms answer -1 on an error; the lower-case forms
// throw (vaultBroken for damage, "negative" for a seek before the start).
class vReader : public exifSrc {
 public:
  ~vReader() override;
  size_t read(char* buf, size_t n);
  size_t readAt(char* buf, size_t n, int64_t off);  // the position stays
  int64_t seek(int64_t off, int whence);             // SEEK_SET, SEEK_CUR, SEEK_END
  int64_t Read(void* buf, size_t n) override;
  int64_t ReadAt(void* buf, size_t n, int64_t off) override;
  int64_t Seek(int64_t off, int whence) override;
  void Close();
  int64_t size() const { return size_; }
  int64_t pos() const { return pos_; }
  int64_t chunksOpened() const { return opened_; }  // decryptions so far (benchmarks)

 private:
  friend std::unique_ptr<vReader> vOpenFile(const std::shared_ptr<vSess>& s, const std::string& id);
  friend std::unique_ptr<vReader> vOpenPath(const std::string& path, std::string_view master, const std::string& id);
  vReader() = default;
  void load(int64_t ci);
  size_t readChunks(char* buf, size_t n);
  int f_ = -1;
  std::shared_ptr<EVP_CIPHER_CTX> g_;
  std::string id_;
  int64_t size_ = 0, pos_ = 0, ci_ = -1, opened_ = 0;
  SecStr fkey_;
  std::string chunk_;  // stored bytes of the cached chunk, its plaintext in front
  int64_t have_ = 0;   // plaintext bytes of the cached chunk
  std::unique_ptr<char[]> stored_;  // sealed chunks of a batch read (ciphertext only), kept between readers
};

// Opens a vault file of a real session: noFile, vaultBroken.
std::unique_ptr<vReader> vOpenFile(const std::shared_ptr<vSess>& s, const std::string& id);
// The same for a file path and master key.
std::unique_ptr<vReader> vOpenPath(const std::string& path, std::string_view master, const std::string& id);

// Serves the plaintext of a reader with ranges and conditional requests: `name` (its
// extension, else `head`, the first bytes, gives the type unless the handler set one) and
// `mtime` (0: no Last-Modified) as for http::serveContent. The reader's position moves. A
// long answer decrypts its next batch on a helper thread while this one is written; the
// reader is the helper's alone until the answer ends.
void vServeReader(http::ResponseWriter& w, http::Request& r, vReader& rd, std::string_view name, int64_t mtime,
                  std::string_view head);

// The upload pass of the sweeper: uploads idle over 1,800 s lose their file, except one whose
// part is being written. vaultMu held.
void vSweepUploadsLocked(int64_t nowNanos);
// Removes every "*.thv.part" in the vault folders of the household's persons (at start,
// when no upload can be live).
void vRemoveDeadParts();

}  // namespace th
