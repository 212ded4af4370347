/*
 * Serves the calls by which a paired PC backs its files up into its own folder below the person's
 * root. Pairing gives the device a folder name and a key; a check then tells the PC which files to
 * send, and each file arrives in chunks that gather in temporary files beside the destination. The
 * request that fills the last gap moves the file into place through pcbkFinish and queues the
 * indexing. Chunks of one upload are kept apart by a lock on the temporary file's path, replies
 * waiting to be claimed are guarded by boxMu, and the pairing itself goes through the state.
 * pcbkAPI is the entry point and decides which calls need the PC's key.
 */
#include "storage/pcbk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <system_error>

#include "ai/devreg.h"
#include "ai/devstore.h"
#include "ai/pcfill.h"
#include "base/bufpool.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/pwrite.h"
#include "base/text.h"
#include "base/textfold.h"
#include "files/bkdirs.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "files/trash.h"
#include "household/appapi.h"
#include "household/backup.h"
#include "household/pin.h"
#include "household/space.h"
#include "host/hostfs.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "storage/qvdrop.h"

namespace th {
namespace {

constexpr int64_t kMaxTotal = 21'474'836'480;  // 20 GiB
constexpr int64_t kMaxChunk = 16'777'216;
// Also bounds the map file, which has one byte per chunk, to 1 MiB. A file of the full 20 GiB
// therefore needs chunks of at least 20480 bytes.
constexpr int64_t kMaxChunks = 1'048'576;
// 200 MiB that must stay free beyond the size of the file being uploaded.
constexpr int64_t kSpareSpace = 209'715'200;
// In seconds, as now() counts: a pairing reply waits ten minutes, and a temporary file counts as
// left over after a day.
constexpr int64_t kBoxLife = 600;
constexpr int64_t kStaleTemp = 86'400;
constexpr int64_t kPairBody = 4096, kCheckBody = 8'388'608, kCapBody = 4'194'304;
constexpr size_t kCheckItems = 5000, kCapItems = 200;
constexpr int64_t kReadPiece = 1 << 20;  // one body read
// The data, map and layout files of an upload all begin and end this way, so pcbkSweep finds each
// of them. destIn refuses names starting with ".tarnhold", so a PC's file cannot take such a name.
constexpr std::string_view kTempPrefix = ".tarnhold-pc-", kTempSuffix = ".part";

[[noreturn]] void sysFail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

// Also checks the upload ID, which becomes part of a file name: with no slash or dot allowed, it
// cannot lead to another folder.
bool idChars(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}
bool nonceOK(std::string_view s) { return idChars(s, 22, 64); }

// ---- pending claims ----

struct pcbkPending {
  Json out;
  int64_t exp = 0;
};
std::mutex boxMu;  // guards box
std::map<std::string, pcbkPending> box;

// Removes the expired entries; boxMu held.
void pcbkBoxPrune() {
  const int64_t t = now();
  // erase returns the following entry, so the walk goes on from a valid iterator.
  for (auto it = box.begin(); it != box.end();) it = t > it->second.exp ? box.erase(it) : std::next(it);
}

std::mutex pairMu;  // taken before the state lock, around the pairing change

// While null, freeBytes asks the file system; setPcbkFreeSpace puts another source in its place.
std::atomic<int64_t (*)(const std::string&)> freeSpaceFn{nullptr};

int64_t freeBytes(const std::string& folder) {
  if (auto fn = freeSpaceFn.load()) return fn(folder);
  struct statvfs v {};
  // 0 stands for "unknown" here: pcbkUpload then goes on without its space check.
  if (::statvfs(folder.c_str(), &v) != 0) return 0;
  return int64_t(v.f_bavail) * int64_t(v.f_frsize);
}

// A body read through `limit` bytes: over it, cut short or broken is badAction.
std::string cappedBody(http::Request& r, int64_t limit) {
  // Refuses a declared size before reading anything. A body without a declared length passes here
  // and is caught by the count in the loop.
  if (r.contentLength > limit) throw E("badAction");
  std::string text;
  char buf[16384];
  try {
    for (;;) {
      const size_t n = r.body->read(buf, sizeof buf);
      if (n == 0) break;
      text.append(buf, n);
      if (int64_t(text.size()) > limit) throw E("badAction");
    }
  } catch (const apiErr&) {
    throw;
  } catch (const http::ClientGone&) {
    // A client that has gone away is passed on as such and not turned into a badAction answer.
    throw;
  } catch (const std::exception&) {
    throw E("badAction");
  }
  return text;
}

std::string lastElem(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

std::string personLabel(const Device& d) {
  std::string n = nasNameOf(d);
  return n.empty() ? d.Name : n;
}

// Shows the person only the last two folder names, not the full path on the server.
std::string dirLabel(const Device& d, const std::string& pcName) {
  return lastElem(pcbkDir(userRoot(d))) + "/" + pcName;
}

bool sameFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

// A PC name as a single folder name (a stored name of another form maps nothing).
bool pcNameOK(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

// The PC's own folder, pcbkDir(root)/PcName, or "" when the device has no root or no usable
// PC name. Looked up once per request: finding pcbkDir takes a stat per language.
std::string pcFolder(const Device& d) {
  const std::string root = userRoot(d);
  // The empty result carries on through destIn, so without a folder every file is refused.
  if (root.empty() || !pcNameOK(d.PcName)) return "";
  return joinPath(pcbkDir(root), d.PcName);
}

// Where the PC's file p lands inside the PC's folder `base`, or "" when refused.
std::string destIn(const std::string& base, const std::string& p) {
  if (base.empty() || p.empty() || p.size() > 1000) return "";
  std::string out = base;
  for (const std::string& raw : splitString(p, "/")) {
    // Checked after cleaning, because cleaning changes the name: ".." loses its trailing dots and
    // comes out empty, and a "<" grows from one byte to three, which counts towards the 255
    // allowed.
    const std::string e = pcbkSafeName(raw);
    if (e.empty() || e == "." || e == ".." || hasPrefix(e, ".tarnhold") || e.size() >= 256) return "";
    out += "/" + e;
  }
  return within(base, out) && out != base ? out : "";
}

// Owns one descriptor. Setting fd to -1 gives the ownership up, and the destructor then closes
// nothing.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes at a fixed offset without moving a file position, so chunks can be stored in whatever
// order they arrive.
void writeAt(int fd, const char* p, size_t n, int64_t off, const std::string& path) {
  if (!th::pwriteAll(fd, std::string_view(p, n), off)) sysFail("write " + path, errno);
}

// Chunk buffers belong to the upload slots, one each (a chunk holds its slot while it has a
// buffer), mapped at the largest chunk size once and reused: a buffer mapped afresh for every
// chunk spent longer faulting its pages in than the chunk took to arrive.
BufferPool& chunkBuffers() {
  static BufferPool* b = new BufferPool(size_t(kMaxChunk), 4);
  return *b;
}

// A chunk's buffer for the length of one call.
class ChunkBuf {
 public:
  ChunkBuf() : p_(chunkBuffers().take()) {}
  ChunkBuf(const ChunkBuf&) = delete;
  ~ChunkBuf() { chunkBuffers().give(p_); }
  char* data() const { return p_; }

 private:
  char* p_;
};

// Returns only when exactly len bytes are in the buffer; a body that ends early or breaks off is
// uploadGap. The caller must keep len within kMaxChunk, the size of the buffer.
void readChunk(http::Request& r, ChunkBuf& buf, int64_t len) {
  int64_t got = 0;
  try {
    while (got < len) {
      const size_t k = r.body->read(buf.data() + got, size_t(std::min<int64_t>(len - got, kReadPiece)));
      if (k == 0) break;
      got += int64_t(k);
    }
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    throw E("uploadGap");
  }
  if (got < len) throw E("uploadGap");
}

// Starts writing the chunk's range to the disk without waiting for it. A backup sends far
// more than the page cache should hold: left alone, a large file sits in memory until the
// kernel's dirty limits force it out in one go (stalling every writer of the disk) or a sync
// waits for all of it; started chunk by chunk, the disk writes while the next chunks arrive.
// Submitting the write-out may wait for the device's queue, so one background task does it
// while the chunk's reply goes out; when that task is behind by a chunk per upload slot, the
// request does it itself. Takes the descriptor over.
void writeBehind(int fd, int64_t off, int64_t len) {
  struct Out {
    int fd;
    int64_t off, len;
  };
  // The first call creates the queue and starts its task; later calls share both.
  static BoundedQueue<Out>* q = [] {
    auto* queue = new BoundedQueue<Out>(4);
    goTask("pcbk-writeout", [queue] {
      for (;;) {
        // The task owns the descriptor from here on and closes it after submitting the range.
        const Out o = queue->pop();
        ::sync_file_range(o.fd, o.off, o.len, SYNC_FILE_RANGE_WRITE);
        ::close(o.fd);
      }
    });
    return queue;
  }();
  // An empty range is never queued. In that case, and when the queue is full, the descriptor is
  // closed here, so each call closes it exactly once.
  if (len <= 0 || !q->tryPush({fd, off, len})) {
    if (len > 0) ::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

std::optional<int64_t> qint(const http::Request& r, const char* name) { return parseInt64(r.query(name)); }

// The upload's layout as its third temporary file records it.
std::string layoutOf(int64_t total, int64_t cs, int64_t m) {
  // A total of 5000, chunks of 2048 and a time of 77 give "5000 2048 77" and a line end.
  return std::to_string(total) + " " + std::to_string(cs) + " " + std::to_string(m) + "\n";
}

// Starts the upload anew when the recorded layout is not this chunk's: the map counts chunk
// numbers only, so chunks of another size or of an earlier version of the file must not count.
void claimLayout(const std::string& info, const std::string& tmp, const std::string& map, const std::string& want) {
  // Must run under the upload's lock. The old data and map go before the new layout is written: if
  // the process stops in between, the next chunk finds no matching layout and starts anew, while
  // the other order could leave old marks under a new layout.
  ReadResult cur = readFile(info);
  if (cur.ok() && cur.data == want) return;
  ::unlink(tmp.c_str());
  ::unlink(map.c_str());
  Fd f(::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.fd < 0) sysFail("open " + info, errno);
  writeAt(f.fd, want.data(), want.size(), 0, info);
}

// Gives d and its folders up to, not including, the root to the root's owner (container mode).
void handToRootOwner(const std::string& root, const std::string& d) {
  uid_t uid;
  gid_t gid;
  // Nothing to do when the root belongs to uid 0 or its owner cannot be read.
  if (!ownerOf(root, uid, gid) || uid == 0) return;
  // Walks upwards from the file; the length test ends the loop even where dirOf no longer gets
  // shorter. lchown changes a link itself, not what it points to.
  for (std::string p = d; p.size() > root.size() && within(root, p) && !samePath(root, p); p = dirOf(p))
    while (::lchown(p.c_str(), uid, gid) != 0 && errno == EINTR) {
    }
}

// The folder of a destination, made (0755) and lying within the person's root once links
// are resolved.
void makeFolder(const Device& dev, const std::string& folder) {
  mkdirAll(folder, 0755);
  if (!isDirPath(folder)) throw E("noAccess");
  // A link on the way could lead out of the root, so both paths are resolved before they are
  // compared. A path that cannot be resolved gives null and counts as outside.
  char* real = ::realpath(folder.c_str(), nullptr);
  char* rootReal = ::realpath(userRoot(dev).c_str(), nullptr);
  const bool inside = real && rootReal && within(rootReal, real);
  std::free(real);
  std::free(rootReal);
  if (!inside) throw E("noAccess");
}

// The key is the device ID, a dot and the secret, the form pcbkDevice splits again. The state
// keeps only the secret's hash, so the key cannot be rebuilt later.
Json pairReply(const Device& d, const std::string& secret, const std::string& pcName) {
  return {{"key", d.ID + "." + secret},
          {"name", pcName},
          {"dir", dirLabel(d, pcName)},
          {"server", serverID()},
          {"account", personLabel(d)}};
}

// Without a nonce the key is in this reply. With one, the key waits in the box until pcbkClaim
// fetches it, and this reply gives only the name and the folder. Each pairing stores a new hash,
// so the device's previous key stops working.
Json pairRoute(http::Request& r, const Device& dev) {
  if (!dev.CanUpload || userRoot(dev).empty()) throw E("noUpload");
  const Json body = pcbkPairBody(r);
  const std::string name = jstr(body, "name"), nonce = jstr(body, "nonce");
  if (!nonce.empty() && !nonceOK(nonce)) throw E("badAction");
  const std::string secret = newSecret(32);
  std::string pcName;
  Device found;
  {
    std::lock_guard lk(pairMu);
    mutate([&](State& s) {
      Device* me = nullptr;
      // dev is a copy from the start of the request; the device may have been removed since, so it
      // is looked up in the state being changed.
      for (Device& x : s.Devices)
        if (x.ID == dev.ID) me = &x;
      if (!me) throw E("notPaired");
      // A PC that pairs again without a name, or with the same one in other letter case, keeps its
      // folder: "office" stays with a stored "Office", while "Laptop" gets a newly picked name.
      if (me->PcName.empty() || (!name.empty() && !sameFold(pcbkSafeName(name), me->PcName)))
        me->PcName = pcbkPickName(s, *me, name);
      me->PcKey = hashSecret(secret);
      pcName = me->PcName;
      // Copied out because the pointer must not be used once mutate has returned.
      found = *me;
    });
  }
  logf("電腦備份：%s 的「%s」開始備份到 %s/%s", personLabel(found), found.Name, lastElem(pcbkDir(userRoot(found))),
       pcName);
  Json reply = pairReply(found, secret, pcName);
  if (nonce.empty()) return reply;
  {
    std::lock_guard lk(boxMu);
    pcbkBoxPrune();
    // A second pairing with the same nonce replaces the waiting reply, whose key no longer matches
    // the stored hash.
    box[nonce] = pcbkPending{reply, now() + kBoxLife};
  }
  return {{"ok", true}, {"name", pcName}, {"dir", reply["dir"]}};
}

// Answers with positions in the PC's list, not with paths. If item 0 is already there, item 1 has
// changed and item 2 has an unusable name, need is [1] and bad is [2].
Json checkRoute(http::Request& r, const Device& d) {
  PcItems body;
  if (!readPcItems(cappedBody(r, kCheckBody), kCheckItems, body)) throw E("badAction");
  Json need = Json::array(), bad = Json::array();
  int mediaNew = 0;
  const std::string base = pcFolder(d);
  for (size_t j = 0; j < body.items.size(); j++) {
    const PcItem& it = body.items[j];
    const std::string dest = destIn(base, it.p);
    if (dest.empty() || it.s < 0 || it.s > kMaxTotal) {
      bad.push_back(j);
      continue;
    }
    if (pcbkHave(dest, it.s, it.m)) continue;
    need.push_back(j);
    const std::string k = kindOf(dest);
    // Counts only pictures and videos that have no file yet; a changed one is in need but not
    // here.
    if ((k == "image" || k == "video") && !isFile(dest)) mediaNew++;
  }
  return {{"need", need}, {"bad", bad}, {"mediaNew", mediaNew}};
}

Json capRoute(http::Request& r, const Device& d) {
  PcItems body;
  if (!readPcItems(cappedBody(r, kCapBody), kCapItems, body)) throw E("badAction");
  idxLoad();
  const std::string by = pcbkBy(body.by);
  int saved = 0, kept = 0;
  Json missing = Json::array();
  const std::string base = pcFolder(d);
  for (const PcItem& it : body.items) {
    const std::string caption = cutRunes(trimSpace(it.caption), 300), tags = cutRunes(trimSpace(it.tags), 500);
    const std::string dest = destIn(base, it.p);
    // Such an item is skipped silently and appears in none of the three results.
    if (dest.empty() || (caption.empty() && tags.empty())) continue;
    const int rc = aiBackupSet(dest, caption, tags, by);
    // The refusal is recorded only for a file that was found and only when no caption came with
    // it.
    if (rc >= 0 && caption.empty() && it.refused) aiMarkRefused(dest);
    if (rc == 1) saved++;
    else if (rc == 0) kept++;
    else missing.push_back(it.p);
  }
  // One index save for the whole batch, and none when nothing was written.
  if (saved > 0) {
    goTask("idx-save", idxSave);
    const std::string pcName = d.PcName.empty() ? d.Name : d.PcName;
    aiDevNote(d.ID, pcName, by, saved);
    logf("AI 描述：%s 的「%s」寫了 %d 張說明（保留原本的 %d 張、找不到 %d 張）", personLabel(d), pcName, saved, kept,
         int(missing.size()));
  }
  return {{"saved", saved}, {"kept", kept}, {"missing", missing}};
}

// Clearing the hash makes pcbkDevice reject the key from now on. The PC's name and its backed-up
// files stay, so a later pairing can go on in the same folder.
Json offRoute(const Device& d) {
  mutate([&](State& s) {
    for (Device& x : s.Devices)
      if (x.ID == d.ID) x.PcKey.clear();
  });
  logf("電腦備份：%s 的「%s」停止備份", personLabel(d), d.Name);
  return {{"ok", true}};
}

// ---- the items reader ----

class ItemsSax {
 public:
  // Builds the items while the text is being parsed, without a JSON tree. A handler that returns
  // false stops the parse, which is how wrong kinds and limits are enforced. depth_ is 1 inside
  // the body's object, 2 inside the items list and 3 inside one item.
  ItemsSax(size_t maxItems, PcItems& out) : max_(maxItems), out_(out) {}
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Kind::null); }
  bool boolean(bool v) {
    if (field() == F::refused) item().refused = v;
    return scalar(Kind::boolean);
  }
  bool number_integer(number_integer_t v) {
    setInt(v);
    return scalar(Kind::integer);
  }
  bool number_unsigned(number_unsigned_t v) {
    // Does not fit an int64_t: an error for s or m, while scalar decides for the other places,
    // where an unknown key may hold any number.
    if (v > number_unsigned_t(INT64_MAX)) return isInt() ? false : scalar(Kind::other);
    setInt(int64_t(v));
    return scalar(Kind::integer);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::other); }
  bool string(string_t& v) {
    switch (field()) {
      case F::p: item().p = std::move(v); break;
      case F::caption: item().caption = std::move(v); break;
      case F::tags: item().tags = std::move(v); break;
      case F::by: out_.by = std::move(v); break;
      default: break;
    }
    return scalar(Kind::string);
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  // An unknown key sets F::none, so whatever follows it is read over, nested containers included.
  bool key(string_t& k) {
    if (depth_ == 1) {
      top_ = k == "items" ? F::items : k == "by" ? F::by : F::none;
    } else if (depth_ == 3 && inItem_) {
      key_ = k == "p" ? F::p : k == "s" ? F::s : k == "m" ? F::m : k == "caption" ? F::caption
           : k == "tags" ? F::tags : k == "refused" ? F::refused : F::none;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class F { none, items, by, p, s, m, caption, tags, refused };
  enum class Kind { null, boolean, integer, string, other, container };

  PcItem& item() { return out_.items.back(); }
  // The known key the next value at this place belongs to.
  F field() const {
    if (depth_ == 1) return top_ == F::by ? F::by : F::none;
    if (depth_ == 3 && inItem_) return key_;
    return F::none;
  }
  bool isInt() const { F f = field(); return f == F::s || f == F::m; }
  void setInt(int64_t v) {
    if (field() == F::s) item().s = v;
    else if (field() == F::m) item().m = v;
  }
  // A value of a known key must be of its kind (or null).
  bool fits(Kind k) const {
    if (k == Kind::null) return true;
    switch (field()) {
      case F::p: case F::caption: case F::tags: case F::by: return k == Kind::string;
      case F::s: case F::m: return k == Kind::integer;
      case F::refused: return k == Kind::boolean;
      default: return true;
    }
  }
  bool scalar(Kind k) {
    if (depth_ == 0) return false;  // the body is not an object
    // A null in the list takes a place as an empty item, so the positions in checkRoute's reply
    // still match the PC's list. Other scalars there are refused.
    if (depth_ == 2 && top_ == F::items) return k == Kind::null && items();
    return fits(k);
  }
  bool items() {
    // One item too many fails the whole body; the list is not cut short.
    if (out_.items.size() >= max_) return false;
    out_.items.emplace_back();
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (!fits(Kind::container) && field() != F::none) return false;
    if (depth_ == 1 && top_ == F::items && object) return false;  // items must be a list
    if (depth_ == 2 && top_ == F::items) {
      if (!object || !items()) return false;
      inItem_ = true;
      // Forgets the last key of the item before.
      key_ = F::none;
    }
    if (++depth_ > kJsonMaxDepth) return false;
    return true;
  }
  bool close() {
    --depth_;
    // Back at depth 2 the item has ended. A container nested in an item closes to depth 3 or
    // deeper and leaves the flag set.
    if (depth_ == 2) inItem_ = false;
    return true;
  }

  size_t max_;
  PcItems& out_;
  int depth_ = 0;
  F top_ = F::none, key_ = F::none;
  bool inItem_ = false;
};

}  // namespace

bool readPcItems(std::string_view text, size_t maxItems, PcItems& out) {
  out = PcItems{};
  // A blank body is a valid, empty list.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  ItemsSax sax(maxItems, out);
  try {
    // The last argument turns strict mode off: text after the first JSON value is ignored. On
    // failure, out may hold the items read so far, so callers must not use it.
    return Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception&) {
    return false;
  }
}

// Splits at the first dot; both sides must be non-empty. A device whose PcKey is empty, as after
// offRoute, never matches. The result is a copy taken from one state snapshot.
std::optional<Device> pcbkDevice(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return std::nullopt;
  const std::string_view id = key.substr(0, dot);
  const std::string h = hashSecret(key.substr(dot + 1));
  StatePtr s = LoadState();
  for (const Device& d : s->Devices)
    if (d.ID == id && !d.PcKey.empty() && d.PcKey.size() == h.size() && ctEqual(d.PcKey, h)) return d;
  return std::nullopt;
}

// Whatever is not "windows" becomes "mac". The part after the colon is added only if capModelClean
// leaves something of it, so "windows:" gives just "windows".
std::string pcbkBy(std::string_view by) {
  const size_t colon = by.find(':');
  std::string label = by.substr(0, colon) == "windows" ? "windows" : "mac";
  if (colon != std::string_view::npos)
    if (std::string m = capModelClean(by.substr(colon + 1)); !m.empty()) label += ":" + m;
  return label;
}

Json pcbkPairBody(http::Request& r) {
  const std::string text = cappedBody(r, kPairBody);
  try {
    // Text nested too deeply is treated like malformed text and gives an empty object; only a body
    // over the limit or cut short still throws, from cappedBody.
    if (!jsonDepthOK(text)) return Json::object();
    Json v = parseJsonFirst(text);
    return v.is_object() ? v : Json::object();
  } catch (const std::exception&) {
    return Json::object();  // the fields it does not give stay empty
  }
}

// No value means a malformed nonce, and {"wait": true} means nothing is there yet or it has
// expired. A waiting reply is handed out once and removed, so a second claim waits again.
std::optional<Json> pcbkClaim(const std::string& nonce) {
  if (!nonceOK(nonce)) return std::nullopt;
  std::lock_guard lk(boxMu);
  pcbkBoxPrune();
  auto it = box.find(nonce);
  if (it == box.end()) return Json{{"wait", true}};
  Json out = std::move(it->second.out);
  box.erase(it);
  return out;
}

std::string pcbkSafeName(std::string_view text) {
  static const std::array<std::pair<char, const char*>, 8> kWide = {{{'<', "＜"},
                                                                     {'>', "＞"},
                                                                     {':', "："},
                                                                     {'|', "｜"},
                                                                     {'?', "？"},
                                                                     {'*', "＊"},
                                                                     {'\\', "＼"},
                                                                     {'"', "＂"}}};
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, since no byte of a longer character equals one of these
  // ASCII signs. Slashes are left alone; callers split or replace them first.
  for (char c : text) {
    auto it = std::find_if(kWide.begin(), kWide.end(), [&](auto& w) { return w.first == c; });
    if (it != kWide.end()) out += it->second;
    else out += c;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Finds a folder name that no other device of the same person uses, ignoring letter case, because
// their PCs share one parent folder. A second "Laptop" becomes "Laptop-2", the next "Laptop-3". It
// reads the devices from s, so pairRoute calls it inside mutate, where the name cannot be taken in
// between.
std::string pcbkPickName(const State& s, const Device& d, const std::string& wanted) {
  std::string w;
  for (char c : wanted) {
    if (c == '/') w += "－";
    else w += c;
  }
  std::string name = trimSpace(pcbkSafeName(w));
  // A leading dot would make a hidden folder or a relative name, so the default name is used
  // instead.
  if (name.empty() || name[0] == '.') name = "電腦";
  name = cutRunes(name, 60);
  const std::string person = d.personKey();
  std::string cand = name;
  for (int i = 2;; i++) {
    const bool taken = std::any_of(s.Devices.begin(), s.Devices.end(), [&](const Device& x) {
      return x.ID != d.ID && x.personKey() == person && sameFold(x.PcName, cand);
    });
    if (!taken || i > 99) return cand;
    cand = name + "-" + std::to_string(i);
  }
}

std::string pcbkDest(const Device& d, const std::string& p) { return destIn(pcFolder(d), p); }

// Judges by size and time alone, without reading the content. The time may differ by two seconds
// either way: m = 1000 accepts 998 to 1002.
bool pcbkHave(const std::string& path, int64_t size, int64_t m) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size == size && st.st_mtim.tv_sec >= m - 2 && st.st_mtim.tv_sec <= m + 2;
}

void pcbkSweep(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int64_t t = now();
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!hasPrefix(name, kTempPrefix) || !hasSuffix(name, kTempSuffix)) continue;
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a link with such a
    // name is left in place.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (t - int64_t(st.st_mtim.tv_sec) > kStaleTemp) ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

void setPcbkFreeSpace(std::int64_t (*fn)(const std::string& folder)) { freeSpaceFn = fn; }

// Takes one chunk per request, in any order and also in parallel. All chunks of a file must carry
// the same id, since it names the three files that hold the data, the map of arrived chunks and
// the layout.
Json pcbkUpload(http::Request& r, const Device& dev) {
  if (!dev.CanUpload) throw E("noUpload");
  const std::string d = pcbkDest(dev, r.query("p"));
  if (d.empty()) throw E("badName");
  const auto total = qint(r, "total"), m = qint(r, "m"), idx = qint(r, "idx"), n = qint(r, "n"), cs = qint(r, "cs");
  const std::string id = r.query("id");
  if (!total || !m || !idx || !n || !cs) throw E("badAction");
  if (*total < 0 || *total > kMaxTotal || !idChars(id, 6, 64) || *cs < 1 || *cs > kMaxChunk || *n < 1 ||
      *n > kMaxChunks || *idx < 0 || *idx >= *n)
    throw E("badAction");
  // Rounds up: 5000000 bytes in chunks of 2097152 need 3, and the last one is 5000000 - 4194304 =
  // 805696 bytes long. An empty file still takes one chunk, of length 0, so that it gets created.
  const int64_t want = std::max<int64_t>(1, (*total + *cs - 1) / *cs);
  if (*n != want) throw E("badAction");
  const int64_t len = *idx == *n - 1 ? *total - *cs * (*n - 1) : *cs;
  // Only the empty chunk may come without a declared length.
  if (r.contentLength != len && !(len == 0 && r.contentLength < 0)) throw E("badAction");

  // The chunk's write-out is started once its slot and the file's lock are let go.
  Fd written(-1);
  Json reply;
  {
    // The slot comes before the buffer; both are released in reverse order, so a buffer is never
    // held without a slot.
    SlotGuard slot(chans().uploadSlots);
    ChunkBuf buf;
    // The body is read in full before the file's lock is taken, so a slow sender does not hold up
    // the other chunks of its file.
    readChunk(r, buf, len);

    const std::string folder = dirOf(d);
    makeFolder(dev, folder);
    const std::string stem = folder + "/" + std::string(kTempPrefix) + id;
    const std::string tmp = stem + ".part", map = stem + ".got.part", info = stem + ".info.part";
    reply = [&]() -> Json {
      // Releases the file's lock on every way out of the lambda, early returns and throws
      // included.
      struct Unlock {
        std::function<void()> f;
        ~Unlock() { f(); }
      } held{bkLock(tmp)};

      // Answers a chunk that arrives after the file is complete, for instance one sent twice;
      // going on would start a new set of temporary files.
      if (pcbkHave(d, *total, *m)) {
        for (const std::string* p : {&tmp, &map, &info}) ::unlink(p->c_str());
        return {{"done", true}, {"skipped", true}};
      }
      // Space is checked once per upload, with the first chunk, for the whole file.
      if (*idx == 0) {
        const int64_t free = freeBytes(folder);
        if (free != 0 && free < *total + kSpareSpace) throw E("diskFull");
      }
      claimLayout(info, tmp, map, layoutOf(*total, *cs, *m));
      {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (f.fd < 0) sysFail("open " + tmp, errno);
        writeAt(f.fd, buf.data(), size_t(len), *idx * *cs, tmp);
        // A second descriptor for the write-out, so that the first can be closed at once and its
        // close error reported. If the copy fails it is -1, and the early write-out is left out.
        written.fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
        if (::close(f.fd) != 0) {
          // Cleared first so that the destructor does not close the number again.
          f.fd = -1;
          sysFail("close " + tmp, errno);
        }
        f.fd = -1;
      }
      {
        Fd f(::open(map.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (f.fd < 0) sysFail("open " + map, errno);
        // Marked only after the data was written, so a failed write never counts as arrived.
        // Marking past the file's end leaves zero bytes for the chunks in between: chunks 0 and 3
        // of 4 give 1, 0, 0, 1.
        writeAt(f.fd, "\1", 1, *idx, map);
        std::string got(size_t(*n), '\0');
        ssize_t k;
        while ((k = ::pread(f.fd, got.data(), got.size(), 0)) < 0 && errno == EINTR) {
        }
        if (k < 0) sysFail("read " + map, errno);
        // A map shorter than n means that the last chunk has not come; a zero byte means that
        // another is missing. The lock lets exactly one request see the map become full.
        if (k < *n || got.find('\0') != std::string::npos) return {{"ok", true}};
      }
      ::unlink(map.c_str());
      ::unlink(info.c_str());
      // The map and layout are already gone here, so after a wrong size the next chunk starts from
      // nothing.
      if (fileSize(tmp).value_or(-1) != *total) {
        ::unlink(tmp.c_str());
        throw E("uploadGap");
      }
      return pcbkFinish(dev, tmp, d, *m);
    }();
  }
  if (written.fd >= 0) {
    // The descriptor stays with the file whatever its name is by now. writeBehind takes it over,
    // hence the -1.
    writeBehind(written.fd, *idx * *cs, len);
    written.fd = -1;
  }
  return reply;
}

// Puts a complete temporary file in the place of d. An existing file goes to the trash first and
// is not overwritten. The steps up to the move delete the temporary file when they fail, so the PC
// has to send it again.
Json pcbkFinish(const Device& dev, const std::string& tmp, const std::string& d, int64_t m) {
  const std::string folder = dirOf(d);
  auto dropTmp = [&] { ::unlink(tmp.c_str()); };
  try {
    makeFolder(dev, folder);
  } catch (...) {
    dropTmp();
    throw;
  }
  bool replaced = false;
  struct stat st {};
  // lstat looks at the entry itself, so a link at this place is moved to the trash as a link. A
  // folder of that name is not replaced.
  if (::lstat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      dropTmp();
      throw E("badName");
    }
    try {
      HeldDir par = holdEntryParent(dev, d);
      moveToTrash(dev, par, d);
    } catch (...) {
      dropTmp();
      throw;
    }
    replaced = true;
  }
  try {
    moveTree(tmp, d);
  } catch (...) {
    dropTmp();
    throw;
  }
  pcbkSweep(folder);
  ::chmod(d.c_str(), 0644);
  // Gives the file the PC's time. pcbkHave compares with it, and without this the next check would
  // ask for the file again.
  const struct timespec times[2] = {{m, 0}, {m, 0}};
  ::utimensat(AT_FDCWD, d.c_str(), times, 0);
  // Done after the move, so that the new file is handed over along with its folders.
  if (dockerMode()) handToRootOwner(userRoot(dev), d);
  // Runs after the reply, so d is captured by copy.
  goTask("pcbk-index", [d] {
    idxAddOne(d);
    idxUpdate();
  });
  chans().mirrorKick.wake();
  return {{"done", true}, {"replaced", replaced}};
}

void pcbkFixPlusName(Device& dev) {
  // Applies only to a name with a plus and no space, such as "My+PC", which becomes "My PC"; where
  // both occur, the plus is taken as part of the name.
  if (dev.PcName.find('+') == std::string::npos || dev.PcName.find(' ') != std::string::npos) return;
  const std::string root = userRoot(dev);
  if (root.empty()) return;
  std::string fixed = dev.PcName;
  std::replace(fixed.begin(), fixed.end(), '+', ' ');
  const std::string from = joinPath(pcbkDir(root), dev.PcName), to = joinPath(pcbkDir(root), fixed);
  // The folder is renamed before the record. If the new name is taken or the rename fails, both
  // keep the old name and still belong together. Without a folder, only the record changes.
  if (isDir(from)) {
    if (pathExists(to)) return;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      logf("電腦備份：資料夾改名失敗 %s → %s：%v", from, to, errnoText(errno));
      return;
    }
  }
  const std::string old = dev.PcName;
  mutate([&](State& s) {
    for (Device& x : s.Devices)
      if (x.ID == dev.ID) x.PcName = fixed;
  });
  logf("電腦備份：資料夾名稱「%s」改成「%s」", old, fixed);
  // The caller's copy must follow, because the rest of the request builds its paths from it.
  dev.PcName = fixed;
  goTask("pcbk-reindex", idxUpdate);
}

// Returns false for a path it does not know, so the caller can try others. Pairing refuses a call
// made with a PC key, and the other routes require one.
bool pcbkAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& dev, bool pcKeyCall) {
  if (r.method != "POST") throw E("badMethod", "", 405);
  static constexpr std::array<std::string_view, 4> kAiRoutes = {"/rapi/pcbk/aiq", "/rapi/pcbk/aiimg",
                                                                 "/rapi/pcbk/aiset", "/rapi/pcbk/aitext"};
  static constexpr std::array<std::string_view, 5> kPcRoutes = {"/rapi/pcbk/up", "/rapi/pcbk/check",
                                                                 "/rapi/pcbk/status", "/rapi/pcbk/off",
                                                                 "/rapi/pcbk/aicap"};
  const bool aiRoute = std::find(kAiRoutes.begin(), kAiRoutes.end(), path) != kAiRoutes.end();
  const bool pcRoute = aiRoute || std::find(kPcRoutes.begin(), kPcRoutes.end(), path) != kPcRoutes.end();
  if (path == "/rapi/pcbk/key") {
    if (pcKeyCall) throw E("badAction");
    writeJSON(w, pairRoute(r, dev));
    return true;
  }
  if (!pcRoute) return false;
  if (!pcKeyCall) throw E("badAction");
  // A copy, because the name may be corrected here, before any route works out a destination from
  // it.
  Device d = dev;
  pcbkFixPlusName(d);
  if (aiRoute) {
    aiFillAPI(w, r, path, d);
    return true;
  }
  Json reply;
  if (path == "/rapi/pcbk/up") reply = pcbkUpload(r, d);
  else if (path == "/rapi/pcbk/check") reply = checkRoute(r, d);
  else if (path == "/rapi/pcbk/aicap") reply = capRoute(r, d);
  else if (path == "/rapi/pcbk/off") reply = offRoute(d);
  else reply = {{"name", d.PcName}, {"dir", dirLabel(d, d.PcName)}, {"account", personLabel(d)}};
  writeJSON(w, reply);
  return true;
}

}  // namespace th
