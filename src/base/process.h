#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Child processes: argv only (never a shell), standard input from /dev/null, each run in a
// process group of its own so that a deadline ends the program and everything it started.
namespace th {

struct ProcSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  std::optional<std::chrono::milliseconds> timeout;  // the whole group is killed at the deadline
  bool captureOut = false;  // collect standard output; else it goes to /dev/null
  bool captureErr = false;  // collect the error stream; else it goes to /dev/null
  bool mergeErr = false;    // the error stream goes into `out` with standard output (needs captureOut)
  std::vector<std::string> addEnv{};  // "NAME=value" entries added to the server's environment
  bool killGroupAtEnd = false;  // whatever the program left running in its group is killed too
  // When set: exactly this environment ("NAME=value"), nothing of the server's (addEnv is
  // ignored then).
  std::optional<std::vector<std::string>> env{};
  size_t keepTail = 0;  // when above 0: only the last keepTail bytes of each stream are kept
};

struct ProcResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // -1 when the program did not start or was ended by a signal
  std::string out, err;
  // "" only for a program that exited with status 0; otherwise a lower-case text such as
  // "exit status 2", "signal: killed" or "fork/exec ffmpeg: no such file or directory".
  std::string error;
  bool ok() const { return error.empty(); }
};

ProcResult runProcess(const ProcSpec& spec);

struct SpawnExtras {
  std::string dir;           // working folder of the child; empty: the server's
  bool closeOthers = false;  // no descriptor but 0, 1 and 2 reaches the program
};

// Starts args (non-empty) in a process group of its own, standard input from /dev/null and
// standard output and error on the given descriptors (-1: /dev/null), with every signal at
// its default and none blocked, in `env` (null: the server's environment). 0 or the error number.
// The server's environment with `add` ("NAME=value") in place of entries of the same name,
// ending in a null pointer; empty when `add` is (the pointers live as long as both).
std::vector<char*> envWith(const std::vector<std::string>& add);

// `extras` names a working folder and whether descriptors above 2 are closed in the child.
int spawnInGroup(const std::vector<std::string>& args, int outFd, int errFd, pid_t* pid, char** env = nullptr,
                 const SpawnExtras& extras = {});

// The first executable regular file called `name` in the folders of PATH, or "".
std::string lookPath(const std::string& name);

}  // namespace th
