/*
 * Carries a join request from sign-in to a paired device. createJoin checks the account and leaves
 * a pending request in the shared State, approveJoin or denyJoin records the answer on it, and the
 * waiting browser collects that answer through checkJoin. One secret runs through the whole path:
 * the browser holds it in its cookie, the request holds its hash, and approval copies that hash to
 * the new device. Requests are changed inside mutate and looked up again there, as they may have
 * changed since a snapshot was read.
 */
#include "household/join.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/text.h"
#include "files/paths.h"
#include "host/nas.h"
#include "household/auth.h"
#include "household/show.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int64_t kJoinLife = 86400;
// Seconds an approved or denied request stays collectable: an answer given at 1000 can be fetched
// up to 4599.
constexpr int64_t kAnswerLife = 3600;
constexpr size_t kMaxPending = 30;
constexpr size_t kMaxPendingPerIP = 3;

// Expires is the first second at which the request is dead, so setting it to 0 ends a request at
// once.
bool live(const JoinReq& q, int64_t t) { return t < q.Expires; }
bool livePending(const JoinReq& q, int64_t t) { return live(q, t) && q.Status == "pending"; }

bool isBadLogin(const apiErr& e) { return e.param.empty() && (e.code == "badLogin" || e.code == "acctBadLogin"); }

}  // namespace

// Only the first dot splits: "ab.cd.ef" gives "ab" and "cd.ef".
std::pair<std::string, std::string> joinCookie(const http::Request& r) {
  auto c = r.cookie("thj");
  if (!c) return {};
  auto dot = c->find('.');
  if (dot == std::string::npos) return {};
  return {c->substr(0, dot), c->substr(dot + 1)};
}

