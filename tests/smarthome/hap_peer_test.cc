// The accessory server against an independent HomeKit controller (hap-controller) and an
// independent mDNS browser (python3-zeroconf), on the smart-home LAN of namespaces: the test
// bridge program in the server's namespace, the controller and the browser on hosts of their
// own. Multicast stays inside the namespaces the test made.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/codec.h"
#include "base/fs.h"
#include "support/hapdriver.h"
#include "support/proc.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

using test::HapDriver;
using test::LineProc;
using test::SmartNet;

constexpr const char* kCode = "031-45-154";
// Accessory 2 is an outlet whose writes are reported, 3 a switch whose device is offline,
// 4 a fan. The iids of a device accessory: On 10, Outlet In Use 11.
const std::string kLampOn = "2.10", kHeaterOn = "3.10";

std::string bridgeBin() {
  std::string b = test::binPath();
  size_t slash = b.rfind('/');
  return (slash == std::string::npos ? std::string(".") : b.substr(0, slash)) + "/hap-test-bridge";
}

class HapPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SmartNet::available(&why)) GTEST_SKIP() << why;
    TH_NEED_HAP_DRIVER();
    if (!pathExists(bridgeBin())) GTEST_SKIP() << bridgeBin() << " is not built";
    net = std::make_unique<SmartNet>();
    phone = net->addHost("10.77.0.50");
    driver = std::make_unique<HapDriver>(net->cmd(phone, {}));
  }

  // (Re)starts the bridge program on the same store.
  void startBridge(std::vector<std::string> more = {}) {
    bridge.reset();
    std::vector<std::string> argv = {bridgeBin(), "--store", dir.file("homekit")};
    argv.insert(argv.end(), more.begin(), more.end());
    bridge = std::make_unique<LineProc>(net->cmd(SmartNet::kServer, argv));
    if (!bridge->hello().contains("port"))
      throw std::runtime_error("the test bridge did not start: " + dumpJson(bridge->hello()) + bridge->errors());
    port = bridge->hello()["port"];
  }
  Json bridgeCall(const Json& rq) {
    bridge->send(rq);
    return bridge->until([](const Json& j) { return !j.contains("write"); }, 10000);
  }
  std::unique_ptr<LineProc> browser() {
    return std::make_unique<LineProc>(
        net->cmd(net->addHost("10.77.0.60"), {"/usr/bin/python3", test::supportFile("zeroconf_browse.py")}));
  }
  // The next TXT the browser reports for the bridge in which `key` is `value`.
  static Json txtWith(LineProc& b, const std::string& key, const std::string& value) {
    Json seen = b.until(
        [&](const Json& j) { return j.contains("txt") && j["txt"].value(key, std::string()) == value; }, 20000);
    return seen.is_null() ? seen : seen["txt"];
  }
  Json pairSetup(const std::string& name, const std::string& code) {
    return driver->send(
        {{"op", "pair-setup"}, {"name", name}, {"address", SmartNet::kServerIP}, {"port", port}, {"code", code}});
  }
  void use(const std::string& name, const Json& pairing) {
    driver->call({{"op", "use"}, {"name", name}, {"address", SmartNet::kServerIP}, {"port", port}, {"pairing", pairing}});
  }

  test::TempDir dir;
  std::unique_ptr<SmartNet> net;
  int phone = -1;
  std::unique_ptr<HapDriver> driver;
  std::unique_ptr<LineProc> bridge;
  int port = 0;
};

