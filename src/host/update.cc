#include "host/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/codec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/ed25519stream.h"
#include "base/process.h"
#include "host/changes.h"
#include "host/hostfs.h"
#include "host/payload.h"
#include "host/supervise.h"
#include "household/pin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/version.h"
#include "updatekey.h"
#include "ver/ver.h"

namespace th {
namespace {

[[noreturn]] void sysFail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::mutex keyMu;
std::string& testKey() {
  static std::string k;
  return k;
}

// Removes a folder with everything in it when it goes out of scope.
struct TreeGone {
  std::string path;
  ~TreeGone() {
    if (!path.empty()) removeAll(path);
  }
};

// Removes a file when it goes out of scope.
struct FileGone {
  std::string path;
  ~FileGone() { ::unlink(path.c_str()); }
};

std::string updateDir() { return joinPath(settings().dataDir, "update"); }

[[noreturn]] void badSignature() {
  logf("更新檔的簽章不對，不安裝");
  throw E("updBadFile");
}

// A new file (0600) whose every byte also goes to a signature check.
class CheckedCopy {
 public:
  CheckedCopy(const std::string& path, Ed25519Stream& check)
      : path_(path), check_(check), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_.fd < 0) sysFail("create " + path, errno);
  }
  void write(std::string_view piece) {
    check_.update(piece);
    if (!writeAll(fd_.fd, piece)) sysFail("write " + path_, errno);
  }
  void close() {
    if (::close(fd_.release()) != 0) sysFail("close " + path_, errno);
  }

 private:
  std::string path_;
  Ed25519Stream& check_;
  Fd fd_;
};

// A bare executable ends with its signature and the trailer mark: copies the program without them
// to `destination`, checking it on the way. False when there is no trailer or the signature is
// wrong.
bool copyBare(const std::string& file, const std::string& destination, const std::string& key) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) sysFail("open " + file, errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) sysFail("stat " + file, errno);
  const size_t mark = std::char_traits<char>::length(kUpdSigTrailer);
  if (st.st_size < off_t(64 + mark)) return false;
  std::string tail(64 + mark, '\0');
  const off_t body = st.st_size - off_t(tail.size());
  if (::pread(f.fd, tail.data(), tail.size(), body) != ssize_t(tail.size())) return false;
  if (tail.compare(64, mark, kUpdSigTrailer) != 0) return false;
  Ed25519Stream check(key, std::string_view(tail).substr(0, 64));
  CheckedCopy out(destination, check);
  std::vector<char> buf(1 << 16);
  for (off_t left = body; left > 0;) {
    ssize_t n = ::read(f.fd, buf.data(), size_t(std::min<off_t>(left, off_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sysFail("read " + file, errno);
    if (n == 0) return false;
    out.write(std::string_view(buf.data(), size_t(n)));
    left -= n;
  }
  out.close();
  return check.final();
}

// The signature file beside a zip's program: base64 with white space ignored, 64 bytes decoded.
std::string decodeSig(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  auto raw = b64Decode(clean);
  if (!raw || raw->size() != 64) return "";
  return *raw;
}

std::string runOut(const std::string& prog, std::vector<std::string> args, bool* ran = nullptr) {
  ProcSpec spec;
  spec.argv = {prog};
  for (auto& a : args) spec.argv.push_back(a);
  spec.timeout = std::chrono::seconds(60);
  spec.captureOut = true;
  spec.killGroupAtEnd = true;
  ProcResult res = runProcess(spec);
  if (ran) *ran = res.started && !res.timedOut;
  return res.out;
}

// A JSON list of release-note entries as the program prints them; nullopt when it is none.
std::optional<Json> notesOf(const std::string& out) {
  Json j = Json::parse(out, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  for (auto& e : j) {
    if (!e.is_object() || !e.contains("version") || !e["version"].is_string()) return std::nullopt;
    if (e.contains("title") && !e["title"].is_string()) return std::nullopt;
    if (e.contains("items")) {
      if (!e["items"].is_array()) return std::nullopt;
      for (auto& i : e["items"])
        if (!i.is_string()) return std::nullopt;
    }
  }
  return j;
}

// A whole decimal integer ("-" allowed, nothing else); nullopt for anything else.
std::optional<int64_t> decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Copies up to `limit` bytes of the body to fd from `offset`; returns the number copied and
// whether the body had more. A broken body or a failed write is uploadGap.
std::pair<int64_t, bool> copyBodyRaw(http::Request& r, int fd, int64_t offset, int64_t limit);
std::pair<int64_t, bool> copyBody(http::Request& r, int fd, int64_t offset, int64_t limit) {
  try {
    return copyBodyRaw(r, fd, offset, limit);
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    throw E("uploadGap");
  }
}
std::pair<int64_t, bool> copyBodyRaw(http::Request& r, int fd, int64_t offset, int64_t limit) {
  std::vector<char> buf(1 << 16);
  int64_t done = 0;
  for (;;) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - done));
    if (want == 0) {
      char one;
      return {done, r.body->read(&one, 1) > 0};
    }
    size_t n = r.body->read(buf.data(), want);
    if (n == 0) return {done, false};
    if (::lseek(fd, offset + done, SEEK_SET) < 0 || !writeAll(fd, std::string_view(buf.data(), n)))
      sysFail("write", errno);
    done += int64_t(n);
  }
}

}  // namespace

