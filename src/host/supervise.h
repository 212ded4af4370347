#pragma once
#include <chrono>

// The command `run`: the supervisor that starts the picked payload with `serve` and starts it
// again by how it ended (0: the server was told to quit; 75: start me again at once; anything
// else: a pause, and after three quick failures the version is marked bad).
namespace th {

// What the supervisor does after one run of the server.
struct SuperviseStep {
  bool quit = false;        // the supervisor exits with 0
  bool logRestart = false;  // "服務 %s 結束（代碼 %d），重新啟動"
  bool markBad = false;     // write app/<version>.bad and log the fall-back
  int n = 0;                // the quick-failure count from now on
  std::chrono::seconds pause{0};
};
// The policy: `code` is the exit code (-1 for a failed start or a signal), `ran` how long the
// run lasted, `n` the quick-failure count so far, `isSelf` whether the program was this
// executable (which is never marked).
SuperviseStep superviseStep(int code, std::chrono::nanoseconds ran, int n, bool isSelf);

// Runs until told to stop; the process ends by exiting. Returns only the exit code of a
// supervisor whose server quit on request.
int superviseLoop();

// Returns at once; 800 ms later the process exits with 75 under a supervisor
// (TARNHOLD_SUPERVISED=1), else it starts the service in the background and exits with 0.
void restartSelf();

}  // namespace th
