/*
 * Links household devices to peers of the peer-to-peer node and reports on that link. A claim
 * pairs and grants the peer, records its id on the device, and only then revokes the peer it
 * replaces. The admin view uses the recorded ids to put names to the node's peers. The remote
 * switch is kept in the shared state, and changing it wakes the p2pWake channel.
 */
#include <cstdlib>

#include "base/text.h"
#include "household/netrole.h"
#include "household/space.h"
#include "remote/netinfo.h"
#include "remote/p2p.h"
#include "remote/seams.h"
#include "remote/web.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {

using namespace std::chrono_literals;

Json p2pClaim(const Device& dev, const std::string& code) {
  velda::NodePtr node = p2pNode();
  velda::ManagerPtr m = p2pManager();
  if (!node || !m) throw E("p2pNotReady");
  velda::PeerRecord rec;
  try {
    // Parsing first turns away a malformed code before the pairing attempt, which may take up to
    // five seconds, and yields the peer id to record.
    rec = velda::ParsePairingCode(code);
  } catch (const std::exception&) {
    throw E("p2pBadCode");
  }
  std::string peer;
  try {
    peer = node->Pair(Context::withTimeout(Context::background(), 5s), code);
  } catch (const std::exception&) {
    throw E("p2pBadCode");
  }
  p2pGrant(*m, peer);
  // A failed save throws: pairing and grant stay for the next try, and the old phone keeps
  // its access until a claim is recorded.
  std::string old, name = dev.Name;
  // The device is looked up by id in the state being changed, so the old peer and the name are
  // current ones rather than those in dev.
  mutate([&](State& s) {
    for (auto& d : s.Devices)
      if (d.ID == dev.ID) {
        old = d.P2PPeer;
        name = d.Name;
        d.P2PPeer = rec.PeerID;
      }
  });
  // A phone claiming again keeps its peer id; revoking it would undo the grant just made.
  if (!old.empty() && old != rec.PeerID) p2pRevoke(old);
  logf("點對點連線：%s 認領完成（%s）", name, p2pShort(rec.PeerID));
  return p2pInfo();
}

Json p2pInfo() {
  Json o = {{"state", p2pStatus().state}, {"service", kP2PService}};
  if (velda::NodePtr node = p2pNode()) {
    o["peer"] = node->Host->ID().toString();
    // Without a code the reply simply lacks "code"; the other fields still go out.
    try {
      o["code"] = node->Code();
    } catch (const std::exception&) {
    }
    if (std::string web = p2pWebAddr(); !web.empty()) o["web"] = web;
  }
  return o;
}

bool p2pRemoteOff() { return LoadState()->P2POff; }

bool p2pHasPhones() {
  auto s = LoadState();
  for (auto& d : s->Devices)
    if (!d.P2PPeer.empty()) return true;
  return false;
}

void p2pSetRemote(bool on, bool tunnel) {
  if (!on) {
    // Switching off through the tunnel would cut the caller's own connection.
    if (tunnel) throw E("p2pSelfLock");
    auto s = LoadState();
    // With the LAN closed, switching off needs another way in, a non-empty tarnlumeIP. Outside
    // Docker the LAN counts as closed when LanDirect is false and listenMode is not "all".
    const bool lanClosed = dockerMode() ? s->LanOff : !(s->LanDirect || settings().listenMode == "all");
    if (lanClosed && tarnlumeIP().empty()) throw E("p2pNeeded");
  }
  mutate([&](State& s) { s.P2POff = !on; });
  logf("允許從外面連回家：%s", on ? "開啟" : "關閉");
  // Woken after the change, so whoever waits finds the new setting; a failed mutate throws before
  // this.
  chans().p2pWake.wake();
}

Json p2pAdminView() {
  bool remote = true;
  P2PStatus st = p2pStatus([&] { remote = !p2pRemoteOff(); });
  Json o = {{"state", st.state},  {"error", st.error},        {"since", st.since / 1'000'000'000},
            {"remote", remote},   {"net", netInfoView()}};
  velda::NodePtr node = p2pNode();
  if (!node) return o;
  const std::string relay = p2pRelayAddr();
  o["peer"] = node->Host->ID().toString();
  const char* web = std::getenv("TARNHOLD_P2P_WEB");
  // An unset variable gives null and must not be dereferenced; one set to empty counts as off.
  o["web"] = web && *web;
  o["webReady"] = !p2pWebAddr().empty();
  o["webErr"] = p2pWebErr();
  bool relayUp = false;
  std::vector<velda::PeerStatus> peers;
  try {
    // If this throws, the reply shows no relay and no peers; if only Status throws, the relay
    // answer already obtained stands.
    relayUp = !relay.empty() && node->RelayStatus(relay).ReservationActive;
    peers = node->Status();
  } catch (const std::exception&) {
    // The run ended under us: the node's answers are gone with it.
  }
  o["relay"] = relayUp;
  auto s = LoadState();
  Json list = Json::array();
  for (auto& p : peers) {
    Json e = {{"name", ""}, {"connected", p.Connected}, {"transport", p.Transport},
              {"who", ""},  {"whoName", ""},           {"whoKind", ""},
              {"remote", p.Connected ? p.Remote : ""}};
    // A peer that no device has claimed keeps its empty name and role. The admin test comes first,
    // so an admin device with a user set is still listed as owner.
    for (auto& d : s->Devices) {
      if (d.P2PPeer != p.ID) continue;
      e["name"] = d.Name;
      if (d.isAdmin()) {
        e["who"] = "owner";
        e["whoName"] = s->OwnerNAS;
        e["whoKind"] = "owner";
      } else if (!d.User.empty()) {
        const User* u = findUser(*s, d.User);
        e["who"] = d.User;
        e["whoName"] = u ? u->Name : "";
        e["whoKind"] = !s->DemoUser.empty() && d.User == s->DemoUser ? "demo" : "user";
      } else {
        e["who"] = "guest";
        e["whoName"] = "";
        e["whoKind"] = "guest";
      }
    }
    list.push_back(e);
  }
  o["peers"] = list;
  return o;
}

namespace {

void infoRoute(http::ResponseWriter& w, http::Request&, const Device&) { writeJSON(w, p2pInfo()); }

// What the claim route leaves to the router's gates: a claim that is not a POST from home.
void claimRoute(http::ResponseWriter&, http::Request& r, const Device&) {
  if (r.method != "POST") throw E("badMethod", "", 405);
  throw E("p2pAtHome");
}

void adminRoute(http::ResponseWriter& w, http::Request&, const Device&) { writeJSON(w, p2pAdminView()); }

void remoteRoute(http::ResponseWriter& w, http::Request& r, const Device&) {
  const bool on = jbool(readBody(r), "on");
  p2pSetRemote(on, clientIP(r) == kTunnelIP);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

bool p2pClaimAtHome(http::ResponseWriter& w, http::Request& r, const Device& d, const std::string& address,
                    const std::string& role) {
  // False means nothing was written and the request is left to the caller; claimRoute answers such
  // claims with an error. The address is tested as well as the role, so a tunnel request is
  // refused even under "lan".
  if (r.method != "POST" || role != "lan" || address == kTunnelIP) return false;
  writeJSON(w, p2pClaim(d, jstr(readBody(r), "code")));
  return true;
}

void registerRemoteRoutes() {
  apiRoute("/rapi/p2p/info", infoRoute);
  apiRoute("/rapi/p2p/claim", claimRoute);
  apiRoute("/rapi/admin/p2p", adminRoute);
  apiRoute("/rapi/admin/p2p/remote", remoteRoute);
  registerWebRoutes();
}

}  // namespace th
