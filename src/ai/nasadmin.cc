/*
 * Answers the admin's requests about the captioner on this machine. Saving checks the request
 * first, then changes the settings in one locked step, and only afterwards switches off the other
 * captioner, cancels a running download and wakes the workers. Removal demands that the captioner
 * is off and clears the speed record along with the files. Both end in the status object, which
 * joins the stored settings, the live status, the hardware record and the installer's view of the
 * disk.
 */
#include "ai/nasadmin.h"

#include <cmath>
#include <stdexcept>

#include "ai/house.h"
#include "ai/nas.h"
#include "ai/scope.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"

namespace th {

namespace {

double round1(double v) { return std::round(v * 10) / 10; }

bool inCatalogue(const std::string& id) {
  for (const vlm::Model& m : vlm::Models())
    if (m.ID == id) return true;
  return false;
}

// A key of the wrong type counts as absent, so a body with only "confirm" leaves the switch and
// the model choice as they are.
Json save(const Json& body) {
  auto on = body.find("on");
  auto model = body.find("model");
  const bool hasOn = on != body.end() && on->is_boolean();
  const bool wantOn = hasOn && on->get<bool>();
  const bool hasModel = model != body.end() && model->is_string();
  const std::string choice = hasModel ? model->get<std::string>() : "";

  // Refusals first: nothing is written, cancelled or woken for them.
  if (wantOn) {
    const nasSupport sup = nasAISupport();
    if (!sup.ok) throw E("nasAINA_" + sup.reason);
  }
  // "auto" and an empty choice skip the memory test, because they name no particular model.
  if (!choice.empty() && choice != "auto" && !nasModelAllowed(choice, nasAIHardware().RAM)) throw E("badAction");

  const bool confirm = jbool(body, "confirm");
  bool switchedOn = false;
  const std::string err = nasAIMutate([&](nasAICfg& c) {
    switchedOn = false;
    if (hasModel) {
      // Automatic choice is stored as the empty string. An ID outside the catalogue leaves the
      // earlier choice standing.
      const std::string v = choice == "auto" ? "" : choice;
      if (v.empty() || inCatalogue(v)) c.Model = v;
    }
    if (hasOn) {
      switchedOn = wantOn && !c.On;
      c.On = wantOn;
    }
    // Must follow the assignment to c.Model: the acceptance goes to the model that the new choice
    // leads to, not to the previous one.
    if (confirm) c.Confirmed = nasAIModel(c).ID;
  });
  if (!err.empty()) throw std::runtime_error(err);

  if (switchedOn) {
    // Runs after nasAIMutate has returned, so the settings lock is free here. Saving "on" again
    // while already on does not touch the other captioner.
    houseMutate([](HouseAI& h) { h.On = false; });  // the two captioners never run together
    logf("AI 描述（這台）：管理員打開了");
  } else if (hasOn && !wantOn) {
    logf("AI 描述（這台）：管理員關掉了");
  }
  // A download for the previous choice ends here; the worker's next round reads the settings again
  // and picks the model anew.
  nasAICancelDownload();
  chans().nasCapWake.tryPush(true);
  chans().nasCapWake.tryPush(true);
  chans().houseCapWake.tryPush(true);
  return nasAIStatus();
}

// The server is stopped before its files are deleted. If deletion fails, the settings keep their
// test result; after success the cleared fields make a later download go through the speed test
// again. The model choice and the Done count stay.
Json removeModel() {
  if (nasAIGet().On) throw E("badAction");
  nasAICancelDownload();
  nasStopProc("刪除模型");
  if (std::string err = nasInstaller().RemoveAll(); !err.empty()) throw std::runtime_error(err);
  const std::string err = nasAIMutate([](nasAICfg& c) {
    c.Confirmed.clear();
    c.TestSec = 0;
    c.TestModel.clear();
  });
  if (!err.empty()) throw std::runtime_error(err);
  logf("AI 描述（這台）：已刪除下載的模型");
  return nasAIStatus();
}

}  // namespace

Json nasAIStatus() {
  const nasAICfg c = nasAIGet();
  const nasSupport sup = nasAISupport();
  const nasHWInfo hw = nasAIHardware();
  const vlm::Model m = nasModelFor(c, hw);
  const vlm::Installer inst = nasInstaller();
  const nasLive live = nasLiveGet();

  Json models = Json::array();
  for (const vlm::Model& x : nasModels())
    models.push_back({{"id", x.ID},
                      {"label", x.Label},
                      {"size", x.Weights.Size + x.MMProj.Size},
                      {"need", inst.Need(x)},
                      {"ok", nasModelAllowed(x.ID, hw.RAM)}});
  double sec = live.Sec;
  // Until a live average exists, the stored test of the same model stands in. A provisional result
  // is negative, so -15 is shown as 15.
  if (sec == 0 && c.TestModel == m.ID) sec = std::fabs(c.TestSec);
  int left = live.Pending;
  // In these states the count from the last round may be old or missing, so the waiting files are
  // counted now.
  if (!c.On || live.State == "off" || live.State == "ask") left = housePending(0, true).total;

  // "state" reads "off" as soon as the setting is off, even while the live status still holds its
  // old state until the next round.
  Json s = {
      {"support", sup.ok},
      {"why", sup.reason},
      {"detail", sup.detail},
      {"hw", toJson(hw)},
      {"on", c.On},
      {"model", m.ID},
      {"label", m.Label},
      {"auto", c.Model.empty()},
      {"models", models},
      {"need", inst.Need(m)},
      {"used", inst.Used()},
      {"ready", sup.ok && inst.Ready(m)},
      {"state", c.On ? live.State : "off"},
      {"err", live.Err},
      {"have", live.Have},
      {"total", live.Total},
      {"ngl", live.NGL},
      {"sec", round1(sec)},
      {"confirmed", !c.Confirmed.empty() && c.Confirmed == m.ID},
      {"testSec", round1(std::fabs(c.TestSec))},
      {"testModel", c.TestModel},
      {"left", left},
      {"done", c.Done},
      {"last", c.Last},
      {"session", live.Session},
      {"claudeOn", houseGet().On},
  };
  // Seconds per file times files left, in days: 6 s and 36000 files give 216000 / 86400 = 2.5.
  // Left out when either is zero.
  if (sec > 0 && left > 0) s["days"] = round1(sec * left / 86400);
  return s;
}

Json nasAIAdminAPI(const std::string& path, const Json& body) {
  if (path == "/rapi/admin/nasai") return nasAIStatus();
  if (path == "/rapi/admin/nasai/save") return save(body);
  if (path == "/rapi/admin/nasai/remove") return removeModel();
  throw E("badAction");
}

}  // namespace th