void setJoinCookie(http::ResponseWriter& w, std::string_view value, int maxAge) {
  // Added rather than set, since checkJoin can put the session cookie and this one in the same
  // response.
  w.header().add("Set-Cookie",
                 "thj=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                     "; HttpOnly; SameSite=Strict");
}

// The caller may preset fields such as NASUser in `q`; those assigned here are overwritten. The
// plain secret leaves only in the returned value. createJoin reads the new ID from the end of the
// list, so the request must be appended there.
std::string addJoinReqLocked(State& s, const std::string& name, const std::string& role, const std::string& address,
                             const std::string& ua, int64_t life, JoinReq q) {
  int64_t t = now();
  std::string secret = newSecret(32);
  q.ID = newSecret(6);
  q.Hash = hashSecret(secret);
  q.Name = name;
  q.Net = role;
  q.IP = address;
  q.UA = ua;
  q.Status = "pending";
  q.Created = t;
  q.Expires = t + life;
  s.Requests.push_back(q);
  return q.ID + "." + secret;
}

std::string joinUA(const http::Request& r) { return cutRunes(r.header.get("User-Agent"), 160); }

JoinReq* findJoin(State& s, std::string_view id, std::string_view secret) {
  return const_cast<JoinReq*>(findJoin(static_cast<const State&>(s), id, secret));
}

// The result points into the request list of `s`, so a caller must keep the snapshot, or stay
// inside mutate, while using it.
const JoinReq* findJoin(const State& s, std::string_view id, std::string_view secret) {
  if (id.empty()) return nullptr;
  std::string h = hashSecret(secret);
  int64_t t = now();
  for (auto& q : s.Requests)
    if (q.ID == id && q.Hash == h && live(q, t)) return &q;
  return nullptr;
}

std::string joinStatus(const http::Request& r) {
  const auto cookie = joinCookie(r);
  const std::string id = cookie.first, secret = cookie.second;
  auto s = LoadState();
  const JoinReq* q = findJoin(*s, id, secret);
  if (!q || (q->QR && q->Status == "pending")) return "";
  return q->Status;
}

std::string cleanName(std::string_view name, std::string_view fallback) {
  std::string n = trimSpace(name);
  if (hasControlChar(n)) throw E("badName");  // white space at the ends is only trimmed
  if (n.empty()) n = fallback;
  return cutRunes(n, 30);
}

Json createJoin(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role) {
  if (deviceFromReq(r)) throw E("alreadyPaired");
  Json body = readBody(r);
  std::string name = cleanName(jstr(body, "name"), "裝置");
  // Asked before nasAuth, so a locked address gets no further password attempt.
  if (waLocked(address)) throw E("loginLocked");
  std::string user = trimSpace(jstr(body, "user"));
  try {
    nasAuth(user, jstr(body, "pass"));
  } catch (const apiErr& e) {
    if (isBadLogin(e)) waFail(address);
    throw;
  }
  const auto cookie = joinCookie(r);
  const std::string cid = cookie.first, csecret = cookie.second;
  std::string ua = joinUA(r);
  std::string net, reqID, newCookie;
  mutate([&](State& s) {
    int64_t t = now();
    // A repeated sign-in from the same browser reuses its pending request: ID, secret, expiry and
    // network stay, so the cookie it has still fits. Clearing QR turns a QR-code request into a
    // sign-in request, which listJoins then shows. The limits below do not apply, as nothing is
    // added.
    if (JoinReq* q = findJoin(s, cid, csecret); q && q->Status == "pending") {
      q->Name = name;
      q->QR = false;
      if (!user.empty()) q->NASUser = user;
      net = q->Net;
      reqID = q->ID;
      return;
    }
    // Expired, answered and QR requests take no place. With three counted requests from one
    // address, its next one is refused even if the total is far below 30.
    size_t all = 0, mine = 0;
    for (auto& q : s.Requests)
      if (livePending(q, t) && !q.QR) {
        all++;
        if (q.IP == address) mine++;
      }
    if (all >= kMaxPending || mine >= kMaxPendingPerIP) throw E("tooMany");
    JoinReq extra;
    extra.NASUser = user;
    newCookie = addJoinReqLocked(s, name, role, address, ua, kJoinLife, extra);
    net = role;
    reqID = s.Requests.back().ID;
  });
  if (!newCookie.empty()) {
    setJoinCookie(w, newCookie, kJoinCookieAge);
    logf("加入要求：%s（%s，%s）", name, role, address);
  }

  // Signing in with the owner's account approves at once, but only for a local request outside
  // Docker, or from the LAN with an administrator account where nativeNAS() is not empty.
  bool ownerPlace = (!dockerMode() && isLocalRequest(r)) ||
                    (!nativeNAS().empty() && role == "lan" && nasIsAdmin(user));
  if (ownerPlace && !user.empty() && sameName(user, LoadState()->OwnerNAS)) {
    // A failed approval is only logged and does not fail the sign-in. The reply says pending even
    // after success; the browser learns the result from checkJoin.
    try {
      approveJoin(Json{{"id", reqID}, {"role", "admin"}, {"name", name}});
      logf("本人用管理員帳號登入，自動核准：%s", name);
    } catch (const std::exception& e) {
      logf("錯誤：%v", e.what());
    }
  }
  return Json{{"status", "pending"}, {"net", net}};
}

Json checkJoin(http::ResponseWriter& w, http::Request& r) {
  const auto cookie = joinCookie(r);
  const std::string id = cookie.first, secret = cookie.second;
  Json reply{{"status", "none"}};
  {
    // A pending request or a stale cookie changes nothing: answer from the snapshot, so a
    // polling browser never causes a save.
    auto s = LoadState();
    const JoinReq* q = findJoin(*s, id, secret);
    if (!q) {
      if (!id.empty()) setJoinCookie(w, "", 0);
      return reply;
    }
    if (q->Status == "pending") return Json{{"status", "pending"}, {"net", q->Net}};
  }
  std::string session;
  bool collected = false;
  mutate([&](State& s) {
    reply = Json{{"status", "none"}};
    session.clear();
    collected = false;
    JoinReq* q = findJoin(s, id, secret);
    if (!q) return;
    if (q->Status == "pending") {
      reply = Json{{"status", "pending"}, {"net", q->Net}};
      return;
    }
    if (q->Status == "approved") {
      auto dev = std::find_if(s.Devices.begin(), s.Devices.end(), [&](const Device& d) { return d.ID == q->Device; });
      if (dev != s.Devices.end()) {
        // The secret from the join cookie fits this device because approveJoin copied the
        // request's hash to it. If the device is gone by now, the status stays none.
        session = dev->ID + "." + secret;
        reply = Json{{"status", "approved"}, {"name", dev->Name}, {"role", dev->Role}};
      }
    } else if (q->Status == "denied") {
      reply = Json{{"status", "denied"}};
    }
    // An answer is handed out once: from here findJoin no longer returns this request.
    q->Expires = 0;
    collected = true;
  });
  if (!session.empty()) setCookie(w, session, kSessionMaxAge);
  if (collected || !id.empty()) setJoinCookie(w, "", 0);
  return reply;
}

std::vector<PublicReq> listJoins() {
  auto s = LoadState();
  int64_t t = now();
  std::vector<PublicReq> out;
  for (auto& q : s->Requests)
    if (livePending(q, t) && !q.QR) out.push_back({q.ID, q.Name, q.Net, q.IP, q.UA, q.NASUser, "", q.Created});
  return out;
}

int pendingJoins() { return int(listJoins().size()); }

Device approveJoin(const Json& params) {
  std::string id = jstr(params, "id"), role = jstr(params, "role");
  auto list = listJoins();
  auto it = std::find_if(list.begin(), list.end(), [&](const PublicReq& q) { return q.ID == id; });
  if (it == list.end()) throw E("noRequest");
  const PublicReq req = *it;
  if (req.Net == "guest") role = "guest";
  else if (role != "admin" && role != "guest") throw E("needRole");

  // A `canUpload` that is missing or not a boolean gives the default: true for a person made from
  // the signed-in account, false for one made from a typed name.
  auto uploadOr = [&](bool dflt) {
    auto c = params.find("canUpload");
    return c != params.end() && c->is_boolean() ? c->get<bool>() : dflt;
  };
  std::string person;
  if (role == "guest") {
    person = jstr(params, "user");
    std::string userName = jstr(params, "userName");
    // An explicit `user` wins. Otherwise the signed-in account picks the person of the same name
    // or, failing that, makes one with that account's home. A given `userName` skips this and
    // makes a new person below.
    if (person.empty() && !req.NASUser.empty() && userName.empty()) {
      auto s = LoadState();
      for (auto& u : s->Users)
        if (sameName(u.Name, req.NASUser)) person = u.ID;
      if (person.empty()) person = addUser(req.NASUser, nasHome(req.NASUser), uploadOr(true)).ID;
    }
    if (person.empty())
      person = addUser(cleanName(userName, cleanName(jstr(params, "name"), "")), "", uploadOr(false)).ID;
  }

  Device d;
  mutate([&](State& s) {
    int64_t t = now();
    // The list above is a copy, so the request may have expired or been answered since; this stops
    // a second device being made from one request.
    auto q = std::find_if(s.Requests.begin(), s.Requests.end(),
                          [&](const JoinReq& x) { return x.ID == id && livePending(x, t); });
    if (q == s.Requests.end()) throw E("noRequest");
    d = Device{};
    d.ID = newSecret(6);
    d.Name = cleanName(jstr(params, "name"), q->Name);
    d.Role = role;
    d.Hash = q->Hash;
    d.CanUpload = role == "admin";
    d.Created = d.LastSeen = t;
    d.IP = q->IP;
    if (role == "guest") {
      const User* u = findUser(s, person);
      if (!u) throw E("noUser");
      givePerson(d, *u);
    }
    s.Devices.push_back(d);
    q->Status = "approved";
    q->Device = d.ID;
    // Replaces the request's own expiry, which could be seconds away, so the browser has an hour
    // to collect the answer.
    q->Expires = t + kAnswerLife;
  });
  logf("核准加入：%s（%s）", d.Name, d.Role);
  return d;
}

void denyJoin(const std::string& id) {
  auto pendingIn = [&](const State& s) {
    int64_t t = now();
    return std::any_of(s.Requests.begin(), s.Requests.end(),
                       [&](const JoinReq& q) { return q.ID == id && livePending(q, t); });
  };
  if (!pendingIn(*LoadState())) return;
  mutate([&](State& s) {
    int64_t t = now();
    for (auto& q : s.Requests)
      if (q.ID == id && livePending(q, t)) {
        q.Status = "denied";
        q.Expires = t + kAnswerLife;
      }
  });
}

std::string newFolderName(std::string_view name) {
  std::string n = trimSpace(name);
  bool dotsOnly = n.find_first_not_of('.') == std::string::npos;
  if (n.empty() || RE2::PartialMatch(n, pat().badNameChars) || dotsOnly || runeCount(n) > 100 || n[0] == '.')
    throw E("badName");
  return n;
}

std::string makeFolder(const std::string& parent, const std::string& name) {
  std::string dir = resolveAllowed(parent);
  if (!isDir(dir)) throw E("noFolder");
  std::string n = newFolderName(name);
  std::string path = (hasSuffix(dir, "/") ? dir : dir + "/") + n;
  struct stat st{};
  // lstat does not follow links, so even a dangling symbolic link counts as taken.
  if (::lstat(path.c_str(), &st) == 0) throw E("exists");
  int rc;
  // A signal can interrupt the call, so it is tried again. Other failures end as noAccess,
  // including a folder that appeared since the check above.
  while ((rc = ::mkdir(path.c_str(), 0755)) != 0 && errno == EINTR) {
  }
  if (rc != 0) throw E("noAccess");
  return path;
}

void registerJoinRoutes() {
  apiRoute("/rapi/admin/requests", [](http::ResponseWriter& w, http::Request&, const Device&) {
    Json items = Json::array();
    for (auto& q : listJoins()) {
      if (!q.NASUser.empty()) q.Home = nasHome(q.NASUser);
      items.push_back(toJson(q));
    }
    writeJSON(w, Json{{"items", items}, {"ownerNas", LoadState()->OwnerNAS}, {"docker", dockerMode()}});
  });
  apiRoute("/rapi/admin/approve", [](http::ResponseWriter& w, http::Request& r, const Device& caller) {
    Device d = approveJoin(readBody(r));
    writeJSON(w, Json{{"ok", true}, {"device", toJson(publicDevice(d, caller.ID))}});
  });
  apiRoute("/rapi/admin/deny", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    denyJoin(jstr(readBody(r), "id"));
    writeJSON(w, Json{{"ok", true}});
  });
}

}  // namespace th
