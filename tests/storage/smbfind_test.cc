/*
 * Checks how SMB servers are found over multicast DNS, from raw bytes to the sorted list. The
 * coder tests need no network: they pin the query, the reading of compressed names and the joining
 * of records. readAnswers collects the records of each reply in a FoundTables, and joinFound then
 * goes from instance to host to address, so one server's records may arrive in separate replies.
 * The SmbDiscoverLan tests run discoverSMB over a virtual link and also measure how long it
 * listens.
 */
#include "storage/smbfind.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "base/mdns/dns.h"
#include "support/mdnsfake.h"
#include "support/netns.h"

namespace th {
namespace {

using namespace mdns;
using test::VethPair;

// Gives the four raw bytes in network order, as an A record carries them.
std::string ip4(const char* dotted) {
  std::string b(4, '\0');
  ::inet_pton(AF_INET, dotted, b.data());
  return b;
}

// The three builders chain by name: a PTR's target is the SRV's owner name, and the SRV's target
// is the address record's owner name. A name that differs in one link leaves the server without
// its port or address.
Record ptr(const std::string& instance) {
  Record r;
  r.name = kSmbService;
  r.type = kPTR;
  r.target = instance;
  return r;
}
Record srv(const std::string& instance, const std::string& host, uint16_t port) {
  Record r;
  r.name = instance;
  r.type = kSRV;
  r.target = host;
  r.port = port;
  return r;
}
Record addr(const std::string& host, uint16_t type, std::string bytes) {
  Record r;
  r.name = host;
  r.type = type;
  r.addr = std::move(bytes);
  return r;
}
std::string reply(std::vector<Record> answers, std::vector<Record> additional = {}) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additional = std::move(additional);
  return encode(m);
}

TEST(SmbDiscoverCoder, QueryIsTheThirtyThreeBytes) {
  const std::string q = mdnsQuery(kSmbService);
  // The length is passed because the literal holds zero bytes, which would end a plain C string:
  // 12 bytes of header, 17 of name, 4 of type and class. The class's top bit (0x80) asks for a
  // unicast answer.
  const std::string want("\0\0\0\0\0\1\0\0\0\0\0\0"
                         "\4_smb\4_tcp\5local\0"
                         "\0\x0c\x80\x01",
                         33);
  EXPECT_EQ(q, want);
}

TEST(SmbDiscoverCoder, NamesWithPointersCutsAndLoops) {
  // 12 header bytes, then "a.b" with its zero at 12..16, then a pointer to it at 17.
  std::string m(12, '\0');
  m += std::string("\1a\1b\0", 5);
  m += std::string("\1c\xc0\x0c", 4);  // "c" + pointer to "a.b" at 17..20
  // 0x11 is offset 17, so this name takes two jumps: to "c" at 17, then to "a.b" at 12.
  m += "\xc0\x11";                      // a bare pointer to "c.a.b" at 21..22
  std::string loop(12, '\0');
  loop += "\3abc\xc0\x0c";  // "abc" then back to itself, for ever
  // The row with the loop must stay the seventh, because its expected name is filled in through
  // cases[6] after the table.
  struct Case {
    std::string msg;
    size_t pos;
    std::string name;
    size_t next;
  } cases[] = {
      {m, 12, "a.b", 17},
      {m, 17, "c.a.b", 21},                 // after the first pointer
      {m, 21, "c.a.b", 23},
      {m.substr(0, 15), 12, "", 15},        // a label past the end
      {m.substr(0, 22), 21, "", 22},        // a pointer cut in half
      {m.substr(0, 16), 12, "a.b", 16},     // the end reached without the zero byte
      {loop, 12, std::string(), loop.size()},
      {m, 40, "", m.size()},
  };
  // The loop keeps the labels it read within its 64 steps: 32 times "abc".
  for (int i = 0; i < 32; i++) cases[6].name += (i ? ".abc" : "abc");
  for (auto& c : cases) {
    NameAt got = dnsName(c.msg, c.pos);
    EXPECT_EQ(got.name, c.name) << c.pos;
    EXPECT_EQ(got.next, c.next) << c.pos;
  }
}

TEST(SmbDiscoverCoder, AnswersJoinOnlyAfterTheWindow) {
  FoundTables t;
  readAnswers(reply({ptr("Zed._smb._tcp.local")}, {srv("Zed._smb._tcp.local", "zed.local", 4450)}), "10.1.0.9", t);
  readAnswers(reply({ptr("Zed._smb._tcp.local")}), "10.1.0.9", t);
  readAnswers(std::string("\0\0\0\0\0\0\0\1\0\0\0", 11), "10.1.0.8", t);  // short: ignored
  // The repeated PTR is stored twice; joinFound makes one server of the pair.
  EXPECT_EQ(t.instances.size(), 2u);
  auto found = joinFound(t);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Host, "10.1.0.9") << "no A yet: the answer's source";
  // The host name matches whatever its letter case, and the port still comes from the SRV read
  // earlier.
  readAnswers(reply({addr("ZED.local", kA, ip4("10.1.0.50"))}), "10.1.0.9", t);
  found = joinFound(t);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(toJson(found[0]), (Json{{"name", "Zed"}, {"host", "10.1.0.50"}, {"port", 4450}}));
}

