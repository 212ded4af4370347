#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/hap/accessory.h"
#include "base/text.h"
#include "household/appapi.h"
#include "server/config.h"
#include "server/state.h"
#include "server/timescale.h"
#include "smarthome/homekit.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"
#include "support/hapctl.h"
#include "support/proc.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

using test::HapController;
using test::LineProc;
using test::SmartNet;

const std::string kKey = "0123456789abcdef";
// iids of a device accessory: On 10, Outlet In Use 11.
constexpr uint64_t kOn = 10;

TEST(HomeKitText, SetupURI) {
  for (std::string code : {"00000001", "00012345", "01234567", "09999999", "51808582", "99999998"}) {
    std::string uri = hapSetupURI(code, "7OSX");
    // The payload computed another way: bits 31 up the category, 27 to 30 the IP flag.
    uint64_t v = (uint64_t(2) << 31) | (uint64_t(2) << 27) | std::stoull(code);
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 36);
    std::string digits(buf, r.ptr);
    for (auto& c : digits) c = char(std::toupper((unsigned char)c));
    digits.insert(0, 9 - digits.size(), '0');
    EXPECT_EQ(uri, "X-HM://" + digits + "7OSX") << code;
    EXPECT_EQ(uri.substr(7, 2), "00") << code;
    EXPECT_EQ(uri.size(), 7u + 9 + 4) << code;
  }
  EXPECT_EQ(hapSetupURI("00000000", "ABCD"), "X-HM://0023GXK3KABCD");  // 0x110000000
}

TEST(HomeKitText, Firmware) {
  struct Case {
    std::string version, firmware;
  };
  for (auto& c : std::vector<Case>{{"2026.11.09-370", "2026.11.370"},
                                   {" 2026.11.09-370\n", "2026.11.370"},
                                   {"2026.11", "1.0.0"},
                                   {"", "1.0.0"},
                                   {"2026.01.09", "2026.1.09"},
                                   {"2026.011.09", "2026.11.09"},
                                   {"x.y.z", "x.y.z"},
                                   {"2026.11.09-370-2", "2026.11.370-2"},
                                   {"2026.11.09.4", "2026.11.09.4"}})
    EXPECT_EQ(hapFirmwareOf(c.version), c.firmware) << c.version;
}

// What /accessories says of one accessory: its main service type, its characteristic types
// and its information texts by type.
struct Seen {
  std::string service;
  std::vector<std::string> chars;
  std::map<std::string, Json> info;
};

std::map<uint64_t, Seen> accessories(HapController& c) {
  int status = 0;
  Json db = c.json("GET", "/accessories", nullptr, &status);
  EXPECT_EQ(status, 200);
  std::map<uint64_t, Seen> out;
  for (auto& a : db["accessories"]) {
    Seen s;
    for (auto& ch : a["services"][0]["characteristics"])
      if (ch.contains("value")) s.info[ch["type"].get<std::string>()] = ch["value"];
    s.service = a["services"][1]["type"];
    for (auto& ch : a["services"][1]["characteristics"]) s.chars.push_back(ch["type"]);
    out[a["aid"].get<uint64_t>()] = s;
  }
  return out;
}

// Connects once the bridge listens: its serving task binds after the start is logged.
void dial(HapController& c, int port, const std::string& host = "127.0.0.1") {
  bool up = test::eventually([&] {
    try {
      c.connect(port, host);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  });
  ASSERT_TRUE(up) << host << ":" << port;
}

std::string dashed(const std::string& pin) { return pin.substr(0, 3) + "-" + pin.substr(3, 2) + "-" + pin.substr(5); }

Json put(uint64_t aid, uint64_t iid, Json v, const char* key = "value") {
  return Json{{"characteristics", Json::array({{{"aid", aid}, {"iid", iid}, {key, v}}})}};
}

// A listening socket on 0.0.0.0:port, so that nothing else binds the port.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse binds past connections left in TIME_WAIT; the listen still holds the port.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 1) != 0) throw std::runtime_error("port taken");
  }
  ~PortHolder() { ::close(fd); }
};

