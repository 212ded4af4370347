/*
 * Saves the data folder as one password-sealed settings file and restores it from there. Saving
 * streams a tar through gzip and AES-GCM into memory, then puts the result in place with a rename.
 * Opening runs the same layers backwards and keeps only entries whose names pass the filter that
 * saving also applies. mirrorSetKey must have stored a key before a save can work, while opening
 * needs just the password, since the salt travels in the file. A restore holds off other writers
 * to the data folder until the process restarts.
 */
#include "storage/setbackup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/gcmstream.h"
#include "base/gzipblocks.h"
#include "base/regfile.h"
#include "base/writehold.h"
#include "base/text.h"
#include "files/indexer.h"
#include "host/sysinfo.h"
#include "household/accounts.h"
#include "household/twin.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/local.h"
#include "server/log.h"
#include "server/state.h"
#include "server/version.h"
#include "storage/mirror.h"

namespace th {

namespace {

constexpr std::string_view kMagic = "THK1";
// Used both when the key is stored and when a file is opened. The file does not record the count,
// so changing it makes existing files impossible to open.
constexpr int kRounds = 210'000;
// The clear header is 4 + 16 + 12 = 32 bytes: magic, salt, nonce. The sealed part follows and ends
// in a 16-byte tag, so a file under 48 bytes cannot be valid.
constexpr size_t kSaltLen = 16, kKeyLen = 32, kNonceLen = 12, kHead = 4 + kSaltLen + kNonceLen;
constexpr size_t kMinFile = kHead + 16;
// A settings file holds at most the unpacking bound, compressed; anything larger is not one.
constexpr int64_t kFileReadMax = kThkUnpackMax + (64 << 20);
constexpr const char* kFileName = "tarnhold-settings.thk";
constexpr const char* kPartName = ".tarnhold-settings.part";

std::string dataDir() {
  std::string d = settings().dataDir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

[[noreturn]] void sysFail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

bool hasEnd(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Matched against the first path element only: "thumbs/a.jpg" is left out, "x/thumbs/a.jpg" is
// not. Saving and unpacking both ask here, so a restore does not overwrite these entries even if a
// file contains them.
bool skippedFirst(std::string_view first) {
  static const std::set<std::string_view> names = {
      "app",       "bin",         "tmp",         "appup",          "index",           "tools",
      "thumbs",    "update",      "apk-extra",   "transcode",      "system-mode",     "setup-code.txt",
      "mirror-key.json",          "reset-pending.json"};
  return names.count(first) > 0 || first.rfind("lo-profile-", 0) == 0;
}

// Unlike skippedFirst, this applies to a name at any depth.
bool skippedName(std::string_view name) {
  return name.rfind("hang-", 0) == 0 || hasEnd(name, ".log") || hasEnd(name, ".tmp") || hasEnd(name, ".part");
}

std::string hostName() {
  // The last byte is never handed to gethostname, so a truncated name still ends in a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Missing fields and fields of the wrong kind keep their defaults, and text that is not a JSON
// object gives an empty manifest. A damaged manifest therefore does not stop a restore.
ThkManifest manifestFrom(std::string_view text) {
  ThkManifest m;
  Json j;
  try {
    j = parseJson(text);
  } catch (const std::exception&) {
    return m;
  }
  if (!j.is_object()) return m;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("version", m.Version);
  str("host", m.Host);
  str("os", m.OS);
  if (auto it = j.find("time"); it != j.end() && it->is_number_integer()) m.Time = it->get<int64_t>();
  if (auto it = j.find("roots"); it != j.end() && it->is_object())
    for (auto& [k, v] : it->items())
      if (v.is_string()) m.Roots[k] = v.get<std::string>();
  return m;
}

// The tar writer, handing each piece of its output to a sink.
class ArchiveOut {
 public:
  // libarchive keeps the address of sink_, so the object must stay where it was constructed.
  explicit ArchiveOut(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    struct archive* a = a_.get();
    // The last record unpadded, as libarchive leaves it under its own compression.
    if (!a || archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open(a, &sink_, nullptr, &ArchiveOut::put, nullptr) != ARCHIVE_OK)
      fail("open");
  }
  void add(const std::string& name, std::string_view bytes, int64_t sec, long nsec) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    // The size goes into the header before the content, so the bytes must already be complete in
    // memory.
    archive_entry_set_size(e.get(), la_int64_t(bytes.size()));
    archive_entry_set_mtime(e.get(), time_t(sec), nsec);
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) fail("header of " + name);
    size_t off = 0;
    while (off < bytes.size()) {
      la_ssize_t n = archive_write_data(a_.get(), bytes.data() + off, bytes.size() - off);
      // A return of 0 counts as a failure too, as the loop would otherwise never advance.
      if (n <= 0) fail("content of " + name);
      off += size_t(n);
    }
  }
  void finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) fail("close");
  }

