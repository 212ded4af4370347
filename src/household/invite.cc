/*
 * Makes and redeems the secrets that give a browser or an app its device cookie. An invitation
 * creates a new device; a link code adds another secret to a device that already exists. Both wait
 * in State.Invites as a hash with an expiry, told apart by Kind, while the plain token travels in
 * the URL. A claim finds the hash and changes invitations and devices within one mutate, then sets
 * the cookie. The network role the client arrives with has to fit the role being claimed.
 */
#include "household/invite.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/text.h"
#include "household/accounts.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/join.h"
#include "household/netrole.h"
#include "household/show.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int64_t kLinkCodeLife = 600;
constexpr size_t kMaxLinkSecrets = 5;

bool isOverlayAddr(std::string_view ip) {
  return hasPrefix(ip, ownerNetPrefix()) || hasPrefix(ip, guestNetPrefix());
}

// "host:port" or "[v6]:port" split at the last colon; false when there is no port part.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // "[fd00::1]:8080" gives the host "fd00::1" without brackets. A bare "fd00::1" has several
  // colons and is refused below, since its last group could be taken for a port.
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

// A client with the role "lan" may claim any role; otherwise the two must be equal. A guest
// invitation opened with the role "admin" fails as wrongNet_guest.
void checkNetRole(const std::string& wanted, const std::string& role) {
  if (wanted != role && role != "lan") throw E("wrongNet_" + wanted);
}

Json meReply(const Device& d) { return Json{{"ok", true}, {"me", toJson(publicDevice(d, d.ID))}}; }

std::string defaultAppLink(const std::string& host, const std::string& token) {
  if (host.empty()) return "";
  // Keys in sorted order.
  return "tarnhold://invite?i=" + http::queryEscape(token) + "&id=" + http::queryEscape(serverID()) +
         "&u=" + http::queryEscape("http://" + host + "/");
}

}  // namespace

// Hands out a reference to the one stored function, so assigning to the result replaces the link
// builder that newInvite uses.
InviteAppLinkFn& inviteAppLink() {
  static InviteAppLinkFn fn = defaultAppLink;
  return fn;
}

std::string joinHost(std::string_view host) {
  auto s = LoadState();
  int port = settings().port;
  bool lanOK = dockerMode() ? !s->LanOff : (s->LanDirect || settings().listenMode == "all");
  std::string addr, p;
  if (splitHostPort(host, addr, p) && p == std::to_string(port) && lanOK && isPrivate(addr) && !isLoopback(addr) &&
      !isOverlayAddr(addr))
    return std::string(host);
  if (lanOK) {
    std::string ip = lanIP();
    if (!ip.empty()) return sprintf("%s:%d", ip, port);
  }
  std::string t = tarnlumeIP();
  if (!t.empty()) return sprintf("%s:%d", t, port);
  return "";
}

InviteResult newInvite(const std::string& role, const std::string& name, std::string user, int minutes,
                       std::string_view host, bool canUpload) {
  Invite inv;
  inv.Role = role;
  if (role == "guest") {
    if (user.empty()) user = addUser(name, "", canUpload).ID;
    // Loaded after addUser, so that a person made just above is found too.
    auto s = LoadState();
    const User* u = findUser(*s, user);
    if (!u) throw E("noUser");
    inv.User = u->ID;
    inv.Name = u->Name;
    inv.Folder = u->Folder;
    inv.CanUpload = u->CanUpload;
  } else {
    inv.CanUpload = true;
    inv.Name = name;
  }
  std::string h = joinHost(host);
  if (h.empty()) throw E("noTarnlumeIp");
  std::string token = newSecret(24);
  int64_t t = now();
  inv.ID = newSecret(6);
  inv.Hash = hashSecret(token);
  inv.Expires = t + int64_t(minutes) * 60;
  inv.Created = t;
  mutate([&](State& s) {
    // A new admin invitation replaces the admin invitations still waiting. Link codes carry the
    // role of their device, possibly also "admin", so the Kind test keeps them.
    if (role == "admin")
      std::erase_if(s.Invites, [](const Invite& i) { return i.Role == "admin" && i.Kind != "link"; });
    s.Invites.push_back(inv);
  });
  InviteResult res;
  // The token stands after "#", a part of the URL that browsers do not send to the server; the
  // page has to pass it on in the claim.
  res.URL = sprintf("http://%s/#i=%s", h, token);
  res.App = inviteAppLink()(h, token);
  res.Expires = inv.Expires;
  res.ID = inv.ID;
  res.Host = h;
  return res;
}