// The port of the last start the log reports, with its device count; -1 when none.
int startedPort(const std::string& log, int* devices = nullptr) {
  const std::string mark = "HomeKit 橋接器啟動：";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return -1;
  std::string line = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
  if (devices) *devices = std::atoi(line.c_str());
  size_t p = line.rfind(' ');
  return std::atoi(line.c_str() + p + 1);
}

Json device(const std::string& id, const std::string& kind, const std::string& type, const std::string& name,
            uint64_t aid, bool bridge, const std::string& ip = "") {
  return Json{{"id", id}, {"kind", kind}, {"model", kind == "ir" ? "IR" : "Plug-1"}, {"name", name}, {"type", type},
              {"ip", ip}, {"aid", aid}, {"bridge", bridge}, {"on", false}};
}

Json hub(uint64_t aid, bool bridge) {
  Json h = device("hub1", "tuya", "irhub", "Blaster", aid, bridge, "10.77.0.30");
  h["key"] = kKey;
  h["ver"] = "3.3";
  h["irMode"] = "new";
  return h;
}

Json appliance(const std::string& id, const std::string& type, const std::string& name, uint64_t aid) {
  Json a = device(id, "ir", type, name, aid, true);
  a["hub"] = "hub1";
  a["buttons"] = Json::array({{{"id", "p" + id}, {"name", "Power"}, {"role", "power"}, {"code", "CODE" + id}}});
  return a;
}

class HomeKitNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SmartNet::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<SmartNet>();
    lanNetsResetForTest();
  }
  void TearDown() override {
    hapStopForTest();
    lanNetsResetForTest();
  }
  std::unique_ptr<LineProc> plug(const std::string& ip, const std::string& id, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"python3", test::supportFile("fake_dohome.py"), "--id", id};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<LineProc>(net->cmd(net->addHost(ip), argv));
  }
  std::unique_ptr<LineProc> tuyaHub() {
    return std::make_unique<LineProc>(net->cmd(net->addHost("10.77.0.30"),
                                               {"python3", test::supportFile("fake_tuya.py"), "--key", kKey, "--id",
                                                "hub1", "--bind", "10.77.0.30", "--hub", "new"}));
  }
  // The infrared sends the fake hub reported since the last call, waiting up to 10 s for `want`.
  static std::vector<Json> sends(LineProc& p, size_t want) {
    std::vector<Json> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
      for (auto& j : p.drain(50))
        if (j.contains("cmd") && j["cmd"] == 7) out.push_back(j["body"]["dps"]);
    while (out.size() < want && std::chrono::steady_clock::now() < end);
    return out;
  }
  static std::vector<std::string> ctrls(LineProc& p) {
    std::vector<std::string> out;
    for (auto& j : p.drain(0))
      if (j.contains("data") && hasPrefix(j["data"].get<std::string>(), "cmd=ctrl")) out.push_back(j["data"]);
    return out;
  }

  std::unique_ptr<SmartNet> net;
};

