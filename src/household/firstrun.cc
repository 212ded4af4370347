/*
 * Gives a server without an admin device its first one, and answers the requests of the setup
 * form. firstRunAPI picks the route; the main one leads to firstRun, which turns the ways of being
 * admitted into one comparison with the setup code. It then splits: standalone checks or makes a
 * local account and sets the base folder, docker mode checks a NAS login. Both branches end in
 * makeAdminDevice, and the setup code and QR key are used up after that. The other routes, for the
 * QR key, folders and restore, stand behind firstRunAllowed.
 */
#include "household/firstrun.h"

#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/roots.h"
#include "host/nas.h"
#include "host/service.h"
#include "host/sysinfo.h"
#include "household/accounts.h"
#include "household/auth.h"
#include "household/join.h"
#include "household/netrole.h"
#include "household/show.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "storage/mirror.h"
#include "storage/setbackup.h"

namespace th {

namespace {

// Tells wrong credentials from other login failures, so that a NAS that cannot be asked does not
// count against the client's address in waFail.
bool isBadLogin(const std::exception& e) {
  const apiErr* a = findApiErr(e);
  return a && (a->code == "badLogin" || a->code == "acctBadLogin");
}

// Part of the first run whose failure must not stop it (site name, owner name, folders).
template <class F>
void bestEffort(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// The owner's root with its well-known folders; the persons' folders are then made when
// missing.
void setFirstRoot(const std::string& path) {
  setOwnerRoot(path);
  for (const User& u : LoadState()->Users)
    if (!u.Folder.empty()) mkdirAll(u.Folder, 0755);
}

// Makes the first admin device in one change that looks again for an admin device under
// the state lock. `owner` becomes State.OwnerNAS when non-empty.
FirstRunResult makeAdminDevice(const std::string& name, const std::string& address, const std::string& owner) {
  std::string secret = newSecret(32);
  Device d;
  d.ID = newSecret(6);
  d.Name = cleanName(name, "Phone");
  d.Role = "admin";
  d.Hash = hashSecret(secret);
  d.CanUpload = true;
  d.Created = d.LastSeen = now();
  d.IP = address;
  mutate([&](State& s) {
    // Two setups running at once can both pass the early test in firstRun; the later one is
    // refused here.
    for (const Device& x : s.Devices)
      if (x.isAdmin()) throw E("alreadySetup");
    s.Devices.push_back(d);
    if (!owner.empty()) s.OwnerNAS = owner;
  });
  // The state holds just the hash, so this cookie is the one place where the plain secret goes on
  // to the client.
  return {d, d.ID + "." + secret};
}

// Called after makeAdminDevice has succeeded: a setup that fails earlier leaves the code and the
// QR key in place for another try.
void useUpSetup() {
  setupCodeClear();
  setupQRClear();
}

// The account name and password are settled before anything is saved. An existing account must
// prove its password, and a failure counts against the address; a new name needs a password within
// the length limits.
FirstRunResult firstRunStandalone(const Json& body, const std::string& address, const std::string& account,
                                  const std::string& name) {
  if (!validAcctName(account)) throw E("acctBadName");
  std::string pass = jstr(body, "pass");
  bool existed = acctExists(account);
  if (existed) {
    try {
      acctAuth(account, pass);
    } catch (const std::exception&) {
      waFail(address);
      throw;
    }
  } else if (runeCount(pass) < 6) {
    // The minimum counts characters and the maximum counts bytes: six Chinese characters pass as 6
    // here and weigh 18 bytes in UTF-8.
    throw E("passShort");
  } else if (pass.size() > 256) {
    throw E("passLong");
  }
  bestEffort([&] { mutate([&](State& s) { s.OwnerNAS = account; }); });
  // The base folder is the one in the request, else the one already configured, else a suggestion.
  // Unlike the site name, a failure of setBase ends the setup.
  std::string base = trimSpace(jstr(body, "base"));
  if (base.empty()) base = baseDir();
  if (base.empty()) base = suggestBase();
  setBase(base);
  // An account that existed has just logged in with its password and is left as it is.
  if (!existed) acctSet(account, pass, true);
  FirstRunResult res = makeAdminDevice(name, address, account);
  useUpSetup();
  logf("第一次設定完成：%s（帳號 %s，根目錄 %s，%s）", res.device.Name, account, baseDir(), address);
  return res;
}

}  // namespace

FirstRunResult firstRun(const Json& body, const http::Request& r, const std::string& address,
                        const std::string& /*role*/, const std::string& name) {
  if (hasAdminDevice()) throw E("alreadySetup");
  if (waLocked(address)) throw E("loginLocked");
  bool docker = dockerMode();
  std::string offered = typedCode(jstr(body, "code"));
  // This machine needs no code, but only a request that no proxy forwarded: a reverse
  // proxy on this machine must not hand its remote clients that standing.
  if (!docker && isLocalRequest(r)) offered = setupCode();
  if (firstRunOpen(address)) offered = setupCode();
  if (!docker && setupQRValid(jstr(body, "qr"))) offered = setupCode();
  std::string account = trimSpace(jstr(body, "user"));
  if (!nativeNAS().empty() && offered.empty()) {
    if (account.empty() || !nasIsAdmin(account)) {
      waFail(address);
      throw E("nasNotAdmin");
    }
    // An administrator's name proves nothing by itself: the shortcut stands in for the
    // code only when the NAS confirms that login; otherwise the code is needed.
    bool confirmed = true;
    try {
      // An apiErr leaves `offered` empty and the comparison below decides; an exception of another
      // type ends the request.
      nasAuth(account, jstr(body, "pass"));
    } catch (const apiErr&) {
      confirmed = false;
    }
    if (confirmed) offered = setupCode();
  }
  if (!setupCodeMatches(offered)) {
    waFail(address);
    throw E("badCode");
  }
  // Saved after the code was accepted, so a client that is turned away cannot rename the site.
  if (std::string site = trimSpace(jstr(body, "site")); !site.empty())
    bestEffort([&] { mutate([&](State& s) { s.SiteName = cleanName(site, ""); }); });
  if (!docker) return firstRunStandalone(body, address, account, name);

  // skipNas counts only together with an empty user: {"skipNas": true, "user": "amy"} still has to
  // log in, because that name is about to become State.OwnerNAS.
  if (!(jbool(body, "skipNas") && account.empty())) {
    try {
      nasAuth(account, jstr(body, "pass"));
    } catch (const std::exception& e) {
      if (isBadLogin(e)) waFail(address);
      throw;
    }
  }
  // A base folder that is already configured wins over the homes folder found here.
  if (baseDir().empty())
    if (std::string homes = findHomes(); !homes.empty()) bestEffort([&] { setBase(homes); });
  if (!account.empty())
    if (std::string home = nasHome(account); !home.empty()) bestEffort([&] { setFirstRoot(home); });
  FirstRunResult res = makeAdminDevice(name, address, account);
  useUpSetup();
  logf("第一次設定完成：%s（NAS 帳號 %s，%s）", res.device.Name, account, address);
  return res;
}

// An empty path gives the starting points, the home folder first and then the drives. A drive
// labelled "Data" with the name "D:" is shown as "Data (D:)".
Json firstRunFolders(const std::string& path) {
  Json items = Json::array();
  if (path.empty()) {
    if (std::string home = userHome(); !home.empty())
      items.push_back({{"name", baseName(home)}, {"path", home}, {"kind", "folder"}});
    for (const Drive& d : listDrives())
      items.push_back({{"name", d.label.empty() ? d.name : d.label + " (" + d.name + ")"},
                       {"path", d.path},
                       {"kind", "drive"}});
    return Json{{"items", items}};
  }
  Listing l = getListing(path);
  for (const Item& it : l.Items)
    if (it.Kind == "folder") items.push_back({{"name", it.Name}, {"path", it.Path}, {"kind", "folder"}});
  return Json{{"path", l.Path}, {"parent", l.Parent}, {"items", items}};
}

// Errors leave as exceptions, so a reply is written once, at the end of a route. The setup route
// itself relies on the checks in firstRun rather than on firstRunAllowed.
bool firstRunAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& address,
                 const std::string& role) {
  if (path == "/rapi/firstrun") {
    if (role == "guest") throw E("badAction");
    Json body = readBody(r);
    FirstRunResult res = firstRun(body, r, address, role, jstr(body, "name"));
    setCookie(w, res.cookie, kSessionMaxAge);
    writeJSON(w, Json{{"ok", true}, {"me", toJson(publicDevice(res.device, res.device.ID))}});
    return true;
  }
  if (path == "/rapi/firstrun/qr") {
    if (!firstRunAllowed(r, address)) throw E("localOnly");
    writeJSON(w, setupQRNew());
    return true;
  }
  if (path == "/rapi/firstrun/mkdir") {
    if (!firstRunAllowed(r, address)) throw E("localOnly");
    if (r.method != "POST") throw E("badMethod", "", 405);
    Json body = readBody(r);
    std::string made = makeFolder(jstr(body, "path"), jstr(body, "name"));
    writeJSON(w, Json{{"ok", true}, {"path", made}});
    return true;
  }
  if (path == "/rapi/firstrun/folders") {
    if (!firstRunAllowed(r, address)) throw E("localOnly");
    writeJSON(w, firstRunFolders(r.query("path")));
    return true;
  }
  if (path == "/rapi/firstrun/restore") {
    if (!firstRunAllowed(r, address)) throw E("localOnly");
    // Any method but POST gets the list of settings files; a POST restores one of them.
    if (r.method != "POST") {
      writeJSON(w, Json{{"items", thkFind()}});
      return true;
    }
    // The prefix gives restore attempts a key of their own, apart from the plain address that
    // pairing claims use.
    if (!allowClaim("restore:" + address)) throw E("tooMany");
    std::string file, pass;
    bool useBackup = false;
    try {
      Json b = jsonDecode(*r.body);
      if (!b.is_object()) throw E("badAction");
      // A missing or null field keeps its default. A value of the wrong type makes get_to throw,
      // which the catch turns into badAction.
      auto field = [&](const char* k, auto& out) {
        if (auto it = b.find(k); it != b.end() && !it->is_null()) it->get_to(out);
      };
      field("path", file);
      field("pass", pass);
      field("useBackup", useBackup);
    } catch (const std::exception&) {
      throw E("badAction");
    }
    if (!hasSuffix(file, "tarnhold-settings.thk")) throw E("badAction");
    // Only a file the list offers right now: nothing else of this machine is read for a
    // client that has not signed in.
    const std::string want = std::filesystem::path(file).lexically_normal().string();
    std::string listed;
    for (auto& it : thkFind()) {
      std::string p = jstr(it, "path");
      if (std::filesystem::path(p).lexically_normal().string() == want) listed = p;
    }
    if (listed.empty()) throw E("badAction");
    // Passes on the path as the list spelled it, not the client's string.
    mirrorRestore(listed, pass, useBackup);
    writeJSON(w, Json{{"ok", true}});
    return true;
  }
  return false;
}

}  // namespace th