// The look-up, the new device and the removal of the invitation are one change, so two clients
// claiming the same ordinary invitation at once cannot both succeed. Any throw inside leaves the
// invitation unclaimed and no cookie set.
Device claimInvite(http::ResponseWriter& w, const std::string& token, const std::string& name,
                   const std::string& address, const std::string& role) {
  if (!allowClaim(address)) throw E("tooMany");
  std::string h = hashSecret(token), secret = newSecret(32);
  Device d;
  mutate([&](State& s) {
    int64_t t = now();
    auto matches = [&](const Invite& i) { return i.Hash == h && i.Kind != "link" && t < i.Expires; };
    auto it = std::find_if(s.Invites.rbegin(), s.Invites.rend(), matches);
    if (it == s.Invites.rend()) throw E(invExpired(s, h) ? "inviteExpired" : "badInvite");
    const Invite inv = *it;
    checkNetRole(inv.Role, role);
    const User* u = nullptr;
    if (inv.Role == "guest") {
      u = findUser(s, inv.User);
      if (!u) throw E("noUser");
    }
    d.ID = newSecret(6);
    d.Name = cleanName(inv.Role == "guest" ? inv.Name : name, "Phone");
    d.Role = inv.Role;
    d.Hash = hashSecret(secret);
    d.User = inv.User;
    // For a guest the person's present folder and upload right count, not the copies made when the
    // invitation was created.
    d.Folder = u ? u->Folder : inv.Folder;
    d.CanUpload = u ? u->CanUpload : inv.CanUpload;
    d.P2PPeer = inv.P2PPeer;
    d.Created = d.LastSeen = t;
    d.IP = address;
    // A "demo" invitation stays and can be claimed again until it expires.
    std::erase_if(s.Invites, [&](const Invite& i) { return matches(i) && i.Kind != "demo"; });
    s.Devices.push_back(d);
  });
  setCookie(w, d.ID + "." + secret, kSessionMaxAge);
  logf("配對完成：%s（%s，%s）", d.Name, d.Role, address);
  return d;
}

// Lets a signed-in device bring in another browser under its own identity. A fresh code replaces
// the device's earlier one, so at most one per device is waiting.
Json newLinkCode(const Device& d, const std::string& target) {
  Bases b = getBases();
  const std::string& base = target == "tarnlume" ? b.Tarnlume : b.Lan;
  if (base.empty()) throw E("noAddr_" + target);
  std::string token = newSecret(24);
  Invite inv;
  inv.ID = newSecret(6);
  inv.Kind = "link";
  inv.Hash = hashSecret(token);
  inv.Role = d.Role;
  inv.Device = d.ID;
  inv.Created = now();
  inv.Expires = inv.Created + kLinkCodeLife;
  mutate([&](State& s) {
    std::erase_if(s.Invites, [&](const Invite& i) { return i.Kind == "link" && i.Device == d.ID; });
    s.Invites.push_back(inv);
  });
  return Json{{"url", base + "#l=" + token}};
}