// Discovery across a real link: the server's side sends the query to the multicast group, a
// responder on the other side answers with the scripted records.
class SmbDiscoverLan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!VethPair::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<VethPair>();
    // Sends multicast out through the link's device, so that the query gets to the responder on
    // side B.
    net->run(VethPair::A, {"ip", "route", "add", "224.0.0.0/4", "dev", VethPair::dev(VethPair::A)});
  }
  std::vector<Found> discover(double* seconds = nullptr) {
    std::vector<Found> out;
    auto t0 = std::chrono::steady_clock::now();
    net->in(VethPair::A, [&] { out = discoverSMB(); });
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  }
  std::unique_ptr<VethPair> net;
};

TEST_F(SmbDiscoverLan, RecordsOfEveryKindAreJoinedSortedAndDeduplicated) {
  const std::string responder = VethPair::addr(VethPair::B);
  // A compression loop in the owner name of its only record.
  std::string loop("\0\0\x84\0\0\0\0\1\0\0\0\0", 12);
  // The owner name is at offset 12 and its pointer, 0x0c, leads to offset 12 again.
  loop += std::string("\xc0\x0c\0\x0c\0\1\0\0\0\x78\0\2\xc0\x0c", 14);
  // Each server lacks something different. Alpha is complete. Beta has no SRV, so it gets the
  // responder's address and port 445. Delta's address comes in a later reply and in other letter
  // case. Living has only an IPv6 address, so its host is the responder's too, and the 032 escape
  // in its name becomes a space. The looping and the short message must not stop the reply after
  // them from being read.
  test::MdnsResponder r(*net, VethPair::B,
                        {reply({ptr("Living\\\\032Room NAS._smb._tcp.local"), ptr("Delta._smb._tcp.local"),
                                ptr("Beta._smb._tcp.local"), ptr("Alpha._smb._tcp.local")},
                               {srv("Alpha._smb._tcp.local", "alpha.local", 4450),
                                addr("alpha.local", kA, ip4("10.77.0.50")),
                                srv("Living\\\\032Room NAS._smb._tcp.local", "living.local", 445),
                                addr("living.local", kAAAA, std::string(15, '\0') + "\1"),
                                srv("Delta._smb._tcp.local", "delta.local", 139)}),
                         loop, "short",
                         reply({addr("Delta.Local", kA, ip4("10.77.0.60"))})});
  double took = 0;
  auto found = discover(&took);
  EXPECT_EQ(r.queries(), 2) << "the query and its one repeat";
  EXPECT_EQ(r.lastQuery(), mdnsQuery(kSmbService));
  Json got = Json::array();
  for (auto& f : found) got.push_back(toJson(f));
  EXPECT_EQ(got, (Json{{{"name", "Alpha"}, {"host", "10.77.0.50"}, {"port", 4450}},
                       {{"name", "Beta"}, {"host", responder}, {"port", 445}},
                       {{"name", "Delta"}, {"host", "10.77.0.60"}, {"port", 139}},
                       {{"name", "Living Room NAS"}, {"host", responder}, {"port", 445}}}));
  // Having answers does not end the wait early; the upper bound keeps the repeated query from
  // doubling the window.
  EXPECT_GE(took, 1.45);
  EXPECT_LT(took, 3.0);
}

// No responder runs here, so the full window passes and the result is an empty list, not an error.
TEST_F(SmbDiscoverLan, SilenceGivesNothingAfterTheWindow) {
  double took = 0;
  EXPECT_TRUE(discover(&took).empty());
  EXPECT_GE(took, 1.45);
  EXPECT_LT(took, 3.0);
}

}  // namespace
}  // namespace th
