#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/aiset.h"
#include "ai/houseai.h"
#include "base/clock.h"  // now(): Unix seconds through the replaceable clock
#include "base/json.h"
#include "household/records.h"

// The household record kept in <data>/state.json. Keys are written in the order below;
// records of subsystems that keep their own types elsewhere stay raw JSON here.
namespace th {

struct State {
  std::string Base;
  std::vector<User> Users;
  std::vector<Share> Shares;
  std::string ServerID;
  std::optional<HousePolicy> Policy;
  std::string DemoUser, DemoSecret;
  std::map<std::string, int64_t> DemoPeers;
  bool P2POff = false, P2PWeb = false;
  std::string SiteName;
  bool LanDirect = false, UpdAutoOff = false, UpdBeta = false;
  std::map<std::string, std::string> RelStable;
  std::vector<int64_t> RelBeta;
  bool LanMig = false;
  std::vector<std::string> HomeNets;
  bool HomeAny = false;
  std::string Lang, OwnerNet, GuestNet;
  std::optional<Owner> Own;  // "owner": null until a first owner setting is written
  std::vector<Device> Devices;
  std::vector<Invite> Invites;
  std::vector<InvGone> InvGoneList;
  std::vector<JoinReq> Requests;
  bool AIHouse = false;
  std::map<std::string, AISet> AI;  // person key -> assistant settings
  std::optional<::th::HouseAI> HouseAI;  // "houseAI": null until first changed
  Json Mounts;   // network folders
  std::string OwnerNAS;
  bool LanOff = false, SocialDL = false;
  std::map<std::string, PinRec> Pins;
  Json Booms;    // person key -> armed self-destruct
  std::optional<WebAdmin> WebAdm;
  std::vector<Account> Accounts;
  Json Mirror, Smart;
  bool AclFixed277 = false;
  Json extra;  // keys this version does not know, written back unchanged

  template <class V> void visit(V& v) {
    v("base", Base); v("users", Users); v("shares", Shares); v("serverId", ServerID, kOmitEmpty);
    v("policy", Policy, kOmitEmpty); v("demoUser", DemoUser, kOmitEmpty); v("demoSecret", DemoSecret, kOmitEmpty);
    v("demoPeers", DemoPeers, kOmitEmpty); v("p2pOff", P2POff, kOmitEmpty); v("p2pWeb", P2PWeb, kOmitEmpty);
    v("siteName", SiteName, kOmitEmpty); v("lanDirect", LanDirect); v("updAutoOff", UpdAutoOff, kOmitEmpty);
    v("updBeta", UpdBeta, kOmitEmpty); v("relStable", RelStable, kOmitEmpty); v("relBeta", RelBeta, kOmitEmpty);
    v("lanMig", LanMig, kOmitEmpty); v("homeNets", HomeNets, kOmitEmpty); v("homeAny", HomeAny, kOmitEmpty);
    v("lang", Lang); v("ownerNet", OwnerNet, kOmitEmpty); v("guestNet", GuestNet, kOmitEmpty); v("owner", Own);
    v("devices", Devices); v("invites", Invites); v("invGone", InvGoneList, kOmitEmpty); v("requests", Requests);
    v("aiHouse", AIHouse); v("ai", AI, kOmitEmpty); v("houseAI", HouseAI, kOmitEmpty); v("mounts", Mounts, kOmitEmpty);
    v("ownerNas", OwnerNAS, kOmitEmpty); v("lanOff", LanOff, kOmitEmpty); v("socialDL", SocialDL, kOmitEmpty);
    v("pins", Pins, kOmitEmpty); v("booms", Booms, kOmitEmpty); v("webAdmin", WebAdm, kOmitEmpty);
    v("accounts", Accounts, kOmitEmpty); v("mirror", Mirror, kOmitEmpty); v("smart", Smart, kOmitEmpty);
    v("aclFixed277", AclFixed277, kOmitEmpty);
  }

  Owner& owner() {  // creates the record on first write
    if (!Own) Own.emplace();
    return *Own;
  }
};

using StatePtr = std::shared_ptr<const State>;

// The shared record, loaded on first use. Snapshots are immutable and may be kept
// without a lock; a later mutate publishes a new one.
StatePtr LoadState();

// Runs `change` on a copy of the record under the state lock, saves it and only then
// publishes it. An exception from `change` propagates and leaves file and record as they
// were; a failed save throws (after logging "設定檔存不進去：%v") and publishes nothing.
// `change` must not call LoadState or mutate.
void mutate(const std::function<void(State&)>& change);

// A command-line process that only reads the state: loading never saves, links or renames.
void stateSetReadOnly(bool ro);
// Drops the cached record so the next LoadState reads the file again (tests only).
void stateResetForTest();
std::string statePath();

// Encodes the record as the file holds it (two-space indent, keys in table order).
std::string encodeState(const State& s);
// Drops expired invites (remembering non-app ones for 14 days), old invGone entries and
// expired join requests, as every save does.
void pruneState(State& s, int64_t t);

std::string newSecret(size_t n);           // n random bytes as unpadded URL-safe base64
std::string hashSecret(std::string_view);  // lower-case hex SHA-256
std::string getLang();                     // the household language: "zh-TW", "en" or "ja"
std::string stateLang(const State& s);
std::string langFromLocale(std::string_view locale);
bool invExpired(const State& s, std::string_view hash);

// The persons migration run at load; reports whether it changed anything.
bool migrateUsersLocked(State& s);

}  // namespace th
