#include "vlm/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glob.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/codec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http/outclient.h"
#include "base/text.h"

namespace th::vlm {
namespace {

constexpr size_t kPiece = 1 << 20;
constexpr int64_t kProgressEveryNs = 500'000'000;

// A name the installer may write under its folder: one plain path element.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char buf[256];
  std::string out;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 1024) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// SHA-256 of a whole file and the number of bytes read.
std::optional<std::pair<std::string, int64_t>> fileSHA(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string buf(kPiece, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), size_t(n));
    total += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::make_pair(hexEncode(std::string_view(reinterpret_cast<char*>(out), len)), total);
}

Reader fdReader(int fd) {
  return [fd](char* buf, size_t n, std::string* err) -> long {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return long(r);
      if (errno == EINTR) continue;
      *err = errnoText(errno);
      return -1;
    }
  };
}

Reader archiveReader(archive* a) {
  return [a](char* buf, size_t n, std::string* err) -> long {
    la_ssize_t r = archive_read_data(a, buf, n);
    if (r < 0) {
      *err = archive_error_string(a) ? archive_error_string(a) : "read error";
      return -1;
    }
    return long(r);
  };
}

struct Link {
  std::string name, target;
};

bool linkTargetOK(const std::string& t) {
  return !t.empty() && t != "." && t != ".." && t.find('/') == std::string::npos && t.find('\\') == std::string::npos;
}

// Unpacks every regular file and allowed link of an archive flat into `dir`.
std::string unpackFlat(const std::string& path, const std::string& dir, bool zip) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return "archive: out of memory";
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open " + path;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "mkdir " + dir + ": " + errnoText(errno);
  std::vector<Link> links;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error";
    const char* p = archive_entry_pathname(e);
    const std::string name = flatName(p ? p : "");
    if (name.empty()) continue;
    if (archive_entry_hardlink(e)) continue;  // a hard link: skipped like every other special entry
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFREG) {
      if (std::string err = writeOut(dir + "/" + name, archiveReader(a.get()), 0700); !err.empty()) return err;
    } else if (type == AE_IFLNK && !zip) {
      const char* t = archive_entry_symlink(e);
      if (t && linkTargetOK(t)) links.push_back({name, t});
    }
  }
  for (auto& l : links) {
    const std::string at = dir + "/" + l.name;
    ::unlink(at.c_str());
    int rc;
    while ((rc = ::symlink(l.target.c_str(), at.c_str())) != 0 && errno == EINTR) {
    }
    if (rc == 0) continue;
    Fd src(::open((dir + "/" + l.target).c_str(), O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) return "open " + l.target + ": " + errnoText(errno);
    if (std::string err = writeOut(at, fdReader(src.fd), 0700); !err.empty()) return err;
  }
  return "";
}

}  // namespace

std::vector<File> Installer::Files(const Model& m) const {
  if (FileList) return FileList(m);
  std::vector<File> out;
  File server;
  if (ServerFile(GOOS, GOARCH, &server)) out.push_back(server);
  out.push_back(m.Weights);
  out.push_back(m.MMProj);
  return out;
}

std::string Installer::ServerExe() const { return Dir + "/bin/llama-server"; }
std::string Installer::BinDir() const { return Dir + "/bin"; }

