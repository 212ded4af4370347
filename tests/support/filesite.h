#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A download site on 127.0.0.1 for installer tests: plain HTTP/1.1, one reply per connection,
// each path answering as the test set it (a status, a body that may be cut short or stall, a
// pause the test controls in the middle). Unknown paths answer 404.
namespace th::test {

struct Entry {
  std::string name, data;
  unsigned mode = 0755;
  std::string link;  // a symbolic link to this target instead of a file
};
// A .tar.xz (with zip: a .zip) of the entries in the order given, names as they stand.
std::string archiveOf(const std::vector<Entry>& entries, bool zip = false);

class FileSite {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Content-Length announced; -1: the body's size.
    long long length = -1;
    // After this many body bytes: close the connection (cut) or send nothing more until the
    // site is stopped (stall). npos: the whole body.
    size_t cutAt = std::string::npos;
    bool stall = false;
    // Called once after `pauseAt` body bytes were sent; the rest follows when it returns.
    size_t pauseAt = std::string::npos;
    std::function<void()> pause;
  };

  FileSite();
  ~FileSite();
  FileSite(const FileSite&) = delete;
  FileSite& operator=(const FileSite&) = delete;

  void put(const std::string& path, Reply r);
  std::string url(const std::string& path) const;
  // How often a path was asked for, and the User-Agent of the last request.
  int asked(const std::string& path);
  std::string agent();

 private:
  void serveOne(int fd);
  int lfd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> asked_;
  std::string agent_;
  std::vector<std::thread> conns_;
};

}  // namespace th::test
