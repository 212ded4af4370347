/*
 * Lets a new browser join the household through a short code that a paired device approves. joinQR
 * puts the hash of a fresh code on a join request and gives the clear code to the browser;
 * approveByCode hashes what the approver typed, finds the pending request with that hash and makes
 * a device from it, or a further identity through the twinAdd hook. The two meet only in the
 * shared request list, which both change inside mutate.
 */
#include "household/qrlogin.h"

#include <algorithm>

#include "base/clock.h"
#include "base/crypto.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/join.h"
#include "household/space.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

// Leaves out I, L, O, 0 and 1, which are easily misread. The 31 characters left give 31^8 codes,
// about 850 billion.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLen = 8;
constexpr size_t kMaxQRPerIP = 5;
constexpr int64_t kCodeApprovalLife = 3600;
constexpr int64_t kTwinApprovalLife = 600;

QRHooks defaultHooks() {
  QRHooks h;
  h.twinAdd = [](State&, const Device&, const std::string&, const std::string&) -> Device { throw E("noDevice"); };
  return h;
}

bool livePendingQR(const JoinReq& q, int64_t t) { return t < q.Expires && q.Status == "pending" && q.QR; }

}  // namespace

QRHooks& qrHooks() {
  static QRHooks h = defaultHooks();
  return h;
}

std::string newLoginCode() {
  std::string c;
  for (size_t i = 0; i < kCodeLen; i++) c += kCodeAlphabet[randomUniform(uint32_t(kCodeAlphabet.size()))];
  return c;
}

std::string normLoginCode(std::string_view code) {
  std::string out;
  for (char ch : code) {
    if (ch == '\t' || ch == ' ' || ch == '-') continue;
    // Only ASCII letters change, so "abcd-efgh" gives "ABCDEFGH". Other bytes stay and count
    // towards the length approveByCode checks.
    out += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
  }
  return out;
}

std::string loginLink(const std::string& code) {
  return "tarnhold://login?c=" + http::queryEscape(code) + "&id=" + http::queryEscape(serverID());
}

Json joinQR(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role) {
  Json body = readBody(r);
  std::string name = cleanName(jstr(body, "name"), "電腦");
  // Plain names, not a structured binding: the lambda below captures them.
  const auto cookieParts = joinCookie(r);
  const std::string& cid = cookieParts.first;
  const std::string& csecret = cookieParts.second;
  std::string code = newLoginCode(), codeHash = hashSecret(code);
  std::string ua = joinUA(r);
  std::string cookie;
  std::string link = loginLink(code);  // may save a new server ID: outside the mutate below
  mutate([&](State& s) {
    int64_t t = now();
    cookie.clear();
    // Asking again replaces the hash, so the browser's previous code stops working at once. A
    // pending request that is not a QR request just gains a code: its expiry stays and no cookie
    // is sent.
    if (JoinReq* q = findJoin(s, cid, csecret); q && q->Status == "pending") {
      q->Code = codeHash;
      q->CodeExp = t + kLoginCodeLife;
      if (q->QR) {
        q->Name = name;
        q->Expires = t + kQRJoinLife;
        cookie = cid + "." + csecret;
      }
      return;
    }
    // Refreshes have returned above, so the limit meets new requests alone; expired and decided
    // ones do not count.
    size_t mine = std::count_if(s.Requests.begin(), s.Requests.end(),
                                [&](const JoinReq& q) { return livePendingQR(q, t) && q.IP == address; });
    if (mine >= kMaxQRPerIP) throw E("tooMany");
    JoinReq extra;
    extra.QR = true;
    extra.Code = codeHash;
    extra.CodeExp = t + kLoginCodeLife;
    cookie = addJoinReqLocked(s, name, role, address, ua, kQRJoinLife, extra);
  });
  if (!cookie.empty()) setJoinCookie(w, cookie, kQRJoinCookieAge);
  return Json{{"code", code}, {"qr", link}, {"expires", kLoginCodeLife}};
}

Json approveByCode(const Device& approver, const std::string& code, bool peek) {
  std::string c = normLoginCode(code);
  if (c.size() != kCodeLen) throw E("badLoginCode");
  // A code of the wrong length has failed by now and costs no attempt. A peek and the approval
  // after it each count here.
  if (!allowClaim("logincode:" + approver.ID)) throw E("tooMany");
  std::string h = hashSecret(c);
  auto matching = [&](const JoinReq& q, int64_t t) {
    return q.Code == h && t < q.CodeExp && q.Status == "pending" && t < q.Expires;
  };
  if (peek) {
    auto s = LoadState();
    int64_t t = now();
    auto q = std::find_if(s->Requests.rbegin(), s->Requests.rend(), [&](const JoinReq& x) { return matching(x, t); });
    if (q == s->Requests.rend()) throw E("badLoginCode");
    return Json{{"name", q->Name}, {"ua", q->UA}, {"ip", q->IP}, {"twin", !q->TwinOf.empty()}};
  }
  Json reply;
  mutate([&](State& s) {
    int64_t t = now();
    size_t idx = s.Requests.size();
    // Searches again from the end, in the same order as the peek, because the request may have
    // expired or been decided since then. idx stays at the list size when nothing matches.
    for (size_t i = s.Requests.size(); i-- > 0;)
      if (matching(s.Requests[i], t)) {
        idx = i;
        break;
      }
    if (idx == s.Requests.size()) throw E("badLoginCode");
    std::string devID;
    int64_t life = kCodeApprovalLife;
    if (s.Requests[idx].TwinOf.empty()) {
      const JoinReq& q = s.Requests[idx];
      Device d;
      d.ID = newSecret(6);
      d.Name = q.Name;
      d.Role = approver.Role;
      d.Hash = q.Hash;
      d.User = approver.User;
      d.Folder = approver.Folder;
      d.CanUpload = approver.CanUpload;
      d.Created = d.LastSeen = t;
      d.IP = q.IP;
      // For a person the User record wins over the approver's own copies, which remain only if
      // that record is not found.
      if (approver.isAdmin()) {
        d.CanUpload = true;
      } else if (const User* u = findUser(s, approver.User)) {
        d.Folder = u->Folder;
        d.CanUpload = u->CanUpload;
      }
      s.Devices.push_back(d);
      devID = d.ID;
      reply = Json{{"ok", true}, {"name", d.Name}};
    } else {
      std::string twinOf = s.Requests[idx].TwinOf;
      auto dev = std::find_if(s.Devices.rbegin(), s.Devices.rend(), [&](const Device& x) { return x.ID == twinOf; });
      if (dev == s.Devices.rend()) throw E("badLoginCode");
      // A copy, because twinAdd may grow s.Devices and leave a reference into it dangling.
      Device target = *dev;
      devID = qrHooks().twinAdd(s, target, approver.Role, approver.User).ID;
      life = kTwinApprovalLife;
      reply = Json{{"ok", true}, {"name", s.Requests[idx].Name}, {"twin", true}};
    }
    // idx is used again after the hook, so twinAdd must not remove or reorder requests.
    JoinReq& q = s.Requests[idx];
    q.Status = "approved";
    q.Device = devID;
    // An approved request loses its code, which makes the code single-use. Expires now runs from
    // the approval and replaces the earlier limit.
    q.Code.clear();
    q.CodeExp = 0;
    q.Expires = t + life;
  });
  logf("%s 掃描登入了新裝置：%s", approver.Name, jstr(reply, "name"));
  return reply;
}

}  // namespace th