bool Installer::have(const File& f) const {
  if (!validSHA(f.SHA) || !plainName(f.Name)) return false;
  if (trimSpace(readSmall(Dir + "/" + f.Name + ".ok")) != f.SHA) return false;
  struct stat st {};
  if (!f.Archive.empty()) return ::stat(ServerExe().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return ::stat((Dir + "/" + f.Name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == f.Size;
}

bool Installer::Ready(const Model& m) const {
  if (!ServerFile(GOOS, GOARCH, nullptr)) return false;
  for (auto& f : Files(m))
    if (!have(f)) return false;
  struct stat st {};
  return ::stat(ServerExe().c_str(), &st) == 0;
}

int64_t Installer::Need(const Model& m) const {
  int64_t need = 0;
  for (auto& f : Files(m))
    if (!have(f)) need += f.Size;
  return need;
}

int64_t Installer::Used() const {
  namespace fs = std::filesystem;
  int64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(Dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2 || st.type() != fs::file_type::regular) continue;
    auto n = it->file_size(e2);
    if (!e2) sum += int64_t(n);
  }
  return sum;
}

std::string Installer::Install(const Ctx& ctx, const Progress& progress, const Model& m) const {
  if (!ServerFile(GOOS, GOARCH, nullptr)) return "unsupported";
  const std::vector<File> files = Files(m);
  // Nothing is fetched while any file of the model could not be checked once it arrived.
  for (auto& f : files) {
    if (!plainName(f.Name)) return sprintf("%s：檔名不對，不下載", quoteGo(f.Name));
    if (!validSHA(f.SHA)) return sprintf("%s 沒有檢查碼，模型清單還沒填好，不下載", f.Name);
  }
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) return "mkdir " + Dir + ": " + ec.message();
  ::chmod(Dir.c_str(), 0700);
  const int64_t total = Need(m);
  int64_t done = 0;
  for (auto& f : files) {
    if (have(f)) continue;
    const std::string path = Dir + "/" + f.Name, marker = path + ".ok";
    ::unlink(marker.c_str());  // a marker that no longer holds must not outlive a failed try
    std::string err = download(ctx, path, [&](int64_t n) { if (progress) progress(done + n, total); }, f);
    if (!err.empty()) return sprintf("%s：%s", f.Name, err);
    if (f.Archive == "tgz" || f.Archive == "zip") {
      err = f.Archive == "tgz" ? untgzFlat(path, BinDir()) : unzipFlat(path, BinDir());
      if (!err.empty()) return sprintf("解壓 %s：%s", f.Name, err);
      ::unlink(path.c_str());
    }
    try {
      writeFileSync(marker, f.SHA, 0600);
    } catch (const std::exception& e) {
      return e.what();
    }
    done += f.Size;
    if (progress) progress(done, total);
    if (Logf) Logf(sprintf("AI 描述（這台）：%s 下載好了", f.Name));
  }
  return "";
}

void Installer::RemoveOthers(const Model& m) const {
  for (auto& other : Models()) {
    if (other.ID == m.ID) continue;
    for (const File* f : {&other.Weights, &other.MMProj}) {
      const std::string path = Dir + "/" + f->Name;
      if (pathExists(path) && Logf) Logf(sprintf("AI 描述（這台）：換成 %s，刪掉舊的 %s", m.Label, f->Name));
      for (const char* ext : {"", ".ok", ".part"}) ::unlink((path + ext).c_str());
    }
  }
}

std::string Installer::RemoveAll() const {
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
  return ec ? "remove " + Dir + ": " + ec.message() : "";
}

std::string Installer::download(const Ctx& ctx, const std::string& path, const std::function<void(int64_t)>& progress,
                                const File& f) const {
  const std::string part = path + ".part";
  int64_t have = fileSize(part).value_or(0);
  if (have > f.Size) {
    ::unlink(part.c_str());
    have = 0;
  }
  if (have < f.Size) {
    if (f.URL.rfind("https://", 0) != 0) return "下載位址不是 https，不下載";
    const bool ranged = have > 0;
    Fd out(-1);
    std::string buf, why;
    int64_t last = clock().nowNanos();
    auto flush = [&]() -> bool {
      if (buf.empty()) return true;
      if (!writeAll(out.fd, buf)) {
        why = "write " + part + ": " + errnoText(errno);
        return false;
      }
      buf.clear();
      return true;
    };
    // Opens the part file at the first byte of the reply: appended to for the range asked,
    // else from the start (a server that ignored the range sends the whole file).
    int refused = 0;  // a status that is neither 200 nor 206
    auto open = [&](int status) -> bool {
      if (status != 200 && status != 206) {
        refused = status;
        return false;
      }
      if (status == 200) have = 0;
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have > 0 ? O_APPEND : O_TRUNC);
      out.fd = ::open(part.c_str(), flags, 0600);
      if (out.fd < 0) why = "open " + part + ": " + errnoText(errno);
      return out.fd >= 0;
    };
    bool tooBig = false;
    http::OutRequest req;
    req.url = f.URL;
    if (ranged) req.headers.push_back({"Range", sprintf("bytes=%d-", have)});
    req.timeout = std::chrono::milliseconds(0);
    req.followRedirects = true;
    req.caFile = CAFile;
    req.stallLimit = std::chrono::seconds(120);
    req.stop = [&] { return ctx && ctx->done(); };
    req.sink = [&](int status, std::string_view piece) -> bool {
      if (out.fd < 0 && !open(status)) return false;
      have += int64_t(piece.size());
      if (have > f.Size) {
        tooBig = true;
        return false;
      }
      buf.append(piece);
      if (buf.size() >= kPiece && !flush()) return false;
      const int64_t now = clock().nowNanos();
      if (progress && now - last > kProgressEveryNs) {
        last = now;
        progress(have);
      }
      return true;
    };
    http::OutResponse resp;
    std::string transport;
    try {
      std::unique_ptr<http::OutSession> own;
      http::OutSession* s = Client;
      if (!s) s = (own = std::make_unique<http::OutSession>()).get();
      resp = s->fetch(req);
    } catch (const std::exception& e) {
      transport = e.what();
    }
    if (tooBig) {
      ::unlink(part.c_str());
      return "檔案比預期大，已刪除";
    }
    if (ctx && ctx->done()) {
      flush();
      return *ctx->err();
    }
    if (!why.empty()) return why;
    if (refused) return sprintf("HTTP %d", refused);
    if (!transport.empty()) {
      flush();
      return transport;
    }
    if (resp.status != 200 && resp.status != 206) return sprintf("HTTP %d", resp.status);
    if (out.fd < 0 && !open(resp.status)) return why;  // an empty body
    if (!flush()) return why;
    if (::fdatasync(out.fd) != 0) return "sync " + part + ": " + errnoText(errno);
    if (::close(out.release()) != 0) return "close " + part + ": " + errnoText(errno);
  }
  auto sum = fileSHA(part);
  if (sum && sum->second == f.Size && sum->first == f.SHA) {
    if (::rename(part.c_str(), path.c_str()) != 0) return "rename " + part + ": " + errnoText(errno);
    return "";
  }
  ::unlink(part.c_str());
  return "檔案驗證不符，已刪除，下次重新下載";
}

