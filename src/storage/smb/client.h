#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A small SMB2/3 client: one logged-in server, its share trees and their files. Nothing of
// the library underneath shows in these types. Paths inside a share use "/" separators and
// are relative to the share root ("" is the root).
namespace th::smb {

enum class Kind { notFound, exists, accessDenied, noSpace, broken, other };

// A failure of the client: its kind and a text (which never carries a password).
struct Error : std::runtime_error {
  Kind kind;
  Error(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
};

// Where a failure happened: the classification of the same errno differs by step.
enum class Step { login, tree, op };

struct Creds {
  std::string host;  // a numeric IPv4 or IPv6 address (the caller resolves names)
  int port = 445;
  std::string user;  // "guest" for a guest login
  std::string pass, domain;
};

struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
};

struct Info {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0, atime = 0;
};

class Server;
class File;

// Opening modes of a file.
enum class Open { read, createExcl, write, writeTrunc };

// A logged-in server: up to 8 library contexts made on demand, each used by one thread at a
// time. An operation borrows a context for its duration; an open file keeps its context until
// it is closed. A caller finding all 8 in use waits. Shared: files keep their server alive.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Logs in (listing the server's shares, the first step of every session) within
  // `timeout`, which also bounds every later request. Throws Error (Step::login classes).
  static std::shared_ptr<Server> login(const Creds& c, std::chrono::milliseconds timeout);
  ~Server();

  std::vector<std::string> shares();
  // Connects the share's tree (once per context; the library keeps it). Throws Error with
  // Step::tree classes: notFound for a missing share, accessDenied.
  void connectTree(const std::string& share);

  // Folder entries without ".", "..", and without names that could not be a single path
  // element ("" or containing "/", "\" or NUL).
  std::vector<Entry> readDir(const std::string& share, const std::string& path);
  Info stat(const std::string& share, const std::string& path);
  std::unique_ptr<File> open(const std::string& share, const std::string& path, Open mode);
  // As open, but nothing (at once, without waiting) unless at least `spare` contexts stay free
  // for other work once the file has taken one: for extra handles that only speed work up.
  std::unique_ptr<File> openIfFree(const std::string& share, const std::string& path, Open mode, int spare);
  void mkdir(const std::string& share, const std::string& path);
  void mkdirAll(const std::string& share, const std::string& path);
  void rename(const std::string& share, const std::string& from, const std::string& to);
  void removeAll(const std::string& share, const std::string& path);
  void setTimes(const std::string& share, const std::string& path, int64_t atime, int64_t mtime);

  // Logs off: idle contexts are freed now, borrowed ones when they come back. Every later
  // call fails as a broken connection.
  void logoff();
  bool closed() const { return closed_.load(); }
  // Borrowed contexts plus open files.
  int busy() const { return busy_.load(); }
  // Called (without any lock of the client held) each time busy() returns to 0.
  void onIdle(std::function<void()> f);

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<File> openWith(const std::string& share, const std::string& path, Open mode, int spare);
  friend class File;
  friend struct Lease;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
  std::atomic<int> busy_{0};
};

class File {
 public:
  ~File();  // closes, ignoring a failure of the close
  int64_t read(char* buf, int64_t n);  // 0 at the end
  int64_t readAt(char* buf, int64_t n, int64_t off);
  int64_t seek(int64_t off, int whence);
  int64_t writeAt(const char* buf, int64_t n, int64_t off);
  Info stat();
  // Closes the file (the server's answer to the close is thrown as Error) and gives its
  // context back; later calls do nothing.
  void close();

  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A name a folder entry may not carry: "", ".", "..", or one holding "/", "\\" or NUL, which
// would not stay one path element. Folder readings leave such entries out.
bool badEntryName(std::string_view n);

// Whether the server lets `c.user` in with a password that is surely wrong (a fresh random
// one): a server that maps bad passwords or unknown users to a guest or anonymous session
// accepts anyone under that name. The client library does not show the session's guest flag,
// so this second login stands in for it. False when that login fails for any reason.
bool acceptsAnyPassword(const Creds& c, std::chrono::milliseconds timeout);

// The kind an errno has at a step (the one table of the client).
Kind classify(int err, Step step);

}  // namespace th::smb