std::string updPlatform() {
#if defined(__x86_64__)
  return "linux-x64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::string updKey() {
  {
    std::lock_guard<std::mutex> l(keyMu);
    if (!testKey().empty()) return testKey();
  }
  static const std::string built = [] {
    auto raw = b64Decode(kUpdateKeyB64);
    return raw && raw->size() == 32 ? *raw : std::string();
  }();
  return built;
}

void updSetKeyForTest(const std::string& raw32) {
  std::lock_guard<std::mutex> l(keyMu);
  testKey() = raw32;
}

std::string stagedDir() { return joinPath(appDir(), ".staged"); }

bool extractPlatform(const std::string& zip, const std::string& destination, const std::string& key) {
  using Archive = std::unique_ptr<struct archive, int (*)(struct archive*)>;
  auto open = [&] {
    Archive a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) throw E("updBadFile");
    return a;
  };
  const std::string target = updPlatform() + "/tarnhold";
  // First the entries' names only, which the zip's directory gives without reading the data, and
  // the signatures: the program's must be known before its first byte is read.
  Archive a = open();
  std::string folder;  // the matching program's folder, "" for the top; set once found
  int program = -1;    // its place among the entries
  std::map<std::string, std::string> sigs;  // folder -> signature text
  for (int i = 0;; i++) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (program >= 0) break;  // a damaged tail after the program: what is there counts
      throw E("updBadFile");
    }
    const char* raw = archive_entry_pathname(e);
    if (!raw) continue;
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto matches = [&](const std::string& t) {
      return name == t || (name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0 &&
                           name[name.size() - t.size() - 1] == '/');
    };
    if (matches(target + ".sig")) {
      std::string dir = name.substr(0, name.size() - target.size() - 4);
      if (sigs.count(dir)) continue;
      // A signature is 88 characters of base64: anything much longer is no signature.
      std::string text;
      char buf[1024];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
        if (text.size() > 4096) break;
      }
      sigs[dir] = text.size() > 4096 ? std::string() : text;
      if (program >= 0 && dir == folder) break;
      continue;
    }
    if (program >= 0 || !matches(target)) continue;
    program = i;
    folder = name.substr(0, name.size() - target.size());
    if (sigs.count(folder)) break;
  }
  if (program < 0) throw E("updNoPlatform", updPlatform());
  auto s = sigs.find(folder);
  const std::string sig = s == sigs.end() ? "" : decodeSig(s->second);
  if (sig.empty()) return false;
  // Then the program, checked as it is copied.
  a = open();
  for (int i = 0; i <= program; i++) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw E("updBadFile");
  }
  Ed25519Stream check(key, sig);
  CheckedCopy out(destination, check);
  int64_t left = kUpdMaxProgram;
  std::vector<char> buf(1 << 16);
  while (left > 0) {
    la_ssize_t n = archive_read_data(a.get(), buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0) throw E("updBadFile");
    if (n == 0) break;
    out.write(std::string_view(buf.data(), size_t(n)));
    left -= n;
  }
  out.close();
  return check.final();
}

std::string stageUpdate(const std::string& file) {
  // 1. The first bytes tell a zip from a program.
  char head[4] = {};
  ssize_t got = 0;
  {
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw E("updBadFile");
    got = ::read(f.fd, head, sizeof head);
    if (got < 0) throw E("updBadFile");
  }
  // 2. A private folder to assemble the program in, removed however this ends.
  const std::string app = appDir();
  mkdirAll(app, 0755);
  std::string tmpl = joinPath(app, ".newXXXXXX");
  if (!::mkdtemp(tmpl.data())) sysFail("mkdir " + tmpl, errno);
  TreeGone gone{tmpl};
  const std::string prog = joinPath(tmpl, kProgramName);
  // 3. Take the program out, checking its signature as it is read: the file is read once, in
  // pieces, and never held whole.
  const bool zip = got == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
  if (!(zip ? extractPlatform(file, prog, updKey()) : copyBare(file, prog, updKey()))) badSignature();
  // 4. Only a signed program runs: it names its version.
  if (::chmod(prog.c_str(), 0755) != 0) sysFail("chmod " + prog, errno);
  static const RE2 verRe(R"(Tarnhold NAS (\d{4}\.\d{2}\.\d{2}-\d+))");
  std::string v;
  if (!RE2::PartialMatch(runOut(prog, {"version"}), verRe, &v)) throw E("updBadFile");
  // 5. The supervisor never starts a payload older than itself.
  if (const char* launcher = std::getenv("TARNHOLD_LAUNCHER_VER"); launcher && *launcher)
    if (verCmp(v, launcher) < 0) throw E("updTooOld", launcher);
  // 6. It replaces whatever was staged before.
  const std::string staged = stagedDir(), dir = joinPath(staged, v), dest = joinPath(dir, kProgramName);
  removeAll(staged);
  if (::mkdir(staged.c_str(), 0755) != 0 && errno != EEXIST) sysFail("mkdir " + staged, errno);
  if (::mkdir(dir.c_str(), 0755) != 0) sysFail("mkdir " + dir, errno);
  if (::rename(prog.c_str(), dest.c_str()) != 0) sysFail("rename " + prog, errno);
  // 7. Its release notes since the running version.
  bool ran = false;
  std::string out = runOut(dest, {"changes", Version()}, &ran);
  std::optional<Json> notes = ran ? notesOf(out) : std::nullopt;
  try {
    writeFileDirect(joinPath(dir, "notes.json"), (notes ? *notes : Json::array()).dump(), 0644);
  } catch (const std::exception&) {
  }
  logf("已收到新版 %s，等待管理者確認", v);
  return v;
}

