/*
 * Gives a companion app its place in the household: a paired device asks for a short-lived code,
 * the app trades that code for a device record and a session cookie, and its later calls arrive at
 * one router that picks the work by path. Secrets are handed out raw in the reply that makes them,
 * while the state keeps their hashes. Reads take a LoadState snapshot and changes go through
 * mutate, where the device is looked up again by ID because the Device passed in is a copy from
 * earlier.
 */
#include "household/appapi.h"

#include <unistd.h>

#include <ctime>
#include <functional>

#include "ai/phonecap.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "household/auth.h"
#include "media/albjson.h"
#include "media/albsync.h"
#include "household/backup.h"
#include "files/bkdirs.h"
#include "household/invite.h"
#include "household/netrole.h"
#include "household/pin.h"
#include "household/privacy.h"
#include "household/share.h"
#include "household/qrlogin.h"
#include "household/show.h"
#include "household/space.h"
#include "household/twin.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int kAppCodeLife = 300;
constexpr int64_t kMiB = 1 << 20;
// A longer list is refused whole, not cut short. One entry can cost many file lookups, since
// bkExists walks the numbered variants of a name.
constexpr size_t kVerifyMax = 2000;

std::string hostName() {
  // Zeroed, with the last byte kept back from the call, so a name that fills the buffer still ends
  // in a null.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string addrPart(const std::string& hostPort) { return hostPort.substr(0, hostPort.find(':')); }

// The body as a JSON value, read through a limit; anything that does not decode is badAction.
Json appBody(http::Request& r, int64_t limit) { return decodeBody(r, limit); }

constexpr int64_t kAlbumsBody = 64 * kMiB, kAlbumsMapBody = 8 * kMiB, kCaptionBody = 4 * kMiB;

// Runs a streaming decoder over an album body. A body announced over the limit is not read
// at all (the connection closes after the refusal); one cut at the limit fails to decode.
bool albumBody(http::ResponseWriter& w, http::Request& r, int64_t limit,
               const std::function<bool(http::BodyReader&)>& decode) {
  if (r.contentLength > limit) {
    // Left open, the connection would still carry the unread body in front of the next request.
    w.header().set("Connection", "close");
    return false;
  }
  return decode(*r.body);
}

// The pointer leads into `s`: it is good while the caller holds that snapshot, and inside mutate
// until Devices grows or shrinks.
const Device* findDev(const State& s, const std::string& id) {
  for (auto& d : s.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

// A fresh key for the caller's field (AppKey or BkKey); the rest of its group loses theirs.
std::string newGroupKey(const Device& d, std::string Device::*field) {
  if (!d.App) throw E("badAction");
  std::string key = newSecret(32);
  mutate([&](State& s) {
    const Device* me = findDev(s, d.ID);
    if (!me) throw E("noDevice");
    const std::string twin = me->Twin;
    // With A and B sharing a twin value, a new key for A stores A's hash and empties B's field, so
    // B's old key stops matching. A device with an empty twin value changes its own record alone.
    for (auto& x : s.Devices) {
      if (x.ID == d.ID) x.*field = hashSecret(key);
      else if (!twin.empty() && x.Twin == twin) (x.*field).clear();
    }
  });
  return key;
}

Json verify(http::Request& r, const Device& caller) {
  Json body = appBody(r, 4 * kMiB);
  // A body without items counts as an empty list and gets an empty answer.
  Json items = body.is_object() && body.contains("items") ? body["items"] : Json::array();
  if (!items.is_array()) throw E("badAction");
  if (items.size() > kVerifyMax) throw E("badAction");
  Device d = twinBackupDev(caller);
  std::string root = userRoot(d);
  if (root.empty() || !isDirPath(root)) throw E("noFolder");
  const std::string dir = phoneBackupDir(root, phonePlat(r));
  Json out = Json::array();
  for (auto& it : items) {
    std::string name = it.is_object() ? jstr(it, "name") : "";
    int64_t total = it.is_object() ? jint(it, "total") : 0, t = it.is_object() ? jint(it, "time") : 0;
    name = bkBaseName(name);
    if (name.empty() || name[0] == '.' || t <= 0) {
      // The answers carry no names, so position is what ties them to the items; an unusable entry
      // still needs its false.
      out.push_back(false);
      continue;
    }
    // The month folder comes from the item's time, as it does for an upload, so both must send the
    // same time. A numbered variant of the name counts too when its size is equal.
    out.push_back(bkExists(joinPath(dir, bkMonth(t)), name, total));
  }
  return Json{{"exists", out}};
}

}  // namespace

std::string serverID() {
  if (std::string id = LoadState()->ServerID; !id.empty()) return id;
  std::string made = newSecret(12);
  // Two first calls can each make an ID; the one that enters mutate second finds the field filled
  // and leaves it. That is why the stored value is read back below instead of returning `made`.
  mutate([&](State& s) {
    if (s.ServerID.empty()) s.ServerID = made;
  });
  return LoadState()->ServerID;
}

std::string mdnsHostOf(std::string_view hostname) {
  // If the pattern accepts the label, "NAS-1.home.lan" becomes "nas-1.local"; a name without a dot
  // is taken whole.
  std::string label(hostname.substr(0, hostname.find('.')));
  if (!RE2::FullMatch(label, pat().mdnsLabel)) return "";
  label = toLowerAscii(label);
  if (label == "localhost") return "";
  return label + ".local";
}

std::string mdnsHost() {
  std::string h = hostName();
  return h.empty() ? "" : mdnsHostOf(h);
}

bool isTarnlumeAddr(std::string_view ip) {
  auto s = LoadState();
  // The final dot keeps the text test on whole address parts: a stored prefix "10.1.2" without it
  // would also match 10.1.20.5.
  std::string owner = s->OwnerNet.empty() ? "10.100.0." : s->OwnerNet;
  std::string guest = s->GuestNet.empty() ? "10.100.255." : s->GuestNet;
  return hasPrefix(ip, owner) || hasPrefix(ip, guest);
}

Json appHello() {
  Json m = {{"tarnhold", true}, {"id", serverID()}, {"port", settings().port}};
  std::string name = LoadState()->SiteName;
  if (name.empty()) {
    name = mdnsHost();
    // Drops the six characters of ".local", so "nas-1.local" is shown as "nas-1".
    if (hasSuffix(name, ".local")) name.resize(name.size() - 6);
  }
  if (name.empty() && !dockerMode()) name = hostName();
  if (!name.empty()) m["name"] = name;
  if (std::string fp = tlsSetup().fingerprint; !fp.empty()) m["tls"] = fp;
  std::string h = joinHost("");
  if (!h.empty() && !isTarnlumeAddr(addrPart(h))) m["lan"] = "http://" + h + "/";
  return m;
}

Json appLinkCode(const http::Request& r, const Device& d) {
  auto st = LoadState();
  // In container mode LanOff alone decides. Elsewhere either LanDirect or a listen mode of "all"
  // is enough, so both must be missing for a refusal.
  if (dockerMode() ? st->LanOff : (!st->LanDirect && settings().listenMode != "all")) throw E("appNeedLan");
  st.reset();
  std::string h = joinHost(r.host);
  if (h.empty() || isTarnlumeAddr(addrPart(h))) throw E("noAddr_lan");
  const std::string base = "http://" + h + "/";
  const std::string secret = newSecret(24);
  const int64_t t = now();
  Invite inv{.ID = newSecret(6), .Kind = "app", .Hash = hashSecret(secret), .Role = d.Role, .Device = d.ID};
  inv.Expires = t + kAppCodeLife;
  inv.Created = t;
  mutate([&](State& s) {
    // Besides this device's earlier app code, expired invites of every kind are dropped here. One
    // whose Expires equals t is already over, the same rule claimApp applies.
    std::vector<Invite> kept;
    for (auto& i : s.Invites)
      if (!(i.Kind == "app" && i.Device == d.ID) && i.Expires > t) kept.push_back(i);
    kept.push_back(inv);
    s.Invites = std::move(kept);
  });
  // Keys in sorted order: fp, id, n, qv, s, u.
  std::vector<std::pair<std::string, std::string>> q;
  const std::string fp = tlsSetup().fingerprint;
  if (!fp.empty()) q.emplace_back("fp", fp);
  q.emplace_back("id", serverID());
  const int port = settings().port;
  if (std::string n = mdnsHost(); !n.empty()) q.emplace_back("n", sprintf("http://%s:%d/", n, port));
  if (std::string qv = tarnlumeIP(); !qv.empty()) q.emplace_back("qv", sprintf("http://%s:%d/", qv, port));
  q.emplace_back("s", secret);
  q.emplace_back("u", base);
  std::string qs;
  // The values are escaped because the addresses among them hold colons and slashes; the keys are
  // fixed plain letters.
  for (auto& [k, v] : q) qs += (qs.empty() ? "" : "&") + k + "=" + http::queryEscape(v);
  // "expires" is a lifetime in seconds, not a point in time, so the reader's clock need not agree
  // with the server's.
  return Json{{"qr", "tarnhold://pair?" + qs}, {"base", base}, {"expires", kAppCodeLife}};
}

Device claimApp(http::ResponseWriter& w, const std::string& secret, const std::string& name,
                const std::string& address) {
  // Counted by address before the secret is looked at, so wrong secrets and good claims draw on
  // the same allowance.
  if (!allowClaim(address)) throw E("tooMany");
  const std::string session = newSecret(32), h = hashSecret(secret);
  std::string devName = trimSpace(name);
  if (devName.empty()) devName = "iPhone App";
  devName = cutRunes(devName, 30);
  const int64_t t = now();
  Device made;
  mutate([&](State& s) {
    int found = -1;
    for (int i = int(s.Invites.size()) - 1; i >= 0 && found < 0; --i) {
      const Invite& inv = s.Invites[i];
      if (inv.Kind == "app" && inv.Expires > t && ctEqual(inv.Hash, h)) found = i;
    }
    if (found < 0) throw E("badInvite");
    const Device* from = findDev(s, s.Invites[found].Device);
    if (!from) throw E("noDevice");
    // `from` points into s.Devices, so its fields are copied before the push_back below, which may
    // move the vector's storage.
    made = Device{.ID = newSecret(6), .Name = devName, .Role = from->Role, .Hash = hashSecret(session),
                  .User = from->User, .Folder = from->Folder, .CanUpload = from->CanUpload};
    made.Created = made.LastSeen = t;
    made.IP = address;
    made.App = true;
    // Erasing the invite in the same mutate that adds the device makes a code good for one claim.
    s.Invites.erase(s.Invites.begin() + found);
    s.Devices.push_back(made);
  });
  // Set after mutate has returned, so a claim that throws leaves no cookie. deviceFromReq splits
  // this value at its first dot.
  setCookie(w, made.ID + "." + session, kSessionMaxAge);
  logf("App 配對完成：%s（%s）", made.Name, address);
  return made;
}

Json apiAppClaim(http::ResponseWriter& w, http::Request& r, const std::string& address) {
  Json body = readBody(r);
  Device d = claimApp(w, jstr(body, "secret"), jstr(body, "name"), address);
  return Json{{"ok", true}, {"me", toJson(publicDevice(d, d.ID))}};
}

void appUnlock(const Device& d, const std::string& key) {
  if (appKeyIsTwins(d, key)) throw E("appKeyOther");
  std::string stored;
  {
    auto s = LoadState();
    const Device* cur = findDev(*s, d.ID);
    if (cur && cur->App) stored = cur->AppKey;
  }
  // An absent key is refused ahead of allowClaim and so uses up no attempt.
  if (stored.empty() || key.empty()) throw E("appNoKey");
  if (!allowClaim("appkey:" + d.ID)) throw E("tooMany");
  if (!ctEqual(hashSecret(key), stored)) throw E("appNoKey");
  pinTouch(d);
}

bool appBackupKeyOK(const Device& d, const std::string& key) {
  if (key.empty()) return false;
  // Goes by the current record, so a key replaced since `d` was copied no longer matches.
  auto s = LoadState();
  const Device* cur = findDev(*s, d.ID);
  if (!cur || !cur->App || cur->BkKey.empty()) return false;
  return ctEqual(hashSecret(key), cur->BkKey);
}

void appAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  // The path must begin with this prefix, which is cut by length: "/rapi/app/albums/map" leaves
  // "albums/map".
  const std::string sub = path.substr(std::string_view("/rapi/app/").size());
  if (sub == "key") {
    std::string key = newGroupKey(d, &Device::AppKey);
    logf("App 開啟 Face ID 解鎖：%s", d.Name);
    return writeJSON(w, Json{{"key", key}});
  }
  if (sub == "keyoff") {
    // Clears the caller's own key; unlike newGroupKey, it leaves the twin's key alone.
    mutate([&](State& s) {
      for (auto& x : s.Devices)
        if (x.ID == d.ID) x.AppKey.clear();
    });
    return writeJSON(w, Json{{"ok", true}});
  }
  if (sub == "bkey") return writeJSON(w, Json{{"key", newGroupKey(d, &Device::BkKey)}});
  if (sub == "link") return writeJSON(w, appLinkCode(r, d));
  if (sub == "verify") return writeJSON(w, verify(r, d));
  if (sub == "backup") return writeJSON(w, appBackup(r, d));
  // The album bodies hold whole phone libraries: they are read straight into the records.
  if (sub == "albums") {
    albIn in;
    if (!albumBody(w, r, kAlbumsBody, [&](http::BodyReader& b) { return decodeAlbIn(b, kAlbumsBody, in); }))
      throw E("badAction");
    // The answer is written out after the album lock is released, straight from the stored lists.
    const AlbSyncReply reply = albumsSyncReply(d, in.Name, in.Albums);
    // Headers have to be set before writeHeader. Once status 200 is out, a failure while streaming
    // can no longer become an error reply.
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    return reply.write([&](std::string_view s) { w.write(s); });
  }
  if (sub == "albums/map") {
    albMapBody in;
    if (!albumBody(w, r, kAlbumsMapBody, [&](http::BodyReader& b) { return decodeAlbMap(b, kAlbumsMapBody, in); }))
      throw E("badAction");
    return writeJSON(w, albumsMap(d, in.Items));
  }
  if (sub == "aicap" || sub == "aiclaim") {
    std::vector<aiCapItem> items;
    std::string by;
    try {
      Json body = appBody(r, kCaptionBody);
      if (!body.is_object()) throw E("badAction");
      fromJson(body.value("items", Json()), items);
      fromJson(body.value("by", Json()), by);
    } catch (const http::ClientGone&) {
      // This handler must stay ahead of the general one, which would report a dropped connection
      // as badAction.
      throw;
    } catch (const std::exception&) {
      throw E("badAction");
    }
    return writeJSON(w, sub == "aicap" ? aiBackupSave(d, items, by) : aiClaim(d, items));
  }
  throw E("badAction");
}

void registerAppRoutes() {
  albumHooks().shareTargets = shareTargets;
  albumHooks().nasNameOf = nasNameOf;
  albumHooks().familyFolders = familyFolders;
  albumHooks().baseDir = baseDir;
  pinHooks().appUnlock = appUnlock;
  qrHooks().twinAdd = twinAddLocked;
}

}  // namespace th