std::string flatName(const std::string& entry) {
  std::string s = entry;
  for (char& ch : s)
    if (ch == '\\') ch = '/';
  size_t slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "";
  return base;
}

std::string untgzFlat(const std::string& archive, const std::string& dir) { return unpackFlat(archive, dir, false); }
std::string unzipFlat(const std::string& archive, const std::string& dir) { return unpackFlat(archive, dir, true); }

std::string writeOut(const std::string& path, const Reader& r, unsigned mode) {
  ::unlink(path.c_str());
  // Created anew: never through a link or file an earlier entry (or an old unpack) left.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
  if (f.fd < 0) return "open " + path + ": " + errnoText(errno);
  std::string buf(1 << 16, '\0'), err;
  for (;;) {
    long n = r(buf.data(), buf.size(), &err);
    if (n < 0) return err;
    if (n == 0) break;
    if (!writeAll(f.fd, std::string_view(buf.data(), size_t(n)))) return "write " + path + ": " + errnoText(errno);
  }
  if (::close(f.release()) != 0) return "close " + path + ": " + errnoText(errno);
  return "";
}

std::vector<std::string> LinuxMissing(const std::string& arch, const std::vector<std::string>& dirs) {
  struct Lib {
    const char* name;
    std::string version;
  };
  const bool arm = arch == "arm64";
  const Lib libs[] = {
      {"libc.so.6", arm ? "GLIBC_2.38" : "GLIBC_2.34"},
      {"libstdc++.so.6", arm ? "GLIBCXX_3.4.32" : "GLIBCXX_3.4.30"},
      {"libgomp.so.1", "GOMP_4.5"},
      {"libssl.so.3", ""},
      {"libcrypto.so.3", ""},
  };
  std::vector<std::string> missing;
  for (auto& lib : libs) {
    bool found = false, withVersion = false;
    for (auto& d : dirs) {
      ReadResult r = readFile(d + "/" + lib.name);
      if (!r.ok()) continue;
      found = true;
      if (lib.version.empty() || r.data.find(std::string_view(lib.version.c_str(), lib.version.size() + 1)) !=
                                     std::string::npos) {
        withVersion = true;
        break;
      }
    }
    if (!found) missing.push_back(lib.name);
    else if (!withVersion) missing.push_back(std::string(lib.name) + " (" + lib.version + ")");
  }
  return missing;
}

bool IsMuslAt(const std::string& pattern) {
  glob_t g{};
  bool any = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return any;
}

bool IsMusl() { return IsMuslAt("/lib/ld-musl-*"); }

}  // namespace th::vlm
