#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

// Runs the real tarnhold binary (path in $TH_BIN) for end-to-end tests.
namespace th::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// The path of the binary under test ($TH_BIN, else "tarnhold" beside the working folder).
std::string binPath();

// A TCP port on 127.0.0.1 (and ::1 when present) that nothing listens on right now.
int freePort();

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or timed out
  bool timedOut = false;
  std::string out, err;
};

// Runs the binary to its end with a fresh HOME and data folder unless `env` sets them, and
// without the TARNHOLD_* variables of the test's own environment (port, modes, addresses).
// `env` entries are added to (or replace) the test's own environment; an entry with an
// empty name removes the variable named by its value.
RunResult runBin(const std::vector<std::string>& args, const Env& env = {}, int timeoutMs = 30000,
                 const std::string& stdinData = "");
// The same with another program (a copy of the binary, for example).
RunResult runBinAt(const std::string& bin, const std::vector<std::string>& args, const Env& env = {},
                   int timeoutMs = 30000, const std::string& stdinData = "");

// A `tarnhold serve` process with a fresh data folder on a free loopback port. The data
// folder goes in TARNHOLD_DATA (and HOME points into the temp folder), so every command
// run through `run()` sees the same folder.
class ServerProc {
 public:
  struct Options {
    std::vector<std::string> args = {"serve"};
    Env env;
    int port = 0;               // 0: pick a free one
    bool portFlag = true;       // append "-port <port>" to args
    bool waitHealth = true;     // the constructor waits for GET /health == 200
    int healthTimeoutMs = 20000;
    std::string dataDir;        // empty: a fresh folder inside the temp folder
    std::string bin;            // empty: binPath()
  };
  ServerProc();  // default options
  explicit ServerProc(Options o);
  ~ServerProc();  // stops the process
  ServerProc(const ServerProc&) = delete;
  ServerProc& operator=(const ServerProc&) = delete;

  // Starts (again) with the same folder and port; waits for health when the options say so.
  void start();
  // SIGTERM, then SIGKILL after `graceMs`; returns the exit code (-1 after a signal).
  int stop(int graceMs = 5000);
  // Waits for the process to end by itself; returns its exit code, or -2 when it still runs.
  int waitExit(int timeoutMs);
  bool running();
  bool waitHealthy(int timeoutMs);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base() const;   // "http://127.0.0.1:<port>"
  std::string tlsBase() const;  // "https://127.0.0.1:<port>"
  const std::string& dataDir() const { return dataDir_; }
  std::string dataFile(const std::string& name) const { return dataDir_ + "/" + name; }
  const std::string& home() const { return home_; }
  std::string output() const;  // standard output and error so far, merged
  std::string log() const;     // <data>/tarnhold.log
  // Waits until `needle` appears in the output or the log file.
  bool waitFor(const std::string& needle, int timeoutMs);
  // The environment that run() and the process itself get.
  Env env() const;
  // Runs another command of the binary against the same data folder, port and HOME.
  RunResult run(const std::vector<std::string>& args, const Env& extra = {}, int timeoutMs = 30000) const;

 private:
  Options opt_;
  std::unique_ptr<TempDir> tmp_;
  std::string dataDir_, home_, outFile_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// Reads a whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when unknown.
long peakRssKiB(pid_t pid);

}  // namespace th::test
