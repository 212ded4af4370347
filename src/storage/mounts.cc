/*
 * Keeps people's SMB shares as records in the state, and their passwords either sealed in the
 * record or in a map that lives only as long as the process. Saving parses the typed address, logs
 * on to the server, tests the share, and only then writes the record. The network part runs
 * outside mutate, so the writing steps look the record up again by ID and owner instead of relying
 * on the earlier lookup. An ID that belongs to another person is answered like one that does not
 * exist, with smbGone.
 */
#include "storage/mounts.h"

#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/text.h"
#include "household/auth.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/seal.h"
#include "server/state.h"
#include "storage/smbpool.h"

namespace th {

namespace {

std::mutex memMu;  // guards memPass; held for one lookup or change
std::map<std::string, std::string> memPass;

// Hands out a copy, so the caller keeps no reference into the map once the lock is released.
std::optional<std::string> memGet(const std::string& id) {
  std::lock_guard lk(memMu);
  auto it = memPass.find(id);
  if (it == memPass.end()) return std::nullopt;
  return it->second;
}
void memSet(const std::string& id, const std::string& pass) {
  std::lock_guard lk(memMu);
  memPass[id] = pass;
}
void memErase(const std::string& id) {
  std::lock_guard lk(memMu);
  memPass.erase(id);
}

// An entry that is no object or that fromJson rejects is left out of the result but stays in the
// state, so one broken record does not hide the others.
std::vector<Mount> mountsIn(const State& s) {
  std::vector<Mount> out;
  if (!s.Mounts.is_array()) return out;
  for (const Json& j : s.Mounts) {
    if (!j.is_object()) continue;
    Mount m;
    try {
      fromJson(j, m);
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Go's host:port split: "host:port" with one colon or "[address]:port"; false otherwise.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // "[fe80::1]:445" gives fe80::1 and 445. "[fe80::1]" without a port returns false; parseSMBAddr
  // then takes the whole text as the host and strips the brackets.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = std::string(s.substr(1, end - 1));
    port = std::string(s.substr(end + 2));
    if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos) return false;
    return true;
  }
  // Splits at the last colon. If the host part still holds one, the text is a bare IPv6 address
  // such as fe80::1, which must not lose its end as a port.
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  host = std::string(s.substr(0, i));
  port = std::string(s.substr(i + 1));
  if (host.find(':') != std::string::npos || host.find_first_of("[]") != std::string::npos ||
      port.find_first_of("[]") != std::string::npos)
    return false;
  return true;
}

// Returns 0, the default port, for anything but one to nine digits; nine digits cannot overflow
// the sum.
int64_t readPort(std::string_view p) {
  if (p.empty() || p.size() > 9) return 0;
  int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string trimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Connects a tree and, with a sub-folder, checks it; the session is logged off in any case.
void testShare(const std::shared_ptr<smb::Server>& s, const std::string& share) {
  // Declared before the first return, so that a test without a share and a throw from connectTree
  // both end in logoff.
  struct Off {
    const std::shared_ptr<smb::Server>& s;
    ~Off() { s->logoff(); }
  } off{s};
  // Without a share, the logon that smbDial has already done is the whole test.
  if (share.empty()) return;
  size_t slash = share.find('/');
  // "Photos/2020/Trip" connects the tree Photos and checks the folder 2020/Trip. With no slash,
  // substr takes the whole text.
  std::string name = share.substr(0, slash);
  try {
    s->connectTree(name);
  } catch (const std::exception& e) {
    throwTreeErr(e, name);
  }
  if (slash == std::string::npos) return;
  // Stays false when stat throws, so a missing path and a plain file both end as noFolder.
  bool dir = false;
  try {
    dir = s->stat(name, share.substr(slash + 1)).dir;
  } catch (const std::exception&) {
  }
  if (!dir) throw E("noFolder");
}

// The port is compared as stored: 0 and an explicit 445 count as different, and the old password
// is then not carried over.
bool sameMachine(const Mount& a, const Mount& b) {
  return a.User == b.User && toLowerAscii(a.Host) == toLowerAscii(b.Host) && a.Port == b.Port;
}

}  // namespace

std::vector<Mount> myMounts(const Device& d) {
  std::string key = d.personKey();
  std::vector<Mount> out;
  if (key.empty()) return out;
  StatePtr s = LoadState();
  for (Mount& m : mountsIn(*s))
    if (m.Owner == key) out.push_back(std::move(m));
  return out;
}

Mount mountByID(const Device& d, const std::string& id) {
  if (!id.empty())
    for (Mount& m : myMounts(d))
      if (m.ID == id) return m;
  throw E("smbGone");
}

// The sealed password comes first; if vaultOpen yields nothing, the in-memory one is tried. The
// flag, not the text, tells whether a password is known, because an empty in-memory password
// counts as known.
std::pair<std::string, bool> mountPass(const Mount& m) {
  if (m.User.empty()) return {"", true};
  if (m.Remember && !m.Pass.empty()) {
    std::string p = vaultOpen(m.Pass);
    if (!p.empty()) return {p, true};
  }
  if (auto p = memGet(m.ID)) return {*p, true};
  return {"", false};
}

SMBAddr parseSMBAddr(std::string_view text) {
  std::string t = trimSpace(text);
  for (char& c : t)
    if (c == '\\') c = '/';
  std::string_view rest = t;
  if (rest.size() > 3 && rest.substr(0, 4) == "smb:") rest.remove_prefix(4);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) throw E("smbBadAddr");
  std::vector<std::string> parts = splitString(rest, "/");
  SMBAddr a;
  std::string host, port;
  if (splitHostPort(parts[0], host, port)) {
    a.host = host;
    a.port = readPort(port);
  } else {
    a.host = parts[0];
  }
  // Text made of brackets alone leaves an empty host, which the next check refuses.
  size_t b = a.host.find_first_not_of("[]"), e = a.host.find_last_not_of("[]");
  a.host = b == std::string::npos ? "" : a.host.substr(b, e - b + 1);
  if (a.host.empty() || a.host.find_first_of(" \t@") != std::string::npos) throw E("smbBadAddr");
  if (parts.size() > 1) a.share = parts[1];
  if (parts.size() > 2) {
    std::string sub;
    // Joins the remaining parts again: "nas/Photos/2020/Trip" gives the share Photos and the
    // sub-folder 2020/Trip.
    for (size_t i = 2; i < parts.size(); i++) sub += (i > 2 ? "/" : "") + parts[i];
    a.sub = trimChar(sub, '/');
  }
  return a;
}

Mount smbSave(const Device& d, const Json& body) {
  SMBAddr a = parseSMBAddr(jstr(body, "addr"));
  std::string share = !a.share.empty() && !a.sub.empty() ? a.share + "/" + a.sub : a.share;
  std::string id = jstr(body, "id");
  std::optional<Mount> old;
  // An ID in the body means an update. It must be one of the caller's own records, or this throws
  // before any connection is made.
  if (!id.empty()) old = mountByID(d, id);
  const std::string key = d.personKey();
  if (key.empty()) throw E("noUser");

  Mount m;
  m.ID = id.empty() ? newSecret(5) : id;
  m.Owner = key;
  m.Host = a.host;
  m.Port = a.port;
  m.Share = share;
  m.User = trimSpace(jstr(body, "user"));
  m.Domain = trimSpace(jstr(body, "domain"));
  m.Name = trimSpace(jstr(body, "name"));
  m.Created = now();
  if (m.Name.empty()) {
    // The default name is the last folder, "Trip" for "Photos/2020/Trip". Without a slash, rfind
    // gives npos, and npos + 1 is 0, so the whole share is taken.
    if (m.Share.empty()) m.Name = m.Host;
    else m.Name = m.Share.substr(m.Share.rfind('/') + 1);
  }
  if (runeCount(m.Name) > 60) throw E("badName");

  auto rem = body.find("remember");
  m.Remember = rem != body.end() && rem->is_boolean() && rem->get<bool>();
  std::string pass;
  // A "pass" string counts as given even when it is empty; only a body without one falls back on
  // the old password.
  auto p = body.find("pass");
  if (p != body.end() && p->is_string()) pass = p->get<std::string>();
  // A remembered password goes only to the machine and account it was given for.
  else if (old && sameMachine(*old, m)) pass = mountPass(*old).first;

  // smbUnlock uses the same claim key, so saves and unlocks of one person count together. It comes
  // before the dial, so a refused call never reaches the server.
  if (!allowClaim("smb:" + key)) throw E("tooMany");
  smbDrop(m.ID);
  testShare(smbDial(m, pass), m.Share);

  // Otherwise Pass stays empty, and storing the record without "remember" also removes a password
  // sealed earlier.
  if (m.Remember && !m.User.empty()) m.Pass = vaultSeal(pass);
  mutate([&](State& s) {
    if (!s.Mounts.is_array()) s.Mounts = Json::array();
    int owned = 0;
    for (Json& j : s.Mounts) {
      if (!j.is_object()) continue;
      if (jstr(j, "id") == m.ID) {
        if (jstr(j, "owner") != m.Owner) throw E("smbGone");
        // An update keeps the first creation time. m is captured by reference, so the returned
        // record shows it too.
        if (auto c = j.find("created"); c != j.end() && c->is_number_integer()) m.Created = c->get<int64_t>();
        j = toJson(m);
        return;
      }
      if (jstr(j, "owner") == m.Owner) owned++;
    }
    // Reached only by a record not yet in the list, so a person with 20 folders can still update
    // one but not add another.
    if (owned >= kMaxMounts) throw E("tooMany", "", 429);
    s.Mounts.push_back(toJson(m));
  });
  // Only once the record is stored, so that a refused save leaves no password behind.
  if (m.Remember || m.User.empty()) memErase(m.ID);
  else memSet(m.ID, pass);
  logf("網路資料夾：%s 新增／更新 %s（%s）", d.Name, m.Name, m.Host);
  return m;
}

void smbUnlock(const Device& d, const std::string& id, const std::string& pass, bool remember) {
  Mount m = mountByID(d, id);
  if (!allowClaim("smb:" + d.personKey())) throw E("tooMany");
  smbDrop(id);
  smbDial(m, pass)->logoff();
  memSet(id, pass);
  if (!remember || m.User.empty()) return;
  // Sealed before mutate, so that the state lock is not held during it.
  std::string sealed = vaultSeal(pass);
  const std::string key = d.personKey();
  mutate([&](State& s) {
    if (s.Mounts.is_array())
      for (Json& j : s.Mounts)
        if (j.is_object() && jstr(j, "id") == id && jstr(j, "owner") == key) {
          j["pass"] = sealed;
          j["remember"] = true;
          Mount back;
          fromJson(j, back);
          j = toJson(back);  // keys in the record's order
          return;
        }
    throw E("smbGone");
  });
}

void smbRemove(const Device& d, const std::string& id) {
  // Called for its throw: an ID of another person must not get as far as dropping that person's
  // connection or password.
  mountByID(d, id);
  smbDrop(id);
  memErase(id);
  const std::string key = d.personKey();
  mutate([&](State& s) {
    if (s.Mounts.is_array())
      for (auto it = s.Mounts.begin(); it != s.Mounts.end(); ++it)
        if (it->is_object() && jstr(*it, "id") == id && jstr(*it, "owner") == key) {
          s.Mounts.erase(it);
          return;
        }
    throw E("smbGone");
  });
}

void mountsOfUserRemovedLocked(State& s, const std::string& personKey) {
  if (!s.Mounts.is_array() || personKey.empty()) return;
  // Entries that are no objects are kept. The elements are moved out one by one, so s.Mounts must
  // be replaced right after the loop.
  Json kept = Json::array();
  for (Json& j : s.Mounts)
    if (!(j.is_object() && jstr(j, "owner") == personKey)) kept.push_back(std::move(j));
  s.Mounts = std::move(kept);
}

void smbMemPassResetForTest() {
  std::lock_guard lk(memMu);
  memPass.clear();
}

}  // namespace th
