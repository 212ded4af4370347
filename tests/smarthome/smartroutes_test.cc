/*
 * Exercises the smart-home HTTP routes of the real server from outside, with HTTP clients, fake
 * devices and a HomeKit controller. Household writes a state.json, starts the server on it and
 * wraps the requests. SmartRoutes keeps one household, its LAN and a fake cloud for the whole
 * suite, so tests inherit what earlier ones changed and use ensureHub, dropHub or session to reach
 * the state they need. Results are read from the replies, the log, the count of bridge starts, the
 * saved state and the traffic of the fakes. The plain tests at the end start households of their
 * own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/text.h"
#include "server/state.h"
#include "support/count.h"
#include "support/curl.h"
#include "support/hapctl.h"
#include "support/proc.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/timescale.h"
#include "support/wait.h"

// The smart-home routes of the real binary: the owner's admin view and its changes, the Tuya
// link, infrared appliances and the household's plugs and appliances.
namespace th {
namespace {

using test::Client;
using test::HapController;
using test::LineProc;
using test::ServerProc;
using test::SmartNet;

const std::string kKey = "0123456789abcdef", kNewKey = "fedcba9876543210", kPlugKey = "aaaabbbbccccdddd";
const std::string kAccess = "acc123", kSecret = "topSecretValue", kWrongSecret = "wrongSecretValue";
// Serves as the ready signal in SetUpTestSuite, as the restart counter in starts() and as the
// anchor for bridgePort, so all three depend on the server logging exactly these words.
const std::string kBridgeStart = "HomeKit 橋接器啟動：";
constexpr uint64_t kOn = 10;  // the On characteristic of a device accessory

// The cookie is "id.secret" with the plain secret, while the state file gets only its hash. c
// stays null until start() knows the server's address.
struct Caller {
  std::string id, name, secret;
  std::unique_ptr<Client> c;
};

struct Reply {
  long status = 0;
  Json body;
  // Gives "" for an object without "error" and also for a body that is no object, so an empty
  // result alone does not prove success; many tests look at the status or the body as well.
  std::string err() const { return body.is_object() ? body.value("error", "") : ""; }
};

// A household of the owner's phone and a person's phone, written before the binary starts.
struct Household {
  Caller owner{"dOwner", "Owner phone", "s-owner"}, kid{"dKid", "Kid phone", "s-kid"};
  test::TempDir tmp;
  std::unique_ptr<ServerProc> srv;
  // Runs f where the server's loopback is reachable.
  std::function<void(const std::function<void()>&)> inNet = [](const std::function<void()>& f) { f(); };

  // The order matters: the state file has to be complete before the server starts, and the clients
  // need the running server's address. A null `smart` leaves the key out, which gives a household
  // without a smart-home record. A failed ASSERT leaves only this function, so the caller goes on.
  void start(const Json& smart, const test::Env& env) {
    std::string data = tmp.path() + "/data";
    std::filesystem::create_directories(data);
    Json devices = Json::array();
    for (Caller* c : {&owner, &kid}) {
      Json d = {{"id", c->id}, {"name", c->name}, {"role", c == &owner ? "admin" : "guest"}, {"hash", hashSecret(c->secret)}};
      if (c == &kid) d["user"] = "u1";
      devices.push_back(d);
    }
    // The doubled braces make "users" a list with one object in it, the person "u1" to whom the
    // kid's phone belongs.
    Json st = {{"users", {{{"id", "u1"}, {"name", "Mei"}, {"folder", ""}}}}, {"devices", devices}, {"lang", "en"}};
    if (!smart.is_null()) st["smart"] = smart;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server opens it.
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = env;
    inNet([&] { srv = std::make_unique<ServerProc>(o); });
    for (Caller* c : {&owner, &kid}) {
      c->c = std::make_unique<Client>(srv->base());
      c->c->setCookie("th", c->id + "." + c->secret);
      c->c->defaultHeaders = {{"X-TH", "1"}};
      // The first request of each device: a 200 shows that cookie, header and stored hash fit
      // together before a test relies on them.
      ASSERT_EQ(post(*c, "/rapi/pin/set", {{"code", "135792"}}).status, 200) << c->id;
    }
  }
  // Another client of the same device, for a request beside one in flight.
  Caller again(const Caller& c) {
    Caller out{c.id, c.name, c.secret, std::make_unique<Client>(srv->base())};
    out.c->setCookie("th", c.id + "." + c.secret);
    out.c->defaultHeaders = {{"X-TH", "1"}};
    return out;
  }
  // A reply that does not parse is kept as a JSON string, so a failure message can still print it,
  // and an empty one leaves body null. The content type is sent only along with a body.
  Reply call(Caller& c, const std::string& method, const std::string& path, const std::string& body) {
    test::Response r;
    inNet([&] {
      test::RequestOpts o;
      if (!body.empty()) o.contentType = "application/json";
      r = c.c->request(method, path, body, o);
    });
    Reply out{r.status, Json()};
    if (!r.body.empty()) {
      try {
        out.body = parseJson(r.body);
      } catch (const std::exception&) {
        out.body = r.body;
      }
    }
    return out;
  }
  Reply post(Caller& c, const std::string& path, const Json& body = Json::object()) {
    return call(c, "POST", path, body.dump());
  }
  Reply get(Caller& c, const std::string& path) { return call(c, "GET", path, ""); }
  // Reads the saved file and not a route's answer, so it shows what would survive a restart of the
  // server.
  Json state() { return parseJson(test::readFile(srv->dataFile("state.json"))); }
};

Json plug(const std::string& id, const std::string& name, uint64_t aid, bool bridge, const std::string& ip) {
  return Json{{"id", id}, {"kind", "dohome"}, {"model", "Plug-1"}, {"name", name}, {"type", "outlet"},
              {"ip", ip}, {"aid", aid}, {"bridge", bridge}, {"on", false}};
}

// The item of a device in a view or list; null when it is not there.
Json item(const Json& list, const std::string& id) {
  // Returns a copy, so the result may outlive the list. A null list has no elements and gives null
  // too, and a field looked up in a null result is null again: a check on a missing device fails
  // on its value and does not throw.
  for (auto& d : list)
    if (d["id"] == id) return d;
  return Json();
}

std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (auto& d : list) out.push_back(d["name"]);
  return out;
}

// The bridge's port from the last start the log reports.
int bridgePort(const std::string& log) {
  // Each restart adds a line, so only the last one names the port in use. The port is what follows
  // the last blank: a line that ends in " 40123" gives 40123. Without a start line the result is
  // -1.
  size_t at = log.rfind(kBridgeStart);
  if (at == std::string::npos) return -1;
  std::string line = log.substr(at, log.find('\n', at) - at);
  return std::atoi(line.c_str() + line.rfind(' ') + 1);
}

// One LAN of namespaces for the whole suite: two plugs, an infrared hub, a Tuya plug and a
// Tuya device the cloud does not know (all three beaconing), the cloud, a paired phone.
class SmartRoutes : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the phone first, then the household with its server,
  // then the fakes, and last the network in which they run. A new member that needs the network
  // has to come after it.
  struct World {
    std::unique_ptr<SmartNet> net;
    std::unique_ptr<LineProc> pA, pB, hub, tplug, ghost, cloud;
    Household h;
    HapController phone;
    int phoneHost = -1;
    bool paired = false;
  };
  // Static, because gtest makes a new fixture object for each test while the LAN and the server
  // have to last for the suite. A non-empty `skipped` makes SetUp skip every test.
  static inline std::unique_ptr<World> w;
  static inline std::string skipped;

  static std::unique_ptr<LineProc> tuya(int host, std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", test::supportFile("fake_tuya.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<LineProc>(w->net->cmd(host, argv));
  }
  static void beacon(LineProc& p, const std::string& id, const std::string& ip) {
    // Repeats the beacon and waits for the first one to be sent, so the device can already be
    // heard when a test links. The interval has to stay well below the 1.4 s for which a link
    // listens in this setup.
    p.send({{"beacon", {{"gwId", id}, {"ip", ip}, {"version", "3.3"}, {"productKey", "pk"}}}, {"every", 0.2}});
    p.until([](const Json& j) { return j.contains("sent"); }, 5000);
  }
  // Replaces the cloud's whole device table: a call with the plug alone makes the hub unknown. It
  // waits for the confirmation, so the next link meets the new table.
  static void cloudKnows(const Json& devices) {
    w->cloud->send({{"endpoint", 0}, {"devices", devices}});
    w->cloud->until([](const Json& j) { return j.contains("set"); }, 5000);
  }
  static Json allKnown(const std::string& hubKey) {
    return Json{{"hub1", {{"local_key", hubKey}, {"name", "Blaster"}, {"category", "wnykq"}, {"product_name", "IR hub"}}},
                {"tplug", {{"local_key", kPlugKey}, {"name", "Tuya plug"}, {"category", "cz"}, {"product_name", "Smart plug"}}}};
  }

  static void SetUpTestSuite() {
    if (!SmartNet::available(&skipped)) return;
    w = std::make_unique<World>();
    w->net = std::make_unique<SmartNet>();
    auto& net = *w->net;
    auto dohome = [&](const std::string& ip, const std::string& id) {
      return std::make_unique<LineProc>(net.cmd(net.addHost(ip), {"python3", test::supportFile("fake_dohome.py"), "--id", id}));
    };
    w->pA = dohome("10.77.0.10", "pA");
    w->pB = dohome("10.77.0.11", "pB");
    // The tests expect these values back: 201 and 202 as the hub's dps, "new" as its irMode, and
    // the code in the infrared send after a press.
    w->hub = tuya(net.addHost("10.77.0.30"), {"--key", kKey, "--id", "hub1", "--bind", "10.77.0.30", "--hub", "new",
                                               "--code", "CODEAAAA0001", "--dps", R"({"201":"","202":""})"});
    w->tplug = tuya(net.addHost("10.77.0.31"), {"--key", kPlugKey, "--id", "tplug", "--bind", "10.77.0.31"});
    w->ghost = tuya(net.addHost("10.77.0.32"), {"--id", "ghost", "--bind", "10.77.0.32"});
    beacon(*w->hub, "hub1", "10.77.0.30");
    beacon(*w->tplug, "tplug", "10.77.0.31");
    beacon(*w->ghost, "ghost", "10.77.0.32");
    w->phoneHost = net.addHost("10.77.0.50");
    std::string cloudDir = w->h.tmp.path() + "/cloud";
    std::filesystem::create_directories(cloudDir);
    // Runs in the server's own namespace, so the server can reach it there. Its hello line names
    // the base addresses and the CA file, which the server needs in its environment before it
    // starts.
    w->cloud = std::make_unique<LineProc>(
        net.cmd(SmartNet::kServer, {"python3", test::supportFile("fake_tuya_cloud.py"), cloudDir, kAccess, kSecret}), 30000);
    cloudKnows(allKnown(kKey));
    std::string bases;
    for (auto& b : w->cloud->hello()["bases"]) bases += (bases.empty() ? "" : ",") + b.get<std::string>();

    w->h.inNet = [](const std::function<void()>& f) { w->net->in(SmartNet::kServer, f); };
    // The minute of the worker takes 12 s, the link's listen 1.4 s, a learning run 6 s.
    test::Env env = test::timeScaled(0.2);
    env.push_back({"TARNHOLD_TUYA_CLOUD", bases});
    env.push_back({"SSL_CERT_FILE", w->cloud->hello()["ca"]});
    // pA begins inside the bridge and pB outside it, which gives the tests one plug whose changes
    // restart the bridge and one whose changes do not. nextAid is the last number given, not the
    // next free one.
    Json smart = {{"pin", "51808582"}, {"setupId", "7OSX"}, {"nextAid", 3},
                  {"devices", {plug("pA", "Desk lamp", 2, true, "10.77.0.10"), plug("pB", "Heater", 3, false, "10.77.0.11")}}};
    w->h.start(smart, env);
    // srv is checked first because a failed start() does not stop this function. Waiting for the
    // bridge's line here keeps the first test from reading a port that has not been logged yet.
    if (!w->h.srv || !w->h.srv->waitFor(kBridgeStart, 30000)) skipped = "the server or its bridge did not start";
  }
  static void TearDownTestSuite() { w.reset(); }
  void SetUp() override {
    if (!w || !skipped.empty()) GTEST_SKIP() << skipped;
  }

  Household& h() { return w->h; }
  Caller& owner() { return w->h.owner; }
  Reply admin(const std::string& route, const Json& body = Json::object()) {
    return h().post(owner(), "/rapi/admin/smart" + route, body);
  }
  Json view() { return h().get(owner(), "/rapi/admin/smart").body; }
  // The view is a temporary, but it lives until item() has returned its copy, so nothing has to be
  // held here as it does in the loop of dropHub.
  Json dev(const std::string& id) { return item(view()["devices"], id); }
  std::string log() { return h().srv->log(); }
  int starts() { return int(test::countOf(log(), kBridgeStart)); }

  Reply link(const std::string& secret = kSecret, const std::string& access = kAccess) {
    return admin("/tuya", {{"accessId", access}, {"secret", secret}});
  }
  // The hub is linked (a link when it is not).
  void ensureHub() {
    if (dev("hub1").is_null()) {
      ASSERT_EQ(link().err(), "");
    }
    ASSERT_FALSE(dev("hub1").is_null());
  }
  // The hub and its appliances are gone.
  void dropHub() {
    const Json v = view();  // held: a loop over a member of the temporary would read freed memory
    // The appliances go first, since the server refuses to delete a hub that still has some, with
    // "E:irHubUsed:".
    for (auto& d : v["devices"]) {
      if (d["kind"] == "ir") {
        ASSERT_EQ(admin("/del", {{"id", d["id"]}}).err(), "");
      }
    }
    if (!dev("hub1").is_null()) {
      ASSERT_EQ(admin("/del", {{"id", "hub1"}}).err(), "");
    }
  }
  // A fresh verified session of the paired phone with the running bridge.
  void session() {
    // The port is read anew each time because the bridge may have restarted since the last
    // session. A connect that fails with a runtime_error is tried again, which covers a bridge
    // that is not listening yet.
    int port = bridgePort(log());
    std::string pin = view()["pin"];
    w->net->in(w->phoneHost, [&] {
      ASSERT_TRUE(test::eventually([&] {
        try {
          w->phone.connect(port, SmartNet::kServerIP);
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      }));
      // Pairing happens once for the whole suite, as the bridge keeps the phone as paired across
      // its restarts; later sessions only verify. The PIN comes from the admin view in its
      // hyphenated form, so 51808582 is passed as 518-08-582. Verification then begins on a new
      // connection.
      if (!w->paired) {
        ASSERT_EQ(w->phone.pairSetup(pin), 0);
        w->paired = true;
        w->phone.connect(port, SmartNet::kServerIP);
      }
      ASSERT_EQ(w->phone.pairVerify(), 0);
    });
  }
  // The main service type of each accessory the bridge serves.
  std::map<uint64_t, std::string> services() {
    int status = 0;
    Json db = w->phone.json("GET", "/accessories", nullptr, &status);
    EXPECT_EQ(status, 200);
    std::map<uint64_t, std::string> out;
    // Takes the second service as the main one, the first being the accessory information, so
    // every accessory served needs at least two. It works only on a connection that session() has
    // verified.
    for (auto& a : db["accessories"]) out[a["aid"].get<uint64_t>()] = a["services"][1]["type"];
    return out;
  }
  // The learn requests and infrared sends the hub got since the last call.
  std::vector<Json> hubWrites(size_t want = 0) {
    std::vector<Json> out;
    // With `want` 0 the loop makes a single pass, which serves to throw away older writes before a
    // step that counts. With a larger value it goes on for up to ten seconds and may then return
    // fewer, or more if several came at once, so callers check the contents.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
      for (auto& j : w->hub->drain(50))
        if (j.contains("cmd") && j["cmd"] == 7) out.push_back(j["body"]["dps"]);
    while (out.size() < want && std::chrono::steady_clock::now() < end);
    return out;
  }
};

TEST_F(SmartRoutes, SetChangesOneDeviceAndRestartsOnlyForTheBridge) {
  ensureHub();
  session();
  // Brings pA to a known type before the counting starts; the row with the type "tv" expects to
  // find "outlet" unchanged.
  ASSERT_EQ(admin("/set", {{"id", "pA"}, {"type", "outlet"}}).err(), "");
  const std::string cjk = "客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈";
  // The limit counts characters, not bytes: these 32 take 96 bytes in UTF-8 and are accepted
  // below, while 33 plain letters are refused.
  ASSERT_EQ(runeCount(cjk), 32u);
  struct Case {
    std::string what;
    Json body;
    std::string err;
    int restarts;
    std::string id, key;  // the field of the device checked afterwards
    Json want;
  };
  // The rows run in order and build on each other: pA stays a fan from the fourth row on, and pB
  // ends with its first name and outside the bridge. A restart is due only when something changes
  // on a device that is in the bridge before or after the request. Values of the wrong type are
  // ignored for name and bridge, but an id of the wrong type counts as unknown.
  std::vector<Case> cases = {
      {"a hub cannot be bridged", {{"id", "hub1"}, {"bridge", true}}, "E:irNoPower:", 0, "hub1", "bridge", false},
      {"unbridging an unbridged hub", {{"id", "hub1"}, {"bridge", false}}, "", 0, "hub1", "bridge", false},
      {"a type plugs do not have", {{"id", "pA"}, {"type", "tv"}}, "", 0, "pA", "type", "outlet"},
      {"a type of a bridged plug", {{"id", "pA"}, {"type", "fan"}}, "", 1, "pA", "type", "fan"},
      {"a type of an unbridged plug", {{"id", "pB"}, {"type", "fan"}}, "", 0, "pB", "type", "fan"},
      {"33 characters", {{"id", "pB"}, {"name", std::string(33, 'x')}}, "E:smartBadName:", 0, "pB", "name", "Heater"},
      {"blanks only", {{"id", "pB"}, {"name", " \t\u3000 "}}, "E:smartBadName:", 0, "pB", "name", "Heater"},
      {"32 CJK characters", {{"id", "pB"}, {"name", cjk}}, "", 0, "pB", "name", cjk},
      {"markup and a control character", {{"id", "pB"}, {"name", " <script>x</script>\x01 "}}, "", 0, "pB", "name",
       "<script>x</script>\x01"},
      {"the same name in blanks", {{"id", "pA"}, {"name", "  Desk lamp "}}, "", 0, "pA", "name", "Desk lamp"},
      {"a name of the wrong type", {{"id", "pB"}, {"name", 7}}, "", 0, "pB", "name", "<script>x</script>\x01"},
      {"a bridge flag of the wrong type", {{"id", "pB"}, {"bridge", "yes"}}, "", 0, "pB", "bridge", false},
      {"bridging a plug", {{"id", "pB"}, {"bridge", true}}, "", 1, "pB", "bridge", true},
      {"a new name of a bridged plug", {{"id", "pB"}, {"name", "Heater"}}, "", 1, "pB", "name", "Heater"},
      {"unbridging it", {{"id", "pB"}, {"bridge", false}}, "", 1, "pB", "bridge", false},
      {"an unknown id", {{"id", "nope"}, {"type", "fan"}}, "E:smartNone:", 0, "pA", "type", "fan"},
      {"an id of the wrong type", {{"id", 5}, {"type", "fan"}}, "E:smartNone:", 0, "pA", "type", "fan"},
  };
  for (auto& c : cases) {
    int before = starts();
    Reply r = admin("/set", c.body);
    EXPECT_EQ(r.err(), c.err) << c.what;
    EXPECT_EQ(r.status, c.err.empty() ? 200 : 400) << c.what;
    // Counted as soon as the reply is there, so the bridge must have logged its new start before
    // the route answers.
    EXPECT_EQ(starts() - before, c.restarts) << c.what;
    // An error reply carries no device list, so the view is fetched to show that nothing changed.
    Json devs = c.err.empty() ? r.body["devices"] : view()["devices"];
    EXPECT_EQ(item(devs, c.id)[c.key], c.want) << c.what;
  }
  // The bridge restarted for the fan shows it as one.
  session();
  EXPECT_EQ(services()[3], "40");
}

TEST_F(SmartRoutes, HouseholdListCountAndGates) {
  ensureHub();
  Reply added = admin("/irdev", {{"hub", "hub1"}, {"name", "Attic lamp"}, {"type", "light"}});
  ASSERT_EQ(added.err(), "");
  std::string irID = added.body["id"];

  Reply list = h().get(owner(), "/rapi/smart");
  ASSERT_EQ(list.status, 200);
  Json items = list.body["items"];
  EXPECT_TRUE(item(items, "hub1").is_null());
  EXPECT_FALSE(item(items, "pA").is_null());
  EXPECT_FALSE(item(items, "pB").is_null());
  Json ir = item(items, irID);
  ASSERT_FALSE(ir.is_null());
  EXPECT_EQ(ir["buttons"], Json::array());
  EXPECT_EQ(ir["power"], false);
  for (auto& it : items) {
    EXPECT_NE(it["kind"], "tuya");
    for (auto k : {"model", "ip", "bridge", "hubName"}) EXPECT_FALSE(it.contains(k)) << k;
  }
  // "Attic lamp" was added last but sorts before "Desk lamp" and "Heater", so a list in stored
  // order would fail here.
  auto got = names(items), sorted = got;
  std::stable_sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
  EXPECT_EQ(h().get(owner(), "/rapi/me").body["smart"], items.size());

  // A guest device has none of it; the methods and paths the routes do not take.
  Caller& kid = h().kid;
  EXPECT_FALSE(h().get(kid, "/rapi/me").body.contains("smart"));
  struct Case {
    Caller* who;
    std::string method, path, err;
    long status;
  };
  for (auto& c : std::vector<Case>{{&kid, "GET", "/rapi/smart", "E:adminOnly:", 403},
                                   {&kid, "POST", "/rapi/smart/power", "E:adminOnly:", 403},
                                   {&kid, "POST", "/rapi/smart/press", "E:adminOnly:", 403},
                                   {&kid, "GET", "/rapi/admin/smart", "E:adminOnly:", 403},
                                   {&owner(), "GET", "/rapi/smart/power", "E:badMethod:", 405},
                                   {&owner(), "GET", "/rapi/smart/press", "E:badMethod:", 405},
                                   {&owner(), "GET", "/rapi/admin/smart/set", "E:badMethod:", 405},
                                   {&owner(), "POST", "/rapi/admin/smart/nope", "E:badAction:", 400},
                                   {&owner(), "POST", "/rapi/admin/smart/set/x", "E:badAction:", 400}}) {
    // The body is a valid order to switch pA on. If a gate let the kid's request through, the
    // check of pA after the loop would show it.
    Reply r = h().call(*c.who, c.method, c.path, c.method == "POST" ? R"({"id":"pA","on":true})" : "");
    EXPECT_EQ(r.err(), c.err) << c.method << " " << c.path;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(item(view()["devices"], "pA")["on"], false);
  // The suite shares one server, so the appliance is removed again; left behind, it would also
  // keep the hub from being deleted.
  EXPECT_EQ(admin("/del", {{"id", irID}}).err(), "");
}

TEST_F(SmartRoutes, SwitchingFromHomeReachesTheBridgeWithoutARestart) {
  session();
  int status = 0;
  Json ev = {{"characteristics", Json::array({{{"aid", 3}, {"iid", kOn}, {"ev", true}}})}};
  w->phone.json("PUT", "/characteristics", ev, &status);
  ASSERT_EQ(status, 204);
  // Taken after session(), so the count at the end covers only what the switching caused.
  int before = starts();
  Reply r = h().post(owner(), "/rapi/smart/power", {{"id", "pA"}, {"on", true}});
  ASSERT_EQ(r.err(), "");
  EXPECT_EQ(item(r.body["items"], "pA")["on"], true);
  // The event has to arrive on the connection that subscribed above. A restart of the bridge would
  // have cut it, so this also shows that the running bridge took over the change.
  auto event = w->phone.event(10000);
  ASSERT_TRUE(event);
  EXPECT_EQ(parseJson(event->body)["characteristics"][0], (Json{{"aid", 3}, {"iid", kOn}, {"value", true}}));
  EXPECT_NE(log().find("家電：Owner phone 打開「Desk lamp」"), std::string::npos);

  // "on" absent switches off.
  r = h().post(owner(), "/rapi/smart/power", {{"id", "pA"}});
  EXPECT_EQ(item(r.body["items"], "pA")["on"], false);
  EXPECT_NE(log().find("家電：Owner phone 關閉「Desk lamp」"), std::string::npos);
  EXPECT_EQ(starts(), before);
  EXPECT_EQ(h().post(owner(), "/rapi/smart/power", {{"id", "nope"}, {"on", true}}).err(), "E:smartNone:");
}

TEST_F(SmartRoutes, LinkingTuyaHubs) {
  // Without the hub, the link below has to add it and takes the name from the cloud. A hub that is
  // already there would keep its stored name, and the test would depend on the order of the suite.
  dropHub();
  EXPECT_EQ(link("").err(), "E:tuyaAuth:");
  EXPECT_EQ(link(kSecret, " ").err(), "E:tuyaAuth:");

  Reply r = link();
  ASSERT_EQ(r.err(), "");
  EXPECT_EQ(r.body["linked"], Json::array({"Blaster"}));
  EXPECT_EQ(r.body["skipped"], Json::array({"Tuya plug"}));  // the unknown device is neither
  Json v = r.body["smart"];
  EXPECT_EQ(v["tuyaId"], kAccess);
  Json hub = item(v["devices"], "hub1");
  ASSERT_FALSE(hub.is_null());
  EXPECT_EQ(hub["kind"], "tuya");
  EXPECT_EQ(hub["type"], "irhub");
  EXPECT_EQ(hub["model"], "IR hub");
  EXPECT_EQ(hub["ip"], "10.77.0.30");
  EXPECT_EQ(hub["ver"], "3.3");
  EXPECT_EQ(hub["dps"], "201,202");  // probed with the cloud's key
  EXPECT_EQ(hub["irMode"], "new");
  EXPECT_TRUE(item(v["devices"], "tplug").is_null());
  EXPECT_TRUE(item(v["devices"], "ghost").is_null());
  std::string l = log();
  EXPECT_NE(l.find("Tuya 設備「Blaster」：類別 wnykq、產品 IR hub、紅外線遙控器 true"), std::string::npos);
  EXPECT_NE(l.find("Tuya 設備「Tuya plug」：類別 cz、產品 Smart plug、紅外線遙控器 false"), std::string::npos);
  // Three are found because the ghost beacons too, although the cloud has no entry for it; only
  // the hub is connected.
  EXPECT_NE(l.find("智慧家庭：連結 Tuya，找到 3 台、接上 1 台紅外線遙控器"), std::string::npos);

  // Again after a rename and a new local key: the name stays, the key is the new one.
  ASSERT_EQ(admin("/set", {{"id", "hub1"}, {"name", "Den blaster"}}).err(), "");
  // The key changes on both sides, as otherwise the cloud would hand out one that the hub no
  // longer uses. Nothing sets it back, so later tests work with kNewKey.
  cloudKnows(allKnown(kNewKey));
  w->hub->send({{"key", kNewKey}});
  w->hub->until([](const Json& j) { return j.contains("set"); }, 5000);
  r = link();
  ASSERT_EQ(r.err(), "");
  EXPECT_EQ(r.body["linked"], Json::array({"Den blaster"}));
  hub = item(r.body["smart"]["devices"], "hub1");
  EXPECT_EQ(hub["name"], "Den blaster");
  EXPECT_EQ(hub["dps"], "201,202");

  // Only the plug known: nothing linked is null; nothing known at all is tuyaNoDev.
  cloudKnows({{"tplug", allKnown(kNewKey)["tplug"]}});
  r = link();
  EXPECT_EQ(r.body["linked"], Json());
  EXPECT_EQ(r.body["skipped"], Json::array({"Tuya plug"}));
  cloudKnows(Json::object());
  EXPECT_EQ(link().err(), "E:tuyaNoDev:");
  // Puts the full table back, so that ensureHub can link the hub again in a later test.
  cloudKnows(allKnown(kNewKey));

  // Wrong credentials: nothing is fetched and nothing saved.
  EXPECT_EQ(link(kWrongSecret, "acc999").err(), "E:tuyaAuth:");
  EXPECT_EQ(view()["tuyaId"], kAccess);
  // Looks after both a good and a refused link, so each path has had its chance to write a secret.
  // The access id is different: it is kept and shown as tuyaId.
  for (auto file : {"state.json", "state.json.bak", "tarnhold.log"}) {
    std::string text = test::readFile(h().srv->dataFile(file));
    EXPECT_EQ(text.find(kSecret), std::string::npos) << file;
    EXPECT_EQ(text.find(kWrongSecret), std::string::npos) << file;
  }
  EXPECT_EQ(h().srv->output().find(kSecret), std::string::npos);
}

TEST_F(SmartRoutes, AppliancesLearnPressAndDelete) {
  ensureHub();
  // Read from the server because it depends on the tests before: "Blaster" after a fresh link,
  // "Den blaster" once LinkingTuyaHubs has renamed it.
  std::string hubName = dev("hub1")["name"];
  struct Bad {
    Json body;
    std::string err;
  };
  for (auto& c : std::vector<Bad>{{{{"hub", "hub1"}, {"name", std::string(33, 'a')}}, "E:smartBadName:"},
                                  {{{"hub", "hub1"}, {"name", "  "}}, "E:smartBadName:"},
                                  {{{"hub", "nohub"}, {"name", "AC"}}, "E:irNoHub:"},
                                  {{{"hub", "pA"}, {"name", "AC"}}, "E:irNoHub:"}})
    EXPECT_EQ(admin("/irdev", c.body).err(), c.err) << c.body.dump();
  // A type the server does not know is no error for an appliance; it becomes "other".
  Reply added = admin("/irdev", {{"hub", "hub1"}, {"name", "Living AC"}, {"type", "x"}});
  ASSERT_EQ(added.err(), "");
  std::string ac = added.body["id"];
  EXPECT_TRUE(hasPrefix(ac, "ir-")) << ac;
  Json d = item(added.body["smart"]["devices"], ac);
  EXPECT_EQ(d["type"], "other");
  EXPECT_EQ(d["model"], "IR");
  EXPECT_EQ(d["hubName"], hubName);
  EXPECT_EQ(d["bridge"], false);

  for (auto& c : std::vector<Bad>{{{{"id", ac}, {"name", ""}}, "E:irBadBtn:"},
                                  {{{"id", ac}, {"name", std::string(17, 'b')}}, "E:irBadBtn:"},
                                  {{{"id", "pA"}, {"name", "On"}}, "E:smartNone:"}})
    EXPECT_EQ(admin("/learn", c.body).err(), c.err) << c.body.dump();
  Reply learned = admin("/learn", {{"id", ac}, {"name", "On"}, {"role", "on"}});
  ASSERT_EQ(learned.err(), "");
  EXPECT_EQ(learned.body["ok"], true);
  d = item(learned.body["smart"]["devices"], ac);
  ASSERT_EQ(d["buttons"].size(), 1u);
  EXPECT_EQ(d["buttons"][0]["role"], "on");
  // An "on" button alone does not make the appliance switchable. Once "off" has been learned as
  // well, the same field is true further down.
  EXPECT_EQ(d["power"], false);
  EXPECT_EQ(item(learned.body["smart"]["devices"], "hub1")["irMode"], "new");
  EXPECT_NE(log().find("智慧家庭：「Living AC」學會了「On」"), std::string::npos);

  // A second learning run while one waits for its code is refused at once.
  w->hub->send({{"learn_delay", "4"}});
  w->hub->until([](const Json& j) { return j.contains("set"); }, 5000);
  hubWrites();
  std::atomic<bool> firstDone = false;
  Reply first;
  Caller other = h().again(owner());
  std::thread t([&] {
    // `first` is written by the thread and read only after join(); firstDone is read while the
    // thread still runs and is atomic for that reason.
    first = h().post(other, "/rapi/admin/smart/learn", {{"id", ac}, {"name", "Off"}, {"role", "off"}});
    firstDone = true;
  });
  // The hub is asked to learn (the end of the last run may still be on its way).
  bool studying = false;
  for (int i = 0; i < 5 && !studying; i++)
    for (auto& dps : hubWrites(1)) studying |= dps.value("201", "") == R"({"control":"study"})";
  ASSERT_TRUE(studying);
  EXPECT_EQ(admin("/learn", {{"id", ac}, {"name", "Mode"}}).err(), "E:irBusy:");
  // The first run is still waiting, so the refusal came at once and not after a wait for its turn.
  EXPECT_FALSE(firstDone);
  t.join();
  EXPECT_EQ(first.err(), "");
  w->hub->send({{"learn_delay", "0.2"}});
  w->hub->until([](const Json& j) { return j.contains("set"); }, 5000);

  // A second "on" takes the role; the first stays as a plain button.
  learned = admin("/learn", {{"id", ac}, {"name", "On 2"}, {"role", "on"}});
  ASSERT_EQ(learned.err(), "");
  d = item(learned.body["smart"]["devices"], ac);
  std::vector<std::string> roles;
  for (auto& b : d["buttons"]) roles.push_back(b["name"].get<std::string>() + ":" + b["role"].get<std::string>());
  EXPECT_EQ(roles, (std::vector<std::string>{"On:", "Off:off", "On 2:on"}));
  EXPECT_EQ(d["power"], true);

  // Pressing from home sends the code and notes the state; from the admin page the reply is the view.
  hubWrites();
  std::string on2 = d["buttons"][2]["id"];
  Reply pressed = h().post(owner(), "/rapi/smart/press", {{"id", ac}, {"btn", on2}});
  ASSERT_EQ(pressed.err(), "");
  EXPECT_EQ(item(pressed.body["items"], ac)["on"], true);
  std::string sent;
  // Joins the values of all writes, because the send command and the code are searched for without
  // regard to which write holds them.
  for (auto& dps : hubWrites(1)) sent += dps.value("201", "");
  EXPECT_NE(sent.find("send_ir"), std::string::npos) << sent;
  EXPECT_NE(sent.find("CODEAAAA0001"), std::string::npos) << sent;
  EXPECT_NE(log().find("家電：Owner phone 按了「Living AC」的「On 2」"), std::string::npos);
  Reply viewReply = admin("/press", {{"id", ac}, {"btn", on2}});
  EXPECT_TRUE(viewReply.body.contains("devices")) << viewReply.body.dump();
  EXPECT_EQ(admin("/press", {{"id", ac}, {"btn", "nope"}}).err(), "E:smartNone:");

  // Deleting the only power button of a bridged appliance takes it out of the bridge.
  std::string fan = admin("/irdev", {{"hub", "hub1"}, {"name", "Fan"}, {"type", "fan"}}).body["id"];
  // One "power" button is enough to bridge an appliance, unlike a lone "on".
  ASSERT_EQ(admin("/learn", {{"id", fan}, {"name", "Power"}, {"role", "power"}}).err(), "");
  int before = starts();
  ASSERT_EQ(admin("/set", {{"id", fan}, {"bridge", true}}).err(), "");
  EXPECT_EQ(starts(), before + 1);
  // An unknown button is no error here: the reply is the unchanged view, and the bridge does not
  // restart.
  Reply kept = admin("/btndel", {{"id", fan}, {"btn", "nope"}});
  EXPECT_EQ(kept.err(), "");
  EXPECT_EQ(item(kept.body["devices"], fan)["bridge"], true);
  EXPECT_EQ(starts(), before + 1);
  std::string power = item(kept.body["devices"], fan)["buttons"][0]["id"];
  Reply gone = admin("/btndel", {{"id", fan}, {"btn", power}});
  ASSERT_EQ(gone.err(), "");
  EXPECT_EQ(item(gone.body["devices"], fan)["bridge"], false);
  EXPECT_EQ(item(gone.body["devices"], fan)["buttons"], Json::array());
  // Two restarts in all: one for bridging the fan, one for taking it out when its last power
  // button went.
  EXPECT_EQ(starts(), before + 2);

  // A hub goes only after its appliances; plugs never.
  EXPECT_EQ(admin("/del", {{"id", "hub1"}}).err(), "E:irHubUsed:");
  EXPECT_FALSE(dev(ac).is_null());
  EXPECT_FALSE(dev("hub1").is_null());
  EXPECT_EQ(admin("/del", {{"id", "pA"}}).err(), "E:smartNone:");
  EXPECT_EQ(admin("/del", {{"id", "nope"}}).err(), "E:smartNone:");
  EXPECT_EQ(admin("/del", {{"id", ac}}).err(), "");
  EXPECT_EQ(admin("/del", {{"id", fan}}).err(), "");
  // Works now that both appliances are gone. The suite is left without a hub, so a later test that
  // needs one has to link it first through ensureHub.
  Reply del = admin("/del", {{"id", "hub1"}});
  EXPECT_EQ(del.err(), "");
  EXPECT_TRUE(item(del.body["devices"], "hub1").is_null());
  EXPECT_FALSE(item(del.body["devices"], "pA").is_null());
}

TEST_F(SmartRoutes, SearchAnswersItsRowsAndTheView) {
  auto t0 = std::chrono::steady_clock::now();
  Reply r = admin("/search");
  ASSERT_EQ(r.err(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  ASSERT_TRUE(r.body["items"].is_array());
  // Stays null when no row has pA's address, so the check below fails on the missing status and
  // prints all rows.
  Json row;
  for (auto& it : r.body["items"])
    if (it["ip"] == "10.77.0.10") row = it;
  EXPECT_EQ(row["status"], "connected") << r.body["items"].dump();
  EXPECT_FALSE(item(r.body["smart"]["devices"], "pA").is_null());
}

TEST_F(SmartRoutes, BadBodiesChangeNothing) {
  Json before = h().state()["smart"]["devices"];
  // The name alone is 1,048,576 bytes and the JSON around it adds 21, so the body is just over 1
  // MiB.
  std::string huge = R"({"id":"pB","name":")" + std::string(1 << 20, 'x') + R"("})";
  struct Case {
    std::string what, body, err;
    long status;
  };
  for (auto& c : std::vector<Case>{{"1 MiB", huge, "E:tooBig:", 413},
                                   {"not an object", "[1,2]", "E:badAction:", 400},
                                   {"cut short", R"({"id":"pB","name":)", "E:badAction:", 400}}) {
    Reply r = h().call(owner(), "POST", "/rapi/admin/smart/set", c.body);
    EXPECT_EQ(r.err(), c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(h().state()["smart"]["devices"], before);
}

// A household that has no smart-home record yet, without the bridge.
TEST(SmartRoutesFresh, TheAdminViewMakesTheRecord) {
  Household h;
  h.start(nullptr, {{"TARNHOLD_NO_HOMEKIT", "1"}});
  ASSERT_FALSE(h.state().contains("smart"));
  Reply r = h.get(h.owner, "/rapi/admin/smart");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  Json v = r.body;
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["paired"], false);
  EXPECT_EQ(v["devices"], Json::array());
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["tuyaId"], "");
  // Read after the reply, so the record has to be saved by the time the view is answered. The file
  // holds the PIN as eight plain digits; only the view adds the hyphens.
  Json smart = h.state()["smart"];
  std::string pin = smart["pin"], setupId = smart["setupId"];
  ASSERT_EQ(pin.size(), 8u);
  EXPECT_EQ(v["pin"], pin.substr(0, 3) + "-" + pin.substr(3, 2) + "-" + pin.substr(5));
  EXPECT_EQ(setupId.size(), 4u);
  std::string uri = v["uri"];
  EXPECT_TRUE(hasPrefix(uri, "X-HM://")) << uri;
  EXPECT_TRUE(hasSuffix(uri, setupId)) << uri;
  // The owner gets a count even when it is zero, whereas a guest's reply lacks the field.
  EXPECT_EQ(h.get(h.owner, "/rapi/me").body["smart"], 0);
}

TEST(SmartRoutesContainer, EveryRouteIsStandalone) {
  Household h;
  h.start(nullptr, {{"TARNHOLD_DOCKER", "1"}});
  std::vector<std::pair<std::string, std::string>> routes = {{"GET", "/rapi/admin/smart"}, {"GET", "/rapi/smart"},
                                                             {"POST", "/rapi/smart/power"}, {"POST", "/rapi/smart/press"}};
  // "nope" is in the list on purpose: outside container mode it gives "E:badAction:", so the
  // standalone answer shows that the mode is checked before the action. The ids in the body do not
  // exist either, and they do not change the answer.
  for (auto sub : {"set", "scan", "power", "search", "del", "tuya", "irdev", "learn", "press", "btndel", "nope"})
    routes.push_back({"POST", std::string("/rapi/admin/smart/") + sub});
  for (auto& [method, path] : routes) {
    Reply r = h.call(h.owner, method, path, method == "POST" ? R"({"id":"x","name":"y","hub":"z"})" : "");
    EXPECT_EQ(r.err(), "E:smartStandalone:") << path;
    EXPECT_EQ(r.status, 400) << path;
  }
  EXPECT_EQ(h.get(h.owner, "/rapi/me").body["smart"], 0);
  EXPECT_FALSE(h.state().contains("smart"));
}

}  // namespace
}  // namespace th
