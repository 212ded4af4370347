/*
 * Recognises a returning client by its cookie, notes its visits, limits repeated attempts, and
 * renames or removes devices. Visits and attempt counts live in two in-memory tables, each under
 * its own mutex, and start empty with the process; the device records live in the saved state and
 * change through mutate.
 */
#include "household/auth.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "household/join.h"
#include "household/space.h"
#include "remote/seams.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/state.h"

namespace th {

namespace {

std::mutex seenMu;  // guards seen; taken without the state lock
std::unordered_map<std::string, SeenRec> seen;

struct ClaimRec {
  int64_t t = 0;
  int n = 0;
};
std::mutex claimMu;  // guards claims
std::unordered_map<std::string, ClaimRec> claims;

// Searches from the back, so of several records with one ID the last is used. The pointer is good
// until Devices grows or shrinks.
Device* lastWithID(State& s, std::string_view id) {
  for (auto it = s.Devices.rbegin(); it != s.Devices.rend(); ++it)
    if (it->ID == id) return &*it;
  return nullptr;
}

}  // namespace

std::optional<Device> deviceFromReq(const http::Request& r) {
  auto c = r.cookie(kSessionCookie);
  if (!c || c->empty()) return std::nullopt;
  size_t dot = c->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string id = c->substr(0, dot);
  std::string h = hashSecret(std::string_view(*c).substr(dot + 1));
  StatePtr s = LoadState();
  for (const Device& d : s->Devices) {
    // A mismatch moves on to the next record instead of ending the search, so records sharing an
    // ID each get their hashes tried.
    if (d.ID != id) continue;
    if (ctEqual(d.Hash, h)) return d;
    for (const std::string& x : d.Hashes)
      if (ctEqual(x, h)) return d;
  }
  return std::nullopt;
}

void setCookie(http::ResponseWriter& w, std::string_view value, int maxAge) {
  w.header().add("Set-Cookie", sprintf("th=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", value, maxAge));
}

void touchDevice(const Device& d, const std::string& address) {
  int64_t t = now();
  {
    std::lock_guard lk(seenMu);
    seen[d.ID] = SeenRec{t, address};
  }
  // With LastSeen 1000 and the same address, a visit at 1600 writes nothing and one at 1601 saves.
  if (t - d.LastSeen <= 600 && address == d.IP) return;
  try {
    mutate([&](State& s) {
      for (Device& x : s.Devices) {
        if (x.ID != d.ID) continue;
        x.LastSeen = t;
        x.IP = address;
      }
    });
  } catch (const std::exception&) {
    // The save has logged its failure; the in-memory table still shows the visit.
  }
}

std::optional<SeenRec> lastSeenOf(std::string_view id) {
  std::lock_guard lk(seenMu);
  auto it = seen.find(std::string(id));
  if (it == seen.end()) return std::nullopt;
  return it->second;
}

bool allowClaim(const std::string& key) {
  int64_t t = now();
  std::lock_guard lk(claimMu);
  auto [it, fresh] = claims.try_emplace(key, ClaimRec{t, 0});
  ClaimRec& rec = it->second;
  // A window begun at 1000 still counts at 1300 and restarts at 1301. Refused attempts raise n but
  // leave the start alone, so they don't lengthen the wait.
  if (t - rec.t > 300) rec = ClaimRec{t, 0};
  return ++rec.n <= 10;
}

bool lastAdminDevice(std::string_view id) {
  StatePtr s = LoadState();
  int admins = 0;
  bool found = false;
  for (const Device& d : s->Devices) {
    if (!d.isAdmin()) continue;
    admins++;
    if (d.ID == id) found = true;
  }
  return found && admins < 2;
}

void removeDevice(std::string_view id) {
  std::string peer;
  mutate([&](State& s) {
    // The peer is read before the erase, which destroys the record holding it.
    if (Device* d = lastWithID(s, id)) peer = d->P2PPeer;
    std::erase_if(s.Devices, [&](const Device& d) { return d.ID == id; });
  });
  if (peer.empty()) return;
  StatePtr s = LoadState();
  bool still = std::any_of(s->Devices.begin(), s->Devices.end(), [&](const Device& d) { return d.P2PPeer == peer; });
  if (!still) p2pRevoke(peer);
}

void setDevice(std::string_view id, const Json& body) {
  std::string person;
  mutate([&](State& s) {
    Device* d = lastWithID(s, id);
    if (!d) throw E("noDevice");
    if (std::string name = jstr(body, "name"); !name.empty()) d->Name = cleanName(name, d->Name);
    // Copied out because setUser has to run after mutate ends. If setUser then throws, the new
    // name is already saved.
    person = d->User;
  });
  if (person.empty() || !body.is_object()) return;
  Json changes = Json::object();
  // Just these two fields reach setUser; anything else in the body is dropped.
  for (const char* k : {"folder", "canUpload"})
    if (body.contains(k)) changes[k] = body[k];
  if (!changes.empty()) setUser(person, changes);
}

void authResetForTest() {
  {
    std::lock_guard lk(seenMu);
    seen.clear();
  }
  std::lock_guard lk(claimMu);
  claims.clear();
}

}  // namespace th
