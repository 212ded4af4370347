#include "storage/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <system_error>

#include "base/blockpipe.h"
#include "base/regfile.h"
#include "base/text.h"
#include "files/ops.h"
#include "files/paths.h"
#include "server/errors.h"
#include "storage/smbpool.h"

namespace th {

namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Local failures carry the kind the client gives the same errno, so one mapping serves both.
[[noreturn]] void failLocal(int err) {
  if (err == 0) err = EIO;
  char buf[128];
  throw smb::Error(smb::classify(err, smb::Step::op), strerror_r(err, buf, sizeof buf));
}

class LocalReader : public vReader {
 public:
  explicit LocalReader(int fd) : fd_(fd) {}
  ~LocalReader() override { close(); }
  int64_t read(char* buf, int64_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, size_t(n));
      if (k >= 0) return k;
      if (errno != EINTR) failLocal(errno);
    }
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LocalWriter : public vWriter {
 public:
  explicit LocalWriter(int fd) : fd_(fd) {}
  ~LocalWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const char* p, int64_t n) override {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, size_t(n));
      if (k < 0) {
        if (errno == EINTR) continue;
        failLocal(errno);
      }
      p += k;
      n -= k;
    }
  }
  void close() override {
    if (fd_ < 0) return;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) failLocal(errno);
  }

 private:
  int fd_;
};

class LocalNode : public vNode {
 public:
  LocalNode(std::string p, std::optional<Device> d) : p_(std::move(p)), d_(std::move(d)) {}

  std::shared_ptr<const vNode> child(const std::string& name) const override {
    return std::make_shared<LocalNode>(joinPath(p_, name), std::nullopt);
  }
  std::unique_ptr<vWriter> create() const override {
    int fd = ::open(p_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) failLocal(errno);
    return std::make_unique<LocalWriter>(fd);
  }
  std::string freeName(const std::string& name) const override { return baseName(uniquePath(p_, name)); }
  std::vector<vEntry> list() const override {
    std::vector<vEntry> out;
    for (const DirEntry& e : readDirVisible(p_)) {
      if (!e.statOk) continue;
      out.push_back({e.name, e.isDir(), e.size, e.mtime * kNanos + e.mtimeNsec});
    }
    return out;
  }
  void mkdir() const override {
    if (::mkdir(p_.c_str(), 0755) != 0) failLocal(errno);
  }
  std::unique_ptr<vReader> open() const override {
    // A FIFO or device under a file name is refused rather than waited on.
    int fd = openRegularFile(p_);
    if (fd < 0) failLocal(errno);
    return std::make_unique<LocalReader>(fd);
  }
  void removeAll() const override {
    if (d_) return fsDelete(*d_, p_);
    std::error_code ec;
    std::filesystem::remove_all(p_, ec);
    if (ec) failLocal(ec.value());
  }
  void setTime(int64_t mt) const override {
    const struct timespec ts[2] = {{time_t(mt / kNanos), long(mt % kNanos)}, {time_t(mt / kNanos), long(mt % kNanos)}};
    ::utimensat(AT_FDCWD, p_.c_str(), ts, 0);
  }
  vEntry stat() const override {
    struct stat st;
    if (::stat(p_.c_str(), &st) != 0) failLocal(errno);
    return {baseName(p_), S_ISDIR(st.st_mode), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec};
  }
  std::string path() const override { return p_; }

 private:
  std::string p_;
  std::optional<Device> d_;
};

class SmbReader : public vReader {
 public:
  explicit SmbReader(std::unique_ptr<smb::File> f) : f_(std::move(f)) {}
  int64_t read(char* buf, int64_t n) override { return f_->read(buf, n); }
  void close() override { f_->close(); }

 private:
  std::unique_ptr<smb::File> f_;
};

// Writes a new network file. One connection has a single write outstanding at a time: past
// the first MiBs a second handle of the file (on another connection of the pool, taken only
// when one is free) writes every other block on a helper thread, from a copy of it, while the
// caller writes the next one.
class SmbWriter : public vWriter {
 public:
  static constexpr int64_t kSecondAfter = 4 << 20;
  using Reopen = std::function<std::unique_ptr<smb::File>()>;

  SmbWriter(std::unique_ptr<smb::File> f, Reopen reopen) : f_(std::move(f)), reopen_(std::move(reopen)) {}
  ~SmbWriter() override { endHelper(); }

  void write(const char* p, int64_t n) override {
    if (reopen_ && off_ >= kSecondAfter) startHelper();
    if (!second_ || !helperTurn_) {
      off_ += f_->writeAt(p, n, off_);
    } else {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !busy_; });
      if (err_) std::rethrow_exception(err_);
      if (int64_t(buf_.size()) < n) buf_.resize(size_t(n));
      std::memcpy(buf_.data(), p, size_t(n));
      job_ = {off_, n};
      busy_ = true;
      cv_.notify_all();
      off_ += n;
    }
    helperTurn_ = second_ && !helperTurn_;
  }
  void close() override {
    std::exception_ptr err = endHelper();
    if (second_) second_->close();
    second_.reset();
    if (err) std::rethrow_exception(err);
    f_->close();
  }

 private:
  void startHelper() {
    Reopen reopen = std::move(reopen_);
    reopen_ = nullptr;
    try {
      second_ = reopen();
    } catch (const std::exception&) {
    }
    if (!second_) return;
    helper_ = std::thread([this] {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [&] { return busy_ || stop_; });
        if (!busy_) return;
        lk.unlock();
        std::exception_ptr err;
        try {
          second_->writeAt(buf_.data(), job_.second, job_.first);
        } catch (...) {
          err = std::current_exception();
        }
        lk.lock();
        if (err && !err_) err_ = err;
        busy_ = false;
        cv_.notify_all();
      }
    });
  }
  // Waits for the helper's last block and ends it; its failure, if any.
  std::exception_ptr endHelper() {
    if (!helper_.joinable()) return nullptr;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    helper_.join();
    return err_;
  }

  std::unique_ptr<smb::File> f_, second_;
  Reopen reopen_;
  int64_t off_ = 0;
  bool helperTurn_ = false;
  std::thread helper_;
  std::mutex mu_;  // guards the members below (buf_ belongs to the helper while busy_)
  std::condition_variable cv_;
  std::string buf_;
  std::pair<int64_t, int64_t> job_;  // offset, length
  bool busy_ = false, stop_ = false;
  std::exception_ptr err_;
};