Json stagedInfo() {
  const std::string from = Version();
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(stagedDir(), ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string dir = joinPath(stagedDir(), n);
    if (!isVersionText(n) || !isDirPath(dir) || !isRegularPath(joinPath(dir, kProgramName))) continue;
    Json notes = Json::parse(readFile(joinPath(dir, "notes.json")).data, nullptr, false);
    if (!notes.is_array()) notes = Json::array();
    return Json{{"staged", true}, {"version", n}, {"from", from}, {"cmp", verCmp(n, from)}, {"notes", notes}};
  }
  return Json{{"staged", false}, {"from", from}};
}

void commitStaged(const std::string& v) {
  if (!isVersionText(v)) throw E("badAction");
  const std::string src = joinPath(joinPath(stagedDir(), v), kProgramName);
  if (!isRegularPath(src)) throw E("updNoStaged");
  const std::string dir = joinPath(appDir(), v);
  removeAll(dir);
  if (::mkdir(dir.c_str(), 0755) != 0) sysFail("mkdir " + dir, errno);
  if (::rename(src.c_str(), joinPath(dir, kProgramName).c_str()) != 0) sysFail("rename " + src, errno);
  removeAll(stagedDir());
  if (std::string err = setCurrent(v); !err.empty()) throw std::runtime_error(err);
  logf("管理者確認更新到 %s，重新啟動", v);
}

void discardStaged() { removeAll(stagedDir()); }

std::string applyUpdate(const std::string& file) {
  std::string v = stageUpdate(file);
  commitStaged(v);
  return v;
}

std::pair<int, Json> receiveRemoteUpdate(http::Request& r) {
  static const RE2 idRe("^[A-Za-z0-9]{8,40}$");
  const std::string id = r.query("id");
  if (!RE2::FullMatch(id, idRe)) throw E("badAction");
  auto offset = decimal(r.query("offset")), total = decimal(r.query("total"));
  const int64_t len = r.contentLength;
  if (!offset || !total || len < 0 || len > kUpdMaxChunk || *offset < 0 || *offset > *total - len)
    throw E("badAction");
  if (*total > kUpdMaxFile) throw E("tooBig");
  const std::string dir = updateDir(), part = joinPath(dir, id + ".part");
  mkdirAll(dir, 0755);
  if (*offset > 0) {
    int64_t have = fileSize(part).value_or(-1);
    if (have != *offset) return {409, Json{{"error", "E:uploadGap:"}, {"have", have}}};
  } else {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
      removeAll(it->path().string());
  }
  {
    Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (f.fd < 0) sysFail("open " + part, errno);
    if (copyBody(r, f.fd, *offset, len).first != len) throw E("uploadGap");
  }
  if (*offset + len < *total) return {200, Json{{"ok", true}}};
  FileGone partGone{part};
  if (fileSize(part).value_or(-1) != *total) throw E("uploadGap");
  stageUpdate(part);
  Json info = stagedInfo();
  info["done"] = true;
  return {200, info};
}

std::string receiveLocalUpdate(http::Request& r) {
  if (r.contentLength > kUpdMaxFile) throw E("tooBig");
  const std::string dir = updateDir(), part = joinPath(dir, "local.part");
  mkdirAll(dir, 0755);
  FileGone partGone{part};
  {
    Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) sysFail("open " + part, errno);
    auto [n, more] = copyBody(r, f.fd, 0, kUpdMaxFile);
    if (r.contentLength >= 0 && n != r.contentLength) throw E("uploadGap");
    // A body without a declared length that runs past the limit is refused, not cut.
    if (more) throw E("tooBig");
  }
  return applyUpdate(part);
}

void registerUpdateRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/admin/update", [](W& w, R& r, const Device&) {
    auto [status, body] = receiveRemoteUpdate(r);
    writeJSON(w, body, status);
  });
  apiRoute("/rapi/admin/update/staged", [](W& w, R&, const Device&) { writeJSON(w, stagedInfo()); });
  apiRoute("/rapi/admin/update/apply", [](W& w, R& r, const Device&) {
    std::string v = jstr(readBody(r), "version");
    commitStaged(v);
    pinCarrySave();
    writeJSON(w, Json{{"ok", true}, {"version", v}});
    w.flush();
    restartSelf();
  });
  apiRoute("/rapi/admin/update/discard", [](W& w, R& r, const Device&) {
    discardStaged();
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
