/*
 * Turns the encrypted files of a vault into JPEG thumbnails and document previews. vThumb looks in
 * the session's cache, then takes an image slot and picks a route by file name: decoding in this
 * process, ffmpeg reading a feed URL, or, for HEIF, ffmpeg on a one-time ciphertext with
 * heif-convert as the second try. vaultPreview answers with a preview kind, a PDF or the start of
 * a text, and sends office files through LibreOffice in a ShmDir. Routes that write plaintext to
 * files first check with memFS that /dev/shm is in RAM. The thumbnail cache is shared between
 * requests and touched only under vaultMu.
 */
#include "vault/media.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/namebytes.h"
#include "base/process.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/preview.h"
#include "host/hostfs.h"
#include "host/sysinfo.h"
#include "household/space.h"
#include "media/colorfix.h"
#include "media/exif.h"
#include "media/ffmpeg.h"
#include "media/image.h"
#include "media/probe.h"
#include "media/thumb.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "vault/feed.h"
#include "vault/store.h"

namespace th {
namespace {

// 80 × 1,048,576 = 83,886,080 bytes of plaintext. It is checked before a whole picture is read
// into memory; the feed route of vThumbFF has no such check, as it holds no whole file here.
constexpr int64_t kPicMax = 80 << 20;
// Nothing is evicted at this count: further thumbnails are still made and returned, but not kept,
// so each request for them decodes again.
constexpr size_t kThumbCacheMax = 3000;
constexpr int64_t kTextMax = 1 << 20;
constexpr auto kToolDeadline = std::chrono::seconds(60);

// OPENSSL_cleanse is used because a plain memset just before memory is freed may be optimised
// away. The string keeps its length.
void zero(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// A whole plaintext in memory, zeroed when it goes.
struct Plain {
  std::string b;
  ~Plain() { zero(b); }
};

// Sizes the buffer from the reader's plaintext size and loops, since one read may return less than
// was asked for. An end before that size is an error, never a shorter result; an empty file skips
// the loop.
void readAll(vReader& rd, std::string& out) {
  out.assign(size_t(rd.size()), '\0');
  rd.seek(0, SEEK_SET);
  size_t got = 0;
  while (got < out.size()) {
    size_t n = rd.read(out.data() + got, out.size() - got);
    if (n == 0) throw E("vaultBroken");
    got += n;
  }
}

// An ended session is known by its key being all zero bytes; an empty key counts as ended too.
// vThumb calls this with vaultMu held, so the answer still stands when it stores the thumbnail.
bool sessionEnded(const vSess& s) {
  for (char c : s.key)
    if (c) return false;
  return true;
}

// The min() terms keep small pictures from being enlarged, and the quotes keep their commas from
// being read as filter separators. For size 360 and a 1920×1080 frame the box is 360×360, the
// aspect ratio gives a height of 202.5, and the even result is 360×202.
std::string scaleFilter(int size) {
  return sprintf("scale='min(%d,iw)':'min(%d,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2", size,
                 size);
}

// An empty jpeg is the mark of failure; error then holds the reason.
struct FFOut {
  std::string jpeg, error;
};

// One ffmpeg run of a frame to JPEG on standard output.
FFOut ffFrame(const std::string& ff, const std::vector<std::string>& input, const std::string& seek,
              const std::string& filter) {
  std::vector<std::string> argv = {ff, "-hide_banner", "-loglevel", "error"};
  // Placed before the input's arguments, -ss makes ffmpeg seek in the input; after them it would
  // decode and throw away everything up to that point.
  if (!seek.empty()) argv.insert(argv.end(), {"-ss", seek});
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-frames:v", "1", "-vf", filter, "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "4", "pipe:1"});
  toolLowPrio(argv);
  ProcResult r = runProcess({argv, kToolDeadline, true, true});
  // A clean exit is not enough: ffmpeg can end without an error and without a frame, for example
  // when the seek lands past the end of a short clip. Under 100 bytes counts as no picture.
  if (r.ok() && r.out.size() >= 100) return {std::move(r.out), ""};
  std::string e = trimSpace(r.err);
  if (e.empty()) e = r.ok() ? "short output" : r.error;
  return {"", e.substr(0, 300)};
}

// Private working folders on /dev/shm, held with flock while in use so that the start-up sweep
// leaves them alone. Removed with everything in them.
class ShmDir {
 public:
  explicit ShmDir(const std::string& prefix) {
    std::string tmpl = "/dev/shm/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    // Set only once the folder exists, so that ok() is false after a failed mkdtemp and the
    // destructor removes nothing.
    path_ = tmpl;
    ::chmod(path_.c_str(), 0700);
    // The descriptor carries the lock for the object's whole life. The kernel drops it when the
    // process dies, however that happens, which is how the sweep tells a leftover from a folder in
    // use. O_CLOEXEC keeps a started tool from inheriting it and holding the lock on.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ShmDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The folder goes while the lock is still held, and the descriptor is closed after that. The
    // error_code form reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would remove the same folder and close the same descriptor a second time.
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // TMPDIR, TMP and TEMP pointed into the folder, so a tool's own scratch files stay there.
  std::vector<std::string> tmpEnv() const {
    std::string t = joinPath(path_, "tmp");
    ::mkdir(t.c_str(), 0700);
    return {"TMPDIR=" + t, "TMP=" + t, "TEMP=" + t};
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// O_EXCL makes an existing name, even a symbolic link, a failure instead of a file to write into.
// After a failed write a partial file may remain, so callers have a guard in place that deletes
// it.
bool writeNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  // close comes first in the expression so that it also runs when the write failed.
  return ::close(fd) == 0 && ok;
}

std::once_flag sweepOnce;

// Zeroes a decoded picture and gives its memory back.
void dropImage(Image& img) {
  if (!img.rgb.empty()) OPENSSL_cleanse(img.rgb.data(), img.rgb.size());
  img = Image();
}

// Whether a picture already fits into size×size; (w, h) is the size it gets.
bool fitsAsIs(const Image& img, int size, int& w, int& h) {
  // Stops a picture without pixels before its dimensions reach fitSize.
  if (img.w <= 0 || img.h <= 0) throw std::runtime_error("empty");
  fitSize(img.w, img.h, size, w, h);
  return w == img.w && h == img.h;
}

// Turning comes after scaling, so it handles fewer pixels. The target box is square, so a quarter
// turn still fits: 360×270 becomes 270×360. The picture is taken by value, and this function wipes
// what it was given.
std::string turnAndEncode(Image img, int orientation) {
  img = orientImage(std::move(img), orientation);
  std::string jpeg = encodeJPEG(img, 82);
  dropImage(img);
  return jpeg;
}

// vEncode of a picture that is not needed afterwards: it is zeroed and let go as soon as it
// has been scaled, so that a large one is never held beside its copies (and the next picture
// reuses that memory instead of faulting in fresh pages).
std::string encodeOwned(Image&& img, int orientation, int size) {
  int w = 0, h = 0;
  if (fitsAsIs(img, size, w, h)) return turnAndEncode(std::move(img), orientation);
  Image out = resize(img, w, h);
  dropImage(img);
  return turnAndEncode(std::move(out), orientation);
}

// Uses up its argument: the caller's JPEG is wiped and emptied whether or not it decodes.
// Orientation 1 means the picture is not turned again.
std::string jpegToThumb(std::string& jpeg, int size) {
  Image img;
  // The decoders return an error text, so empty means success.
  const bool ok = decodeJPEG(jpeg, img, size).empty();
  zero(jpeg);
  jpeg = std::string();
  if (!ok) throw E("noPreview");
  return encodeOwned(std::move(img), 1, size);
}

// One-time ciphertexts are recognised by name alone, while working folders must also belong to
// this user and have a free lock.
void sweepLeftovers() {
  const std::string tmp = joinPath(settings().dataDir, "tmp");
  for (auto& name : dirNamesSorted(tmp))
    if (hasPrefix(name, "thv-") && hasSuffix(name, ".bin")) ::unlink(joinPath(tmp, name).c_str());
  const uid_t me = ::getuid();
  for (auto& name : dirNamesSorted("/dev/shm")) {
    // Matches both prefixes given to ShmDir, "thv" and "thvd"; a new prefix has to start the same
    // way to be swept.
    if (!hasPrefix(name, "thv")) continue;
    const std::string p = joinPath("/dev/shm", name);
    struct stat st {};
    // /dev/shm is shared by all users of the machine, hence the owner check. lstat here and
    // O_NOFOLLOW below keep a symbolic link from leading the removal to another place.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Getting the lock without waiting shows that no running conversion holds the folder;
    // otherwise it is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    ::close(fd);
  }
}

}  // namespace

// Callers that arrive during the sweep wait in call_once until it has finished, so none creates
// its folder halfway through.
void vMediaSweep() { std::call_once(sweepOnce, sweepLeftovers); }

// Compares the mount point exactly, so a folder inside a tmpfs gives false, as does an unreadable
// mount table. The line "tmpfs /dev/shm tmpfs rw 0 0" gives parts[1] "/dev/shm" and parts[2]
// "tmpfs", so true for "/dev/shm".
bool memFS(const std::string& path) {
  std::ifstream f("/proc/mounts");
  if (!f) return false;
  std::string line;
  // The last mount on the path is the one in effect: a folder bound over a tmpfs hides it.
  bool mem = false;
  while (std::getline(f, line)) {
    std::vector<std::string> parts;
    for (auto& p : splitString(line, " "))
      if (!p.empty()) parts.push_back(p);
    if (parts.size() >= 3 && parts[1] == path) mem = parts[2] == "tmpfs" || parts[2] == "ramfs";
  }
  return mem;
}

// ---- thumbnails ----

vEntry2 vEntryOf(const std::shared_ptr<vSess>& s, const std::string& id) {
  for (auto& e : vIndexOf(s))
    if (e.ID == id) {
      if (e.Dir) break;
      return e;
    }
  throw E("noFile");
}

// Leaves the caller's picture untouched: when no scaling is needed a copy is made, and
// turnAndEncode wipes that copy or the scaled one. encodeOwned is the form that consumes its
// picture.
std::string vEncode(const Image& img, int orientation, int size) {
  int w = 0, h = 0;
  return turnAndEncode(fitsAsIs(img, size, w, h) ? img : resize(img, w, h), orientation);
}

std::string thumbFromReader(exifSrc& src, int64_t byteSize, const std::string& ext, int size) {
  // Checked before the buffer is allocated, because byteSize decides how much memory is taken.
  if (byteSize > kPicMax) throw E("noPreview");
  int orientation = 1;
  if (ext == ".jpg" || ext == ".jpeg") {
    // Looking for the EXIF block moves the source's position, so it must go back to the start
    // before the whole file is read. PNG and GIF keep orientation 1.
    orientation = exifOrientation(jpegExif(src));
    if (src.Seek(0, SEEK_SET) != 0) throw E("noPreview");
  }
  Plain p;
  p.b.assign(size_t(byteSize), '\0');
  size_t got = 0;
  while (got < p.b.size()) {
    int64_t n = src.Read(p.b.data() + got, p.b.size() - got);
    // Zero is an early end and a negative value a read error; both mean no preview.
    if (n <= 0) throw E("noPreview");
    got += size_t(n);
  }
  Image img;
  // Any extension other than .png and .gif goes to the JPEG decoder, the only one that is told the
  // target size.
  std::string err = ext == ".png" ? decodePNG(p.b, img) : ext == ".gif" ? decodeGIF(p.b, img) : decodeJPEG(p.b, img, size);
  // The file's bytes go before the picture is scaled: never three copies at once.
  zero(p.b);
  p.b = std::string();
  if (!err.empty()) {
    // A decoder that fails partway may have left pixels behind.
    dropImage(img);
    throw E("noPreview");
  }
  return encodeOwned(std::move(img), orientation, size);
}

std::string vThumbGo(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& ext, int size) {
  std::unique_ptr<vReader> rd = vOpenFile(s, id);
  // The reader is used through its exifSrc methods, which return -1 where the store's own read
  // would throw, so a damaged chunk ends as noPreview here.
  return thumbFromReader(*rd, rd->size(), ext, size);
}

// A still picture gets one ffmpeg run. A video gets up to four: one second in, then from the
// start, each with the chosen filter, and then both again with the plain scale filter. Every run
// has its own deadline, so the longest wait is four times kToolDeadline.
std::string ffThumbPipe(const std::string& input, int size, bool video) {
  const std::string ff = findFFmpeg();
  if (ff.empty()) throw E("noPreview");
  const std::vector<std::string> in = ffInputAny(input);
  const std::string plain = scaleFilter(size);
  const std::string filter = video ? ffJPEGFilter(ff, in, plain) : plain;
  std::string firstErr;
  for (const char* seek : video ? std::vector<const char*>{"1", ""} : std::vector<const char*>{""}) {
    FFOut o = ffFrame(ff, in, seek, filter);
    if (!o.jpeg.empty()) return o.jpeg;
    // The first failure is the one kept for the log, since it comes from the preferred filter and
    // seek.
    if (firstErr.empty()) firstErr = o.error;
  }
  // True only for a video whose chosen filter differs from plain scaling; otherwise the same work
  // would just be repeated.
  if (filter != plain) {
    for (const char* seek : {"1", ""}) {
      FFOut o = ffFrame(ff, in, seek, plain + ",format=yuvj420p");
      if (o.jpeg.empty()) continue;
      // Logged although a picture was made, so that the failure of the chosen filter stays
      // visible.
      thumbFailLog(nullptr, "保險箱影片（已改用一般方法）", firstErr);
      return o.jpeg;
    }
  }
  thumbFailLog(nullptr, "保險箱影片", firstErr);
  throw std::runtime_error("ffmpeg failed");
}

std::string vThumbFF(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& name, int size,
                     bool video) {
  // Held until ffThumbPipe returns, so the object that owns the URL outlives every ffmpeg run
  // reading from it.
  std::unique_ptr<vFeedRef> ref = vaultInputURL(s, id, name);
  return ffThumbPipe(ref->url, size, video);
}

// Encrypts the picture under a key made for this call, writes only that ciphertext to the data
// folder and lets ffmpeg's crypto protocol decrypt it while reading. This gives ffmpeg a seekable
// file without plaintext on the disk.
std::string vThumbFFCrypt(const std::shared_ptr<vSess>& s, const std::string& id, int size) {
  const std::string ff = findFFmpeg();
  if (ff.empty()) throw E("noPreview");
  std::unique_ptr<vReader> rd = vOpenFile(s, id);
  if (rd->size() > kPicMax) throw E("noPreview");
  std::string key = randomBytes(16), iv = randomBytes(16);
  struct ZeroKeys {
    std::string &k, &v;
    // Runs on every way out, thrown errors included. The members are references, so key and iv
    // must be declared before it.
    ~ZeroKeys() {
      zero(k);
      zero(v);
    }
  } zk{key, iv};
  Plain buf;
  readAll(*rd, buf.b);
  rd->Close();
  // PKCS#7 padding, then AES-128-CBC in place: only ciphertext ever reaches the disk.
  const size_t pad = 16 - buf.b.size() % 16;
  buf.b.append(pad, char(pad));
  {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // Taken after the append, which may have moved the buffer.
    auto* b = reinterpret_cast<unsigned char*>(buf.b.data());
    // The padding is already in the data, so OpenSSL's own is switched off; one update then yields
    // exactly as many bytes as it was given and no final call is needed. The kPicMax check keeps
    // the size within int.
    if (!c || !EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(iv.data())) ||
        !EVP_CIPHER_CTX_set_padding(c.get(), 0) || !EVP_EncryptUpdate(c.get(), b, &len, b, int(buf.b.size())) ||
        len != int(buf.b.size()))
      throw E("noPreview");
  }
  const std::string tmp = joinPath(settings().dataDir, "tmp");
  ::mkdir(tmp.c_str(), 0700);
  // sweepLeftovers finds leftovers by this "thv-" and ".bin" pattern, so the two must change
  // together.
  const std::string file = joinPath(tmp, "thv-" + hexEncode(randomBytes(12)) + ".bin");
  // Set up before the file is written, so a partly written one is removed too.
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } gone{file};
  if (!writeNew(file, buf.b)) throw E("noPreview");
  zero(buf.b);
  // The key, iv and whitelists stand before -i because ffmpeg applies them to the input that
  // follows. Both protocols are listed since crypto reads through file. No scale filter is given:
  // the frame arrives in full size and jpegToThumb scales it.
  std::vector<std::string> argv = {ff,
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-decryption_key",
                                   hexEncode(key),
                                   "-decryption_iv",
                                   hexEncode(iv),
                                   "-protocol_whitelist",
                                   "crypto,file",
                                   "-format_whitelist",
                                   ffDemuxers(),
                                   "-i",
                                   "crypto:file:" + file,
                                   "-frames:v",
                                   "1",
                                   "-f",
                                   "image2pipe",
                                   "-c:v",
                                   "mjpeg",
                                   "-q:v",
                                   "3",
                                   "pipe:1"};
  ProcResult r = runProcess({argv, kToolDeadline, true, false});
  // These strings hold hex copies of the key and iv, which ZeroKeys does not cover.
  for (auto& a : argv) zero(a);
  if (!r.ok() || r.out.size() < 100) throw std::runtime_error("ffmpeg failed");
  return jpegToThumb(r.out, size);
}