// Makes no new device: the new secret's hash joins those of the device the code belongs to, and
// the cookie carries that device's ID.
Device claimLink(http::ResponseWriter& w, const std::string& token, const std::string& address,
                 const std::string& role) {
  if (!allowClaim(address)) throw E("tooMany");
  std::string h = hashSecret(token), secret = newSecret(32);
  Device d;
  mutate([&](State& s) {
    int64_t t = now();
    auto matches = [&](const Invite& i) { return i.Hash == h && i.Kind == "link" && t < i.Expires; };
    auto it = std::find_if(s.Invites.rbegin(), s.Invites.rend(), matches);
    if (it == s.Invites.rend()) throw E("badInvite");
    std::string devID = it->Device;
    auto dev = std::find_if(s.Devices.rbegin(), s.Devices.rend(), [&](const Device& x) { return x.ID == devID; });
    if (dev == s.Devices.rend()) throw E("noDevice");
    // Tests the role the device has now, not the one noted in the link code.
    checkNetRole(dev->Role, role);
    dev->Hashes.push_back(hashSecret(secret));
    // Drops the oldest from the front: a sixth hash makes the size 6, and erasing up to end - 5
    // removes one. The device's first secret is in Hash and is not touched.
    if (dev->Hashes.size() > kMaxLinkSecrets)
      dev->Hashes.erase(dev->Hashes.begin(), dev->Hashes.end() - kMaxLinkSecrets);
    d = *dev;
    std::erase_if(s.Invites, matches);
  });
  setCookie(w, d.ID + "." + secret, kSessionMaxAge);
  return d;
}

void removeInvite(const std::string& id) {
  mutate([&](State& s) { std::erase_if(s.Invites, [&](const Invite& i) { return i.ID == id; }); });
}

Json apiClaim(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role) {
  Json body = readBody(r);
  return meReply(claimInvite(w, jstr(body, "secret"), jstr(body, "name"), address, role));
}

Json apiLinkClaim(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role) {
  Json body = readBody(r);
  return meReply(claimLink(w, jstr(body, "secret"), address, role));
}

namespace {

// Lifetime of an invitation from /rapi/admin/invite, in minutes.
int inviteMinutes(const std::string& role, const Json& body) {
  if (role == "admin") return 10;
  auto it = body.find("hours");
  if (it == body.end() || !it->is_number()) return 24 * 60;
  double h = std::trunc(it->get<double>());
  // Clamped while still a double, so a huge number cannot overflow the int. 0.5 hours is cut to 0
  // and raised to 1, giving 60 minutes; 500 becomes 168, giving 10080.
  return int(std::clamp(h, 1.0, 168.0)) * 60;
}

// Any role other than "admin" is treated as "guest". Outside docker mode a guest gets an account
// first, and madeAcct remembers it so that it can be taken back if the invitation fails.
void adminInvite(http::ResponseWriter& w, http::Request& r, const Device& caller) {
  Json body = readBody(r);
  std::string role = jstr(body, "role") == "admin" ? "admin" : "guest";
  std::string user = jstr(body, "user"), name = jstr(body, "name"), pass = jstr(body, "pass");
  bool canUpload = jbool(body, "canUpload");
  std::string madeAcct;
  if (role == "guest" && !dockerMode()) {
    auto ensured = inviteEnsureAcct(user, name, pass, canUpload, caller.Name);
    user = ensured.personID;
    madeAcct = ensured.madeAcct;
  }
  InviteResult res;
  try {
    res = newInvite(role, name, user, inviteMinutes(role, body), r.host, canUpload);
  } catch (...) {
    if (!madeAcct.empty()) {
      try {
        acctDelete(madeAcct);
      } catch (const std::exception& e) {
        // A failed clean-up is just logged, so that the caller still gets the error that stopped
        // the invitation.
        logf("錯誤：%v", e.what());
      }
    }
    throw;
  }
  if (role == "guest") res.Account = acctOfUser(user);
  // Set when an account was made for this invitation and the request gave no password for it.
  res.NoPass = !madeAcct.empty() && pass.empty();
  writeJSON(w, toJson(res));
}

}  // namespace

void registerInviteRoutes() {
  registerJoinRoutes();
  apiRoute("/rapi/link", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    Json body = readBody(r);
    // Any target but "tarnlume" becomes "lan", which keeps client text out of the error name built
    // in newLinkCode.
    writeJSON(w, newLinkCode(d, jstr(body, "target") == "tarnlume" ? "tarnlume" : "lan"));
  });
  apiRoute("/rapi/admin/invite", adminInvite);
  apiRoute("/rapi/admin/uninvite", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    removeInvite(jstr(readBody(r), "id"));
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