class SmbNode : public vNode {
 public:
  explicit SmbNode(smbRef r) : r_(std::move(r)) {}

  std::shared_ptr<const vNode> child(const std::string& name) const override {
    return std::make_shared<SmbNode>(r_.child(name));
  }
  std::unique_ptr<vWriter> create() const override {
    SmbTree t;
    auto f = openOnce(smb::Open::createExcl, &t);
    return std::make_unique<SmbWriter>(
        std::move(f), [t, path = r_.real()] { return t.srv->openIfFree(t.share, path, smb::Open::write, kSmbSpareContexts); });
  }
  std::string freeName(const std::string& name) const override {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    const std::string base = name.substr(0, name.size() - ext.size());
    std::string cand = name;
    for (int n = 1; n <= 999; n++) {
      try {
        smbStat(r_.child(cand));
      } catch (const std::exception&) {
        return cand;  // not there, or the lookup failed: the create or rename decides
      }
      cand = base + " (" + std::to_string(n) + ")" + ext;
    }
    return cand;
  }
  std::vector<vEntry> list() const override {
    std::vector<smb::Entry> got;
    smbDo(r_.M, r_.shareName(), [&](const SmbTree& t) { got = t.srv->readDir(t.share, r_.real()); });
    std::vector<vEntry> out;
    out.reserve(got.size());
    for (auto& e : got) out.push_back({e.name, e.dir, e.size, e.mtime * kNanos});
    return out;
  }
  void mkdir() const override {
    smbDo(r_.M, r_.shareName(), [&](const SmbTree& t) { t.srv->mkdir(t.share, r_.real()); });
  }
  std::unique_ptr<vReader> open() const override { return std::make_unique<SmbReader>(openOnce(smb::Open::read)); }
  void removeAll() const override {
    smbDo(r_.M, r_.shareName(), [&](const SmbTree& t) { t.srv->removeAll(t.share, r_.real()); });
  }
  void setTime(int64_t mt) const override {
    try {
      smbDo(r_.M, r_.shareName(), [&](const SmbTree& t) { t.srv->setTimes(t.share, r_.real(), mt / kNanos, mt / kNanos); });
    } catch (const std::exception&) {
    }
  }
  vEntry stat() const override {
    smb::Info i = smbStat(r_);
    return {r_.name(), i.dir, i.size, i.mtime * kNanos};
  }
  std::string path() const override { return r_.vpath(); }

 private:
  // One attempt on the pooled session: a file keeps its context until it is closed, so a
  // broken session is not retried under an open file.
  std::unique_ptr<smb::File> openOnce(smb::Open mode, SmbTree* tree = nullptr) const {
    try {
      SmbTree t = smbGet(r_.M)->share(r_.shareName());
      if (tree) *tree = t;
      return t.srv->open(t.share, r_.real(), mode);
    } catch (const std::exception& e) {
      throwSmbErr(e);
    }
  }

  smbRef r_;
};

// Runs f; a failure leaves as an API error.
template <class F>
auto mapped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throwSmbErr(e);
  }
}

}  // namespace

vfs localV(const std::string& p, std::optional<Device> d) { return vfs(std::make_shared<LocalNode>(p, std::move(d))); }

vfs smbV(const smbRef& r) { return vfs(std::make_shared<SmbNode>(r)); }

void copyTree(const vfs& src, const vfs& dst, int depth) {
  if (depth > kCopyMaxDepth) throw E("tooDeep");
  const vEntry top = mapped([&] { return src.stat(); });
  if (top.dir) {
    try {
      dst.mkdir();
    } catch (const std::exception& e) {
      try {
        throwSmbErr(e);
      } catch (const apiErr& ae) {
        // An existing folder is used; a file of that name is not one.
        if (ae.code != "exists" || !mapped([&] { return dst.stat(); }).dir) throw;
      }
    }
    for (const vEntry& e : mapped([&] { return src.list(); })) {
      // Names that would not stay one element inside dst are never followed.
      if (smb::badEntryName(e.name) || hasPrefix(e.name, ".tarnhold-")) continue;
      copyTree(src.child(e.name), dst.child(e.name), depth + 1);
    }
    return;
  }
  std::unique_ptr<vReader> in = mapped([&] { return src.open(); });
  std::unique_ptr<vWriter> out = mapped([&] { return dst.create(); });
  try {
    // The next block is read while the last one is written.
    pipeBlocks([&](char* b, int64_t n) { return in->read(b, n); }, [&](const char* p, int64_t n) { out->write(p, n); },
               kCopyBuffer);
    // A close that fails may have lost written data: the file goes like a partial one.
    out->close();
  } catch (const std::exception& e) {
    out.reset();
    try {
      dst.removeAll();
    } catch (const std::exception&) {
    }
    throwSmbErr(e);
  }
  dst.setTime(top.mt);
  try {
    in->close();
  } catch (const std::exception&) {
  }
}

}  // namespace th
