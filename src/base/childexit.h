#pragma once
#include <sys/types.h>

// Every child started by spawnInGroup (base/process.h) gets SIGKILL when this process ends in
// any way (its parent-death signal, sent when the process is gone, however it ended), and its
// process group is remembered until it is reaped, so that the ways out the process takes
// itself end what the children started too.
namespace th {

// Called by whoever reaps a child of spawnInGroup: its group is no longer ended at exit.
void childGroupReaped(pid_t pid);
// SIGKILL to the group of every child not yet reaped; safe in a signal handler.
void killChildGroups();
// Ends the children's groups, flushes stdout and stderr and ends the process with `code` at
// once (no exit handlers run): the way out of quit, restart and fatal start errors.
[[noreturn]] void exitWithChildren(int code);
// Ends the children's groups on SIGTERM, SIGINT and SIGHUP (then the signal takes its default
// course) and on exit().
void installChildCleanup();

}  // namespace th