 private:
  static la_ssize_t put(struct archive* a, void* client, const void* b, size_t n) {
    // An exception must not pass through the C library. Its text is stored as the archive's error,
    // and fail() brings it back as an exception on the calling side.
    try {
      (*static_cast<std::function<void(std::string_view)>*>(client))({static_cast<const char*>(b), n});
    } catch (const std::exception& e) {
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
    return la_ssize_t(n);
  }
  [[noreturn]] void fail(const std::string& what) {
    const char* why = a_ ? archive_error_string(a_.get()) : nullptr;
    throw std::runtime_error("archive " + what + ": " + (why ? why : "failed"));
  }
  // Declared before a_ and so destroyed after it: freeing an archive that was not closed can still
  // write through the sink.
  std::function<void(std::string_view)> sink_;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a_{archive_write_new(), archive_write_free};
};

[[noreturn]] void badFile() { throw E("mirrorBadFile"); }

std::string keyPath() { return joinPath(dataDir(), "mirror-key.json"); }

std::mutex restoreMu;
bool restoreDone = false;  // under restoreMu

// Makes the folders of rel below dir (0700 for new ones).
void makeParents(const std::string& dir, std::string_view rel) {
  // One folder is made for each "/", so "a/b/c.txt" makes a and then a/b, while a bare file name
  // makes none.
  size_t at = 0;
  while ((at = rel.find('/', at)) != std::string_view::npos) {
    std::string p = joinPath(dir, rel.substr(0, at));
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) sysFail(errno, "mkdir " + p);
    at++;
  }
}

// Replaced text goes to a separate string and is not searched again, so a `to` containing `from`
// cannot loop. An empty `from` would match without advancing, hence the early return.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  size_t at = 0, hit;
  while ((hit = s.find(from, at)) != std::string::npos) {
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// state.json with every stored path at or below a root moved into the copy beside the file.
std::string movedToCopy(std::string text, const std::string& copyFolder, const ThkManifest& m) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [root, label] : m.Roots) pairs.emplace_back(root, copyFolder + "/" + label);
  // Longest root first, so that nested roots find their own label. With "/srv" as "srv" and
  // "/srv/pics" as "pics", the path "/srv/pics/a.jpg" must end in "pics/a.jpg" below the copy
  // folder; taking "/srv" first would turn it into "srv/pics/a.jpg".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (auto& [from, to] : pairs) {
    // The state file's own encoder, so the forms match every path as it was written.
    std::string qFrom = dumpJson(Json(from)), qTo = dumpJson(Json(to));
    // The first replacement takes the root itself as a whole string, the second takes paths below
    // it. The opening quote and the closing quote or "/" bound the match, so root "/srv" leaves
    // "/srv2/x" alone.
    replaceAll(text, qFrom, qTo);
    replaceAll(text, qFrom.substr(0, qFrom.size() - 1) + "/", qTo.substr(0, qTo.size() - 1) + "/");
  }
  try {
    Json j = parseJson(text);
    if (j.is_object()) {
      // The restored state starts without its "mirror" entry. Text that does not parse is returned
      // with just the paths replaced.
      j.erase("mirror");
      text = dumpJson(j);
    }
  } catch (const std::exception&) {
  }
  return text;
}

std::string localMinute(int64_t t) {
  time_t tt = time_t(t);
  struct tm tmv{};
  localtime_r(&tt, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv);
  return buf;
}

}  // namespace

