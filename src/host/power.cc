/*
 * Turns an admin's request for shutdown or reboot into a systemctl call. The route asks canPower
 * before it calls doPower, which does not check it itself. doPower saves the state within the
 * request and leaves the rest to a background task, so the reply can go out before the machine
 * stops.
 */
#include "host/power.h"

#include <unistd.h>

#include <chrono>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/statesave.h"

namespace th {

bool canPower() { return ::geteuid() == 0 && !dockerMode() && isRegularPath(kSystemBinary); }

void doPower(const std::string& action) {
  std::string verb, name;
  if (action == "shutdown") verb = "poweroff", name = "關機";
  else if (action == "reboot") verb = "reboot", name = "重新開機";
  else throw E("badRequest");
  logf("管理者要求%s", name);
  try {
    saveStateIfLoaded();
  } catch (const std::exception&) {
    // Logged by the save; the machine goes down all the same, as the owner asked.
  }
  // verb is captured by value because doPower may have returned by the time the task uses it.
  goTask("power", [verb] {
    // Long enough for the reply to reach the page.
    sleepFor(std::chrono::milliseconds(1500));
    // The result is not looked at: a sync that fails or times out does not hold up systemctl.
    runProcess({.argv = {"sync"}, .timeout = std::chrono::minutes(2)});
    ProcResult r = runProcess({.argv = {"systemctl", verb}, .timeout = std::chrono::minutes(2)});
    if (!r.ok()) logf("%s 失敗：%v", verb, r.error);
  });
}

void registerPowerRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/admin/power", [](W& w, R& r, const Device&) {
    if (r.method == "GET" || r.method == "HEAD") return writeJSON(w, Json{{"can", canPower()}});
    Json body = readBody(r);
    if (!canPower()) throw E("notSupported");
    doPower(jstr(body, "action"));
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
