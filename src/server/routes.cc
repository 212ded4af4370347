/*
 * Handles sign-out and the basic admin routes, and fills the route table that the router looks
 * paths up in. The handlers make no admin or method check of their own, because the router does
 * both by path before it calls them. Most read the JSON body first, then change the state through
 * mutate or a household function, then reply. registerRoutes runs the registration of every
 * subsystem once, and the router calls it ahead of each lookup.
 */
#include <mutex>

#include "base/chan.h"
#include "base/text.h"
#include "household/auth.h"
#include "household/devremove.h"
#include "household/join.h"
#include "household/netrole.h"
#include "household/show.h"
#include "remote/seams.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {

// Each subsystem's registration function; add one line per subsystem.
void registerHouseholdRoutes();  // household/space.h
void registerSharingRoutes();    // household/share.h
void registerInviteRoutes();     // household/invite.h
void registerPinRoutes();        // household/pin.h
void registerAppRoutes();        // household/appapi.h
void registerFileRoutes();       // files/routes.h
void registerMediaRoutes();      // media/thumb.h
void registerVideoListRoutes();  // media/video_list.h
void registerWallRoutes();       // media/wall.h
void registerCollectRoutes();    // files/collect.h
void registerSearchRoutes();     // files/search.h
void registerVideoRoutes();      // media/probe.h
void registerAlbumRoutes();      // media/albview.h
void registerDemoRoutes();       // media/demo.h
void registerChangesRoutes();    // host/changes.h
void registerSysinfoRoutes();    // host/sysinfo.h
void registerRemoteRoutes();     // remote/claim.cc
void registerQVRoutes();         // remote/qvproxy.h
void registerServiceRoutes();    // host/service.h
void registerNetwarnRoutes();    // remote/netinfo.h
void registerSmartRoutes();      // smarthome/smartapi.h
void registerUpdateRoutes();     // host/update.h
void registerDiagRoutes();       // host/diag.h
void registerFeedRoutes();       // host/feed.h
void registerPkgRoutes();        // host/pkgjob.h
void registerAssistantRoutes();  // ai/assistant.h
void registerMirrorRoutes();     // storage/mirrorapi.h
void registerSocialRoutes();     // downloads/social.h
void registerPowerRoutes();      // host/power.h
void registerResetRoutes();      // host/reset.h
void registerHouseAIRoutes();    // ai/routes.h