Json toJson(const ThkManifest& m) {
  Json roots = Json::object();
  for (auto& [k, v] : m.Roots) roots[k] = v;
  // Keys in this order: the manifest is read by people too.
  Json j = Json::object();
  j["version"] = m.Version;
  j["time"] = m.Time;
  j["host"] = m.Host;
  j["os"] = m.OS;
  j["roots"] = roots;
  return j;
}

// The password is checked against the owner's account first, because the same password is needed
// to open the file later. The new salt gives a new key, yet files saved earlier still open with
// the password of their time, as each carries its own salt.
void mirrorSetKey(const std::string& pass) {
  std::string owner = LoadState()->OwnerNAS;
  if (owner.empty()) throw E("mirrorNoAcct");
  try {
    acctAuth(owner, pass);
  } catch (const std::exception& e) {
    if (isBadLogin(&e)) throw E("acctBadLogin");
    throw;
  }
  std::string salt = randomBytes(kSaltLen);
  std::string key = pbkdf2Sha256(pass, salt, kRounds, kKeyLen);
  Json rec = Json::object();
  rec["salt"] = b64Encode(salt);
  rec["key"] = b64Encode(key);
  writeFileSync(keyPath(), dumpJson(rec), 0600);
}

MirKeyRec mirrorKey() {
  ReadResult r = readFile(keyPath());
  // A missing key file goes on with empty data and ends as "bad key" below; other read errors are
  // reported as they are.
  if (!r.ok() && !r.missing()) sysFail(r.err, "open " + keyPath());
  MirKeyRec rec;
  try {
    Json j = parseJson(r.data);
    auto salt = b64Decode(jstr(j, "salt")), key = b64Decode(jstr(j, "key"));
    if (salt && key) rec = {*salt, *key};
  } catch (const std::exception&) {
  }
  if (rec.Salt.size() != kSaltLen || rec.Key.size() != kKeyLen) throw std::runtime_error("bad key");
  return rec;
}

// For a folder, true leaves out everything below it. Files must also be regular, have been read by
// stat and be within the size limit.
bool thkSkip(std::string_view rel, const DirEntry& e) {
  if (skippedFirst(rel.substr(0, rel.find('/'))) || skippedName(e.name)) return true;
  if (e.isDir()) return false;
  return !e.statOk || e.type != S_IFREG || e.size > kThkFileMax;
}