std::string vThumbHeif(const std::shared_ptr<vSess>& s, const std::string& id, int size) {
  const std::string tool = lookPath("heif-convert");
  // The tool works on files, so plaintext has to be written out; without a RAM file system this
  // route is refused.
  if (tool.empty() || !memFS("/dev/shm")) throw E("noPreview");
  vMediaSweep();
  ShmDir dir("thv");
  if (!dir.ok()) throw E("noPreview");
  const std::string in = joinPath(dir.path(), "a.heic"), out = joinPath(dir.path(), "a.jpg");
  {
    // The inner block ends the reader and wipes the plaintext buffer before the tool starts, so
    // they are not held during its run.
    std::unique_ptr<vReader> rd = vOpenFile(s, id);
    if (rd->size() > kPicMax) throw E("noPreview");
    Plain p;
    readAll(*rd, p.b);
    if (!writeNew(in, p.b)) throw E("noPreview");
  }
  std::vector<std::string> argv = {tool, "-q", "90", in, out};
  toolLowPrio(argv);
  ProcSpec spec{argv, kToolDeadline, false, false};
  spec.addEnv = dir.tmpEnv();
  spec.killGroupAtEnd = true;
  if (!runProcess(spec).ok()) throw std::runtime_error("heif-convert failed");
  Plain jpeg;
  jpeg.b = readFile(out).data;
  return jpegToThumb(jpeg.b, size);
}

