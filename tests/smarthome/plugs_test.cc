/*
 * Drives plug discovery, merging and switching against Python fake plugs, each on a host of its
 * own in a private test network. The fixture builds that network, starts fakes through plug() and
 * writes matching records through seedPlug(), while the code under test runs in the server's
 * namespace through net->in. Most checks look at two sides: the datagrams a fake reports having
 * got, and the stored record. The last two tests start the real server binary instead and watch
 * its state.json.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/codec.h"
#include "base/text.h"
#include "server/seamnote.h"
#include "server/errors.h"
#include "server/state.h"
#include "smarthome/dohome.h"
#include "smarthome/smarthome.h"
#include "support/env.h"
#include "support/proc.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/timescale.h"
#include "support/wait.h"

namespace th {
namespace {

using test::LineProc;
using test::SmartNet;

class Plugs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp, so net stays null where the network cannot be built. gtest
    // then leaves out the test body but still runs TearDown, which is why TearDown must not touch
    // net.
    if (!SmartNet::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<SmartNet>();
    lanNetsResetForTest();
    seamCallsReset();
  }
  void TearDown() override { lanNetsResetForTest(); }

  // A fake plug in a namespace of its own at `ip`.
  std::unique_ptr<LineProc> plug(const std::string& ip, std::vector<std::string> args) {
    int h = net->addHost(ip);
    hosts.push_back(h);
    std::vector<std::string> argv = {"python3", test::supportFile("fake_dohome.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<LineProc>(net->cmd(h, argv));
  }
  // Appends without looking for the same id, so the order of the calls is the order in Devices,
  // and tests rely on it when they index [0]. NextAid is raised before it is used, so it holds the
  // last number given.
  void seedPlug(const std::string& id, const std::string& ip, bool on = false) {
    smartMutate([&](SmartHome& h) {
      SmartDev d;
      d.ID = id;
      d.Kind = "dohome";
      d.Name = "Desk lamp";
      d.Type = "outlet";
      d.IP = ip;
      d.On = on;
      d.Aid = ++h.NextAid;
      h.Devices.push_back(d);
    });
  }
  // The datagrams a fake got that begin with `prefix`.
  static std::vector<std::string> got(LineProc& p, const std::string& prefix) {
    std::vector<std::string> out;
    // drain takes the lines out, so a call sees only what came since the last one, and datagrams
    // with another prefix are lost with it. That is why a second check for "cmd=ctrl" finds just
    // the second request.
    for (auto& j : p.drain(0))
      if (j.contains("data") && hasPrefix(j["data"].get<std::string>(), prefix)) out.push_back(j["data"]);
    return out;
  }
  // Flattens the outcome to one string: "" on success, otherwise code and parameter, as in
  // "smartOffline:Desk lamp". The apiErr is caught inside the callback, so it does not have to
  // pass through net->in.
  std::string powerErr(const std::string& id, bool on) {
    std::string code;
    net->in(SmartNet::kServer, [&] {
      try {
        smartPower(id, on);
      } catch (const apiErr& e) {
        code = e.code + ":" + e.param;
      }
    });
    return code;
  }

  std::unique_ptr<SmartNet> net;
  std::vector<int> hosts;
  test::DataDirFixture data;
};

TEST_F(Plugs, DiscoveryAndMerge) {
  auto a = plug("10.77.0.10", {"--id", "pA", "--type", "_Plug-1", "--name", "Desk", "--twice"});
  auto b = plug("10.77.0.11", {"--id", "bulb1", "--type", "Bulb", "--sta-ip", "10.77.0.99"});
  // An id that would change a control request ("&" cannot come through: it splits the pong).
  auto c = plug("10.77.0.12", {"--id", "p]}=x", "--type", "Plug"});
  // A name that is no UTF-8 (cut inside a character).
  auto d = plug("10.77.0.13", {"--pong-hex", hexEncode("cmd=pong&device_id=pD&device_type=plug&sta_ip=999.1.1.1&device_name=\xe5\x90")});
  std::vector<doHomePong> answers;
  net->in(SmartNet::kServer, [&] { answers = doHomeDiscover(std::chrono::milliseconds(2000), false); });
  // Discovery reports all four, including the bulb and the odd id; leaving those out is the work
  // of smartMerge below. The count comes before the map, because the map would hide a repeated id.
  ASSERT_EQ(answers.size(), 4u);
  std::map<std::string, doHomePong> by;
  for (auto& p : answers) by[p.ID] = p;
  EXPECT_EQ(by["pA"].IP, "10.77.0.10");  // empty sta_ip: the sender
  EXPECT_EQ(by["pA"].Type, "Plug-1");
  EXPECT_EQ(by["bulb1"].IP, "10.77.0.99");
  // 999 is no valid octet, so the sta_ip is passed over for the sender's address, just as an empty
  // one is.
  EXPECT_EQ(by["pD"].IP, "10.77.0.13");
  EXPECT_EQ(by.count("p]}=x"), 1u);
  auto pings = got(*a, "cmd=ping");
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0], "cmd=ping\r\n");

  smartMerge(answers);  // in arrival order: the accessory numbers follow it
  auto st = smartLoad();
  std::map<std::string, SmartDev> devs;
  std::set<uint64_t> aids;
  for (auto& dev : st.Devices) {
    devs[dev.ID] = dev;
    aids.insert(dev.Aid);
  }
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs.count("pA") + devs.count("pD"), 2u);
  EXPECT_EQ(devs["pA"].Model, "Plug-1");
  // Number 1 belongs to the bridge itself in HomeKit, so the first two plugs get 2 and 3. A set is
  // compared because either plug may have answered first.
  EXPECT_EQ(aids, (std::set<uint64_t>{2, 3}));
  stateResetForTest();
  EXPECT_EQ(smartLoad().Devices.size(), 2u);  // the invalid name did not break the file

  // With the sweep as well (broadcasts, the record's addresses and every host): still one answer per plug.
  net->in(SmartNet::kServer, [&] { answers = doHomeDiscover(std::chrono::milliseconds(2000), true); });
  EXPECT_EQ(answers.size(), 4u);
}

TEST_F(Plugs, SwitchSendsTheRequestAndStoresOn) {
  auto p = plug("10.77.0.10", {"--id", "pA"});
  seedPlug("pA", "10.77.0.10");
  EXPECT_EQ(powerErr("pA", true), "");
  EXPECT_EQ(got(*p, "cmd=ctrl"), (std::vector<std::string>{"cmd=ctrl&devices={[pA]}&op={\"cmd\":5,\"op\":1}\r\n"}));
  EXPECT_TRUE(smartLoad().Devices[0].On);
  {
    std::lock_guard l(smartSeenMu);
    EXPECT_TRUE(smartOnlineLocked("pA"));
  }
  EXPECT_EQ(powerErr("pA", false), "");
  EXPECT_EQ(got(*p, "cmd=ctrl"), (std::vector<std::string>{"cmd=ctrl&devices={[pA]}&op={\"cmd\":5,\"op\":0}\r\n"}));
  EXPECT_FALSE(smartLoad().Devices[0].On);
}

TEST_F(Plugs, ControlAnswers) {
  struct Case {
    std::string op;
    bool ok;
    size_t sent;     // control datagrams the plug got
    std::string log; // part of the log line on failure
  };
  // A reply that can be read settles the matter after one datagram, even when it is a refusal such
  // as res 1. One that is unreadable or missing is tried again until three were sent; 1e400 lands
  // there because it does not fit a double.
  std::vector<Case> cases = {
      {"{}", true, 1, ""},
      {R"({"res":"0"})", true, 1, ""},
      {R"({"res":0})", true, 1, ""},
      {R"({"res":1})", false, 1, "res 1"},
      {"[]", false, 3, "bad reply"},
      {R"("x")", false, 3, "bad reply"},
      {"not json", false, 3, "bad reply"},
      {R"({"res":1e400})", false, 3, "bad reply"},
      {"silent", false, 3, "i/o timeout"},
  };
  auto p = plug("10.77.0.10", {"--id", "pA"});
  seedPlug("pA", "10.77.0.10", false);
  for (auto& c : cases) {
    p->send({{"op", c.op}});
    // Waits until the fake has confirmed the new answer; otherwise the switch could still meet the
    // answer of the case before.
    p->until([](const Json& j) { return j.contains("set"); }, 5000);
    std::string err = powerErr("pA", true);
    EXPECT_EQ(err, c.ok ? "" : "smartOffline:Desk lamp") << c.op;
    EXPECT_EQ(got(*p, "cmd=ctrl").size(), c.sent) << c.op;
    EXPECT_EQ(smartLoad().Devices[0].On, c.ok) << c.op;
    if (!c.ok) {
      std::string log = data.readFile("tarnhold.log");
      // Earlier cases log the same device, so the last such line is taken and cut at its newline.
      // A reason from another case cannot match then.
      size_t line = log.rfind("智慧家庭：Desk lamp 沒有回應（");
      ASSERT_NE(line, std::string::npos) << c.op;
      EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.log), std::string::npos) << c.op;
    }
    smartMutate([](SmartHome& h) { h.Devices[0].On = false; });
  }
}

TEST_F(Plugs, MovedPlugIsFoundAgain) {
  auto p = plug("10.77.0.11", {"--id", "pA"});
  seedPlug("pA", "10.77.0.10");  // nobody there any more
  seedPlug("pB", "");            // no address: "bad ip", then rediscovery
  EXPECT_EQ(powerErr("pA", true), "");
  auto st = smartLoad();
  EXPECT_EQ(st.Devices[0].IP, "10.77.0.11");
  EXPECT_TRUE(st.Devices[0].On);
  // One only: the tries at the old address reached nobody, and the plug got its request after it
  // was found again.
  EXPECT_EQ(got(*p, "cmd=ctrl").size(), 1u);
  EXPECT_EQ(powerErr("pB", true), "smartOffline:Desk lamp");
  EXPECT_NE(data.readFile("tarnhold.log").find("沒有回應（bad ip）"), std::string::npos);
}

TEST_F(Plugs, RealBinaryFirstRefreshAddsPlug) {
  auto a = plug("10.77.0.10", {"--id", "pA", "--type", "_Plug-1", "--name", "Desk"});
  auto b = plug("10.77.0.11", {"--id", "bulb1", "--type", "Bulb"});
  std::unique_ptr<test::ServerProc> srv;
  test::ServerProc::Options o;
  // The minute between refreshes takes 3 s.
  o.env = test::timeScaled(0.05);
  o.env.push_back({"TARNHOLD_NO_HOMEKIT", "1"});
  net->in(SmartNet::kServer, [&] { srv = std::make_unique<test::ServerProc>(o); });
  ASSERT_TRUE(test::eventually([&] { return test::readFile(srv->dataFile("state.json")).find("Plug-1") != std::string::npos; }));
  Json st = parseJson(test::readFile(srv->dataFile("state.json")));
  Json devs = st["smart"]["devices"];
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0]["id"], "pA");
  EXPECT_EQ(devs[0]["model"], "Plug-1");
  EXPECT_EQ(devs[0]["type"], "outlet");
  EXPECT_EQ(devs[0]["aid"], 2);
  EXPECT_EQ(st["smart"]["pin"].get<std::string>().size(), 8u);
  EXPECT_FALSE(got(*b, "cmd=ping").empty());  // the bulb was asked, and left out

  // A plug that comes later is found by a later refresh of the worker.
  auto c = plug("10.77.0.12", {"--id", "pC", "--type", "Plug"});
  EXPECT_TRUE(test::eventually([&] { return test::readFile(srv->dataFile("state.json")).find("\"pC\"") != std::string::npos; }));
}

TEST_F(Plugs, ContainerModeSendsNothing) {
  auto a = plug("10.77.0.10", {"--id", "pA"});
  std::unique_ptr<test::ServerProc> srv;
  test::ServerProc::Options o;
  o.env = {{"TARNHOLD_NO_HOMEKIT", "1"}, {"TARNHOLD_DOCKER", "1"}};
  net->in(SmartNet::kServer, [&] { srv = std::make_unique<test::ServerProc>(o); });
  // Outside container mode the first ping leaves within milliseconds of the start.
  EXPECT_TRUE(a->next(3000).is_null());
  EXPECT_EQ(test::readFile(srv->dataFile("state.json")).find("\"smart\""), std::string::npos);
}

}  // namespace
}  // namespace th