// Decides which archive names may be written below the data folder. ".." is refused anywhere, even
// inside a name such as "a..b". A leading, doubled or trailing "/" yields an empty element and is
// refused as well, which rules out absolute paths.
bool thkRelRefused(std::string_view rel) {
  if (rel.empty() || rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos)
    return true;
  if (skippedFirst(rel.substr(0, rel.find('/')))) return true;
  size_t at = 0;
  for (;;) {
    size_t end = rel.find('/', at);
    std::string_view el = rel.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (el.empty() || el == "." || skippedName(el)) return true;
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
}

// Returns "" on success and the error's text otherwise, standard exceptions included.
std::string mirrorSaveSettings(const std::string& folder) {
  try {
    MirKeyRec rec = mirrorKey();
    ThkManifest m;
    m.Version = trimSpace(Version());
    m.Time = now();
    m.Host = hostName();
    m.OS = "linux";
    m.Roots = mirrorLabels(idxRoots());

    // The archive is compressed on several threads while the walk reads the files, and sealed
    // as it is made: the file's bytes are kept in pieces, one a compressed block.
    std::string nonce = randomBytes(kNonceLen);
    std::vector<std::string> file(1);
    // The header stays in clear because thkOpen needs the salt and nonce before it can decrypt.
    // The nonce must be new for each save, since the stored key is reused and GCM must not see one
    // nonce twice under the same key.
    file[0].append(kMagic).append(rec.Salt).append(nonce);
    AesGcmSealer box(rec.Key, nonce, kMagic);
    GzipBlocks gz([&](std::string_view piece) { box.update(piece, file.emplace_back()); }, Z_DEFAULT_COMPRESSION,
                  GzipBlocks::usableCpus(kThkGzipThreads));
    // The tar writer feeds gz and gz feeds box. Declared in this order, a stage is destroyed
    // before the one it writes into.
    ArchiveOut out([&](std::string_view piece) { gz.write(piece); });
    out.add("_manifest.json", dumpJson(toJson(m)), m.Time, 0);
    const std::string root = dataDir();
    std::string failed;
    walkDirRoot(root, [&](const std::string& p, const DirEntry* e, int err) {
      if (p == root) return WalkStep::Go;
      if (err || !e) return WalkStep::Go;
      // With root "/data", "/data/a/b" loses 6 characters and gives "a/b". Root "/" already ends
      // in the separator, so just 1 is cut.
      std::string rel = p.substr(root.size() + (root == "/" ? 0 : 1));
      if (thkSkip(rel, *e)) return e->isDir() ? WalkStep::SkipDir : WalkStep::Go;
      if (e->isDir()) return WalkStep::Go;
      ReadResult r = readRegularFile(p, kThkFileMax);
      // A file that vanished, grew past the limit or cannot be read since the walk listed it is
      // left out, and the save goes on.
      if (!r.ok()) return WalkStep::Go;
      try {
        out.add("data/" + rel, r.data, e->mtime, e->mtimeNsec);
      } catch (const std::exception& x) {
        failed = x.what();
        return WalkStep::Stop;
      }
      return WalkStep::Go;
    });
    // Nothing has been written to the target folder yet, so the previous settings file is still
    // intact.
    if (!failed.empty()) return failed;
    // This order is required: each finish pushes its last bytes into the next stage, and box must
    // come last to close the sealed data.
    out.finish();
    gz.finish();
    box.finish(file.emplace_back());

    std::string part = joinPath(folder, kPartName), dest = joinPath(folder, kFileName);
    ::unlink(part.c_str());
    // O_EXCL would fail on a part file left by an interrupted save, hence the unlink above. The
    // part file lies in the destination folder so that the rename stays within one file system and
    // replaces the old file in one step.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) sysFail(errno, "open " + part);
    int werr = 0;
    for (auto& piece : file)
      if (!writeAll(fd, piece)) {
        werr = errno;
        break;
      }
    // The first error is the one reported; a close error counts only when the writes went through.
    if (::close(fd) != 0 && !werr) werr = errno;
    if (werr) {
      ::unlink(part.c_str());
      sysFail(werr, "write " + part);
    }
    if (::rename(part.c_str(), dest.c_str()) != 0) {
      int e = errno;
      ::unlink(part.c_str());
      sysFail(e, "rename " + dest);
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

ThkContent thkUnpack(std::string_view archive) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    badFile();
  ThkContent c;
  int64_t total = 0;
  int count = 0;
  std::string buf;
  // Reads the entry's content, at most `max` bytes; false when it holds more.
  auto readBody = [&](int64_t max) {
    buf.clear();
    char chunk[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
      if (n < 0) badFile();
      if (n == 0) return true;
      if (int64_t(buf.size()) + n > max) return false;
      buf.append(chunk, size_t(n));
    }
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) badFile();
    // libarchive also reads tar data without compression, so the gzip layer is checked explicitly,
    // once the first header has made the filter known.
    if (count == 0 && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) badFile();
    int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // Counts and sizes include entries that are skipped later. These are declared sizes; readBody
    // bounds the content actually read.
    if (size < 0 || ++count > kThkEntriesMax || (total += size) > kThkUnpackMax) badFile();
    const char* name = archive_entry_pathname(e);
    std::string_view n = name ? name : "";
    bool plain = archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) && size <= kThkFileMax;
    if (plain && n == "_manifest.json") {
      if (readBody(kThkFileMax)) c.manifest = manifestFrom(buf);
    } else if (plain && n.rfind("data/", 0) == 0 && !thkRelRefused(n.substr(5))) {
      // A refused name is skipped and does not fail the file. When a name occurs twice, the later
      // entry wins. readBody clears buf first, so it can be reused after the move.
      if (readBody(kThkFileMax)) c.files[std::string(n.substr(5))] = std::move(buf);
    } else if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
      badFile();
    }
  }
  // A settings file without state.json has nothing to restore and counts as bad.
  if (!c.files.count("state.json")) badFile();
  return c;
}

