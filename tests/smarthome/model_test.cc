/*
 * Tests the smart-home model without any device: reading DoHome replies, planning where to search,
 * building control text, drawing the pairing code and merging found devices into the saved state.
 * Tests that save take a DataDirFixture first. They change the state through smartMutate and read
 * it with smartLoad; stateResetForTest in between forces the next load to come from the file.
 * Sightings are kept apart from the saved devices and are read under smartSeenMu.
 */
#include <gtest/gtest.h>

#include <set>

#include "server/errors.h"
#include "server/seal.h"
#include "server/state.h"
#include "smarthome/dohome.h"
#include "smarthome/smarthome.h"
#include "support/tempdir.h"

namespace th {
namespace {

using test::DataDirFixture;

TEST(ParseKV, Cases) {
  struct Case {
    std::string in;
    std::map<std::string, std::string> want;
  };
  std::vector<Case> cases = {
      {"cmd=pong&device_id=ab12", {{"cmd", "pong"}, {"device_id", "ab12"}}},
      {"  cmd=pong&x=1 \r\n", {{"cmd", "pong"}, {"x", "1"}}},
      {"a=1&a=2", {{"a", "2"}}},                     // a later key wins
      {"a=b=c", {{"a", "b=c"}}},                     // split at the first "="
      {"noeq&=v&k=", {{"k", ""}}},                   // no "=", "=" first: ignored
      {"a=%41+b", {{"a", "%41+b"}}},                 // no decoding
      {"a= x ", {{"a", " x"}}},                      // no trimming inside (the ends of the text are)
      {"", {}},
      {"=", {}},
      {"&&&", {}},
  };
  for (auto& c : cases) {
    KVMap m = parseKV(c.in);
    std::map<std::string, std::string> got;
    for (auto& [k, v] : m) {
      // A key maps to a list of values, but a repeated key must replace the earlier value and not
      // add a second one.
      ASSERT_EQ(v.size(), 1u) << c.in;
      got[k] = v[0];
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  EXPECT_EQ(kvGet(parseKV("a=1"), "missing"), "");
  // The pair has to be found behind ten thousand empty parts, with as many again after it.
  std::string many(10000, '&');
  EXPECT_TRUE(parseKV(many + "k=v" + many).count("k"));
}

TEST(DoHomePong, Decode) {
  // The second argument is the sender's address, used only when "sta_ip" gives none. The type
  // loses its leading "_".
  auto p = doHomeDecodePong("cmd=pong&device_id=d1&sta_ip=10.0.0.9&device_name=Desk&device_type=_Plug-1", "10.0.0.2");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (doHomePong{"d1", "10.0.0.9", "Desk", "Plug-1"}));
  // "sta_ip" that is no address, or empty, gives the sender; IPv6 text counts as an address.
  EXPECT_EQ(doHomeDecodePong("cmd=pong&device_id=d1&sta_ip=999.1.1.1", "10.0.0.2")->IP, "10.0.0.2");
  EXPECT_EQ(doHomeDecodePong("cmd=pong&device_id=d1&sta_ip=", "10.0.0.2")->IP, "10.0.0.2");
  EXPECT_EQ(doHomeDecodePong("cmd=pong&device_id=d1&sta_ip=::1", "10.0.0.2")->IP, "::1");
  EXPECT_EQ(doHomeDecodePong("cmd=pong&device_id=d1&device_type=__x", "1.2.3.4")->Type, "_x");  // one "_" only
  // Another command, an empty id and a text without pairs all give no result.
  EXPECT_FALSE(doHomeDecodePong("cmd=ping&device_id=d1", "1.2.3.4"));
  EXPECT_FALSE(doHomeDecodePong("cmd=pong&device_id=", "1.2.3.4"));
  EXPECT_FALSE(doHomeDecodePong(std::string(2048, 'x'), "1.2.3.4"));
  // Bytes that are not valid UTF-8 stay in the name unchanged.
  EXPECT_EQ(doHomeDecodePong("cmd=pong&device_id=d&device_name=\xff\xfe", "1.2.3.4")->Name, "\xff\xfe");
}

// An id is placed inside the control text, as in "devices={[abc]}&op=", so characters with a
// meaning there are refused along with blanks and control characters. With "a&op=x" the text would
// gain a field of its own.
TEST(DoHome, SafeIDs) {
  for (std::string id : std::vector<std::string>{"a1B2c3", "1234567890abcdef", "dev-1_x.y"}) EXPECT_TRUE(doHomeSafeID(id)) << id;
  for (std::string id : std::vector<std::string>{"", "a&op=x", "a=b", "a[", "]", "{x", "x}", "a b", "a\tb", std::string("a\x01"), "a\x7f"})
    EXPECT_FALSE(doHomeSafeID(id)) << id;
}

// Builds a network from an address and a prefix of 0 to 32. Prefix 22 shifts by 10 and gives
// 255.255.252.0. Prefix 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
LanNet net(std::array<uint8_t, 4> ip, int prefix) {
  LanNet n;
  n.ip = ip;
  uint32_t m = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  n.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  return n;
}

TEST(DoHome, PlanTargetsAndSweep) {
  // A /24 has 254 host addresses, less the own one 253; a /22 has 1022, less one 1021. The two
  // larger networks get no sweep, only the broadcasts.
  struct Case {
    int prefix;
    std::string bcast;
    size_t sweep;
  };
  for (auto c : std::vector<Case>{{24, "192.168.1.255", 253}, {22, "192.168.3.255", 1021}, {21, "192.168.7.255", 0},
                                  {16, "192.168.255.255", 0}}) {
    auto plan = doHomePlan({net({192, 168, 1, 7}, c.prefix)}, {"192.168.1.7"}, {}, true);
    EXPECT_EQ(plan.targets, (std::vector<std::string>{"255.255.255.255", c.bcast})) << c.prefix;
    EXPECT_EQ(plan.sweep.size(), c.sweep) << c.prefix;
    for (auto& a : plan.sweep) EXPECT_NE(a, "192.168.1.7");
  }
  // Addresses already known follow the broadcasts in the targets, even outside the own network,
  // and the empty one is dropped.
  auto plan = doHomePlan({net({10, 0, 0, 5}, 24)}, {"10.0.0.5"}, {"10.0.0.9", "", "172.16.0.3"}, true);
  EXPECT_EQ(plan.targets, (std::vector<std::string>{"255.255.255.255", "10.0.0.255", "10.0.0.9", "172.16.0.3"}));
  EXPECT_EQ(plan.sweep.front(), "10.0.0.1");
  EXPECT_EQ(plan.sweep.back(), "10.0.0.254");
  // Compares the last number as a number, since as text "10" would come before "2".
  EXPECT_TRUE(std::is_sorted(plan.sweep.begin(), plan.sweep.end(), [](auto& a, auto& b) {
    return std::stoi(a.substr(a.rfind('.') + 1)) < std::stoi(b.substr(b.rfind('.') + 1));
  }));
  // With the last argument false there is no sweep, whatever the size of the network.
  EXPECT_TRUE(doHomePlan({net({10, 0, 0, 5}, 24)}, {}, {}, false).sweep.empty());
}

TEST(DoHome, CtrlText) {
  Json op = Json::object();
  op["cmd"] = 5;
  op["op"] = 1;
  EXPECT_EQ(doHomeCtrlText("abc", op), "cmd=ctrl&devices={[abc]}&op={\"cmd\":5,\"op\":1}\r\n");
  // A bad address is refused before anything is sent, so this needs no network.
  EXPECT_THROW(doHomeCtrl("", "abc", op), DoHomeError);
  try {
    doHomeCtrl("not an ip", "abc", op);
  } catch (const DoHomeError& e) {
    EXPECT_STREQ(e.what(), "bad ip");
  }
}

// Replaces the random source with a fixed text for as long as it lives, one character per draw and
// from the start again at the end. The hook holds this object's address, so it must stay in place;
// the destructor takes the hook out.
struct RandScript {
  explicit RandScript(std::string digits) : d(std::move(digits)) {
    setRandDrawForTest([this](uint32_t bound) -> uint32_t {
      char c = d[i++ % d.size()];
      // For a bound of 10 the character must be a digit and stands for itself. Other bounds take
      // the character's value modulo the bound, which always stays in range.
      if (bound == 10) return uint32_t(c - '0');
      return uint32_t(c) % bound;
    });
  }
  ~RandScript() { setRandDrawForTest(nullptr); }
  std::string d;
  size_t i = 0;
};

TEST(SmartLocked, DrawsCodeAndSetupID) {
  DataDirFixture data;
  {
    // The first draw is forbidden, and so is the next: the third is kept, leading zeros included.
    RandScript r("11111111" "12345678" "01234567" "IOAB");
    // A change that does nothing is enough to have the code and the setup id drawn and saved.
    smartMutate([](SmartHome&) {});
  }
  auto st = smartLoad();
  ASSERT_FALSE(st.Pin.empty());
  EXPECT_EQ(st.Pin, "01234567");
  // Number 1 is already taken, so the first device gets 2, as the merge test below shows.
  EXPECT_EQ(st.NextAid, 1u);
  EXPECT_EQ(st.SetupID.size(), 4u);
  // Drawn again on a second call? Never: the code stays.
  smartMutate([](SmartHome&) {});
  EXPECT_EQ(smartLoad().Pin, "01234567");
  for (auto c : {"00000000", "99999999", "12345678", "87654321"}) EXPECT_TRUE(homeKitCodeForbidden(c));
  // Differs from a forbidden run in its last digit only, so the whole code must match to be
  // refused.
  EXPECT_FALSE(homeKitCodeForbidden("12345679"));
  for (int i = 0; i < 200; i++) {
    std::string id = randFrom("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789", 4);
    EXPECT_EQ(id.find_first_of("IO"), std::string::npos);
  }
}

TEST(RandFrom, Uniform) {
  // Three letters: a modulo of a byte would favour the first; counts stay near a third each.
  std::map<char, int> n;
  std::string s = randFrom("abc", 30000);
  for (char c : s) n[c]++;
  // With 30000 draws a count strays by about 82 as a rule, so a margin of 600 makes a failure by
  // pure chance practically impossible.
  for (char c : std::string("abc")) EXPECT_NEAR(n[c], 10000, 600) << c;
}

TEST(SmartMerge, NumbersAndAddresses) {
  DataDirFixture data;
  // Only the plug is stored: the second entry is a bulb, and the third has an id that doHomeSafeID
  // refuses.
  smartMerge({{"p1", "10.0.0.5", "Desk", "Plug-1"}, {"b1", "10.0.0.6", "Lamp", "Bulb"}, {"x&op=1", "10.0.0.7", "X", "Plug"}});
  auto st = smartLoad();
  ASSERT_EQ(st.Devices.size(), 1u);
  auto d = st.Devices[0];
  EXPECT_EQ(d.ID, "p1");
  EXPECT_EQ(d.Kind, "dohome");
  EXPECT_EQ(d.Model, "Plug-1");
  EXPECT_EQ(d.Type, "outlet");
  EXPECT_EQ(d.Aid, 2u);
  EXPECT_FALSE(d.Bridge);
  {
    std::lock_guard l(smartSeenMu);
    EXPECT_TRUE(smartOnlineLocked("b1"));  // seen, never added
    EXPECT_TRUE(smartOnlineLocked("x&op=1"));
  }
  EXPECT_NE(data.readFile("tarnhold.log").find("智慧家庭：找到新設備 Desk（Plug-1，10.0.0.5）"), std::string::npos);
  // Deleted by hand; the next plug gets 3, never 2 again.
  smartMutate([](SmartHome& h) { h.Devices.clear(); });
  // The type "smartplug" counts as a plug too, although it is written differently from "Plug-1".
  smartMerge({{"p2", "10.0.0.8", "Hall", "smartplug"}});
  EXPECT_EQ(smartLoad().Devices.at(0).Aid, 3u);
  // A known device of any kind takes the new address; the last match in the list is updated.
  smartMutate([](SmartHome& h) {
    SmartDev t;
    t.ID = "p2";
    t.Kind = "tuya";
    h.Devices.push_back(t);
  });
  smartMerge({{"p2", "10.0.0.99", "Hall", "whatever"}});
  st = smartLoad();
  EXPECT_EQ(st.Devices.at(0).IP, "10.0.0.8");
  EXPECT_EQ(st.Devices.at(1).IP, "10.0.0.99");
  EXPECT_EQ(st.Devices.size(), 2u);
}

TEST(SmartPower, UnknownDevice) {
  DataDirFixture data;
  try {
    smartPower("nope", true);
    // Without this a call that threw nothing would pass the test.
    FAIL();
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "smartNone");
  }
}

TEST(SmartRecord, KeySealedInFile) {
  DataDirFixture data;
  smartMutate([](SmartHome& h) {
    SmartDev d;
    d.ID = "t1";
    d.Kind = "tuya";
    d.Key = "0123456789abcdef";
    h.Devices.push_back(d);
  });
  std::string file = data.readFile("state.json");
  EXPECT_EQ(file.find("0123456789abcdef"), std::string::npos);
  EXPECT_NE(file.find("\"key\""), std::string::npos);
  // Drops the state in memory, so the key below has to be opened from its sealed form in the file.
  stateResetForTest();
  EXPECT_EQ(smartLoad().Devices.at(0).Key, "0123456789abcdef");

  // An older file with the key in the clear: read as it is, sealed at the next save.
  data.seedState(R"({"smart":{"pin":"10293847","setupId":"AB12","nextAid":2,"devices":[
    {"id":"t2","kind":"tuya","model":"","name":"Hub","type":"irhub","ip":"","aid":2,"bridge":false,"on":false,
     "key":"fedcba9876543210","buttons":[{"id":"x","name":"On","code":"c"}],"future":7}]}})");
  auto st = smartLoad();
  EXPECT_EQ(st.Devices.at(0).Key, "fedcba9876543210");
  // Changes an unrelated field: any save rewrites the devices, and that seals the key that was in
  // the clear.
  smartMutate([](SmartHome& h) { h.TuyaID = "acc"; });
  file = data.readFile("state.json");
  EXPECT_EQ(file.find("fedcba9876543210"), std::string::npos);
  EXPECT_NE(file.find("\"future\": 7"), std::string::npos);    // unknown keys kept
  EXPECT_NE(file.find("\"code\": \"c\""), std::string::npos);  // buttons kept as stored
  stateResetForTest();
  EXPECT_EQ(smartLoad().Devices.at(0).Key, "fedcba9876543210");

  // A sealing that no longer opens (another vault.key) is kept as it stands.
  std::string sealed = parseJson(data.readFile("state.json"))["smart"]["devices"][0]["key"];
  // The vault must forget its key as well as lose the file, or the copy in memory would still open
  // the sealing.
  vaultResetForTest();
  std::remove(data.file("vault.key").c_str());
  stateResetForTest();
  auto lost = smartLoad();
  EXPECT_TRUE(lost.Devices.at(0).Key.empty());
  // The key is empty in memory now. Saving must write the old sealing back and not an empty key,
  // or the key would be lost even if its vault.key came back.
  smartMutate([](SmartHome& h) { h.TuyaID = "acc2"; });
  EXPECT_EQ(parseJson(data.readFile("state.json"))["smart"]["devices"][0]["key"], sealed);
}

}  // namespace
}  // namespace th