std::string vThumb(const std::shared_ptr<vSess>& s, const std::string& id, int64_t asked) {
  // Any other number falls back to 360, so a file has at most two cache keys: a request for 1000
  // looks up the id followed by "_360".
  const int size = asked == 2048 ? 2048 : 360;
  const std::string key = id + "_" + std::to_string(size);
  {
    // Held only for the lookup, never during a decode. Two requests at once may therefore both
    // make the same thumbnail, and the later one overwrites the entry.
    std::lock_guard l(vaultMu);
    auto it = s->thumbs.find(key);
    if (it != s->thumbs.end()) return it->second;
  }
  // Outside the try block, so noFile reaches the caller as it is; failures inside the block become
  // noPreview.
  const vEntry2 e = vEntryOf(s, id);
  const std::string ext = vExtOf(e.Name);
  std::string jpeg;
  try {
    // A decode takes one of the image slots like every other: a grid of video tiles must
    // not start one ffmpeg per tile at once.
    SlotGuard slot(imageSlots());
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif") {
      jpeg = vThumbGo(s, id, ext, size);
    } else if (kindOf(e.Name) == "video") {
      jpeg = vThumbFF(s, id, e.Name, size, true);
    } else if (ext == ".heic" || ext == ".heif" || ext == ".hif" || ext == ".avif") {
      try {
        jpeg = vThumbFFCrypt(s, id, size);
      } catch (const std::exception&) {
        // heif-convert is the second try for the HEIC and HEIF endings only.
        if (ext == ".avif") throw;
        jpeg = vThumbHeif(s, id, size);
      }
    } else {
      jpeg = vThumbFF(s, id, e.Name, size, false);
    }
  } catch (const std::exception&) {
    throw E("noPreview");
  }
  if (size == 360) {
    std::lock_guard l(vaultMu);
    // The session may have ended during the decode. Checking again under the lock keeps a
    // decrypted picture from being added to a session that is already cleared.
    if (!sessionEnded(*s) && s->thumbs.size() < kThumbCacheMax) s->thumbs[key] = jpeg;
  }
  return jpeg;
}