namespace {

using W = http::ResponseWriter;
using R = http::Request;
// Can be shared because writeJSON takes its value by copy and edits only that copy.
const Json kOK = {{"ok", true}};

// Removes the device itself as well as blanking the cookie. The cookie is a header, so it must be
// set before writeJSON sends the reply.
void logout(W& w, R&, const Device& d) {
  removeDevice(d.ID);
  setCookie(w, "", 0);
  writeJSON(w, kOK);
}

// The body is read before mutate, so a malformed one throws with the state untouched.
void adminAI(W& w, R& r, const Device&) {
  bool on = jbool(readBody(r), "on");
  mutate([&](State& s) { s.AIHouse = on; });
  writeJSON(w, Json{{"ok", true}, {"aiHouse", on}});
}

// Another way in than the home LAN: the player's overlay network, or a phone's tunnel while
// remote access is on.
bool otherWayIn() { return !tarnlumeIP().empty() || (p2pHasPhones() && !p2pRemoteOff()); }

// Switching off needs another way in, and the request itself must not come over the home LAN, or
// the sender would cut itself off. Switching on skips both checks.
void adminLan(W& w, R& r, const Device& d) {
  bool off = jbool(readBody(r), "off");
  if (off) {
    if (!otherWayIn()) throw E("noRemoteWay");
    std::string address = clientIP(r);
    // The tunnel address is let through even when its role is "lan", since it does not depend on
    // the direct LAN path.
    if (netRole(address) == "lan" && address != kTunnelIP) throw E("lanSelfLock");
  }
  // The two modes store the choice in fields of opposite sense: for off = true, Docker mode sets
  // LanOff to true and the other mode sets LanDirect to false.
  mutate([&](State& s) {
    if (dockerMode()) s.LanOff = off;
    else s.LanDirect = !off;
  });
  // Started after the change is stored, so a sync that reads the state finds the new value. Docker
  // mode only sets its flag.
  if (!dockerMode()) goTask("lan-listeners", [] { syncLanListeners(); });
  logf("家中網路直連：%v（%s）", !off, d.Name);
  writeJSON(w, Json{{"ok", true}, {"lanOff", off}});
}

// A name that cleans down to nothing is refused. The reply carries the cleaned name, which may
// differ from what was sent.
void adminSiteName(W& w, R& r, const Device&) {
  std::string name = cleanName(jstr(readBody(r), "name"), "");
  if (name.empty()) throw E("siteNameEmpty");
  mutate([&](State& s) { s.SiteName = name; });
  logf("潭赫匯所改名：%s", name);
  writeJSON(w, Json{{"ok", true}, {"name", name}});
}

// Copies the devices and invites out of the state first and builds the reply from the copies.
// devPerson needs the state, so it runs in the copying loop.
void adminDevices(W& w, R&, const Device& d) {
  auto s = LoadState();
  std::vector<std::pair<Device, DevPerson>> devs;
  for (auto& x : s->Devices) devs.emplace_back(x, devPerson(*s, x));
  std::vector<Invite> invs = s->Invites;
  // Lets go of the state before the JSON is built; `s` must not be used below this line.
  s.reset();
  Json devices = Json::array(), invites = Json::array();
  for (auto& [x, who] : devs) {
    PublicDevice p = publicDevice(x, d.ID);
    p.Who = who.who;
    p.WhoName = who.whoName;
    p.WhoKind = who.whoKind;
    devices.push_back(toJson(p));
  }
  const int64_t t = now();
  // Lists only guest invites with an empty Kind that are still open; one whose expiry equals the
  // present time is already left out.
  for (auto& i : invs)
    if (i.Role == "guest" && i.Kind.empty() && i.Expires > t)
      invites.push_back({{"id", i.ID}, {"name", i.Name}, {"folder", i.Folder}, {"expires", i.Expires},
                         {"canRemote", false}});
  writeJSON(w, Json{{"devices", devices}, {"invites", invites}});
}

// The whole body goes to setDevice, so which fields can be changed is decided there.
void adminDevice(W& w, R& r, const Device&) {
  Json body = readBody(r);
  setDevice(jstr(body, "id"), body);
  writeJSON(w, kOK);
}

void adminRemove(W& w, R& r, const Device& d) {
  std::string id = jstr(readBody(r), "id");
  // An admin device leaves through /rapi/logout, not through this route.
  if (id == d.ID) throw E("removeSelf");
  // The last-admin rule and the removal run in one change: two removals at once can never
  // take away every admin device.
  removeDeviceChecked(id);
  writeJSON(w, kOK);
}

void adminMkdir(W& w, R& r, const Device&) {
  Json body = readBody(r);
  writeJSON(w, Json{{"ok", true}, {"path", makeFolder(jstr(body, "path"), jstr(body, "name"))}});
}

// The path chosen here also sets the protection: the "/rapi/admin/" prefix brings the admin check,
// and POST is required unless the router lists the path among the reads.
void registerCoreRoutes() {
  apiRoute("/rapi/logout", logout);
  apiRoute("/rapi/admin/ai", adminAI);
  apiRoute("/rapi/admin/lan", adminLan);
  apiRoute("/rapi/admin/sitename", adminSiteName);
  apiRoute("/rapi/admin/devices", adminDevices);
  apiRoute("/rapi/admin/device", adminDevice);
  apiRoute("/rapi/admin/remove", adminRemove);
  apiRoute("/rapi/admin/mkdir", adminMkdir);
}

}  // namespace

// Requests that arrive together wait in call_once until the table is complete, so none sees it
// half filled. If a registration throws, the flag stays unset and the next call runs the list
// again from the start. A new subsystem needs its declaration above and its call here; without the
// call its table routes end in 404.
void registerRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerCoreRoutes();
    registerHouseholdRoutes();
    registerSharingRoutes();
    registerInviteRoutes();
    registerPinRoutes();
    registerAppRoutes();
    registerFileRoutes();
    registerMediaRoutes();
    registerVideoListRoutes();
    registerWallRoutes();
    registerCollectRoutes();
    registerSearchRoutes();
    registerVideoRoutes();
    registerAlbumRoutes();
    registerDemoRoutes();
    registerChangesRoutes();
    registerSysinfoRoutes();
    registerRemoteRoutes();
    registerQVRoutes();
    registerServiceRoutes();
    registerNetwarnRoutes();
    registerSmartRoutes();
    registerUpdateRoutes();
    registerDiagRoutes();
    registerFeedRoutes();
    registerPkgRoutes();
    registerAssistantRoutes();
    registerMirrorRoutes();
    registerSocialRoutes();
    registerPowerRoutes();
    registerResetRoutes();
    registerHouseAIRoutes();
  });
}

}  // namespace th
