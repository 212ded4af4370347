/*
 * Checks the LAN scan from its parts up to the whole. The first tests run on data built in memory:
 * unescaping of DNS names, folding of mDNS datagrams into one hit per instance, and merging of
 * those hits with DoHome and Tuya answers into sorted rows. The last test runs the full scan in
 * network namespaces against an mDNS responder and a fake bulb, then repeats the browse with its
 * port taken and under a flood. That test keeps one network and one responder for its three parts,
 * so their order and the responder's lifetime matter.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/mdns/dns.h"
#include "base/mdns/responder.h"
#include "smarthome/smarthome.h"
#include "smarthome/smartscan.h"
#include "support/proc.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

using test::LineProc;
using test::SmartNet;

TEST(ScanNames, Unescape) {
  struct Case {
    std::string in, out;
  };
  // An escape takes three characters as a decimal number kept to one byte: \032 is 32, a space,
  // and \999 is 999 - 3 * 256 = 231, or 0xE7. With fewer than three left, as in \25, only the
  // backslash goes. In \2ab all three are used up but only the 2 counts. One trailing dot is
  // dropped.
  for (auto& c : std::vector<Case>{{"Living Room._hap._tcp.local.", "Living Room"},
                                   {"A\\.B", "A.B"},
                                   {"A\\032B", "A B"},
                                   {"A\\._x._hap._tcp.local.", "A\\"},  // the cut comes first
                                   {"._hap._tcp.local.", "._hap._tcp.local"},  // no cut at the start
                                   {"Lamp\\", "Lamp\\"},
                                   {"\\25", "25"},
                                   {"x\\999y", "x\xe7y"},
                                   {"x\\2ab", "x\x02"},
                                   {"a\\\\b.", "a\\b"}})
    EXPECT_EQ(unescapeDNS(c.in), c.out) << c.in;
}

// The string is sized to four bytes first, because inet_pton writes through the pointer in network
// order and cannot grow it.
std::string ip4(const char* text) {
  std::string a(4, '\0');
  inet_pton(AF_INET, text, a.data());
  return a;
}

// Sets only what every record has; the caller fills in the field that goes with the type, such as
// target for PTR and SRV, txt for TXT or addr for A.
mdns::Record rec(std::string name, uint16_t type) {
  mdns::Record r;
  r.name = std::move(name);
  r.type = type;
  return r;
}

TEST(ScanAnswers, RecordRules) {
  mdns::Message m;
  m.flags = mdns::kFlagResponse;
  auto ptr = rec("_hap._tcp.local.", mdns::kPTR);
  ptr.target = "Lamp._hap._tcp.local.";
  auto other = rec("_printer._tcp.local.", mdns::kPTR);  // not a scanned type
  other.target = "Printer._printer._tcp.local.";
  auto srv = rec("Lamp._hap._tcp.local.", mdns::kSRV);
  srv.target = "lamp.local.";
  auto txt = rec("Lamp._hap._tcp.local.", mdns::kTXT);
  // The later TXT replaces this set whole, so the map checked below holds just two keys. An entry
  // kept from here, such as "noequals" or an empty key, would show up as an extra one.
  txt.txt = {"MD=Lamp 1", "noequals", "=first", "sf=1", "sf=0"};
  auto a = rec("lamp.local.", mdns::kA);
  a.addr = ip4("10.77.0.60");
  // No SRV names this host, so its address must not end up in a hit.
  auto stranger = rec("nobody.local.", mdns::kA);
  stranger.addr = ip4("10.77.0.99");
  m.answers = {ptr, other};
  m.additional = {srv, txt, a, stranger};
  // A second answer: an instance heard by PTR alone, and a later TXT replacing the first.
  mdns::Message m2;
  m2.flags = mdns::kFlagResponse;
  auto ptr2 = rec("_googlecast._tcp.local.", mdns::kPTR);
  ptr2.target = "TV._googlecast._tcp.local.";
  auto txt2 = rec("Lamp._hap._tcp.local.", mdns::kTXT);
  txt2.txt = {"md=Lamp 2", "sf=1"};
  m2.answers = {ptr2, txt2};
  // A compression loop and a cut datagram decode to nothing.
  std::string loop = std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12) + "\xc0\x0c";
  // The second value of each pair is the sender's address. The loop is a header announcing one
  // answer, whose name at offset 12 is the pointer C0 0C, back to offset 12. The last datagram is
  // the first one cut to 40 bytes.
  auto hits = mdnsHits({{mdns::encode(m), "10.77.0.61"}, {loop, "10.77.0.62"}, {mdns::encode(m2), "10.77.0.63"},
                        {mdns::encode(m).substr(0, 40), "10.77.0.64"}});
  ASSERT_EQ(hits.size(), 2u);
  std::map<std::string, mdnsHit> by;
  // Keying by type works because the two expected hits differ in it, and it keeps the checks free
  // of the order of the hits.
  for (auto& h : hits) by[h.Type] = h;
  EXPECT_EQ(by["_hap._tcp"].Instance, "Lamp._hap._tcp.local.");
  EXPECT_EQ(by["_hap._tcp"].Host, "lamp.local.");
  EXPECT_EQ(by["_hap._tcp"].IP, "10.77.0.60");  // the host's A record, not the sender
  EXPECT_EQ(by["_hap._tcp"].Txt, (std::map<std::string, std::string>{{"md", "Lamp 2"}, {"sf", "1"}}));
  // No SRV or A record came for the TV, so its address falls back to the sender's and its host
  // stays empty.
  EXPECT_EQ(by["_googlecast._tcp"].IP, "10.77.0.63");
  EXPECT_EQ(by["_googlecast._tcp"].Host, "");
  EXPECT_TRUE(by["_googlecast._tcp"].Txt.empty());
}

// Builds the full instance name: type "_hap._tcp" and name "Free" give "Free._hap._tcp.local.".
// Host stays empty, as the rows are made from the address.
mdnsHit hit(std::string type, std::string name, std::string ip, std::map<std::string, std::string> txt = {}) {
  return mdnsHit{type, name + "." + type + ".local.", "", std::move(ip), std::move(txt)};
}

TEST(ScanRows, RulesAndOrder) {
  test::DataDirFixture data;
  // Stored devices are matched by ID and lend their names: pA answers as "Plug 1" but is listed as
  // "Desk lamp". Its stored model is empty, so the answer's "Plug-1" is shown.
  smartMutate([](SmartHome& h) {
    SmartDev hub;
    hub.ID = "hub1";
    hub.Kind = "tuya";
    hub.Name = "Blaster";
    hub.Model = "IR hub";
    h.Devices.push_back(hub);
    SmartDev plug;
    plug.ID = "pA";
    plug.Kind = "dohome";
    plug.Name = "Desk lamp";
    h.Devices.push_back(plug);
  });
  std::vector<doHomePong> answers = {{"pA", "10.77.0.10", "Plug 1", "Plug-1"}, {"b1", "10.77.0.11", "Bulb", "Bulb"}};
  std::vector<tuyaBeacon> beacons = {{"hub1", "10.77.0.30", "3.3", "pk"}, {"new1", "10.77.0.31", "3.3", "pk"}};
  // Of these 14 hits, 6 become rows. Dropped are the two at the server's own address, PlugHap at
  // an address that already answered as DoHome, the DoHome-x model, the HomePodSensor, the AirPlay
  // speaker, the second Shelly and the unknown type.
  std::vector<mdnsHit> hits = {
      hit("_hap._tcp", "Free", "10.77.0.60", {{"md", "Acme"}, {"sf", "1"}}),
      hit("_hap._tcp", "Paired", "10.77.0.61", {{"md", "Acme"}, {"sf", "0"}}),
      hit("_hap._tcp", "NoFlag", "10.77.0.62", {{"md", "Acme"}, {"sf", ""}}),
      hit("_hap._tcp", "Tarnhold", "10.77.0.1", {{"md", "Tarnhold"}, {"sf", "1"}}),
      hit("_hap._tcp", "PlugHap", "10.77.0.10", {{"md", "Plug"}, {"sf", "1"}}),
      hit("_hap._tcp", "Other", "10.77.0.63", {{"md", "DoHome-x"}, {"sf", "1"}}),
      hit("_hap._tcp", "HomePodSensor 1", "10.77.0.64", {{"sf", "1"}}),
      hit("_airplay._tcp", "Speaker", "10.77.0.70", {{"model", "Sonos1"}}),
      hit("_airplay._tcp", "Living TV", "10.77.0.71", {{"model", "AppleTV11,1"}}),
      hit("_googlecast._tcp", "Chromecast", "10.77.0.72", {{"md", "Chromecast"}}),
      hit("_googlecast._tcp", "Mine", "10.77.0.1"),
      hit("_shelly._tcp", "Shelly A", "10.77.0.73"),
      hit("_shelly._tcp", "Shelly A", "10.77.0.73"),
      hit("_unknown._tcp", "X", "10.77.0.74"),
  };
  auto rows = scanRows(answers, beacons, hits, {"10.77.0.1"});
  std::vector<std::string> got;
  for (auto& r : rows) got.push_back(r.Status + " " + r.Kind + " " + r.IP + " " + r.Name + " " + r.Model);
  // Rows are grouped by status and ordered by name within a group, not by address: Blaster at .30
  // comes before Bulb at .11. A HomeKit accessory is free only with sf "1"; an empty sf counts as
  // paired.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "connected tuya 10.77.0.30 Blaster IR hub", "connected dohome 10.77.0.11 Bulb Bulb",
                     "connected dohome 10.77.0.10 Desk lamp Plug-1", "needKey tuya 10.77.0.31  ",
                     "hkFree homekit 10.77.0.60 Free Acme", "later cast 10.77.0.72 Chromecast Chromecast",
                     "later shelly 10.77.0.73 Shelly A ", "inHome homekit 10.77.0.62 NoFlag Acme",
                     "inHome homekit 10.77.0.61 Paired Acme", "hub apple 10.77.0.71 Living TV AppleTV11,1"}));
  // An empty model is left out of the JSON, while an empty name is kept.
  EXPECT_EQ(toJson(rows[3]), (Json{{"ip", "10.77.0.31"}, {"name", ""}, {"kind", "tuya"}, {"status", "needKey"}}));
}

// The scan on the LAN of namespaces: a HomeKit accessory advertised by a responder on another
// host (a second responder of this process would share its host name, and so its A record)
// and a DoHome bulb.
TEST(ScanNet, FindsWhatTheLanAdvertises) {
  std::string why;
  if (!SmartNet::available(&why)) GTEST_SKIP() << why;
  SmartNet net;
  lanNetsResetForTest();
  test::DataDirFixture data;
  int other = net.addHost("10.77.0.60");
  auto bulb = std::make_unique<LineProc>(net.cmd(net.addHost("10.77.0.11"), {"python3", test::supportFile("fake_dohome.py"),
                                                                             "--id", "b1", "--type", "Bulb", "--name", "Bulb"}));
  // Declared outside the lambda so that the responder lives on and answers the later browse too;
  // it is built inside so that its sockets belong to the other host.
  std::unique_ptr<mdns::Responder> far;
  net.in(other, [&] {
    far = std::make_unique<mdns::Responder>();
    // The dot inside the name tests the unescaping end to end: it must not be taken for a label
    // boundary.
    far->add({"Porch Light.2", "_hap._tcp", 5001, {"md=Acme", "sf=1", "c#=1"}});
  });
  std::vector<ScanItem> rows;
  auto t0 = std::chrono::steady_clock::now();
  net.in(SmartNet::kServer, [&] { rows = smartScan(); });
  // About 7 s (the beacon listener); the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  std::vector<std::string> got;
  for (auto& r : rows) got.push_back(r.Status + " " + r.Kind + " " + r.IP + " " + r.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"connected dohome 10.77.0.11 Bulb", "hkFree homekit 10.77.0.60 Porch Light.2"}));
  EXPECT_TRUE(smartLoad().Devices.empty());  // a bulb is no plug: listed, not added
  EXPECT_NE(data.readFile("tarnhold.log").find("智慧家庭：搜尋家中網路，找到 2 個設備"), std::string::npos);

  // With 5353 held by a socket that shares nothing, the query socket alone hears the answer.
  net.in(SmartNet::kServer, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    // A failed ASSERT leaves only this lambda, not the whole test.
    ASSERT_EQ(::bind(fd, (sockaddr*)&a, sizeof a), 0);
    auto hits = mdnsScan({"_hap._tcp"}, std::chrono::milliseconds(2500));
    ::close(fd);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].IP, "10.77.0.60");
    EXPECT_EQ(hits[0].Txt["sf"], "1");
  });

  // 10,000 datagrams of 9,000 bytes that do not decode: the queue drops what it has no room
  // for, and the browse still ends at its deadline.
  std::thread flood([&] {
    net.in(other, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      // Read as a name, each C0 C0 pair is a compression pointer to offset 192, where the same
      // pointer stands again.
      std::string junk(9000, '\xc0');
      for (int i = 0; i < 10000; i++) ::sendto(fd, junk.data(), junk.size(), 0, (sockaddr*)&to, sizeof to);
      ::close(fd);
    });
  });
  net.in(SmartNet::kServer, [&] {
    std::vector<std::string> types;
    for (auto& [t, label] : scanServiceTypes) types.push_back(t);
    auto t0 = std::chrono::steady_clock::now();
    mdnsScan(types, std::chrono::milliseconds(2500));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  });
  // The thread uses this test's locals by reference, and a thread destroyed unjoined ends the
  // process.
  flood.join();
}

}  // namespace
}  // namespace th
