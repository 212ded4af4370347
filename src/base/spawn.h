#pragma once
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A child process that outlives the call that started it, for long converters that their
// owner ends: argv only (never a shell), standard input from /dev/null, a process group of
// its own, normal priority and no deadline. No descriptor of the server but standard input,
// output and error reaches the program.
namespace th {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  bool pipeOut = false;  // standard output into a pipe read through Child::outFd
  int pipeSize = 0;      // when above 0, the pipe's buffer is asked to be this large
  int errFd = -1;        // the error stream goes to this descriptor (duplicated); -1: /dev/null
  int outFd = -1;        // without pipeOut: standard output goes to this descriptor (duplicated); -1: /dev/null
  std::string dir;       // working folder; empty: the server's
  // "NAME=value" entries added to the server's environment; each replaces an inherited
  // entry of the same name, so the program sees exactly one.
  std::vector<std::string> env;
};

class Child {
 public:
  // Starts the program; nullptr with *error set when it cannot be started.
  static std::shared_ptr<Child> start(const SpawnSpec& spec, std::string* error);
  ~Child();  // closes the output pipe; never kills, and reaps only what wait() reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the output pipe, or -1. Owned by the Child.
  int outFd() const { return out_; }
  // Blocks until the program ended and reaps it; "" for exit status 0, else a text such as
  // "exit status 1" or "signal: killed". Later calls answer the same at once. Safe from
  // any thread.
  std::string wait();
  // Sends a signal to the program while it has not been reaped; false otherwise or when
  // the signal could not be sent.
  bool signal(int sig);
  // SIGKILL to the program and its process group, unless it has been reaped.
  void killGroup();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::mutex mu_;  // guards the two values below
  bool reaped_ = false;
  std::string result_;
  std::mutex waitMu_;  // one waiter reaps; others queue behind it
};

}  // namespace th
