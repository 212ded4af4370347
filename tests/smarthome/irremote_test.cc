/*
 * Tests infrared appliances that are switched through Tuya hubs: which button handles power, how a
 * code is learned and sent, and how a hub is recognised, found again or reported offline. The rule
 * and view tests work on values built in memory. The Hubs tests start fake_tuya.py on a host of a
 * test network and run the tested functions in the server's place there. What reached the hub is
 * read back from the lines the fake prints, and reading them uses them up, so the order of
 * readings matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "server/seamnote.h"
#include "server/errors.h"
#include "server/state.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"
#include "smarthome/tuya.h"
#include "smarthome/tuya_beacon.h"
#include "support/smartnet.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::LineProc;
using test::SmartNet;
using std::chrono::milliseconds;

// Given both to the fake hub and to the tested calls, so the two ends agree. IRView also searches
// its output for this text.
const std::string kKey = "0123456789abcdef";

// An empty fmt leaves the choice of format to the hub's IRMode. The name is built from the id, so
// "p" becomes "b-p", the text IRView expects.
IRBtn btn(std::string id, std::string role, std::string code = "CODE12345", std::string fmt = "") {
  return IRBtn{id, "b-" + id, role, code, fmt, Json()};
}

// The id "ir-3" and the hub "hub1" are fixed because the Hubs tests press and look up these ids,
// and seed() gives its hub the same id.
SmartDev appliance(std::vector<IRBtn> b, bool on = false) {
  SmartDev d;
  d.ID = "ir-3";
  d.Kind = "ir";
  d.Model = "IR";
  d.Name = "Fan";
  d.Type = "fan";
  d.Hub = "hub1";
  d.Buttons = std::move(b);
  d.On = on;
  d.Aid = 3;
  return d;
}

// Turns an apiErr into "code:param" and no error into an empty text. The colon stays when there is
// no param, hence expectations such as "irNoPower:". Exceptions of other types pass through.
std::string code(const std::function<void()>& f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.code + ":" + e.param;
  }
  return "";
}

TEST(IRRules, PowerActionsAndBridge) {
  auto onlyPower = appliance({btn("a", ""), btn("p", "power")});
  // A "power" button is a toggle, so it stands in for both directions when no "on" or "off" button
  // exists.
  EXPECT_EQ(irOnAction(onlyPower)->ID, "p");
  EXPECT_EQ(irOffAction(onlyPower)->ID, "p");
  EXPECT_TRUE(smartBridgeable(onlyPower));
  auto onPower = appliance({btn("p", "power"), btn("o1", "on"), btn("o2", "on")});
  EXPECT_EQ(irOnAction(onPower)->ID, "o2");  // the last "on"
  EXPECT_EQ(irOffAction(onPower)->ID, "p");
  auto onlyOff = appliance({btn("f", "off")});
  // An "off" button is no substitute for switching on, and without an on-action the appliance is
  // not bridgeable.
  EXPECT_EQ(irOnAction(onlyOff), nullptr);
  EXPECT_EQ(irOffAction(onlyOff)->ID, "f");
  EXPECT_FALSE(smartBridgeable(onlyOff));
  // An unknown role counts as no action at all.
  EXPECT_FALSE(smartBridgeable(appliance({btn("x", "weird")})));
  SmartDev plug, hub;
  plug.Kind = "dohome";
  hub.Kind = "tuya";
  EXPECT_TRUE(smartBridgeable(plug));
  EXPECT_FALSE(smartBridgeable(hub));
  // Switching on with no on-action sends nothing.
  EXPECT_EQ(code([&] { irPower(onlyOff, true); }), "irNoPower:");
  // The code goes out with a "1" in front, so "ABC" becomes "1ABC". The whole text is compared,
  // key order included.
  EXPECT_EQ(irSendCommand("ABC"), R"({"control":"send_ir","head":"","key1":"1ABC","type":0,"delay":300})");
}

TEST(IRRules, HubsByCategoryAndName) {
  // Rows named "x" leave the decision to the category or the product. "HWKTWKQ" shows that upper
  // case is accepted, and "Mirror" that "ir" counts even inside a longer word.
  struct Case {
    std::string name, category, product;
  };
  // Decided without a query: the address is empty, so a query could only fail.
  for (auto& c : std::vector<Case>{{"x", "ykq", ""}, {"x", "wnykq", ""}, {"x", "HWKTWKQ", ""}, {"x", "infrared", ""},
                                   {"IR blaster", "", ""}, {"Smart-IR", "", ""}, {"客廳遙控器", "", ""},
                                   {"Air purifier", "", ""}, {"Mirror", "", ""}, {"x", "", "Universal Remote"}})
    EXPECT_TRUE(tuyaIsIR("id", "", "3.3", "pk", kKey, c.name, c.category, c.product)) << c.name << c.category;
  // Nothing here hints at a remote, so a query has to decide. It fails on the empty address, and a
  // failed query means no hub.
  EXPECT_FALSE(tuyaIsIR("id", "", "3.3", "pk", kKey, "Lamp", "dj", "Bulb"));
}

TEST(IRView, Items) {
  test::DataDirFixture data;
  SmartDev hub;
  hub.ID = "hub1";
  hub.Kind = "tuya";
  hub.Name = "Blaster";
  hub.Key = kKey;
  hub.Ver = "3.3";
  // The code is a recognisable text, so the search in the dumped item below would find it if it
  // got out.
  auto fan = appliance({btn("p", "power", "SECRETCODE")});
  std::vector<SmartDev> all = {hub, fan};
  // Held to the end of the test, because smartItemLocked leaves the locking to its caller.
  std::lock_guard l(smartSeenMu);
  Json it = smartItemLocked(fan, all, true);
  // The exact comparison also shows that a button's code and format are left out of the item.
  EXPECT_EQ(it["buttons"], (Json::array({{{"id", "p"}, {"name", "b-p"}, {"role", "power"}}})));
  EXPECT_EQ(it["power"], true);
  EXPECT_EQ(it["hubName"], "Blaster");
  EXPECT_EQ(it["online"], false);
  EXPECT_EQ(it.dump().find("SECRETCODE"), std::string::npos);
  Json h = smartItemLocked(hub, all, true);
  EXPECT_EQ(h["dps"], "");
  EXPECT_EQ(h["ver"], "3.3");
  EXPECT_EQ(h.dump().find(kKey), std::string::npos);
  // With the last argument false the entry is absent, not empty as above.
  EXPECT_FALSE(smartItemLocked(hub, all, false).contains("dps"));
  auto orphan = fan;
  orphan.Hub = "gone";
  // A hub id that matches no device in the list leaves the name out instead of giving an empty
  // one.
  EXPECT_FALSE(smartItemLocked(orphan, all, true).contains("hubName"));
}

// Fixture with a network and a data directory per test. A test calls hub() to start the fake and
// seed() to store the matching devices; the fake runs for as long as the returned pointer is kept.
class Hubs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so no test meets net while it is still
    // null.
    if (!SmartNet::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<SmartNet>();
    // Probe results outlive a test, and a good one is not repeated, so a leftover would suppress
    // the next test's probe.
    tuyaProbeResetForTest();
    seamCallsReset();
  }
  // Starts the fake on a new host bound to ip, with the id and key that seed() stores. The extra
  // arguments choose its format and its answers.
  std::unique_ptr<LineProc> hub(const std::string& ip, std::vector<std::string> args) {
    int h = net->addHost(ip);
    host = h;
    std::vector<std::string> argv = {"python3", test::supportFile("fake_tuya.py"), "--key", kKey, "--id", "hub1",
                                     "--bind", ip};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<LineProc>(net->cmd(h, argv));
  }
  // Stores the hub first and the appliance second; on() and the tests index them as 0 and 1. An
  // empty irMode leaves the format for a probe to fill in. Ver stays unset, which
  // ProbesAndBeaconSightings checks at its end.
  void seed(const std::string& hubIP, const std::string& irMode, std::vector<IRBtn> buttons, bool on = false) {
    smartMutate([&](SmartHome& h) {
      SmartDev d;
      d.ID = "hub1";
      d.Kind = "tuya";
      d.Name = "Blaster";
      d.Type = "irhub";
      d.IP = hubIP;
      d.Key = kKey;
      d.IRMode = irMode;
      d.Aid = ++h.NextAid;
      h.Devices.push_back(d);
      h.Devices.push_back(appliance(std::move(buttons), on));
    });
  }
  // The DPs of the command-7 frames the fake reported since the last call. With `want`, waits
  // up to 10 s for that many: a learning run sends its exit commands without waiting for an answer.
  static std::vector<Json> sets(LineProc& p, size_t want = 0) {
    std::vector<Json> out;
    auto take = [&](const std::vector<Json>& lines) {
      for (auto& j : lines)
        if (j.contains("cmd") && j["cmd"] == 7) out.push_back(j["body"]["dps"]);
    };
    // Lines already printed are taken without waiting. With want at 0 the loop below does not run,
    // so a call whose result is ignored simply discards older frames.
    take(p.drain(0));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < want && std::chrono::steady_clock::now() < end) take(p.drain(100));
    // Running out of time is no error here: the shorter list goes back and the caller's size check
    // fails.
    return out;
  }
  // Waits for the fake to confirm the change, as the next step could otherwise still meet its old
  // behaviour.
  static void set(LineProc& p, Json conf) {
    p.send(conf);
    p.until([](const Json& j) { return j.contains("set") || j.contains("sent"); }, 5000);
  }
  // Runs f on the server's host and returns the text from code(). The apiErr is caught inside the
  // call, so only a string has to come out of it.
  template <class F>
  std::string inServer(F f) {
    std::string c;
    net->in(SmartNet::kServer, [&] { c = code(f); });
    return c;
  }
  // Reads the appliance's saved state, so it shows what was stored and not what was sent. It needs
  // seed() first, since at(1) throws on a shorter list.
  bool on() { return smartLoad().Devices.at(1).On; }

  std::unique_ptr<SmartNet> net;
  // Host of the fake started last, kept so that a test can give the same machine a second address.
  int host = -1;
  test::DataDirFixture data;
};

TEST_F(Hubs, LearnNewFormat) {
  auto h = hub("10.77.0.30", {"--hub", "new", "--code", "LEARNEDCODE1",
                              "--first", R"(["study_exit","{\"a\":1}","7bytes!",123456789,null,["LEARNEDCODE0"]])"});
  // The values after "--first" are no codes: an echoed command, JSON text, seven characters, a
  // number, a null and a list. Learning must pass over each one and return the real code.
  IRLearned got;
  EXPECT_EQ(inServer([&] { got = tuyaIRLearn("10.77.0.30", "hub1", kKey, milliseconds(2000)); }), "");
  EXPECT_EQ(got.code, "LEARNEDCODE1");
  EXPECT_EQ(got.dp, "202");
  // tuyaIRLearn is not told the hub's format, so it starts and stops the study in both: JSON text
  // on DP 201 and a plain word on DP 1.
  auto s = sets(*h, 4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], (Json{{"201", R"({"control":"study"})"}}));
  EXPECT_EQ(s[1], (Json{{"1", "study"}}));
  EXPECT_EQ(s[2], (Json{{"201", R"({"control":"study_exit"})"}}));
  EXPECT_EQ(s[3], (Json{{"1", "study_exit"}}));
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("紅外線學習：開始（10.77.0.30）"), std::string::npos);
  // The log gives the code's length instead of its text; "LEARNEDCODE1" has 12 characters.
  EXPECT_NE(log.find("紅外線學習：學到了（DP 202，12 字）"), std::string::npos);
}

TEST_F(Hubs, LearnTimesOutOrLosesTheConnection) {
  // "short" is passed over as too short for a code and nothing better follows, so the run lasts
  // its full time.
  auto h = hub("10.77.0.30", {"--hub", "old", "--first", R"(["short"])"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(inServer([&] { tuyaIRLearn("10.77.0.30", "hub1", kKey, milliseconds(2000)); }), "irTimeout:");
  // Leaves 100 ms of slack below the 2000 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(1900));
  EXPECT_EQ(sets(*h, 4).size(), 4u);  // both study and both exit commands
  EXPECT_NE(data.readFile("tarnhold.log").find("紅外線學習：2s 內沒有收到"), std::string::npos);
  set(*h, {{"drop_on_study", true}});
  // A lost connection arrives as a TuyaError, which code() does not catch, so this part cannot use
  // inServer().
  std::string err;
  net->in(SmartNet::kServer, [&] {
    try {
      tuyaIRLearn("10.77.0.30", "hub1", kKey, milliseconds(2000));
    } catch (const TuyaError& e) {
      err = e.what();
    }
  });
  EXPECT_FALSE(err.empty());
  EXPECT_NE(data.readFile("tarnhold.log").find("紅外線學習：連線中斷（"), std::string::npos);
}

TEST_F(Hubs, LearnOldFormatAndSendBothFormats) {
  auto h = hub("10.77.0.30", {"--hub", "old", "--learn-dp", "7", "--code", "OLDCODE99"});
  IRLearned got;
  EXPECT_EQ(inServer([&] { got = tuyaIRLearn("10.77.0.30", "hub1", kKey, milliseconds(2000)); }), "");
  EXPECT_EQ(got.dp, "7");
  // Also clears the learning frames away, so the count after the presses covers the presses alone.
  EXPECT_EQ(sets(*h, 4).size(), 4u);
  // One button per case: a format that differs from the hub's, one that equals it, and none.
  seed("10.77.0.30", "old", {btn("n", "", "NEWCODE", "new"), btn("o", "", "OLDCODE99", "old"), btn("m", "", "MODECODE")});
  EXPECT_EQ(inServer([&] { irPress("ir-3", "n"); }), "");
  EXPECT_EQ(inServer([&] { irPress("ir-3", "o"); }), "");
  EXPECT_EQ(inServer([&] { irPress("ir-3", "m"); }), "");  // no format: the hub's ("old")
  auto s = sets(*h);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Json{{"201", irSendCommand("NEWCODE")}}));
  // The old format puts the command word and the code into a single frame, on two DPs.
  EXPECT_EQ(s[1], (Json{{"1", "study_key"}, {"7", "OLDCODE99"}}));
  EXPECT_EQ(s[2], (Json{{"1", "study_key"}, {"7", "MODECODE"}}));
  EXPECT_FALSE(on());  // buttons without a role leave the state
  EXPECT_EQ(inServer([&] { irPress("ir-3", "nope"); }), "smartNone:");
  // The hub is a known device but no infrared appliance, so it gets the same error as an unknown
  // button.
  EXPECT_EQ(inServer([&] { irPress("hub1", "n"); }), "smartNone:");
}

TEST_F(Hubs, PowerRules) {
  auto h = hub("10.77.0.30", {"--hub", "new"});
  seed("10.77.0.30", "new", {btn("p", "power", "POWERCODE")}, true);
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "");  // already on: nothing sent
  EXPECT_TRUE(sets(*h).empty());
  EXPECT_EQ(inServer([&] { smartPower("ir-3", false); }), "");
  EXPECT_EQ(sets(*h).size(), 1u);
  EXPECT_FALSE(on());
  // Pressing "power" twice toggles twice.
  EXPECT_EQ(inServer([&] { irPress("ir-3", "p"); }), "");
  EXPECT_TRUE(on());
  EXPECT_EQ(inServer([&] { irPress("ir-3", "p"); }), "");
  EXPECT_FALSE(on());
  // "on" and "power": on with "on", off with "power".
  smartMutate([](SmartHome& h) { h.Devices[1].Buttons = {btn("p", "power", "POWERCODE"), btn("o", "on", "ONCODE")}; });
  // Discards the frames of the two presses above, so the count of two below belongs to the two
  // smartPower calls.
  sets(*h);
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "");
  EXPECT_EQ(inServer([&] { smartPower("ir-3", false); }), "");
  auto s = sets(*h);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Json{{"201", irSendCommand("ONCODE")}}));
  EXPECT_EQ(s[1], (Json{{"201", irSendCommand("POWERCODE")}}));
  // The appliance is off after the step above, so the request is not skipped as already done and
  // reaches the missing on-action.
  smartMutate([](SmartHome& h) { h.Devices[1].Buttons = {btn("f", "off")}; });
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "irNoPower:");
  // An appliance whose hub is gone, or whose hub id names a plug.
  smartMutate([](SmartHome& h) { h.Devices[1].Buttons = {btn("p", "power")}; h.Devices[1].Hub = "gone"; });
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "irNoHub:");
  SmartDev a = smartLoad().Devices[1];
  EXPECT_EQ(code([&] { irHub(a); }), "irNoHub:");
}

TEST_F(Hubs, MovedHubIsFoundByItsBeacon) {
  auto h = hub("10.77.0.30", {"--hub", "new"});
  net->addAddr(host, "10.77.0.31");
  seed("10.77.0.30", "new", {btn("p", "power", "POWERCODE")});
  set(*h, {{"rebind", "10.77.0.31"}});
  set(*h, {{"beacon", {{"gwId", "hub1"}, {"ip", "10.77.0.31"}, {"version", "3.3"}}}, {"every", 0.5}});
  // The stored address no longer answers, so the call succeeds only by learning the new one from
  // the beacon, which is repeated every half second.
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "");
  auto st = smartLoad();
  EXPECT_EQ(st.Devices[0].IP, "10.77.0.31");
  EXPECT_TRUE(st.Devices[1].On);
  // The command must arrive once only: a second "power" would toggle the appliance back.
  EXPECT_EQ(sets(*h).size(), 1u);
  std::lock_guard l(smartSeenMu);
  EXPECT_TRUE(smartOnlineLocked("hub1"));
}

TEST_F(Hubs, SilentHubIsOffline) {
  net->addHost("10.77.0.30");  // the address answers, nothing listens on 6668
  seed("10.77.0.30", "new", {btn("p", "power")});
  // The error names the hub, not the appliance, because the hub is what did not answer.
  EXPECT_EQ(inServer([&] { smartPower("ir-3", true); }), "smartOffline:Blaster");
  // A failed send leaves the saved state alone.
  EXPECT_FALSE(on());
  EXPECT_NE(data.readFile("tarnhold.log").find("紅外線遙控器 Blaster 沒有回應（"), std::string::npos);
}

TEST_F(Hubs, ProbesAndBeaconSightings) {
  auto h = hub("10.77.0.30", {"--dps", R"({"1":"x","7":null,"101":true})"});
  seed("10.77.0.30", "", {btn("p", "power")});
  net->in(SmartNet::kServer, [&] { tuyaProbeMissing(); });
  // The DP numbers are sorted as text, so "101" comes before "7". DP 7 is listed although its
  // value is null.
  EXPECT_EQ(tuyaProbeResult("hub1"), "1,101,7");
  EXPECT_EQ(smartLoad().Devices[0].IRMode, "old");
  EXPECT_NE(data.readFile("tarnhold.log").find("Tuya Blaster（10.77.0.30）DP：1,101,7"), std::string::npos);
  // A good probe is not repeated; a failed one is, and a set IRMode stays.
  set(*h, {{"dps", R"({"201":null,"202":null})"}});
  // The hub would now answer 201 and 202, so the unchanged result shows that it was not asked
  // again.
  net->in(SmartNet::kServer, [&] { tuyaProbeMissing(); });
  EXPECT_EQ(tuyaProbeResult("hub1"), "1,101,7");
  smartMutate([](SmartHome& h) { h.Devices[0].IRMode = "new"; });
  tuyaProbeResetForTest();
  net->in(SmartNet::kServer, [&] { tuyaProbe(smartLoad().Devices[0]); });
  EXPECT_EQ(tuyaProbeResult("hub1"), "201,202");
  // Emptied so that the next probe fills it in: DPs 201 and 202 give "new", where 1, 101 and 7
  // gave "old".
  smartMutate([](SmartHome& h) { h.Devices[0].IRMode = ""; });
  net->in(SmartNet::kServer, [&] { tuyaProbe(smartLoad().Devices[0]); });
  EXPECT_EQ(smartLoad().Devices[0].IRMode, "new");
  // Ends the fake, so the next probe fails and stores a note in brackets in place of a DP list.
  h.reset();
  tuyaProbeResetForTest();
  net->in(SmartNet::kServer, [&] { tuyaProbeMissing(); });
  EXPECT_TRUE(hasPrefix(tuyaProbeResult("hub1"), "（"));

  // Sightings: an unknown id is seen; an appliance is online once its hub beacons.
  auto all = smartLoad().Devices;
  {
    // The block releases the mutex before tuyaMerge, which updates the sightings it guards.
    std::lock_guard l(smartSeenMu);
    smartSeenLocked().clear();
    EXPECT_FALSE(smartItemLocked(all[1], all, false)["online"].get<bool>());
  }
  tuyaMerge({{"stranger", "10.77.0.40", "3.3", "<nil>"}, {"hub1", "10.77.0.32", "<nil>", "pk"}});
  std::lock_guard l(smartSeenMu);
  EXPECT_TRUE(smartOnlineLocked("stranger"));
  // The list was copied before the merge, so the change to online can only come from the
  // sightings.
  EXPECT_TRUE(smartItemLocked(all[1], all, false)["online"].get<bool>());
  EXPECT_EQ(smartLoad().Devices[0].IP, "10.77.0.32");
  EXPECT_EQ(smartLoad().Devices[0].Ver, "");  // "<nil>" leaves the version
}

TEST_F(Hubs, QueryDecidesForPlainNames) {
  auto h = hub("10.77.0.30", {"--dps", R"({"201":null})"});
  // A text on DP 1 marks a hub, while a boolean there, as a plain switch would report, does not.
  struct Case {
    std::string dps;
    bool hub;
  };
  for (auto& c : std::vector<Case>{{R"({"201":null})", true}, {R"({"202":"x"})", true}, {R"({"1":"s"})", true},
                                   {R"({"1":true})", false}, {R"({})", false}}) {
    set(*h, {{"dps", c.dps}});
    // Starts as the wrong answer, so a call that never set it would fail the check.
    bool got = !c.hub;
    net->in(SmartNet::kServer, [&] { got = tuyaIsIR("hub1", "10.77.0.30", "3.3", "pk", kKey, "Lamp", "dj", "Bulb"); });
    EXPECT_EQ(got, c.hub) << c.dps;
  }
}

TEST_F(Hubs, PressWaitsForALearningRun) {
  auto h = hub("10.77.0.30", {"--hub", "new"});
  seed("10.77.0.30", "new", {btn("x", "", "PRESSCODE")});
  // Atomic because the learner thread writes it while this thread runs on.
  std::atomic<std::chrono::steady_clock::rep> learnEnd{0};
  std::thread learner([&] {
    net->in(SmartNet::kServer, [&] {
      std::lock_guard lock(irMu);
      // The expected timeout is swallowed here, since an exception leaving a thread's function
      // ends the program.
      code([&] { tuyaIRLearn("10.77.0.30", "hub1", kKey, milliseconds(1500)); });
      // Stored while irMu is still held, so a press that had to wait for the mutex must finish
      // later than this.
      learnEnd = std::chrono::steady_clock::now().time_since_epoch().count();
    });
  });
  // The first study command proves that the learner already holds irMu; an earlier press could get
  // in ahead of it.
  h->until([](const Json& j) { return j.contains("cmd") && j["cmd"] == 7; }, 5000);
  EXPECT_EQ(inServer([&] { irPress("ir-3", "x"); }), "");
  const auto pressDone = std::chrono::steady_clock::now().time_since_epoch().count();
  learner.join();
  EXPECT_GT(pressDone, learnEnd.load());  // the press waited for the learning run to end
  // Both study commands first; then the two exit commands and the press. The fake hub serves
  // each connection on a thread of its own, so the exits of the learning connection and the
  // press on the next one are recorded in no set order.
  auto s = sets(*h, 5);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0], (Json{{"201", R"({"control":"study"})"}}));
  EXPECT_EQ(s[1], (Json{{"1", "study"}}));
  std::vector<Json> rest(s.begin() + 2, s.end());
  for (const Json& want : {Json{{"201", R"({"control":"study_exit"})"}}, Json{{"1", "study_exit"}},
                           Json{{"201", irSendCommand("PRESSCODE")}}})
    EXPECT_EQ(std::count(rest.begin(), rest.end(), want), 1) << want.dump();
}

}  // namespace
}  // namespace th