// ---- previews ----

std::string vaultPreviewKind(const std::string& name) {
  std::string k = previewKind(name);
  if (k != "office") return k;
  const bool lo = !findSoffice().empty();
  if (lo && memFS("/dev/shm")) return "office";
  return lo ? "noShm" : "needOffice";
}

namespace {

// Copies a tree: links recreated as they are, folders 0700, files as program files.
void copyDirLinks(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + to);
  // The iterator names a folder before its contents, so each parent exists by the time its entries
  // are copied, and it does not descend into linked folders.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), from);
    const std::string dest = joinPath(to, rel.string());
    // symlink_status looks at the link itself; status would report its target and the link would
    // be copied as a file.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(it->path(), ec);
      // The target text is kept unchanged, so a relative link resolves inside the copy.
      if (!ec) fs::create_symlink(target, dest);
    } else if (fs::is_directory(st)) {
      if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + dest);
    } else if (fs::is_regular_file(st)) {
      copyExe(it->path().string(), dest);
    }
  }
}

}  // namespace

std::string vaultOfficePDF(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& name) {
  const std::string soffice = findSoffice();
  if (soffice.empty()) throw E("needOffice");
  if (!memFS("/dev/shm")) throw E("vaultNoShm");
  // Held until the PDF has been read back, so conversions that take this lock run one after
  // another.
  std::lock_guard l(officeConvertLock());
  vMediaSweep();
  ShmDir dir("thvd");
  if (!dir.ok()) throw E("vaultNoShm");
  const std::string inDir = joinPath(dir.path(), "in"), outDir = joinPath(dir.path(), "out"),
                    profile = joinPath(dir.path(), "profile");
  if (::mkdir(inDir.c_str(), 0700) != 0 || ::mkdir(outDir.c_str(), 0700) != 0) throw E("vaultNoShm");
  try {
    // Each run gets its own copy of the profile inside the working folder, so whatever LibreOffice
    // writes to it is deleted with the folder.
    copyDirLinks(loProfile(), profile);
  } catch (const std::exception&) {
    throw E("previewFail");
  }
  // Only the extension of the stored name is used, which keeps the real name out of the tool's
  // command line and still shows the format.
  const std::string input = joinPath(inDir, "doc" + vExtOf(name));
  {
    std::unique_ptr<vReader> rd = vOpenFile(s, id);
    Plain p;
    readAll(*rd, p.b);
    if (!writeNew(input, p.b)) throw E("vaultNoShm");
  }
  SofficeRun run = runSoffice(soffice,
                              {"-env:UserInstallation=" + fileURL(profile), "--headless", "--invisible", "--norestore",
                               "--nolockcheck", "--nodefault", "--convert-to", "pdf", "--outdir", outDir, input},
                              dir.tmpEnv());
  // An error is only logged here; whether a PDF turned up in outDir decides the outcome.
  if (!run.error.empty()) logf("保險箱文件預覽轉檔失敗：%v", run.error);
  const std::string pdf = findPDF(outDir);
  if (pdf.empty()) throw E("previewFail");
  ReadResult rr = readFile(pdf);
  if (!rr.ok()) throw E("previewFail");
  return std::move(rr.data);
}