// The real binary on the LAN of namespaces, a controller on a LAN address of its own.
TEST_F(HomeKitNet, RealBinaryPairsServesAndSwitches) {
  auto pA = plug("10.77.0.10", "pA");
  auto pS = plug("10.77.0.11", "pS", {"--op", "silent"});
  auto h = tuyaHub();
  int phone = net->addHost("10.77.0.50");
  int outside = net->addOutside("203.0.113.5");
  std::unique_ptr<PortHolder> held;
  net->in(SmartNet::kServer, [&] { held = std::make_unique<PortHolder>(8868); });

  std::unique_ptr<test::ServerProc> srv;
  test::ServerProc::Options o;
  net->in(SmartNet::kServer, [&] { srv = std::make_unique<test::ServerProc>(o); });
  ASSERT_TRUE(srv->waitFor("HomeKit 橋接器啟動：", 30000)) << srv->output();
  int devices = -1;
  int port = startedPort(srv->log(), &devices);
  EXPECT_EQ(devices, 0);
  // 8868 is held; the peer-to-peer entry listener may hold 127.0.0.1:8869 already.
  EXPECT_GT(port, 8868);
  EXPECT_LE(port, 8887);
  Json st = parseJson(test::readFile(srv->dataFile("state.json")));
  std::string pin = st["smart"]["pin"];

  HapController c;
  net->in(phone, [&] {
    dial(c, port, SmartNet::kServerIP);
    ASSERT_EQ(c.pairSetup(dashed(pin)), 0);
    c.connect(port, SmartNet::kServerIP);
    ASSERT_EQ(c.pairVerify(), 0);
  });
  auto seen = accessories(c);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[1].info["23"], "Tarnhold");
  EXPECT_EQ(seen[1].info["20"], "Tarnhold");
  EXPECT_EQ(seen[1].info["21"], "Bridge");
  EXPECT_EQ(seen[1].info["30"], st["serverId"]);
  EXPECT_EQ(seen[1].info["52"], hapFirmware());

  // A peer outside the LAN networks is closed before it can say anything.
  net->in(outside, [&] {
    HapController stranger;
    stranger.connect(port, SmartNet::kServerIP);
    EXPECT_TRUE(stranger.closedByPeer(10000));
  });

  // The household bridges its devices; the server starts again with the pairing kept.
  srv->stop();
  st = parseJson(test::readFile(srv->dataFile("state.json")));
  const std::string cjk = "客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈客廳電燈";
  const std::string ctl = "Air\x01" "con\t\"A\\C\"\n";
  st["smart"]["devices"] = Json::array({device("pA", "dohome", "outlet", "Desk lamp", 2, true, "10.77.0.10"),
                                        device("pS", "dohome", "switch", cjk, 3, true, "10.77.0.11"),
                                        appliance("ac", "ac", ctl, 4), appliance("fan", "fan", "Fan", 5), hub(6, true),
                                        device("pN", "dohome", "outlet", "Not bridged", 7, false, "10.77.0.12")});
  st["smart"]["nextAid"] = 7;
  writeFileSync(srv->dataFile("state.json"), st.dump(), 0600);
  c.close();
  net->in(SmartNet::kServer, [&] { srv->start(); });
  ASSERT_TRUE(srv->waitFor("HomeKit 橋接器啟動：4 個設備", 30000)) << srv->output();
  port = startedPort(srv->log());
  net->in(phone, [&] {
    dial(c, port, SmartNet::kServerIP);
    ASSERT_EQ(c.pairVerify(), 0);  // no new pairing
  });
  int status = 0;
  EXPECT_EQ(parseJson(test::readFile(srv->dataFile("homekit/pairings.json")))["pairings"].size(), 1u);
  seen = accessories(c);
  std::vector<uint64_t> aids;
  for (auto& [aid, s] : seen) aids.push_back(aid);
  EXPECT_EQ(aids, (std::vector<uint64_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(seen[3].service, "47");  // Outlet, with Outlet In Use
  EXPECT_EQ(seen[3].chars, (std::vector<std::string>{"23", "25", "26"}));
  EXPECT_EQ(seen[3].info["20"], "DoHome");
  EXPECT_EQ(seen[3].info["30"], "pA");
  EXPECT_EQ(seen[3].info["21"], "Plug-1");
  EXPECT_EQ(seen[4].service, "49");  // a plug of type "switch": a Switch
  EXPECT_EQ(seen[4].chars, (std::vector<std::string>{"23", "25"}));
  EXPECT_EQ(seen[4].info["23"], cjk);
  EXPECT_EQ(seen[5].service, "49");  // "ac"
  EXPECT_EQ(seen[5].info["23"], ctl);
  EXPECT_EQ(seen[5].info["20"], "Tarnhold IR");
  EXPECT_EQ(seen[6].service, "40");  // "fan"
  Json in = c.json("GET", "/characteristics?id=3.11", nullptr, &status);
  EXPECT_EQ(in["characteristics"][0]["value"], true);

  // Writes switch the real devices.
  EXPECT_EQ(c.call("PUT", "/characteristics", dumpJson(put(3, kOn, true))).status, 204);
  EXPECT_EQ(ctrls(*pA), (std::vector<std::string>{"cmd=ctrl&devices={[pA]}&op={\"cmd\":5,\"op\":1}\r\n"}));
  st = parseJson(test::readFile(srv->dataFile("state.json")));
  EXPECT_EQ(st["smart"]["devices"][0]["on"], true);
  Json r = c.json("PUT", "/characteristics", put(4, kOn, true), &status);
  EXPECT_EQ(status, 207);
  EXPECT_EQ(r["characteristics"][0]["status"], hap::kStatusCommunication);
  in = c.json("GET", "/characteristics?id=4.10", nullptr, &status);
  EXPECT_EQ(in["characteristics"][0]["value"], false);
  st = parseJson(test::readFile(srv->dataFile("state.json")));
  EXPECT_EQ(st["smart"]["devices"][1]["on"], false);
  sends(*h, 0);
  EXPECT_EQ(c.call("PUT", "/characteristics", dumpJson(put(5, kOn, true))).status, 204);
  auto s = sends(*h, 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (Json{{"201", irSendCommand("CODEac")}}));
}

// The bridge in this process: restarts, a slow stop, reflection and the states without a bridge.
class HomeKitBridge : public HomeKitNet {
 protected:
  void SetUp() override {
    HomeKitNet::SetUp();
    if (IsSkipped()) return;
    // The 5 s a restart waits for the old bridge take 1 s.
    setenv("TARNHOLD_DEV", "1", 1);
    setenv("TARNHOLD_TIME_SCALE", "0.2", 1);
    reloadStartFlags();
    reloadTimeScale();
  }
  void TearDown() override {
    HomeKitNet::TearDown();
    for (const char* v : {"TARNHOLD_DEV", "TARNHOLD_TIME_SCALE", "TARNHOLD_NO_HOMEKIT", "TARNHOLD_DOCKER"}) unsetenv(v);
    reloadStartFlags();
    reloadTimeScale();
  }
  void restart() {
    net->in(SmartNet::kServer, [&] { hapRestart(); });
  }
  int port() { return startedPort(data.readFile("tarnhold.log")); }
  void connect(HapController& c) {
    net->in(SmartNet::kServer, [&] { dial(c, port()); });
  }
  void pair(HapController& c) {
    std::string pin = smartLoad().Pin;
    connect(c);
    net->in(SmartNet::kServer, [&] {
      ASSERT_EQ(c.pairSetup(dashed(pin)), 0);
      c.connect(port());
      ASSERT_EQ(c.pairVerify(), 0);
    });
  }
  void seed(const std::vector<Json>& devs) {
    smartMutate([&](SmartHome& s) {
      for (auto& j : devs) {
        SmartDev d;
        fromJson(j, d);
        s.Devices.push_back(d);
        s.NextAid = std::max(s.NextAid, d.Aid);
      }
    });
  }
  test::DataDirFixture data;
};

TEST_F(HomeKitBridge, SlowStopMovesToTheNextPortAndSwitchesReachControllers) {
  auto pA = plug("10.77.0.10", "pA");
  auto pS = plug("10.77.0.11", "pS", {"--op", "silent"});
  seed({device("pA", "dohome", "outlet", "Desk lamp", 2, true, "10.77.0.10"),
        device("pS", "dohome", "outlet", "Heater", 3, true, "10.77.0.11")});
  std::unique_ptr<PortHolder> held;
  net->in(SmartNet::kServer, [&] { held = std::make_unique<PortHolder>(8868); });
  restart();
  ASSERT_EQ(port(), 8869);
  HapController c;
  pair(c);
  EXPECT_TRUE(hapPaired());

  // A switch made elsewhere reaches the subscribed controller.
  EXPECT_EQ(c.call("PUT", "/characteristics", dumpJson(put(3, kOn, true, "ev"))).status, 204);
  net->in(SmartNet::kServer, [&] { smartPower("pA", true); });
  auto ev = c.event(10000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(parseJson(ev->body)["characteristics"][0], (Json{{"aid", 3}, {"iid", kOn}, {"value", true}}));

  // A controller write to a silent plug takes seconds of retries and keeps the old bridge
  // from ending: the restart goes on after its wait, on the next free port.
  ctrls(*pS);
  std::thread writer([&] {
    try {
      c.call("PUT", "/characteristics", dumpJson(put(4, kOn, true)));
    } catch (const std::exception&) {
      // the old bridge closed the session
    }
  });
  ASSERT_TRUE(pS->until([](const Json& j) { return j.contains("data") && hasPrefix(j["data"].get<std::string>(), "cmd=ctrl"); }, 10000)
                  .is_object());
  auto t0 = std::chrono::steady_clock::now();
  restart();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(port(), 8870);
  writer.join();
  EXPECT_FALSE(smartLoad().Devices[1].On);
  EXPECT_EQ(hapLastError(), "");
  EXPECT_TRUE(hapPaired());
  connect(c);
  EXPECT_EQ(c.pairVerify(), 0);
  int status = 0;
  Json v = c.json("GET", "/characteristics?id=3.10,4.10", nullptr, &status);
  EXPECT_EQ(v["characteristics"][0]["value"], true);  // from the record
  EXPECT_EQ(v["characteristics"][1]["value"], false);
}

TEST_F(HomeKitBridge, OffStatesAndFailures) {
  seed({device("pA", "dohome", "outlet", "Desk lamp", 2, true, "10.77.0.10")});
  restart();
  HapController c;
  pair(c);
  int was = port();

  // Switched off: no bridge, not paired, no error, the port closed.
  for (const char* var : {"TARNHOLD_NO_HOMEKIT", "TARNHOLD_DOCKER"}) {
    setenv(var, "1", 1);
    reloadStartFlags();
    restart();
    EXPECT_FALSE(hapPaired()) << var;
    EXPECT_EQ(hapLastError(), "") << var;
    net->in(SmartNet::kServer, [&] { EXPECT_THROW(c.connect(was), std::runtime_error) << var; });
    unsetenv(var);
    reloadStartFlags();
  }

  // More devices than a bridge may hold: no bridge, the error kept, the record untouched.
  std::vector<Json> many;
  for (int i = 0; i < 200; i++) many.push_back(device("p" + std::to_string(i), "dohome", "outlet", "P", 10 + i, true));
  seed(many);
  restart();
  EXPECT_FALSE(hapPaired());
  EXPECT_NE(hapLastError().find("at most 150"), std::string::npos) << hapLastError();
  EXPECT_NE(data.readFile("tarnhold.log").find("HomeKit 橋接器無法啟動：homekit: at most 150"), std::string::npos);
  EXPECT_EQ(smartLoad().Devices.size(), 201u);

  // Every port taken: the bridge starts, fails to listen and says so; the next start clears it.
  smartMutate([](SmartHome& h) { h.Devices.resize(1); });
  std::vector<std::unique_ptr<PortHolder>> held;
  net->in(SmartNet::kServer, [&] {
    for (int p = 8868; p <= 8887; p++) held.push_back(std::make_unique<PortHolder>(p));
  });
  restart();
  ASSERT_TRUE(test::eventually([&] {
    return data.readFile("tarnhold.log").find("HomeKit 橋接器停止：homekit: cannot listen on :8868") != std::string::npos;
  }));
  EXPECT_NE(hapLastError().find("cannot listen"), std::string::npos);
  EXPECT_TRUE(hapPaired());  // the stopped server still reads its store
  held.clear();
  restart();
  EXPECT_EQ(hapLastError(), "");
  EXPECT_TRUE(hapPaired());
}

}  // namespace
}  // namespace th
