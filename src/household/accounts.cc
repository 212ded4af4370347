/*
 * Keeps named password accounts in the shared state and serves the routes that manage them. Reads
 * take a snapshot from LoadState; changes go through mutate, whose callback looks the account up
 * again. An account and a person are separate records joined only by name, so creating one means
 * acctSet first and then a person with a home folder, and the account is taken back if the person
 * fails. The account routes refuse to work in docker mode.
 */
#include "household/accounts.h"

#include <atomic>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "household/pin.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

std::atomic<int64_t> derivations{0}, iterationsDone{0};

// The hashing here all passes through this function, so that acctWork can report how many
// derivations and iterations were spent.
std::string derive(std::string_view password, std::string_view salt, int64_t iter) {
  derivations++;
  iterationsDone += iter;
  return waHash(password, salt, iter);
}

const Account* findAcct(const State& s, std::string_view name) {
  for (auto& a : s.Accounts)
    if (sameName(a.Name, name)) return &a;
  return nullptr;
}

Account* findAcct(State& s, std::string_view name) {
  return const_cast<Account*>(findAcct(static_cast<const State&>(s), name));
}

void noContainer() {
  if (dockerMode()) throw E("badAction");
}

// Takes back an account made moments ago when the person behind it could not be made.
void dropAcct(std::string_view name) {
  // A failure is only logged: addPersonOrDrop calls this inside its catch block and must still
  // rethrow the first error.
  try {
    mutate([&](State& s) {
      std::erase_if(s.Accounts, [&](const Account& a) { return sameName(a.Name, name); });
    });
  } catch (const std::exception& e) {
    logf("錯誤：%v", e);
  }
}

// Returns "" when nobody matches; with several matches the last one wins.
std::string personIDByName(std::string_view name) {
  auto s = LoadState();
  std::string id;
  for (auto& u : s->Users)
    if (sameName(u.Name, name)) id = u.ID;
  return id;
}

// A new person for an account just made; the account is taken back when the person
// cannot be made.
std::string addPersonOrDrop(const std::string& name, bool canUpload) {
  try {
    return addUser(name, acctHome(name), canUpload).ID;
  } catch (...) {
    dropAcct(name);
    throw;
  }
}

}  // namespace

AcctWork acctWork() { return {derivations.load(), iterationsDone.load()}; }

// Judges the trimmed name, so " bob " passes and callers must trim before storing it. The leading
// dot and the listed characters are refused because acctHome also uses the name for a folder.
bool validAcctName(std::string_view raw) {
  std::string n = trimSpace(raw);
  if (n.empty() || runeCount(n) > 32 || n[0] == '.') return false;
  return n.find_first_of("/\\:*?\"<>|") == std::string::npos;
}

bool acctExists(std::string_view name) { return findAcct(*LoadState(), name) != nullptr; }

void acctAuth(std::string_view name, std::string_view password) {
  std::optional<Account> a;
  if (const Account* p = findAcct(*LoadState(), name)) a = *p;
  if (!a) {
    // An unknown name still costs one derivation and gives the same error as a wrong password, so
    // the reply does not tell which names exist.
    derive(password, "x", kAcctIter);
    throw E("acctBadLogin");
  }
  // Derives with the iteration count stored in the account, so hashes made under another kAcctIter
  // still match. acctSet moves an account to the current count.
  if (!ctEqual(derive(password, a->Salt, a->Iter), a->Hash)) throw E("acctBadLogin");
}

void acctSet(std::string_view rawName, std::string_view password, bool create) {
  std::string name = trimSpace(rawName);
  if (!validAcctName(name)) throw E("acctBadName");
  if (runeCount(password) < 6) throw E("passShort");
  // The minimum counts characters but this limit counts bytes: 85 three-byte characters (255
  // bytes) pass, 86 (258 bytes) do not.
  if (password.size() > 256) throw E("passLong");
  std::string salt = newSecret(16);
  // Derived before mutate, which keeps the slow hashing out of the state change. Whether the
  // account exists is decided inside, on the state being changed, and the errors are thrown before
  // anything is modified.
  std::string hash = derive(password, salt, kAcctIter);
  mutate([&](State& s) {
    Account* a = findAcct(s, name);
    if (create) {
      if (a) throw E("acctExists", a->Name);
      s.Accounts.push_back(Account{.Name = name, .Salt = salt, .Hash = hash, .Iter = kAcctIter, .Created = now()});
      return;
    }
    if (!a) throw E("acctNone", name);
    a->Salt = salt;
    a->Hash = hash;
    a->Iter = kAcctIter;
    a->Changed = now();
  });
}