void vaultPreview(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s) {
  const vEntry2 e = vEntryOf(s, r.query("id"));
  const std::string kind = vaultPreviewKind(e.Name);
  // Set before the branches so that it covers every kind of answer: browsers must not store
  // decrypted content.
  w.header().set("Cache-Control", "no-store");
  const std::string as = r.query("as");
  if (as == "doc") {
    // A PDF needs no conversion and is decrypted from the reader as it is sent.
    if (kind == "pdf") {
      std::unique_ptr<vReader> rd = vOpenFile(s, e.ID);
      w.header().set("Content-Type", "application/pdf");
      w.header().set("X-Content-Type-Options", "nosniff");
      return vServeReader(w, r, *rd, "doc.pdf", e.MTime, "");
    }
    if (kind != "office") throw E("noPreview");
    Plain pdf;
    // The result is not kept between requests, so each one, even for a small range, converts the
    // document again.
    pdf.b = vaultOfficePDF(s, e.ID, e.Name);
    w.header().set("Content-Type", "application/pdf");
    w.header().set("X-Content-Type-Options", "nosniff");
    return http::serveContent(w, r, "doc.pdf", e.MTime, int64_t(pdf.b.size()), "",
                              [&](http::ResponseWriter& out, int64_t off, int64_t len) {
                                out.write(std::string_view(pdf.b).substr(size_t(off), size_t(len)));
                              });
  }
  if (as == "text") {
    if (kind != "text") throw E("noPreview");
    std::unique_ptr<vReader> rd = vOpenFile(s, e.ID);
    Plain p;
    p.b.assign(size_t(std::min<int64_t>(kTextMax, rd->size())), '\0');
    // Shrinks the buffer to what was really read, so no zero bytes trail the text.
    p.b.resize(rd->readAt(p.b.data(), p.b.size(), 0));
    // Worked out before the byte order mark and a cut character are dropped, so these do not count
    // as missing text. A file of 1,048,577 bytes gives true, one of 1,048,576 false.
    const bool more = int64_t(p.b.size()) < rd->size();
    std::string_view v = p.b;
    if (hasPrefix(v, "\xEF\xBB\xBF")) v.remove_prefix(3);
    // A character cut at the mark goes (up to three bytes); a bad byte anywhere else reads
    // as U+FFFD and costs the end nothing.
    for (size_t k = 1; k <= 3 && k <= v.size(); k++) {
      const unsigned char c = static_cast<unsigned char>(v[v.size() - k]);
      if ((c & 0xC0) == 0x80) continue;
      // The lead byte tells the character's full length. If the text ends in E4 BD, k = 1 finds a
      // continuation byte, then k = 2 finds E4, which needs 3 bytes, so both go. With E4 BD A0 the
      // lead is at k = 3 and nothing is removed.
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > k) v.remove_suffix(k);
      break;
    }
    return writeJSON(w, Json{{"text", replaceBadUtf8(v)}, {"more", more}});
  }
  writeJSON(w, Json{{"kind", kind}});
}

}  // namespace th