TEST_F(HapPeer, DiscoversPairsAndServesTheDatabase) {
  if (!pathExists("/usr/lib/python3/dist-packages/zeroconf")) {
    if (const char* ci = std::getenv("CI"); ci && *ci) FAIL() << "python3-zeroconf is required when CI is set";
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/deps.sh installs it)";
  }
  auto zc = browser();
  startBridge();
  const Json& hello = bridge->hello();

  // The advertisement, as an independent browser reads it.
  Json txt = txtWith(*zc, "sf", "1");
  ASSERT_FALSE(txt.is_null()) << zc->errors();
  EXPECT_EQ(txt["md"], "Tarnhold");
  EXPECT_EQ(txt["id"], hello["id"]);
  EXPECT_EQ(txt["c#"], std::to_string(hello["config"].get<int>()));
  EXPECT_EQ(txt["ci"], "2");
  EXPECT_EQ(txt["sh"], hello["setupHash"]);
  EXPECT_EQ(txt["pv"], "1.1");
  EXPECT_EQ(txt["ff"], "0");

  // Discovery and pair-setup through the controller.
  Json svc = driver->call({{"op", "discover"}, {"id", hello["id"]}, {"sf", 1}})["service"];
  EXPECT_EQ(svc["address"], SmartNet::kServerIP);
  EXPECT_EQ(svc["port"], port);
  EXPECT_EQ(svc["md"], "Tarnhold");
  Json r = pairSetup("a", kCode);
  ASSERT_FALSE(r.contains("error")) << dumpJson(r) << driver->errors();
  EXPECT_EQ(r["pairing"]["AccessoryPairingID"], hexEncode(hello["id"].get<std::string>()));
  EXPECT_EQ(bridgeCall({{"op", "state"}})["paired"], true);
  // A second pair-setup is refused: the bridge is paired (Unavailable).
  r = pairSetup("b", kCode);
  EXPECT_EQ(r.value("code", 0), 6) << dumpJson(r);
  // The browser and the controller both see the bridge paired now.
  EXPECT_FALSE(txtWith(*zc, "sf", "0").is_null());
  EXPECT_EQ(driver->call({{"op", "discover"}, {"id", hello["id"]}, {"sf", 0}})["service"]["sf"], 0);

  // The database: the bridge with Accessory and Protocol Information, then the devices.
  Json db = driver->call({{"op", "accessories"}, {"name", "a"}})["result"]["accessories"];
  std::map<int, std::vector<std::string>> services;
  std::map<int, std::set<std::string>> chars;
  for (auto& a : db) {
    for (auto& s : a["services"]) {
      std::string t = s["type"];
      services[a["aid"]].push_back(t.substr(0, t.find('-')));
      for (auto& c : s["characteristics"]) {
        std::string ct = c["type"];
        chars[a["aid"]].insert(ct.substr(0, ct.find('-')));
      }
    }
  }
  ASSERT_EQ(db.size(), 4u);
  EXPECT_EQ(db[0]["aid"], 1);
  auto svcs = [](std::string main) { return std::vector<std::string>{"0000003E", main}; };
  EXPECT_EQ(services[1], svcs("000000A2"));
  EXPECT_EQ(services[2], svcs("00000047"));  // Outlet
  EXPECT_EQ(services[3], svcs("00000049"));  // Switch
  EXPECT_EQ(services[4], svcs("00000040"));  // Fan
  for (const char* info : {"00000014", "00000020", "00000021", "00000023", "00000030", "00000052"})
    EXPECT_TRUE(chars[1].count(info)) << info;
  EXPECT_TRUE(chars[1].count("00000037"));  // Protocol Information's Version
  EXPECT_TRUE(chars[2].count("00000026"));  // Outlet In Use
  EXPECT_FALSE(chars[3].count("00000026"));
  EXPECT_TRUE(chars[3].count("00000025"));

  // A write runs the callback; a failing callback answers -70402 for that characteristic.
  driver->call({{"op", "put"}, {"name", "a"}, {"values", {{kLampOn, true}}}});
  Json w = bridge->until([](const Json& j) { return j.contains("write"); }, 10000);
  EXPECT_EQ(w["write"], (Json{{"aid", 2}, {"value", true}}));
  Json got = driver->call({{"op", "get"}, {"name", "a"}, {"ids", {kLampOn, "2.11"}}})["result"]["characteristics"];
  EXPECT_EQ(got[0]["value"], true);
  EXPECT_EQ(got[1]["value"], true);
  Json failed = driver->call({{"op", "put"}, {"name", "a"}, {"values", {{kHeaterOn, true}}}})["result"];
  EXPECT_EQ(failed["characteristics"][0]["status"], -70402) << dumpJson(failed);

  // A change made by the program reaches the subscribed controller as an event.
  driver->call({{"op", "subscribe"}, {"name", "a"}, {"ids", {kLampOn}}});
  EXPECT_EQ(bridgeCall({{"op", "set"}, {"aid", 2}, {"value", false}})["ok"], true);
  Json evs = driver->call({{"op", "events"}, {"name", "a"}, {"count", 1}, {"timeoutMs", 10000}})["events"];
  ASSERT_EQ(evs.size(), 1u) << driver->errors();
  EXPECT_EQ(evs[0]["characteristics"][0], (Json{{"aid", 2}, {"iid", 10}, {"value", false}}));
}