ThkContent thkOpen(const std::string& path, const std::string& pass) {
  ReadResult r = readRegularFile(path, kFileReadMax);
  if (r.err == EFBIG) badFile();
  if (!r.ok()) sysFail(r.err, "open " + path);
  std::string_view f = r.data;
  if (f.size() < kMinFile || f.substr(0, 4) != kMagic) badFile();
  // Salt is at bytes 4 to 19, nonce at 20 to 31 and the sealed part from 32. The magic is also
  // authenticated, so it must match the value used when sealing.
  std::string key = pbkdf2Sha256(pass, f.substr(4, kSaltLen), kRounds, kKeyLen);
  auto plain = aesGcmOpen(key, f.substr(4 + kSaltLen, kNonceLen), f.substr(kHead), kMagic);
  // GCM cannot tell a wrong password from altered bytes, so both end in the login error.
  if (!plain) throw E("acctBadLogin");
  // f is a view into r.data and must not be used after this.
  r.data.clear();
  return thkUnpack(*plain);
}

Json thkFind() {
  Json items = Json::array();
  std::set<std::string> seen;
  auto look = [&](const std::string& dir) {
    std::string p = joinPath(joinPath(dir, "Tarnhold-Backup"), kFileName);
    // Drive paths can overlap, so the same file may be reached twice; it is listed once.
    if (!seen.insert(p).second) return;
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      items.push_back(Json{{"path", p}, {"time", int64_t(st.st_mtime)}});
  };
  for (const Drive& d : listDrives()) {
    look(d.path);
    std::vector<std::string> subs;
    if (DIR* dir = ::opendir(d.path.c_str())) {
      while (struct dirent* de = ::readdir(dir)) {
        std::string n = de->d_name;
        if (n.empty() || n[0] == '.' || n[0] == '$') continue;
        subs.push_back(n);
      }
      ::closedir(dir);
    }
    // readdir gives no fixed order, so sorting keeps the list steady within a drive. The search
    // goes one folder level below the drive's top.
    std::sort(subs.begin(), subs.end());
    for (auto& s : subs) look(joinPath(d.path, s));
  }
  return items;
}

void mirrorRestore(const std::string& path, const std::string& pass, bool useBackup) {
  // Opened before the lock and before anything is written, so a wrong password or bad file changes
  // nothing.
  ThkContent c = thkOpen(path, pass);
  // Taken out of the map to be written last: if an earlier file fails, the old state.json is still
  // in place.
  std::string state = std::move(c.files["state.json"]);
  c.files.erase("state.json");
  if (useBackup) state = movedToCopy(std::move(state), dirOf(path), c.manifest);

  std::lock_guard l(restoreMu);
  // A second restore running at the same time waits for the lock and is then refused here.
  if (restoreDone) throw E("localOnly");
  const std::string dir = dataDir();
  // From here until the restart only this thread writes into the data folder.
  holdWritesBelow(dir);
  WriteHoldPass own;
  try {
    for (auto& [rel, bytes] : c.files) {
      makeParents(dir, rel);
      writeFileSync(joinPath(dir, rel), bytes, 0600);
    }
    writeFileSync(joinPath(dir, "state.json"), state, 0600);
  } catch (...) {
    // Files already replaced stay replaced. restoreDone is still false, so the restore can be
    // tried again.
    holdWritesBelow("");
    throw;
  }
  // On success the hold is deliberately left in place, so the running process cannot write its old
  // state over the restored one before it restarts.
  restoreDone = true;
  logf("從第二份備份還原設定：%s（%s 的 %s，%s）", path, c.manifest.Host, localMinute(c.manifest.Time),
       useBackup ? "資料夾改用備份硬碟上的那份" : "資料夾照原本的位置");
  // Runs as its own task so that this call returns before the restart hook fires a second later.
  goTask("restore-restart", [] {
    sleepFor(std::chrono::seconds(1));
    if (auto& f = localHooks().restartSelf) f();
  });
}

// Lets one test process run several restores, which restoreDone would otherwise refuse.
void mirrorRestoreResetForTest() {
  std::lock_guard l(restoreMu);
  restoreDone = false;
  holdWritesBelow("");
}

}  // namespace th
