/*
 * Passes the name applyPendingReset to seamNote when that function is called; it reads no plan and
 * deletes nothing here.
 */
#include "host/seams.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/state.h"

namespace th {

void applyPendingReset() { seamNote("applyPendingReset"); }

}  // namespace th