TEST_F(HapPeer, ManagesPairingsAndKeepsThemOverRestarts) {
  startBridge({"--no-advertise"});
  int config = bridge->hello()["config"];
  Json r = pairSetup("a", kCode);
  ASSERT_FALSE(r.contains("error")) << dumpJson(r) << driver->errors();
  Json pairing = r["pairing"];

  // A second controller, added by the admin as a non-admin.
  Json second = driver->call({{"op", "identity"}});
  driver->call({{"op", "add-pairing"}, {"name", "a"}, {"id", second["id"]}, {"ltpk", second["ltpk"]}, {"admin", false}});
  Json list = driver->call({{"op", "list-pairings"}, {"name", "a"}})["pairings"];
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, bool> admins;
  for (auto& p : list) admins[p["id"]] = p["admin"];
  EXPECT_EQ(admins[pairing["iOSDevicePairingID"]], true);
  EXPECT_EQ(admins[second["id"]], false);
  Json secondPairing = pairing;
  secondPairing["iOSDevicePairingID"] = second["id"];
  secondPairing["iOSDeviceLTPK"] = second["ltpk"];
  secondPairing["iOSDeviceLTSK"] = second["ltsk"];
  use("b", secondPairing);
  driver->call({{"op", "pair-verify"}, {"name", "b"}});
  EXPECT_EQ(driver->call({{"op", "get"}, {"name", "b"}, {"ids", {kLampOn}}})["result"]["characteristics"].size(), 1u);
  // It may not manage pairings (Authentication), and after its removal it cannot verify.
  EXPECT_EQ(driver->send({{"op", "list-pairings"}, {"name", "b"}}).value("code", 0), 2);
  driver->call({{"op", "remove-pairing"}, {"name", "a"}, {"id", second["id"]}});
  EXPECT_EQ(driver->call({{"op", "list-pairings"}, {"name", "a"}})["pairings"].size(), 1u);
  use("b", secondPairing);
  EXPECT_TRUE(driver->send({{"op", "pair-verify"}, {"name", "b"}}).contains("error"));

  // After a restart the stored keys verify and c# stays; one accessory more raises it by one.
  startBridge({"--no-advertise"});
  EXPECT_EQ(bridge->hello()["config"], config);
  use("a", pairing);
  driver->call({{"op", "pair-verify"}, {"name", "a"}});
  EXPECT_EQ(driver->call({{"op", "accessories"}, {"name", "a"}})["result"]["accessories"].size(), 4u);
  startBridge({"--no-advertise", "--extra"});
  EXPECT_EQ(bridge->hello()["config"], config + 1);
  use("a", pairing);
  EXPECT_EQ(driver->call({{"op", "accessories"}, {"name", "a"}})["result"]["accessories"].size(), 5u);
}

TEST_F(HapPeer, WrongCodesWaitLongerEachTime) {
  startBridge({"--no-advertise"});
  std::vector<int> delays;
  for (int round = 0; round < 3; round++) {
    // Until the wait of the last failure has passed, pair-setup answers Backoff (3); a
    // connection that just closed may still hold its pair-setup for a moment (Busy, 7).
    Json r;
    ASSERT_TRUE(test::eventually(
        [&] {
          r = pairSetup("a", "111-22-333");
          int code = r.value("code", 0);
          if (code != 3 && code != 7) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(30)))
        << dumpJson(r);
    EXPECT_EQ(r.value("code", 0), 2) << dumpJson(r);  // Authentication
    Json m2 = driver->call({{"op", "setup-m1"}, {"address", SmartNet::kServerIP}, {"port", port}});
    EXPECT_EQ(m2["tlvError"], 3) << dumpJson(m2);
    delays.push_back(m2.value("retryDelay", 0));
  }
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(bridgeCall({{"op", "state"}})["paired"], false);
}

}  // namespace
}  // namespace th
