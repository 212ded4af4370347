/*
 * Runs the HomeKit accessory server inside the test process and talks to it over real sockets as a
 * controller would: pairing, verified sessions, reads, writes, events, stored state, refusals and
 * DNS-SD advertising. A helper owns the server, its thread and its store folder; starting it waits
 * for a port, and starting it again after a stop builds a new server on the same folder. A
 * controller pairs first, then connects again to verify, and only then gets the accessory routes.
 * The advertising tests need a network namespace of their own and are skipped where none can be
 * made.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/hap/server.h"
#include "base/mdns/dns.h"
#include "base/mdns/responder.h"
#include "support/hapctl.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace th;
using namespace th::hap;
using th::test::HapController;

namespace {

constexpr const char* kCode = "031-45-154";
// iids of a device accessory: its service 8, Name 9, On 10, Outlet In Use 11.
constexpr uint64_t kOn = 10, kInUse = 11, kName = 9;

std::shared_ptr<Accessory> device(Accessory::Kind k, uint64_t aid, const std::string& name) {
  return std::make_shared<Accessory>(k, aid, AccessoryInfo{name, "DoHome", "plug", "dev" + std::to_string(aid), "1.0.0"});
}

// The test bridge: the bridge, an outlet (aid 3) whose writes are recorded, a switch (aid 4)
// whose device is offline, and a fan (aid 5).
struct Bridge {
  // Declared first and so destroyed last: the folder outlives the server that keeps its store
  // there.
  test::TempDir dir;
  std::vector<std::shared_ptr<Accessory>> accs;
  std::unique_ptr<Server> server;
  Ctx ctx;
  std::thread task;
  std::mutex mu;
  std::vector<bool> writes;  // guarded by mu

  Bridge() {
    // Index and aid differ, since no accessory has aid 2: accs[1] is aid 3, accs[2] is aid 4 and
    // accs[3] is aid 5.
    accs = {std::make_shared<Accessory>(Accessory::Kind::Bridge, 1,
                                        AccessoryInfo{"Tarnhold", "Tarnhold", "Bridge", "srv1", "2026.11.370"}),
            device(Accessory::Kind::Outlet, 3, "Lamp"), device(Accessory::Kind::Switch, 4, "Heater"),
            device(Accessory::Kind::Fan, 5, "Fan")};
    accs[1]->on()->onWrite([this](const Json& v) {
      // The callback runs while the server handles a request, on a thread other than the test's,
      // so the list is locked.
      std::lock_guard l(mu);
      writes.push_back(v.get<bool>());
    });
    accs[2]->on()->onWrite([](const Json&) { throw std::runtime_error("device offline"); });
  }
  // A std::thread destroyed while still joinable ends the program, so the thread is stopped here
  // even when a failed ASSERT left the test early.
  ~Bridge() { stop(); }

  void start(bool advertise = false) {
    ServerSettings s{.storeDir = dir.file("homekit"), .accessories = accs, .setupCode = kCode, .setupId = "7OSX"};
    // Port 0 lets the system choose a free port. It can differ after a restart, so tests ask
    // port() again before they connect.
    s.listen = "127.0.0.1:0";
    s.advertise = advertise;
    // The advertising test connects through the link's address, which a listener on loopback would
    // not accept.
    if (advertise) s.listen = ":0";
    server = std::make_unique<Server>(s);
    ctx = Context::withCancel(Context::background());
    task = std::thread([this] { server->serve(ctx); });
    // serve() runs on its own thread, so a controller that connects before the port is known would
    // find nothing listening.
    ASSERT_TRUE(test::eventually([&] { return server->port() != 0; }));
  }
  void stop() {
    if (!task.joinable()) return;
    ctx->cancel();
    // The thread uses the server until serve() returns, so it is cancelled and joined before the
    // server is freed.
    task.join();
    server.reset();
  }
  int port() const { return server->port(); }
};

// A controller that paired and verified with the bridge.
void pairAndVerify(Bridge& b, HapController& c) {
  c.connect(b.port());
  ASSERT_EQ(c.pairSetup(kCode), 0);
  c.connect(b.port());
  ASSERT_EQ(c.pairVerify(), 0);
}

Json item(uint64_t aid, uint64_t iid, const char* key, Json v) { return Json{{"aid", aid}, {"iid", iid}, {key, v}}; }
Json put(std::vector<Json> items) { return Json{{"characteristics", items}}; }

}  // namespace

TEST(HapServer, PairsAndServesTheEncryptedSession) {
  Bridge b;
  b.start();
  HapController c;
  c.connect(b.port());
  // Identify without a session works only while the server is unpaired: 204 here, 400 once pairing
  // is done.
  EXPECT_EQ(c.call("POST", "/identify").status, 204);
  EXPECT_EQ(c.call("GET", "/accessories").status, 470);  // not verified
  ASSERT_EQ(c.pairSetup(kCode), 0);
  EXPECT_EQ(c.accessoryId, b.server->pairingId());
  EXPECT_TRUE(b.server->paired());
  EXPECT_EQ(c.call("POST", "/identify").status, 400);

  HapController other;
  other.connect(b.port());
  EXPECT_EQ(other.pairSetup(kCode), kErrUnavailable);

  c.connect(b.port());
  ASSERT_EQ(c.pairVerify(), 0);
  int status = 0;
  Json db = c.json("GET", "/accessories", nullptr, &status);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(db["accessories"].size(), 4u);
  EXPECT_EQ(db["accessories"][0]["aid"], 1);
  std::vector<std::string> bridgeSvcs, outletChars, switchChars;
  for (auto& s : db["accessories"][0]["services"]) bridgeSvcs.push_back(s["type"]);
  for (auto& ch : db["accessories"][1]["services"][1]["characteristics"]) outletChars.push_back(ch["type"]);
  for (auto& ch : db["accessories"][2]["services"][1]["characteristics"]) switchChars.push_back(ch["type"]);
  EXPECT_EQ(bridgeSvcs, (std::vector<std::string>{"3E", "A2"}));
  EXPECT_EQ(db["accessories"][1]["services"][1]["type"], "47");
  // By the iids above these are Name, On and Outlet In Use, in that order; the switch lacks the
  // last one.
  EXPECT_EQ(outletChars, (std::vector<std::string>{"23", "25", "26"}));
  EXPECT_EQ(db["accessories"][2]["services"][1]["type"], "49");
  EXPECT_EQ(switchChars, (std::vector<std::string>{"23", "25"}));
  EXPECT_EQ(db["accessories"][3]["services"][1]["type"], "40");
  EXPECT_EQ(db["accessories"][0]["services"][0]["characteristics"][3]["value"], "Tarnhold");

  // A write runs the callback and sticks; a failing callback answers -70402 and keeps the value.
  EXPECT_EQ(c.call("PUT", "/characteristics", dumpJson(put({item(3, kOn, "value", true)}))).status, 204);
  {
    std::lock_guard l(b.mu);
    EXPECT_EQ(b.writes, std::vector<bool>{true});
  }
  Json got = c.json("GET", "/characteristics?id=3.10,3.11", nullptr, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got["characteristics"][0]["value"], true);
  EXPECT_EQ(got["characteristics"][1]["value"], true);
  // The failing item for aid 4 comes first and must not stop the write to aid 3. The mixed outcome
  // gives 207 with one status for each item, in the order of the request.
  Json r = c.json("PUT", "/characteristics", put({item(4, kOn, "value", true), item(3, kOn, "value", false)}), &status);
  EXPECT_EQ(status, 207);
  EXPECT_EQ(r["characteristics"][0]["status"], kStatusCommunication);
  EXPECT_EQ(r["characteristics"][1]["status"], kStatusOK);
  EXPECT_EQ(b.accs[2]->on()->value(), false);

  // Per-characteristic refusals in one request.
  r = c.json("PUT", "/characteristics",
             put({item(9, kOn, "value", true), item(3, kOn, "value", "yes"), item(3, kName, "ev", true),
                  item(3, kInUse, "value", false), item(3, kOn, "ev", "maybe")}),
             &status);
  EXPECT_EQ(status, 207);
  std::vector<int> statuses;
  for (auto& x : r["characteristics"]) statuses.push_back(x["status"]);
  // In request order: there is no aid 9, a string is not a bool, Name cannot notify, Outlet In Use
  // cannot be written, and ev takes only a bool.
  EXPECT_EQ(statuses, (std::vector<int>{kStatusNotFound, kStatusInvalidValue, kStatusNoNotify, kStatusReadOnly,
                                        kStatusInvalidValue}));
  got = c.json("GET", "/characteristics?id=3.10,8.1", nullptr, &status);
  EXPECT_EQ(status, 207);
  EXPECT_EQ(got["characteristics"][1]["status"], kStatusNotFound);
  EXPECT_EQ(c.call("PUT", "/characteristics", "{\"characteristics\": [").status, 400);

  // Events: a set by the program reaches the subscriber; a controller's write reaches the
  // other sessions but not its own.
  EXPECT_EQ(c.call("PUT", "/characteristics", dumpJson(put({item(3, kOn, "ev", true)}))).status, 204);
  // On was last written false, so this is a real change. It comes from no session, so no
  // subscriber is left out as the writer.
  b.accs[1]->on()->set(true);
  auto ev = c.event(10000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->version, "EVENT/1.0");
  EXPECT_EQ(parseJson(ev->body)["characteristics"][0], (Json{{"aid", 3}, {"iid", kOn}, {"value", true}}));
}

TEST(HapServer, PairingsAreAdminOnlyAndRemovalClosesSessions) {
  Bridge b;
  b.start();
  HapController admin;
  pairAndVerify(b, admin);

  HapController guest;
  // The guest never runs pair-setup: it takes the accessory's id and key from the admin, and the
  // admin registers the guest's public key in turn.
  guest.accessoryId = admin.accessoryId;
  guest.accessoryKey = admin.accessoryKey;
  Tlv add;
  // Of the methods sent to /pairings in this test, 3 adds a pairing, 4 removes one and 5 lists
  // them. An answer with no error item means success.
  add.addByte(kTlvState, 1).addByte(kTlvMethod, 3).add(kTlvIdentifier, guest.id()).add(kTlvPublicKey,
                                                                                       guest.key().publicKey().raw());
  add.addByte(kTlvPermissions, 0);
  EXPECT_FALSE(admin.tlv("/pairings", add).get(kTlvError));
  Tlv list = admin.tlv("/pairings", Tlv().addByte(kTlvState, 1).addByte(kTlvMethod, 5));
  int ids = 0;
  for (auto& [t, v] : list.items()) ids += t == kTlvIdentifier;
  EXPECT_EQ(ids, 2);
  EXPECT_EQ(b.server->pairings().size(), 2u);

  // The guest verifies, reads and sees events, but may not manage pairings.
  guest.connect(b.port());
  ASSERT_EQ(guest.pairVerify(), 0);
  int status = 0;
  guest.json("GET", "/characteristics?id=3.10", nullptr, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(guest.call("PUT", "/characteristics", dumpJson(put({item(3, kOn, "ev", true)}))).status, 204);
  // Both sessions subscribe before the write, so the admin's silence below comes from being the
  // writer and not from a missing subscription.
  EXPECT_EQ(admin.call("PUT", "/characteristics", dumpJson(put({item(3, kOn, "ev", true)}))).status, 204);
  EXPECT_EQ(admin.call("PUT", "/characteristics", dumpJson(put({item(3, kOn, "value", true)}))).status, 204);
  auto ev = guest.event(10000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(parseJson(ev->body)["characteristics"][0]["value"], true);
  EXPECT_FALSE(admin.event(300));  // the writer is not told of its own write
  EXPECT_EQ(guest.tlv("/pairings", Tlv().addByte(kTlvState, 1).addByte(kTlvMethod, 5)).byte(kTlvError),
            kErrAuthentication);

  // Removing the guest closes its session; removing the last admin removes every pairing.
  Tlv rm;
  rm.addByte(kTlvState, 1).addByte(kTlvMethod, 4).add(kTlvIdentifier, guest.id());
  EXPECT_FALSE(admin.tlv("/pairings", rm).get(kTlvError));
  EXPECT_TRUE(guest.closedByPeer());
  EXPECT_EQ(b.server->pairings().size(), 1u);
  guest.connect(b.port());
  EXPECT_EQ(guest.pairVerify(), kErrAuthentication);

  Tlv rmSelf;
  rmSelf.addByte(kTlvState, 1).addByte(kTlvMethod, 4).add(kTlvIdentifier, admin.id());
  EXPECT_FALSE(admin.tlv("/pairings", rmSelf).get(kTlvError));
  EXPECT_TRUE(admin.closedByPeer());
  EXPECT_FALSE(b.server->paired());
}

TEST(HapServer, RestartKeepsThePairingAndCountsDatabaseChanges) {
  Bridge b;
  b.start();
  HapController c;
  pairAndVerify(b, c);
  uint32_t config = b.server->configNumber();
  std::string id = b.server->pairingId();
  b.stop();

  // This is a new server that knows only what the store folder holds. With the same accessories,
  // the id and the configuration number must come back unchanged.
  b.start();
  EXPECT_EQ(b.server->configNumber(), config);
  EXPECT_EQ(b.server->pairingId(), id);
  c.connect(b.port());
  EXPECT_EQ(c.pairVerify(), 0);
  struct stat st {};
  ASSERT_EQ(stat(b.dir.file("homekit/accessory.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(b.dir.file("homekit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  b.stop();

  // A server gets its accessories when it is built, so the new one is added while none runs. The
  // raised number tells controllers to read the accessory database again.
  b.accs.push_back(device(Accessory::Kind::Outlet, 6, "Kettle"));
  b.start();
  EXPECT_EQ(b.server->configNumber(), config + 1);
  c.connect(b.port());
  EXPECT_EQ(c.pairVerify(), 0);
  int status = 0;
  EXPECT_EQ(c.json("GET", "/accessories", nullptr, &status)["accessories"].size(), 5u);
}

TEST(HapServer, WrongCodesBackOffAndEndInMaxTries) {
  TestClock clock(1'800'000'000);
  // Set before the server is built, and the inner block ends the server before the clock is taken
  // away again.
  setClock(&clock);
  {
    Bridge b;
    b.start();
    HapController c, rival;
    c.connect(b.port());
    rival.connect(b.port());
    // A second pair-setup while one runs is told to wait.
    EXPECT_EQ(c.tlv("/pair-setup", Tlv().addByte(kTlvState, 1).addByte(kTlvMethod, 0)).byte(kTlvState), 2);
    // c has had the first answer of its setup and keeps its connection open, so the server's one
    // setup is still taken.
    EXPECT_EQ(rival.pairSetup(kCode), kErrBusy);
    c.connect(b.port());  // closing the connection ends its pair-setup

    int r = 0;
    // The server may notice the closed connection a little later, so busy answers are tried again.
    // The first other answer ends the wait, so exactly one wrong code has been counted.
    ASSERT_TRUE(test::eventually([&] {
      r = c.pairSetup("111-22-333");
      return r != kErrBusy;
    }));
    EXPECT_EQ(r, kErrAuthentication);
    for (int delay : {1, 2, 4}) {
      Tlv fail;
      // During the delay even the right code is refused, without being checked.
      EXPECT_EQ(c.pairSetup(kCode, &fail), kErrBackoff);
      std::string d = fail.get(kTlvRetryDelay).value_or("");
      ASSERT_EQ(d.size(), 2u);
      // The delay is two bytes, low byte first: 4 arrives as 04 00. The casts keep bytes above 127
      // from turning negative.
      EXPECT_EQ((unsigned char)d[0] | (unsigned char)d[1] << 8, delay);
      clock.advance(std::chrono::seconds(delay));
      // No wrong code follows the last delay, so the count stays at three and the next setup can
      // begin at once.
      if (delay != 4) {
        EXPECT_EQ(c.pairSetup("111-22-333"), kErrAuthentication);
      }
    }
    // A ≡ 0 (mod N) is refused like a wrong proof.
    Tlv m2 = c.tlv("/pair-setup", Tlv().addByte(kTlvState, 1).addByte(kTlvMethod, 0));
    ASSERT_TRUE(m2.get(kTlvPublicKey));
    // With A zero, SRP's shared secret is zero whatever the code is, so such a key must be refused
    // before any proof counts. 384 bytes is the length of a 3072-bit number.
    Tlv m4 = c.tlv("/pair-setup",
                   Tlv().addByte(kTlvState, 3).add(kTlvPublicKey, std::string(384, '\0')).add(kTlvProof, std::string(64, 'p')));
    EXPECT_EQ(m4.byte(kTlvError), kErrAuthentication);
    // Four tries have failed so far: one before the delays, two between them and the zero key. The
    // 96 rounds from 4 to 99 bring that to 100, after which even the right code is refused. Each
    // 60 s step outlasts the delay then in force.
    for (int i = 4; i < 100; i++) {
      clock.advance(std::chrono::seconds(60));
      ASSERT_EQ(c.pairSetup("111-22-333"), kErrAuthentication) << i;
    }
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(c.pairSetup(kCode), kErrMaxTries);
    EXPECT_FALSE(b.server->paired());
  }
  setClock(nullptr);
}

TEST(HapServer, BadInputClosesTheConnection) {
  Bridge b;
  b.start();
  struct Case {
    const char* why;
    std::string bytes;
  } plain[] = {
      {"headers over the limit", "GET /accessories HTTP/1.1\r\nX: " + std::string(1 << 20, 'a')},
      {"bad Content-Length", "POST /pair-setup HTTP/1.1\r\nContent-Length: 12x\r\n\r\n"},
      {"TLV length past the end", "POST /pair-setup HTTP/1.1\r\nContent-Length: 3\r\n\r\n\x06\x05\x01"},
  };
  // Each case gets its own connection because the server closes it. In the last one the TLV
  // announces five bytes of value but carries one.
  for (auto& c : plain) {
    HapController h;
    h.connect(b.port());
    h.sendRaw(c.bytes);
    EXPECT_TRUE(h.closedByPeer()) << c.why;
  }
  HapController c;
  pairAndVerify(b, c);
  // The length comes first, low byte first: 01 04 is 0x0401, or 1025, one more than a frame may
  // hold. The other 16 bytes stand where the tag goes.
  std::string frame1025 = std::string("\x01\x04", 2) + std::string(1025 + 16, 'a');
  // Sealed with a key other than the session's, so the frame is well formed but its tag does not
  // verify.
  std::string badTag = FrameWriter(std::string(32, 'z')).seal("GET /accessories HTTP/1.1\r\n\r\n");
  for (auto* bytes : {&frame1025, &badTag}) {
    c.connect(b.port());
    ASSERT_EQ(c.pairVerify(), 0);
    c.sendRaw(*bytes);
    EXPECT_TRUE(c.closedByPeer());
  }
  // The server still serves after all that.
  c.connect(b.port());
  ASSERT_EQ(c.pairVerify(), 0);
  EXPECT_EQ(c.call("GET", "/accessories").status, 200);
  // Eight connections from one address at most.
  std::vector<std::unique_ptr<HapController>> more;
  for (int i = 0; i < 7; i++) {
    more.push_back(std::make_unique<HapController>());
    more.back()->connect(b.port());
  }
  HapController ninth;
  ninth.connect(b.port());
  EXPECT_TRUE(ninth.closedByPeer());
}

TEST(HapServer, CreationRefusesBadSettings) {
  test::TempDir dir;
  auto bridge = std::make_shared<Accessory>(Accessory::Kind::Bridge, 1, AccessoryInfo{"Tarnhold"});
  for (const char* code : {"111-11-111", "123-45-678", "876-54-321", "1234-5678", "12a-45-678"})
    EXPECT_THROW(Server(ServerSettings{.storeDir = dir.file("s"), .accessories = {bridge}, .setupCode = code,
                                       .setupId = "7OSX"}),
                 std::runtime_error)
        << code;
  EXPECT_EQ(canonicalSetupCode("03145154"), "031-45-154");
  std::vector<std::shared_ptr<Accessory>> many{bridge};
  // The bridge and aids 2 to 151 make 151 accessories, one too many. Cutting the list to 150 below
  // drops the last and is accepted.
  for (uint64_t aid = 2; aid <= 151; aid++) many.push_back(device(Accessory::Kind::Outlet, aid, "x"));
  EXPECT_THROW(Server(ServerSettings{.storeDir = dir.file("s"), .accessories = many, .setupCode = kCode,
                                     .setupId = "7OSX"}),
               std::runtime_error);
  many.resize(150);
  EXPECT_NO_THROW(Server(ServerSettings{.storeDir = dir.file("s"), .accessories = many, .setupCode = kCode,
                                        .setupId = "7OSX"}));
  // A store that does not read is an error, and stays as it was.
  std::ofstream(dir.file("s/pairings.json")) << "{broken";
  // The stream above was a temporary and closed with its own statement, so the server finds the
  // complete broken text on disk.
  EXPECT_THROW(Server(ServerSettings{.storeDir = dir.file("s"), .accessories = {bridge}, .setupCode = kCode,
                                     .setupId = "7OSX"}),
               std::runtime_error);
  std::ifstream in(dir.file("s/pairings.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{broken");
}

namespace {
// DNS-SD in a namespace of the test's own: a veth pair with both ends here stands in for the
// LAN; multicast loops back to the sockets here and nothing leaves the namespace.
bool lanLink(std::string* why) {
  if (!test::isolatedNetns(why, {"ip"})) return false;
  // A veth end has no carrier until its peer is up, so both are raised. The multicast route sends
  // group traffic out through hk0.
  test::shellRun("ip link add hk0 type veth peer name hk1 && ip link set hk1 up && ip link set hk0 up && "
                 "ip addr add 10.77.0.1/24 dev hk0 && ip route add 224.0.0.0/4 dev hk0");
  return true;
}
}  // namespace

TEST(HapAdvertising, TxtRecordsFollowThePairing) {
  std::string why;
  if (!lanLink(&why)) GTEST_SKIP() << why;
  Bridge b;
  b.start(true);

  // Asks for _hap._tcp from an ordinary socket (a one-shot query, answered directly).
  auto browse = [&]() -> std::vector<std::string> {
    // The socket gets a port other than 5353, so the responder answers straight to it and repeats
    // the query's id.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr ifa{};
    inet_pton(AF_INET, "10.77.0.1", &ifa);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    mdns::Message q;
    q.id = 0x1234;
    q.questions.push_back({"_hap._tcp.local.", mdns::kPTR, mdns::kClassIN});
    std::string bytes = mdns::encode(q);
    std::vector<std::string> txt;
    // Asks up to 50 times with waits of 200 ms, about 10 s in all, because a datagram can be lost
    // and the responder may not be ready. An empty result means that no TXT record came.
    for (int tries = 0; tries < 50 && txt.empty(); tries++) {
      sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&to, sizeof to);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      mdns::Message m = mdns::decode(std::string(buf, size_t(n)));
      EXPECT_EQ(m.id, 0x1234);
      bool ptr = false, srv = false;
      for (auto* sec : {&m.answers, &m.additional})
        for (auto& r : *sec) {
          if (r.type == mdns::kPTR) ptr = mdns::sameName(r.target, "Tarnhold._hap._tcp.local");
          if (r.type == mdns::kSRV) srv = r.port == b.port();
          if (r.type == mdns::kTXT) txt = r.txt;
        }
      EXPECT_TRUE(ptr && srv);
    }
    ::close(fd);
    return txt;
  };
  auto txt = browse();
  ASSERT_FALSE(txt.empty());
  EXPECT_EQ(mdns::txtValue(txt, "md"), "Tarnhold");
  EXPECT_EQ(mdns::txtValue(txt, "sf"), "1");
  EXPECT_EQ(mdns::txtValue(txt, "id"), b.server->pairingId());
  EXPECT_EQ(mdns::txtValue(txt, "c#"), std::to_string(b.server->configNumber()));
  EXPECT_EQ(mdns::txtValue(txt, "ci"), "2");
  EXPECT_EQ(mdns::txtValue(txt, "pv"), "1.1");
  EXPECT_EQ(mdns::txtValue(txt, "sh"), b.server->setupHash());
  EXPECT_EQ(mdns::txtValue(txt, "sh").size(), 8u);

  HapController c;
  c.connect(b.port(), "10.77.0.1");
  ASSERT_EQ(c.pairSetup(kCode), 0);
  // sf goes from 1 to 0 once a controller has paired. The advertisement may change a moment after
  // the pairing, so it is asked for again until it does.
  EXPECT_TRUE(test::eventually([&] { return mdns::txtValue(browse(), "sf") == "0"; }));
}

TEST(MdnsResponder, TakesTheNextNameWhenAnotherHostHoldsIt) {
  std::string why;
  if (!lanLink(&why)) GTEST_SKIP() << why;
  // Another host on the link that answers every probe for "Tarnhold" with its own SRV.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // This socket and the responder under test both need port 5353; without sharing, the second bind
  // would fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(fd, (sockaddr*)&any, sizeof any), 0);
  ip_mreq m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  inet_pton(AF_INET, "10.77.0.1", &m.imr_interface);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  // Once this thread runs, the test uses only EXPECT, so no failed check returns before the join.
  std::thread rival([&] {
    sockaddr_in group = any;
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      mdns::Message q;
      // An exception that leaves a thread's function ends the program, so packets that do not
      // decode are skipped here.
      try {
        q = mdns::decode(std::string(buf, size_t(n)));
      } catch (const mdns::DnsError&) {
        continue;
      }
      // The rival's own answers come back through the group it joined; skipping responses keeps it
      // from reacting to them.
      if (q.flags & mdns::kFlagResponse || q.questions.empty() ||
          !mdns::sameName(q.questions[0].name, "Tarnhold._hap._tcp.local"))
        continue;
      mdns::Message r;
      r.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
      // Target and port differ from the responder's own record, which makes this a conflict.
      // kTopBit marks the record as belonging to one host alone.
      r.answers.push_back(mdns::Record{.name = "Tarnhold._hap._tcp.local.", .type = mdns::kSRV,
                                       .cls = mdns::kClassIN | mdns::kTopBit, .target = "rival.local.", .port = 1});
      std::string out = mdns::encode(r);
      sendto(fd, out.data(), out.size(), 0, (sockaddr*)&group, sizeof group);
      answered++;
    }
  });
  {
    mdns::Responder r;
    uint64_t id = r.add({"Tarnhold", "_hap._tcp", 8868, {"md=Tarnhold"}});
    EXPECT_TRUE(test::eventually([&] { return r.announced(id); }));
    EXPECT_EQ(r.instanceName(id), "Tarnhold (2)");
    EXPECT_GE(answered.load(), 1);
  }
  // The rival polls for at most 50 ms at a time and so sees this soon. It uses fd until it ends,
  // so the join comes before the close.
  stop = true;
  rival.join();
  ::close(fd);
}
