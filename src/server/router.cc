/*
 * Takes each /rapi/ request through a fixed row of gates to the one handler that answers it.
 * Routes that need no device come first; then the device is looked up and checked for network
 * role, demo limits, PIN lock and an armed countdown before the remaining families and the route
 * table are reached. A branch placed above a gate is not covered by it, so the order of the
 * branches is part of the rules. Refusals are thrown, while /rapi/me leaves early and reports
 * several of the same conditions as fields of a reply.
 */
#include "server/router.h"

#include <array>

#include "base/text.h"
#include "downloads/jobs.h"
#include "household/accounts.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/firstrun.h"
#include "household/invite.h"
#include "household/join.h"
#include "household/mydev.h"
#include "household/netrole.h"
#include "household/pin.h"
#include "household/privacy.h"
#include "household/qrlogin.h"
#include "household/show.h"
#include "household/space.h"
#include "household/twin.h"
#include "host/nas.h"
#include "media/albview.h"
#include "media/demo.h"
#include "remote/seams.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/frontdoor.h"
#include "server/lang.h"
#include "server/listen.h"
#include "server/notify.h"
#include "server/policy.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/version.h"
#include "smarthome/smartapi.h"
#include "ver/ver.h"
#include "storage/pcbk.h"
#include "storage/mirror.h"
#include "storage/smbapi.h"
#include "vault/api.h"
#include "vault/boom.h"

