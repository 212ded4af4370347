/*
 * Lets a paired device look after the other devices of its own person. myDevAPI picks the action
 * from the path; everything but the list needs POST and reads the body. Devices are limited by
 * samePerson and join requests by reqIsMine. The request test must come before denyJoin or
 * approveJoin, because those do not check whose request it is. The changes themselves are left to
 * the join, invitation, removal and code-login functions.
 */
#include "household/mydev.h"

#include <algorithm>
#include <optional>

#include "household/auth.h"
#include "household/devremove.h"
#include "household/invite.h"
#include "household/pin.h"
#include "household/qrlogin.h"
#include "household/show.h"
#include "household/space.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

// Devices of one person share a non-empty person key; a device without a person belongs
// with itself alone.
bool samePerson(const Device& a, const Device& b) {
  // An empty key in `b` alone also gives false, since `ka` is not empty in that comparison.
  std::string ka = a.personKey();
  return ka.empty() ? a.ID == b.ID : ka == b.personKey();
}

struct InviteFor {
  std::string role, user;
};
InviteFor inviteFor(const Device& d) {
  if (d.isAdmin()) return {"admin", ""};
  // A guest without a person is refused, because newInvite would make a new person for an empty
  // `user`.
  if (d.User.empty()) throw E("adminOnly");
  return {"guest", d.User};
}

// Unknown, answered and foreign requests all end in the same noRequest, so the caller cannot tell
// them apart.
PublicReq myRequest(const Device& d, const std::string& id) {
  for (auto& q : listJoins())
    if (q.ID == id && reqIsMine(d, q)) return q;
  throw E("noRequest");
}

void list(http::ResponseWriter& w, const Device& d) {
  std::vector<Device> mine;
  {
    auto s = LoadState();
    for (auto& o : s->Devices)
      if (samePerson(d, o)) mine.push_back(o);
  }
  std::vector<PublicDevice> pub;
  for (auto& o : mine) pub.push_back(publicDevice(o, d.ID));
  // Latest seen first; equal times keep their order in the state.
  std::stable_sort(pub.begin(), pub.end(), [](auto& a, auto& b) { return a.LastSeen > b.LastSeen; });
  Json devices = Json::array(), requests = Json::array();
  for (auto& p : pub) devices.push_back(toJson(p));
  for (auto& q : listJoins())
    if (reqIsMine(d, q)) requests.push_back(toJson(q));
  writeJSON(w, Json{{"devices", devices}, {"requests", requests}, {"canSelfApprove", !nasNameOf(d).empty()}});
}

void remove(http::ResponseWriter& w, const Device& d, const Json& body) {
  // A device of another person gives the same noDevice as a missing ID.
  auto gone = removeDeviceChecked(jstr(body, "id"), [&](const State&, const Device& t) {
    if (!samePerson(d, t)) throw E("noDevice");
  });
  if (!gone) throw E("noDevice");
  pinForget(gone->ID);
  logf("%s 移除了自己的裝置：%s", d.Name, gone->Name);
  Json out{{"ok", true}};
  if (gone->ID == d.ID) {
    // The caller removed itself, so its session cookie is cleared too.
    setCookie(w, "", 0);
    out["self"] = true;
  }
  writeJSON(w, out);
}

InviteResult invite(const Device& d, const http::Request& r, const std::string& name) {
  InviteFor f = inviteFor(d);
  return newInvite(f.role, name, f.user, 10, joinHost(r.host), d.CanUpload);
}

}  // namespace

// An empty account name on either side never matches; otherwise a device without an account could
// claim requests that carry none.
bool reqIsMine(const Device& d, const PublicReq& q) {
  if (q.NASUser.empty()) return false;
  std::string mine = nasNameOf(d);
  return !mine.empty() && sameName(mine, q.NASUser);
}

void myDevAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  if (path == "/rapi/mydev/list") return list(w, d);
  if (r.method != "POST") throw E("badMethod", "", 405);
  Json body = readBody(r);
  if (path == "/rapi/mydev/remove") {
    remove(w, d, body);
  } else if (path == "/rapi/mydev/invite") {
    InviteResult inv = invite(d, r, d.Name);
    logf("%s 產生了加入自己其他裝置的邀請", d.Name);
    writeJSON(w, Json{{"url", inv.URL}, {"app", inv.App}, {"expires", inv.Expires}});
  } else if (path == "/rapi/mydev/linkinvite") {
    std::string name = cleanName(jstr(body, "name"), "");
    if (name.empty()) name = "Tarnhold Connect";
    InviteResult inv = invite(d, r, name);
    if (inv.App.empty()) throw E("p2pNotReady");
    logf("連線小幫手：%s 用自己的身分邀請「%s」", d.Name, name);
    writeJSON(w, Json{{"link", inv.App}});
  } else if (path == "/rapi/mydev/deny") {
    PublicReq q = myRequest(d, jstr(body, "id"));
    denyJoin(q.ID);
    logf("%s 拒絕了自己的新裝置：%s", d.Name, q.Name);
    writeJSON(w, Json{{"ok", true}});
  } else if (path == "/rapi/mydev/approve") {
    PublicReq q = myRequest(d, jstr(body, "id"));
    Json params{{"id", q.ID}, {"name", jstr(body, "name")}, {"role", d.isAdmin() ? "admin" : "guest"}};
    // Naming the person keeps approveJoin from looking one up by account name or making a new one.
    if (!d.isAdmin()) params["user"] = d.User;
    Device nd = approveJoin(params);
    logf("%s 核准了自己的新裝置：%s", d.Name, nd.Name);
    writeJSON(w, Json{{"ok", true}, {"device", toJson(publicDevice(nd, d.ID))}});
  } else if (path == "/rapi/mydev/code") {
    writeJSON(w, approveByCode(d, jstr(body, "code"), !jbool(body, "go")));
  } else {
    throw E("badAction");
  }
}

}  // namespace th