void acctDelete(std::string_view name) {
  mutate([&](State& s) {
    for (auto it = s.Accounts.begin(); it != s.Accounts.end(); ++it) {
      if (!sameName(it->Name, name)) continue;
      // The owner's account cannot be removed; an empty OwnerNAS means there is no owner to
      // protect.
      if (!s.OwnerNAS.empty() && sameName(it->Name, s.OwnerNAS)) throw E("acctOwner");
      s.Accounts.erase(it);
      return;
    }
    throw E("acctNone", std::string(name));
  });
}

// Prefers an existing folder that sameName accepts, and creates one only when none matches.
// Returns "" without a base folder, for an invalid name or when creation fails; callers hand that
// result straight to addUser.
std::string acctHome(std::string_view rawName) {
  std::string base = baseDir(), name = trimSpace(rawName);
  if (base.empty() || !validAcctName(name)) return "";
  for (auto& e : dirNamesSorted(base)) {
    std::string p = joinPath(base, e);
    if (sameName(e, name) && isDirPath(p)) return p;
  }
  std::string p = joinPath(base, safeFolderName(name));
  mkdirAll(p, 0755);
  if (!isDirPath(p)) {
    logf("無法建立 %s 的資料夾：%v", name, errnoText(errno));
    return "";
  }
  return p;
}

std::vector<PublicAcct> listAccts() {
  auto s = LoadState();
  std::vector<PublicAcct> out;
  for (auto& a : s->Accounts) {
    PublicAcct p{.Name = a.Name, .Owner = !s->OwnerNAS.empty() && sameName(a.Name, s->OwnerNAS),
                 .Created = a.Created};
    for (auto& u : s->Users) {
      // The person is found by name, then devices by that person's ID, so an account without a
      // person shows no folder.
      if (!sameName(u.Name, a.Name)) continue;
      p.Folder = u.Folder;
      for (auto& d : s->Devices) p.Devices += d.User == u.ID;
    }
    if (p.Owner)
      for (auto& d : s->Devices) p.Devices += d.isAdmin();
    out.push_back(std::move(p));
  }
  return out;
}

void acctChangeOwn(const Device& d, std::string_view oldPass, std::string_view newPass) {
  noContainer();
  std::string name = nasNameOf(d);
  if (name.empty() || !acctExists(name)) throw E("acctNone", name);
  try {
    acctAuth(name, oldPass);
  } catch (const apiErr&) {
    // Only apiErr is turned into the old-password error; other exceptions pass through unchanged.
    throw E("acctOldWrong");
  }
  acctSet(name, newPass, false);
  logf("自己改密碼：%s", name);
}

std::string acctNameIfAny(const Device& d) {
  if (dockerMode()) return "";
  std::string name = nasNameOf(d);
  return !name.empty() && acctExists(name) ? name : "";
}

// Gives the name as the person record spells it, or "" when no account matches.
std::string acctOfUser(std::string_view personID) {
  if (dockerMode() || personID.empty()) return "";
  auto s = LoadState();
  const User* u = findUser(*s, personID);
  return u && !u->Name.empty() && findAcct(*s, u->Name) ? u->Name : "";
}