namespace th {
namespace {

bool isPost(const http::Request& r) { return r.method == "POST"; }
// For branches that are decided before methodRefused runs and so must check the method themselves.
void postOnly(const http::Request& r) {
  if (!isPost(r)) throw E("badMethod", "", 405);
}
bool under(std::string_view path, std::string_view prefix) { return hasPrefix(path, prefix); }

void notFound(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  nfNote(r.method, path);
  writeNotFound(w, path);
}

// Routes answered before any device lookup; false when the path is none of them.
bool beforePairing(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& address,
                   const std::string& role) {
  if (path == "/rapi/join") {
    writeJSON(w, createJoin(w, r, address, role));
    return true;
  }
  if (path == "/rapi/join/status") {
    writeJSON(w, checkJoin(w, r));
    return true;
  }
  if (path == "/rapi/join/qr") {
    writeJSON(w, joinQR(w, r, address, role));
    return true;
  }
  if (path == "/rapi/claim") {
    writeJSON(w, apiClaim(w, r, address, role));
    return true;
  }
  if (path == "/rapi/hello") {
    writeJSON(w, appHello());
    return true;
  }
  if (path == "/rapi/app/claim") {
    writeJSON(w, apiAppClaim(w, r, address));
    return true;
  }
  if (path == "/rapi/link/claim") {
    writeJSON(w, apiLinkClaim(w, r, address, role));
    return true;
  }
  // Shares its prefix with the routes of pcbkAPI but has to be answered here: those are reached
  // only with a known device, and this caller is still asking for its pairing.
  if (path == "/rapi/pcbk/claim") {
    postOnly(r);
    auto reply = pcbkClaim(jstr(pcbkPairBody(r), "nonce"));
    if (!reply) throw E("badAction");
    writeJSON(w, *reply);
    return true;
  }
  // A false from here sends the request on to the device lookup.
  return firstRunAPI(w, r, path, address, role);
}

// The status reply of a device the gates accept.
Json meFull(const http::Request& r, const Device& d, const std::string& address, const std::string& role) {
  auto s = LoadState();
  // The tunnel is recognised by its address alone; "via" then says "p2p" while "net" still carries
  // the role.
  const bool admin = d.isAdmin(), viaTunnel = address == kTunnelIP;
  auto [pref, lang] = personLang(d);
  Json m = {
      {"paired", true},
      {"net", role},
      {"me", toJson(publicDevice(d, d.ID))},
      {"lang", getLang()},
      {"version", Version()},
      {"verMap", ver::Map()},
      {"rel", ver::relView()},
      {"bases", toJson(getBases())},
      {"homeMode", "nas"},
      {"edition", "nas"},
      {"root", userRoot(d)},
      {"docker", dockerMode()},
      {"standalone", !dockerMode()},
      {"nasKind", nativeNAS()},
      {"myAcct", acctNameIfAny(d)},
      {"account", accountName(d)},
      {"unread", notifyUnread(d)},
      {"myLang", {{"pref", pref}, {"lang", lang}}},
      {"via", viaTunnel ? "p2p" : role},
      {"myTheme", personTheme(d)},
      {"show", personShows(d)},
      {"shortcut", personShortcut(d)},
      {"pinIdle", startFlags().pinIdle},
      {"policy", policyPublic()},
      {"readOnly", false},
  };
  if (d.Role != "guest") {
    m["smart"] = smartCount();
    m["albums"] = albumCount(d);
  }
  if (admin) {
    std::string site = s->SiteName;
    // With no name set, a native NAS shows its mDNS host name without the ending: "attic.local"
    // loses the 6 characters of ".local" and becomes "attic".
    if (site.empty() && !nativeNAS().empty()) {
      site = mdnsHost();
      if (hasSuffix(site, ".local")) site.resize(site.size() - 6);
    }
    m["siteName"] = site;
    m["base"] = baseDir();
    if (dockerMode()) m["homes"] = homesInfo();
    m["ownerNas"] = s->OwnerNAS;
    m["lanOff"] = lanOffNow();
    m["qvIp"] = tarnlumeIP();
    m["viaP2P"] = viaTunnel;
    m["p2pPhones"] = p2pHasPhones();
    m["aiHouse"] = s->AIHouse;
    m["requests"] = pendingJoins();
  }
  // Counted for each device, unlike "requests" above, which only admin devices receive.
  int mine = 0;
  for (auto& q : listJoins())
    if (reqIsMine(d, q)) ++mine;
  m["myRequests"] = mine;
  // Replaces the "readOnly" false set in the list above.
  if (demoDevice(d)) {
    m["readOnly"] = true;
    m["demo"] = true;
  }
  // Present only while a countdown is armed for this person. /rapi/me is answered ahead of the
  // countdown gate, so the client can still learn why its other routes answer 423.
  if (auto arm = boomArmOf(d.personKey())) m["boom"] = boomInfo(*arm);
  return m;
}

// Answers in stages: no device, a device on the wrong network, a device held by its PIN, then the
// full status. Each stage returns with status 200, so the client tells them apart by the fields
// ("paired", "wrongNet", "pin"), not by an error.
void writeMe(http::ResponseWriter& w, http::Request& r, const std::optional<Device>& dev, const std::string& address,
             const std::string& role) {
  if (!dev) {
    const bool first = needFirstRun();
    Json m = {{"paired", false},          {"net", role},          {"lang", getLang()},
              {"edition", "nas"},         {"join", joinStatus(r)}, {"docker", dockerMode()},
              {"standalone", !dockerMode()}, {"qnap", !nativeNAS().empty()}, {"nasKind", nativeNAS()},
              {"firstRun", first && role != "guest"}};
    if (!dockerMode()) {
      // Outside Docker, "local" after the first run depends on the request alone. During the first
      // run an address that firstRunOpen accepts counts as local too, and a guest gets neither
      // "local" nor "suggestBase".
      if (!first) m["local"] = isLocalRequest(r);
      else if (role != "guest") {
        m["local"] = isLocalRequest(r) || firstRunOpen(address);
        m["suggestBase"] = suggestBase();
      }
    }
    return writeJSON(w, m);
  }
  const Device& d = *dev;
  // The roles must be equal unless the client is on "lan", which accepts a device of any role: a
  // guest device passes on "guest" and "lan" but not on "admin". handleAPI repeats this test for
  // the other routes, so change both together.
  if (!(d.Role == role || role == "lan"))
    return writeJSON(w, Json{{"paired", false}, {"net", role}, {"wrongNet", true}, {"lang", getLang()},
                             {"edition", "nas"}, {"join", joinStatus(r)}});
  touchDevice(d, address);
  std::string pin = pinState(d);
  // Stops before meFull: a device held by its PIN gets its name, but no folders, counts or policy.
  if (!pin.empty())
    return writeJSON(w, Json{{"paired", true},
                             {"net", role},
                             {"lang", getLang()},
                             {"edition", "nas"},
                             {"docker", dockerMode()},
                             {"standalone", !dockerMode()},
                             {"nasKind", nativeNAS()},
                             {"pin", pin},
                             {"me", {{"name", d.Name}}},
                             {"nasUser", !nasNameOf(d).empty()}});
  writeJSON(w, meFull(r, d, address, role));
}

struct WriteFamily {
  std::string_view prefix;  // a family when it ends in "/", else an exact route
  // Full paths, compared exactly: "/rapi/smb/list" in this list does not free "/rapi/smb/list/x".
  std::vector<std::string_view> reads;
};

// Write routes that a method other than POST may not reach, with the read routes of each
// family that any method may use.
const std::vector<WriteFamily>& writeRoutes() {
  // A new route under one of these families needs POST until it is added to the family's reads. A
  // new changing route outside them needs its own entry, or a check in its handler, to be closed
  // to GET.
  static const std::vector<WriteFamily> t = {
      {"/rapi/upload", {}},
      {"/rapi/fs/", {}},
      {"/rapi/share/add", {}},
      {"/rapi/share/remove", {}},
      {"/rapi/notify/read", {}},
      {"/rapi/smb/", {"/rapi/smb/list", "/rapi/smb/discover"}},
      {"/rapi/dl/", {"/rapi/dl/list"}},
      {"/rapi/ai/", {"/rapi/ai/get", "/rapi/ai/history", "/rapi/ai/pending"}},
      {"/rapi/admin/",
       {"/rapi/admin/plan", "/rapi/admin/devices", "/rapi/admin/requests", "/rapi/admin/sysinfo",
        "/rapi/admin/diag", "/rapi/admin/demo", "/rapi/admin/power", "/rapi/admin/folders", "/rapi/admin/ffmpeg",
        "/rapi/admin/office", "/rapi/admin/tarnlume", "/rapi/admin/social", "/rapi/admin/update/staged",
        "/rapi/admin/update/online", "/rapi/admin/changes", "/rapi/admin/houseai", "/rapi/admin/nasai",
        "/rapi/admin/netwarn", "/rapi/admin/accounts", "/rapi/admin/reset/preview", "/rapi/admin/smart",
        "/rapi/admin/p2p", "/rapi/admin/mirror"}},
      {"/rapi/me/password", {}},
      {"/rapi/me/lang", {}},
      {"/rapi/houseai/consent", {}},
      {"/rapi/houseai/dirs", {}},
      {"/rapi/fileinfo/", {}},
      {"/rapi/albums/share", {}},
      {"/rapi/albums/shareddl", {}},
      {"/rapi/albums/create", {}},
      {"/rapi/albums/rename", {}},
      {"/rapi/albums/delete", {}},
      {"/rapi/albums/add", {}},
      {"/rapi/albums/remove", {}},
  };
  return t;
}

// Routes that change something without needing a body: a GET or HEAD (which skip the
// cross-site header rule) may not trigger them.
constexpr std::array<std::string_view, 3> kBodilessWrites = {"/rapi/logout", "/rapi/fav/reset", "/rapi/link"};

bool bodilessWrite(std::string_view path) {
  return std::find(kBodilessWrites.begin(), kBodilessWrites.end(), path) != kBodilessWrites.end();
}

// The first matching entry decides, so entries must not overlap. "/rapi/smb/list" matches the
// "/rapi/smb/" family and is among its reads, giving false; any unlisted path of that family gives
// true. "/rapi/uploads" is not the exact route "/rapi/upload" and ends at the final false.
bool postOnlyWrite(std::string_view path) {
  for (auto& f : writeRoutes()) {
    const bool family = f.prefix.back() == '/';
    if (family ? !under(path, f.prefix) : path != f.prefix) continue;
    return std::find(f.reads.begin(), f.reads.end(), path) == f.reads.end();
  }
  return false;
}

bool methodRefused(const http::Request& r, std::string_view path) {
  if (isPost(r)) return false;
  // Has to come before postOnlyWrite, which would refuse GET because the path is not among the
  // reads of "/rapi/dl/". HEAD stays refused.
  if (path == "/rapi/dl/prefs") return r.method != "GET";
  if ((r.method == "GET" || r.method == "HEAD") && bodilessWrite(path)) return true;
  return postOnlyWrite(path);
}

// The vault has no entry in writeRoutes; handleAPI checks its methods against this list, and lets
// the HLS paths through by prefix.
constexpr std::array<std::string_view, 8> kVaultReads = {"/rapi/vault/status", "/rapi/vault/list",
                                                         "/rapi/vault/file",   "/rapi/vault/thumb",
                                                         "/rapi/vault/preview", "/rapi/vault/decoy",
                                                         "/rapi/vault/vinfo",  "/rapi/vault/vstream"};

// Marks a device as using the app the first time such a User-Agent is seen; later calls return at
// once without a state change.
void appFlag(Device& d, const http::Request& r) {
  if (d.App || r.header.get("User-Agent").find("TarnholdApp/") == std::string::npos) return;
  mutate([&](State& s) {
    // `d` is a copy, so the stored device is found by ID. If it has been removed meanwhile,
    // nothing is changed.
    for (auto& x : s.Devices)
      if (x.ID == d.ID) x.App = true;
  });
  // Keeps the caller's copy in step, since appAPI is given it next.
  d.App = true;
}

}  // namespace

// Judges the path without the method, so "/rapi/dl/prefs" counts as changing although its GET is
// allowed.
bool changingRoute(std::string_view path) { return bodilessWrite(path) || postOnlyWrite(path); }

void handleAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& address,
               const std::string& role) {
  // The table must be filled before apiLookup is asked below; after the first request this call
  // does nothing.
  registerRoutes();
  if (beforePairing(w, r, path, address, role)) return;

  // A PC client's key stands in for the sign-in cookie of the device that paired it.
  const bool pcKeyCall = r.header.has("X-TH-PcBk") && under(path, "/rapi/pcbk/");
  // The key counts only under "/rapi/pcbk/"; on other routes the header is ignored and the cookie
  // decides.
  std::optional<Device> dev = pcKeyCall ? pcbkDevice(r.header.get("X-TH-PcBk")) : deviceFromReq(r);
  // An unknown key ends here with its own error and does not fall back to the cookie.
  if (pcKeyCall && !dev) throw E("pcbkKey", "", 401);
  if (dev) w.header().set("X-TH-Ver", Version());
  // Comes before the notPaired error because an unpaired client needs this reply to find out its
  // state.
  if (path == "/rapi/me") return writeMe(w, r, dev, address, role);

  if (!dev) throw E("notPaired");
  Device d = *dev;
  if (!(d.Role == role || role == "lan")) throw E("wrongNet");
  touchDevice(d, address);
  // False means the claim was not answered here, and the request goes on through the gates.
  if (path == "/rapi/p2p/claim" && p2pClaimAtHome(w, r, d, address, role)) return;
  // Demo devices are never PIN-locked, so their guard runs before the routes that precede
  // the PIN lock as well.
  if (demoDevice(d)) demoGuard(r, path);

  // These two work while the PIN lock holds; the rest of "/rapi/twin/" waits behind the PIN and
  // countdown gates.
  if (path == "/rapi/twin" || path == "/rapi/twin/switch") return twinOpenAPI(w, r, path, d);
  // Must precede pinGate, or a locked device could not reach the routes that deal with its PIN.
  if (under(path, "/rapi/pin/")) {
    postOnly(r);
    return pinAPI(w, path, d, readBody(r));
  }
  // The app's backup key passes the PIN lock; a twin's key makes the upload that twin's.
  bool keyProved = false;
  if (path == "/rapi/app/backup" || path == "/rapi/app/aicap" || path == "/rapi/app/aiclaim" ||
      path == "/rapi/app/albums" || path == "/rapi/app/albums/map") {
    const std::string key = r.header.get("X-TH-Backup");
    // A wrong or absent key is no error in itself: the request then meets pinGate like any other.
    keyProved = appBackupKeyOK(d, key);
    if (!keyProved && path == "/rapi/app/backup") {
      // From here on `d` is the twin, so the countdown check and appAPI also act for the twin.
      // Only the upload route does this.
      if (auto twin = appBackupTwin(d, key)) {
        d = *twin;
        keyProved = true;
      }
    }
  }
  // Logout is exempt here and at the countdown gate, so a held device can still sign out.
  if (path != "/rapi/logout" && !keyProved) pinGate(d);
  // Stands between the two gates: it needs the PIN, yet must stay reachable while a countdown is
  // armed.
  if (under(path, "/rapi/boom/")) {
    if (!isPost(r) && path != "/rapi/boom/preview" && path != "/rapi/boom/status" && path != "/rapi/boom/state")
      throw E("badMethod", "", 405);
    // The handler gets the path without its prefix, "status" for "/rapi/boom/status", and an empty
    // object when the method is not POST.
    return boomAPI(w, path.substr(std::string_view("/rapi/boom/").size()), d,
                   isPost(r) ? readBody(r) : Json::object());
  }
  // Looked up by person, so it holds each device with the same person key. A proved backup key
  // does not pass it.
  if (path != "/rapi/logout" && boomArmOf(d.personKey())) throw E("boomArmed", "", 423);

  if (under(path, "/rapi/mydev/")) return myDevAPI(w, r, path, d);
  if (under(path, "/rapi/twin/")) return twinAPI(w, r, path, d);
  // Both paths are taken above the admin and method checks below, so policyAPI has to apply those
  // rules itself.
  if (path == "/rapi/policy" || path == "/rapi/admin/policy") return policyAPI(w, r, path, d);
  if (under(path, "/rapi/pcbk/")) {
    if (!pcbkAPI(w, r, path, d, pcKeyCall)) notFound(w, r, path);
    return;
  }
  if (under(path, "/rapi/app/")) {
    postOnly(r);
    appFlag(d, r);
    return appAPI(w, r, path, d);
  }

  // Covers the "/rapi/admin/" routes dispatched from here down; a family that relies on this check
  // or on methodRefused must stay below them.
  if (under(path, "/rapi/admin/") && !d.isAdmin()) throw E("adminOnly");
  if (methodRefused(r, path)) throw E("badMethod", "", 405);
  // Picks out its own paths and returns false for the others, which then go on.
  if (smbAPI(w, r, path, d)) return;
  if (under(path, "/rapi/dl/")) {
    if (dlAPI(w, r, path, d)) return;
    return notFound(w, r, path);
  }
  if (under(path, "/rapi/vault/")) {
    if (!isPost(r) && !under(path, "/rapi/vault/hls/") &&
        std::find(kVaultReads.begin(), kVaultReads.end(), path) == kVaultReads.end())
      throw E("badMethod", "", 405);
    return vaultAPI(w, r, path, d);
  }

  // The smart-home admin family: a path its handler does not know is its own error.
  if (under(path, "/rapi/admin/smart/")) return smartAdminRoute(w, r, path);
  // The on-box model's admin family: a path it does not know is a bad action, not a missing page.
  if (under(path, "/rapi/admin/nasai/") && !apiLookup(path)) throw E("badAction");
  // Handlers in the table can count on a paired device that has passed all the gates above.
  if (const ApiFn* fn = apiLookup(path)) return (*fn)(w, r, d);
  notFound(w, r, path);
}

void handleAPI(http::ResponseWriter& w, http::Request& r) {
  std::string address = clientIP(r);
  handleAPI(w, r, r.path, address, netRole(address));
}

}  // namespace th
