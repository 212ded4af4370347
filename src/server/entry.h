#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"

// The program entry: the command word, the four flags and the commands.
namespace th {

// Reads the command line and environment and runs one command; returns the exit code.
int entryMain(int argc, char** argv);

// TARNHOLD_DATA; else <XDG_DATA_HOME>/tarnhold-nas; else <home>/.local/share/tarnhold-nas.
std::string defaultDataDir();

// Writes the message and "\n" to standard error and ends the process with exit code 1.
[[noreturn]] void failText(const std::string& message);
template <class... A>
[[noreturn]] void fail(std::string_view format, const A&... args) {
  failText(sprintf(format, args...));
}

// The settings page for the person at this machine: the LAN form when it answers, else
// "http://localhost:<port>/".
std::string openURL();
void cmdPair();
// The serve command; never returns.
[[noreturn]] void runServer();
// Steps 1 to 32 of the server start: every subsystem up, in order, before any listener.
void startSubsystems();

// Set by the server start; the local quit route calls it after it has answered.
std::function<void()>& quitHook();

// Go-style flag parsing of the four flags, for tests: returns the exit code it would end
// with (-1 when parsing succeeded), the text it would print on standard error, and the
// arguments left after the flags.
struct FlagParse {
  int exit = -1;
  std::string err;
  std::vector<std::string> rest;
};
FlagParse parseFlags(const std::vector<std::string>& args);

}  // namespace th