// A given person ID overrides rawName. The second field of the result is filled only when an
// account was created here; for an existing account it is "" and the password argument is ignored.
InviteAcct inviteEnsureAcct(std::string_view personID, std::string_view rawName, std::string_view password,
                            bool canUpload, std::string_view callerName) {
  std::string name(rawName), id(personID);
  if (!id.empty()) {
    auto s = LoadState();
    const User* u = findUser(*s, id);
    if (!u) throw E("noUser");
    name = u->Name;
  }
  name = trimSpace(name);
  if (name.empty()) throw E("needName");
  if (acctExists(name)) {
    if (id.empty()) id = personIDByName(name);
    // Calls addUser directly, because this account existed before and must not be dropped if the
    // person cannot be made.
    if (id.empty()) id = addUser(name, acctHome(name), canUpload).ID;
    return {id, ""};
  }
  // A generated password is neither returned nor logged, so the account needs a password reset
  // before anyone can log in with one.
  std::string pass = password.empty() ? newSecret(24) : std::string(password);
  // Checked before acctSet, so that a missing base folder leaves no account behind.
  if (baseDir().empty()) throw E("noBase");
  acctSet(name, pass, true);
  if (id.empty()) id = addPersonOrDrop(name, canUpload);
  logf("建立帳號：%s（邀請時，%s）", name, callerName);
  return {id, name};
}

bool lanOffNow() {
  auto s = LoadState();
  // The defaults are opposite: in docker mode LAN is on unless LanOff is set, elsewhere it is off
  // unless LanDirect is set.
  return dockerMode() ? s->LanOff : !s->LanDirect;
}

std::string personName(const Device& d) {
  auto s = LoadState();
  if (d.isAdmin()) return s->OwnerNAS.empty() ? d.Name : s->OwnerNAS;
  const User* u = d.User.empty() ? nullptr : findUser(*s, d.User);
  return u ? u->Name : d.Name;
}

namespace {

Json acctList() { return toJson(listAccts(), kEmptyArray); }

using AcctFn = void (*)(const Json& body, const std::string& name, const Device& caller);

// The owner's account routes: each changes something and answers the fresh list.
void acctRoute(const char* path, AcctFn fn) {
  apiRoute(path, [fn](http::ResponseWriter& w, http::Request& r, const Device& d) {
    noContainer();
    Json body = readBody(r);
    // If fn throws, no list is written; otherwise the list is read afterwards and shows the
    // change.
    fn(body, trimSpace(jstr(body, "name")), d);
    writeJSON(w, {{"ok", true}, {"items", acctList()}});
  });
}

}  // namespace

void registerAccountRoutes() {
  apiRoute("/rapi/admin/accounts", [](http::ResponseWriter& w, http::Request&, const Device&) {
    noContainer();
    writeJSON(w, {{"items", acctList()}});
  });
  acctRoute("/rapi/admin/account/add", [](const Json& b, const std::string& name, const Device& d) {
    if (baseDir().empty()) throw E("noBase");
    auto it = b.find("canUpload");
    // Only a JSON false turns uploading off; a missing field or the string "false" leaves it on.
    bool canUpload = it == b.end() || !it->is_boolean() || it->get<bool>();
    acctSet(name, jstr(b, "pass"), true);
    // Removing an account keeps its person, so one may already exist under this name. It is then
    // reused as it stands and canUpload has no effect.
    if (personIDByName(name).empty()) addPersonOrDrop(name, canUpload);
    logf("建立帳號：%s（%s）", name, d.Name);
  });
  acctRoute("/rapi/admin/account/pass", [](const Json& b, const std::string& name, const Device& d) {
    acctSet(name, jstr(b, "pass"), false);
    logf("重設帳號密碼：%s（%s）", name, d.Name);
  });
  acctRoute("/rapi/admin/account/remove", [](const Json&, const std::string& name, const Device& d) {
    acctDelete(name);
    logf("刪除帳號：%s（%s）；資料夾和已登入的裝置保留", name, d.Name);
  });
  // Registered without acctRoute, whose reply would include the whole account list; acctChangeOwn
  // makes the docker check itself.
  apiRoute("/rapi/me/password", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    Json b = readBody(r);
    acctChangeOwn(d, jstr(b, "old"), jstr(b, "new"));
    writeJSON(w, {{"ok", true}});
  });
}

}  // namespace th
