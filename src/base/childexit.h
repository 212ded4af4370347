#pragma once
#include <sys/types.h>

#include <functional>

// Every child started by spawnInGroup (base/process.h) gets SIGKILL when this process ends in
// any way (its parent-death signal, sent when the process is gone, however it ended), and its
// process group is remembered until it is reaped, so that the ways out the process takes
// itself end what the children started too.
namespace th {

// Called by whoever reaps a child of spawnInGroup: its group is no longer ended at exit.
void childGroupReaped(pid_t pid);
// SIGKILL to the group of every child not yet reaped; safe in a signal handler.
void killChildGroups();
// Work that must be done before an orderly stop (a quit, a restart, SIGTERM): each added
// function runs once, in the order added, before the process ends; its exceptions are
// ignored. Stop work should be short: a signal's stop ends the process after 5 s regardless.
void atOrderlyStop(std::function<void()> fn);
// Runs the stop work, ends the children's groups, flushes stdout and stderr and ends the
// process with `code` at once (no exit handlers run): the way out of quit, restart and fatal
// start errors.
[[noreturn]] void exitWithChildren(int code);
// On SIGTERM, SIGINT and SIGHUP: the stop work (in a thread of its own, not in the handler),
// then the children's groups are ended and the signal takes its default course; a second
// signal ends the process at once. The children's groups are also ended on exit().
void installChildCleanup();

}  // namespace th
