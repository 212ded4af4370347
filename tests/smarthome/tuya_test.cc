/*
 * Tests the Tuya client layer by layer. Ciphers, frames, beacons and signatures are checked as
 * plain byte strings, partly against separate Python code, so that a mistake in the C++ cannot
 * confirm itself. The frame reader gets canned bytes over a socket pair. TuyaNet then runs
 * queries, sets and beacon listens against a fake device in network namespaces, and TuyaCloudFake
 * runs the key fetch against a fake cloud; both fakes report what they received as JSON lines,
 * which the tests check afterwards. tuyaSettings() is shared by the whole process, so a test that
 * changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zlib.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/process.h"
#include "server/errors.h"
#include "smarthome/tuya.h"
#include "smarthome/tuya_beacon.h"
#include "smarthome/tuya_cloud.h"
#include "support/smartnet.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace th {
namespace {

using test::LineProc;
using test::SmartNet;

// Sixteen bytes, hence AES-128. The Python program in SentBytes spells out the same key, so the
// two must change together.
const std::string kKey = "0123456789abcdef";

// Reads four bytes, high byte first, without a range check: at + 4 must not pass the end. The cast
// to unsigned matters, since a signed char 0xAA would widen to 0xFFFFFFAA and spoil the other
// bytes.
uint32_t be32(const std::string& b, size_t at) {
  auto u = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}
// The inverse of be32: u32(8) is the bytes 00 00 00 08.
std::string u32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// One block enciphered without padding: AES-CBC with a zero IV is ECB for a single block.
std::string rawEcb(const std::string& block) { return *aesCbcEncrypt(kKey, std::string(16, '\0'), block); }

TEST(AesECB, RoundTripsAndErrors) {
  // Padding is always added, so a full block grows by another one: 0 and 15 bytes give 16, 16 and
  // 17 give 32, and 100 gives 112.
  for (size_t n : {0u, 15u, 16u, 17u, 100u}) {
    std::string plain(n, 'x');
    std::string ct = aesECB(kKey, plain, true);
    EXPECT_EQ(ct.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(aesECB(kKey, ct, false), plain) << n;
  }
  EXPECT_EQ(aesECB(kKey, "{}", true).size(), 16u);
  EXPECT_EQ(aesECB(kKey, R"({"a":"12345678"})", true).size(), 32u);  // 16 bytes of JSON
  EXPECT_EQ(aesECB(std::string(32, 'k'), "abc", true).size(), 16u);  // AES-256
  // Returns "ok" when nothing is thrown, so a missing error shows up as a plain mismatch.
  auto err = [](std::string_view data) {
    try {
      aesECB(kKey, data, false);
    } catch (const TuyaError& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(err(""), "bad block");
  EXPECT_EQ(err(std::string(17, 'a')), "bad block");
  // Last byte 0 and 17 after deciphering; the other padding bytes are not compared.
  for (int last : {0, 17}) {
    std::string block(16, 'p');
    block[15] = char(last);
    // The last byte is the padding length and has to lie in 1 to 16; these two values sit just
    // outside.
    EXPECT_EQ(err(rawEcb(block)), "bad padding") << last;
  }
  // The last byte says 3 while the two before it are still 'q'. Only the last is looked at, so 16
  // - 3 = 13 bytes remain.
  std::string loose(16, 'q');
  loose[15] = 3;
  EXPECT_EQ(aesECB(kKey, rawEcb(loose), false), std::string(13, 'q'));
  EXPECT_THROW(aesECB("short", "x", true), TuyaError);
}

// What a Python program prints (stdout), run to its end.
std::string python(const std::string& program) {
  // Output is compared exactly as printed, so the programs print with end="". If Python fails, its
  // stderr goes into the test's message and the caller's comparison runs on whatever was printed.
  ProcSpec spec;
  spec.argv = {"python3", "-c", program};
  spec.captureOut = spec.captureErr = true;
  spec.timeout = std::chrono::seconds(20);
  auto r = runProcess(spec);
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  return r.out;
}

TEST(TuyaFrames, SentBytes) {
  // Whole frames against the test fakes' own Python implementation of the format.
  {
    Json body = {{"devId", "bf01"}, {"uid", "bf01"}, {"t", "1700000000"}, {"dps", {{"1", "study"}}}};
    // The frame takes the sequence number, then the command. The three requests cover the three
    // payload forms: command 7 with a version header, command 10 without one, and command 9 with
    // no body at all. The time in the body is a fixed text, so both sides encipher the same bytes.
    std::string ours = hexEncode(tuyaFrame(1, 7, tuyaSendPayload(kKey, 7, &body))) + " " +
                       hexEncode(tuyaFrame(2, 10, tuyaSendPayload(kKey, 10, &body))) + " " +
                       hexEncode(tuyaFrame(3, 9, tuyaSendPayload(kKey, 9, nullptr)));
    std::string py = "import sys\nsys.path.insert(0,'" + test::supportFile("") + R"(')
import tuya_frames as tf
k=b"0123456789abcdef"; b={"devId":"bf01","uid":"bf01","t":"1700000000","dps":{"1":"study"}}
print(tf.request(k,1,7,b).hex(), tf.request(k,2,10,b).hex(), tf.request(k,3,9,None).hex(), end=""))";
    EXPECT_EQ(ours, python(py));
  }
  Json body = {{"gwId", "d"}};
  std::string p10 = tuyaSendPayload(kKey, 10, &body);
  EXPECT_EQ(p10, aesECB(kKey, R"({"gwId":"d"})", true));  // command 10: the ciphertext alone
  std::string p7 = tuyaSendPayload(kKey, 7, &body);
  // "3.3" and twelve zero bytes make 15. The length is passed explicitly because a literal would
  // otherwise end at its first zero byte.
  EXPECT_EQ(p7.substr(0, 15), std::string("3.3\0\0\0\0\0\0\0\0\0\0\0\0", 15));
  EXPECT_EQ(p7.substr(15), p10);
  std::string f = tuyaFrame(1, 7, p7);
  EXPECT_EQ(f.substr(0, 4), std::string("\0\0\x55\xAA", 4));
  EXPECT_EQ(be32(f, 4), 1u);
  EXPECT_EQ(be32(f, 8), 7u);
  // The length field counts what follows it: the 15-byte header, one 16-byte cipher block, and 8
  // bytes for checksum and suffix, 39 in all. With the 16 bytes in front, the frame is 55 long.
  EXPECT_EQ(be32(f, 12), 15 + 16 + 8u);
  // The checksum covers everything before itself, prefix included: here the first 47 of 55 bytes.
  EXPECT_EQ(be32(f, f.size() - 8), (uint32_t)crc32(0L, (const Bytef*)f.data(), (uInt)(f.size() - 8)));
  EXPECT_EQ(f.substr(f.size() - 4), std::string("\0\0\xAA\x55", 4));
  EXPECT_EQ(tuyaSendPayload(kKey, 9, nullptr), "");
  // Without a payload only the checksum and suffix are counted, which makes 8 the smallest length.
  EXPECT_EQ(be32(tuyaFrame(2, 9, ""), 12), 8u);
}

TEST(TuyaFrames, ReplyPayloads) {
  auto dec = [](std::string_view p) { return tuyaDecodePayload(kKey, p); };
  EXPECT_FALSE(dec("").obj);
  // The fullest form of a reply: a four-byte return code, the 15-byte version header, then the
  // ciphertext. The decoder has to peel them off in that order.
  auto r = dec(u32(0) + std::string("3.3\0\0\0\0\0\0\0\0\0\0\0\0", 15) + aesECB(kKey, R"({"dps":{"1":true}})", true));
  ASSERT_TRUE(r.obj);
  EXPECT_EQ((*r.obj)["dps"]["1"], true);
  EXPECT_TRUE(r.hasRC);
  EXPECT_EQ(r.rc, 0u);
  r = dec(R"({"dps":{"2":1}})");  // plain JSON of odd length: taken as it is
  ASSERT_TRUE(r.obj);
  EXPECT_EQ((*r.obj)["dps"]["2"], 1);
  // Text that deciphers but is not JSON is wrapped under "raw" and marked plainText, so a refusal
  // in words still reaches the caller.
  r = dec(aesECB(kKey, "json obj data unvalid", true));
  ASSERT_TRUE(r.obj);
  EXPECT_EQ(*r.obj, (Json{{"raw", "json obj data unvalid"}}));
  EXPECT_TRUE(r.plainText);
  // Four bytes are a return code alone: the code is kept although there is no object.
  EXPECT_FALSE(dec(u32(1)).obj);
  EXPECT_EQ(dec(u32(1)).rc, 1u);
  EXPECT_FALSE(dec("3.3abc").obj);                 // a header cut short
  EXPECT_FALSE(dec(std::string(17, 'z')).obj);     // no cipher text, no JSON
  // JSON nested 65536 deep must fail to parse without exhausting the stack. Sent as it is, it
  // gives no object; enciphered, it deciphers to text and takes the "raw" path.
  std::string bomb(65536, '[');
  EXPECT_FALSE(dec(bomb).obj);
  r = dec(aesECB(kKey, bomb, true));
  ASSERT_TRUE(r.obj);
  EXPECT_TRUE(r.plainText);
}

// A connection to a canned peer: the bytes given are what the "device" sends.
TuyaReply readCanned(const std::string& bytes, std::string* err) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
  // The bytes already wait in the socket when the read starts. The peer's end stays open until the
  // read is over, so a frame cut short runs into the 300 ms deadline instead of an end of stream.
  // err is written only when the read throws.
  tuyaConn c(sv[0], "d", kKey);
  TuyaReply r;
  try {
    r = c.read(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  } catch (const TuyaError& e) {
    *err = e.what();
  }
  close(sv[1]);
  return r;
}

TEST(TuyaFrames, ReadLengthsAndPrefix) {
  // Prefix, sequence number 1 and command 8; each case adds its own length field.
  std::string head = std::string("\0\0\x55\xAA", 4) + u32(1) + u32(8);
  struct Case {
    uint32_t len;
    std::string err;
  };
  // Lengths from 8 to 65536 are taken, and 7 and 65537 are the nearest outside. The case with 8
  // passes with zeros where checksum and suffix belong, so the reader does not compare those.
  for (auto c : std::vector<Case>{{0, "bad length"}, {7, "bad length"}, {65537, "bad length"},
                                  {0xFFFFFFFF, "bad length"}, {8, ""}}) {
    std::string err;
    auto r = readCanned(head + u32(c.len) + std::string(8, '\0'), &err);
    EXPECT_EQ(err, c.err) << c.len;
    if (c.err.empty()) {
      EXPECT_EQ(r.cmd, 8u);
      EXPECT_FALSE(r.obj);
    }
  }
  std::string err;
  // Only the last prefix byte is wrong. The zeros that follow also give a bad length, so the error
  // shows that the prefix is checked first.
  readCanned(std::string("\0\0\x55\xAB", 4) + std::string(12, '\0'), &err);
  EXPECT_EQ(err, "bad prefix");
  readCanned(head.substr(0, 10), &err);
  EXPECT_FALSE(err.empty());
  // 65536 passes the length check, so whatever ends this read must be another error.
  readCanned(head + u32(65536), &err);  // the longest length, then the peer goes quiet
  EXPECT_NE(err, "bad length");
}

// Wraps the payload as command 19 behind a zero return code. An empty payload gives 16 + 4 + 8 =
// 28 bytes, the shortest such frame.
std::string beacon(std::string_view payload) {
  return tuyaFrame(0, 19, u32(0) + std::string(payload));
}

TEST(TuyaBeacons, Parse) {
  // Zero bytes after the JSON are ignored, the address in the beacon wins over the sender's, and a
  // missing productKey reads "<nil>".
  auto b = tuyaParseBeacon(beacon(std::string(R"({"gwId":"abc","ip":"192.168.1.5","version":"3.1"})") +
                                  std::string(5, '\0')), "10.0.0.1");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (tuyaBeacon{"abc", "192.168.1.5", "3.1", "<nil>"}));
  // An address that does not parse is replaced by the sender's, and a version sent as a number
  // becomes the text "3.3".
  b = tuyaParseBeacon(beacon(R"({"gwId":"abc","ip":"nope","version":3.3,"productKey":"pk"})"), "10.0.0.1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->IP, "10.0.0.1");
  EXPECT_EQ(b->Version, "3.3");
  EXPECT_FALSE(tuyaParseBeacon(beacon(R"({"ip":"1.2.3.4"})"), "10.0.0.1"));
  EXPECT_FALSE(tuyaParseBeacon(beacon("{"), "10.0.0.1"));
  // One byte short of the smallest frame; the 28 bytes below are long enough but carry nothing.
  EXPECT_FALSE(tuyaParseBeacon(std::string(27, '\0'), "10.0.0.1"));
  std::string b28 = beacon("");
  ASSERT_EQ(b28.size(), 28u);
  EXPECT_FALSE(tuyaParseBeacon(b28, "10.0.0.1"));
  // Encrypted under MD5 of the beacon text.
  tuyaSettings().beaconText = "testBeaconText16";
  // The key comes from beaconText, so it is reset after each change of that setting: here, and
  // again at the end so that later tests start from the defaults.
  tuyaBeaconKeyResetForTest();
  std::string key = md5("testBeaconText16");
  b = tuyaParseBeacon(beacon(aesECB(key, R"({"gwId":"enc1","ip":"10.0.0.7","version":"3.3"})", true)), "10.0.0.1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, "enc1");
  // Fifteen bytes are neither JSON nor a whole cipher block.
  EXPECT_FALSE(tuyaParseBeacon(beacon(std::string(15, 'x')), "10.0.0.1"));
  tuyaSettings() = TuyaSettings{};
  tuyaBeaconKeyResetForTest();
}

TEST(TuyaCloud, SignatureMatchesAnIndependentHmac) {
  // The third argument is empty because a request for a token has none to sign yet. The Python
  // side joins the same parts by hand and wants the digest in upper-case hex.
  std::string sig = tuyaSign("acc123", "s3cret", "", "1700000000000", "GET", "/v1.0/token?grant_type=1");
  EXPECT_EQ(sig, python(R"(import hashlib,hmac
m="acc123"+""+"1700000000000"+"GET\n"+hashlib.sha256(b"").hexdigest()+"\n\n"+"/v1.0/token?grant_type=1"
print(hmac.new(b"s3cret",m.encode(),hashlib.sha256).hexdigest().upper(),end=""))"));
  // An id becomes part of a request path, so only 1 to 64 characters that cannot change that path
  // are let through; 65 letters or a single hyphen are refused.
  for (std::string id : std::vector<std::string>{"abc123", std::string(64, 'a')}) EXPECT_TRUE(tuyaCloudID(id)) << id;
  for (std::string id : std::vector<std::string>{"", "../x?y", "a b", "a/b", std::string(65, 'a'), "ab-c"}) EXPECT_FALSE(tuyaCloudID(id)) << id;
}

// ---- against the fakes ----

class TuyaNet : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can use net without checking
  // it.
  void SetUp() override {
    std::string why;
    if (!SmartNet::available(&why)) GTEST_SKIP() << why;
    net = std::make_unique<SmartNet>();
  }
  std::unique_ptr<LineProc> device(int host, std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", test::supportFile("fake_tuya.py"), "--key", kKey};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<LineProc>(net->cmd(host, argv));
  }
  // Keeps the reports of received frames and drops the fake's other lines, such as "set" and
  // "sent".
  static std::vector<Json> frames(LineProc& p) {
    std::vector<Json> out;
    for (auto& j : p.drain(0))
      if (j.contains("cmd")) out.push_back(j);
    return out;
  }
  template <class F>
  void server(F f) {
    net->in(SmartNet::kServer, f);
  }
  // Both beacon ports are bound in the server's namespace (a listen has begun).
  bool listening() {
    // The flags ask for UDP listeners with numeric ports and no header line. The space after each
    // port keeps :6666 from matching a longer number.
    std::string o = net->sh(SmartNet::kServer, "ss -Hlun");
    return o.find(":6666 ") != std::string::npos && o.find(":6667 ") != std::string::npos;
  }
  std::unique_ptr<SmartNet> net;
  test::DataDirFixture data;
};

TEST_F(TuyaNet, QueriesAndSequenceNumbers) {
  int h = net->addHost("10.77.0.20");
  auto d = device(h, {"--id", "hub1", "--dps", R"({"1":"x","201":null})"});
  Json dps;
  server([&] { dps = tuyaQuery("10.77.0.20", "hub1", kKey); });
  EXPECT_EQ(dps, (Json{{"1", "x"}, {"201", nullptr}}));
  server([&] {
    auto c = tuyaDial("10.77.0.20", "hub1", kKey);
    Json hb = Json::object();
    // The same connection sends twice, so the sequence numbers must be 1 and 2. Together with the
    // query before it, three frames are expected.
    c->send(9, &hb);
    c->send(9, &hb);
    try {  // the fake leaves heartbeats unanswered: the read runs into its deadline
      c->read(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    } catch (const TuyaError& e) {
      EXPECT_TRUE(e.timeout) << e.what();
    }
  });
  auto fr = frames(*d);
  ASSERT_GE(fr.size(), 3u);
  EXPECT_EQ(fr[0]["cmd"], 10);
  EXPECT_EQ(fr[0]["seq"], 1);
  EXPECT_EQ(fr[0]["body"]["gwId"], "hub1");
  EXPECT_EQ(fr[0]["body"]["uid"], "hub1");
  EXPECT_EQ(fr[1]["seq"], 1);  // a new connection starts again at 1
  EXPECT_EQ(fr[2]["seq"], 2);
}

TEST_F(TuyaNet, RefusingDeviceIsAskedWithNamedDPs) {
  int h = net->addHost("10.77.0.20");
  auto d = device(h, {"--id", "hub1", "--refuse10", "--dps", R"({"1":true})"});
  Json dps;
  server([&] { dps = tuyaQuery("10.77.0.20", "hub1", kKey); });
  EXPECT_EQ(dps, (Json{{"1", true}}));
  auto fr = frames(*d);
  ASSERT_EQ(fr.size(), 2u);
  // After the refusal the query falls back to command 13 and names ten DPs, each with a null
  // value. Sequence number 1 again shows that it dials a new connection for this.
  EXPECT_EQ(fr[1]["cmd"], 13);
  EXPECT_EQ(fr[1]["seq"], 1);
  EXPECT_EQ(fr[1]["body"]["dps"].size(), 10u);
  EXPECT_TRUE(fr[1]["body"]["dps"]["202"].is_null());
  // An empty frame first, then command 8 with the DPs.
  d->send({{"refuse10", false}, {"empty_first", true}});
  // Waiting for the fake's acknowledgement keeps the next query from meeting the old behaviour.
  d->until([](const Json& j) { return j.contains("set"); }, 5000);
  server([&] { dps = tuyaQuery("10.77.0.20", "hub1", kKey); });
  EXPECT_EQ(dps, (Json{{"1", true}}));
}

TEST_F(TuyaNet, SetAnswers) {
  int h = net->addHost("10.77.0.20");
  auto d = device(h, {"--id", "hub1"});
  struct Case {
    std::string reply;
    bool ok;
    std::string log;
  };
  // A set counts as done when the device acknowledges it or stays silent until the time-out. It
  // fails on a return code other than zero or on a refusal in words.
  for (auto& c : std::vector<Case>{{"ack", true, "回應 cmd=7 null <nil>"},
                                   {"none", true, "i/o timeout"},
                                   {"rc1", false, "回應 cmd=7 null <nil>"},
                                   {"refuse", false, "data unvalid"}}) {
    d->send({{"set_reply", c.reply}});
    d->until([](const Json& j) { return j.contains("set"); }, 5000);
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    server([&] {
      try {
        tuyaSet("10.77.0.20", "hub1", kKey, {{"1", "study"}});
      } catch (const TuyaError& e) {
        err = e.what();
      }
    });
    EXPECT_EQ(err.empty(), c.ok) << c.reply << ": " << err;
    if (c.reply == "none") {
      // Silence is accepted only after waiting for an answer; a return well before two seconds
      // would mean that the read was skipped.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    }
    EXPECT_NE(data.readFile("tarnhold.log").find(c.log), std::string::npos) << c.reply;
  }
  auto fr = frames(*d);
  ASSERT_FALSE(fr.empty());
  EXPECT_EQ(fr[0]["cmd"], 7);
  EXPECT_EQ(fr[0]["body"]["dps"], (Json{{"1", "study"}}));
  EXPECT_EQ(fr[0]["body"]["devId"], "hub1");
}

TEST_F(TuyaNet, IPv6DeviceInBrackets) {
  // The fake runs on the server's own host, so ::1 reaches it. A bare IPv6 address joined to a
  // port with a colon would be ambiguous.
  auto d = device(SmartNet::kServer, {"--id", "hub6", "--bind", "::"});
  Json dps;
  server([&] { dps = tuyaQuery("::1", "hub6", kKey); });
  EXPECT_EQ(dps, (Json{{"1", true}}));
  std::string err;
  server([&] {
    try {
      tuyaQuery("10.77.0.99", "x", kKey);  // nobody there: the dial's time-out
    } catch (const TuyaError& e) {
      err = e.what();
    }
  });
  EXPECT_NE(err.find("dial tcp 10.77.0.99:6668"), std::string::npos) << err;
}

TEST_F(TuyaNet, Beacons) {
  int h = net->addHost("10.77.0.20");
  auto d = device(h, {"--id", "hub1"});
  std::vector<tuyaBeacon> got;
  // The listen blocks for its full four seconds, so it runs in a thread while this one sends.
  // Sending waits until both ports are bound, because a datagram that arrives earlier is lost.
  std::thread listen([&] { server([&] { got = tuyaBeacons(std::chrono::milliseconds(4000)); }); });
  EXPECT_TRUE(test::eventually([&] { return listening(); }, std::chrono::seconds(3)));
  // Beacons on both ports, one id twice (the later wins; both on one port, as two sockets are
  // read in no set order).
  d->send({{"beacon", {{"gwId", "b1"}, {"ip", "192.168.1.9"}, {"version", "3.1"}}}, {"port", 6667}});
  d->send({{"beacon", {{"gwId", "b2"}, {"ip", "192.168.1.10"}, {"version", "3.3"}}}, {"port", 6666}});
  d->send({{"beacon", {{"gwId", "b1"}, {"ip", "192.168.1.9"}, {"version", "3.4"}}}, {"port", 6667}});
  d->send({{"beacon", "not json"}, {"port", 6666}});
  int sent = 0;
  // Counts the four sends, the undecodable one included. The 3500 ms limit is shorter than the
  // listen, and the assert below tells a late fake apart from a lost beacon.
  d->until([&](const Json& j) { return j.contains("sent") && ++sent == 4; }, 3500);
  listen.join();
  ASSERT_EQ(sent, 4) << "the fake sent its beacons too late";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "b2");  // "192.168.1.10" sorts before "192.168.1.9"
  EXPECT_EQ(got[1].ID, "b1");
  EXPECT_EQ(got[1].Version, "3.4");
}

TEST_F(TuyaNet, BeaconListensTakeTurns) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  steady_clock::time_point firstEnd, secondEnd;
  std::thread a([&] { server([&] { tuyaBeacons(milliseconds(2000)); firstEnd = steady_clock::now(); }); });
  // The second listen may start only once the first holds the ports; otherwise either could go
  // first.
  EXPECT_TRUE(test::eventually([&] { return listening(); }, seconds(3)));
  std::thread b([&] { server([&] { tuyaBeacons(milliseconds(800)); secondEnd = steady_clock::now(); }); });
  a.join();
  b.join();
  // The second listen cannot overlap the first, so it ends about 800 ms after it and about 2000 +
  // 800 = 2800 ms after the start. Both bounds allow 50 ms less. The end times are read after the
  // joins, so the threads no longer write them.
  EXPECT_GE(secondEnd - firstEnd, milliseconds(750));
  EXPECT_GE(secondEnd - t0, milliseconds(2750));
  // Both ports held by someone else: an empty list at once.
  server([&] {
    int fds[2];
    for (int i = 0; i < 2; i++) {
      // Bound without address reuse, so the listener cannot share these ports. It has to give up
      // at once instead of waiting out its five seconds.
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(6666 + i);
      ASSERT_EQ(bind(fds[i], (sockaddr*)&a, sizeof a), 0);
    }
    auto s = steady_clock::now();
    EXPECT_TRUE(tuyaBeacons(seconds(5)).empty());
    EXPECT_LT(steady_clock::now() - s, milliseconds(500));
    for (int fd : fds) close(fd);
  });
}

class TuyaCloudFake : public ::testing::Test {
 protected:
  // The settings are saved before the fake's endpoints replace them, and TearDown puts them back.
  // SSL_CERT_FILE points to the CA file the fake names in its greeting, so that its certificates
  // are accepted.
  void SetUp() override {
    cloud = std::make_unique<LineProc>(std::vector<std::string>{
        "python3", test::supportFile("fake_tuya_cloud.py"), tmp.path(), "acc123", "topSecretValue"}, 30000);
    saved = tuyaSettings();
    tuyaSettings().cloudBases.clear();
    for (auto& b : cloud->hello()["bases"]) tuyaSettings().cloudBases.push_back(b);
    ::setenv("SSL_CERT_FILE", cloud->hello()["ca"].get<std::string>().c_str(), 1);
  }
  void TearDown() override {
    tuyaSettings() = saved;
    ::unsetenv("SSL_CERT_FILE");
  }
  // Returns only after the fake has confirmed, so the next fetch is sure to meet the new
  // behaviour.
  void set(int endpoint, Json conf) {
    conf["endpoint"] = endpoint;
    cloud->send(conf);
    cloud->until([](const Json& j) { return j.contains("set"); }, 5000);
  }
  std::vector<Json> requests() {
    std::vector<Json> out;
    for (auto& j : cloud->drain(0))
      if (j.contains("path")) out.push_back(j);
    return out;
  }
  test::TempDir tmp;
  test::DataDirFixture data;
  std::unique_ptr<LineProc> cloud;
  TuyaSettings saved;
};

TEST_F(TuyaCloudFake, TokenOnWesternEurope) {
  for (int i = 0; i < 3; i++) set(i, {{"token", i == 1 ? "false" : "refuse"}});
  set(3, {{"devices", {{"hub1", {{"local_key", "k1k1k1k1k1k1k1k1"}, {"name", "Blaster"}, {"category", "wnykq"},
                                 {"product_name", "IR Hub"}}}}}});
  // The second id fails tuyaCloudID and must never be sent; the loop below checks that no path
  // contains "..".
  auto got = tuyaFetchKeys("acc123", "topSecretValue", {"hub1", "../x?y"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["hub1"].Key, "k1k1k1k1k1k1k1k1");
  EXPECT_EQ(got["hub1"].Category, "wnykq");
  EXPECT_EQ(got["hub1"].Product, "IR Hub");
  auto reqs = requests();
  for (auto& r : reqs) {
    EXPECT_TRUE(r["sign_ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["path"].get<std::string>().find(".."), std::string::npos);
  }
  ASSERT_GE(reqs.size(), 5u);
  // Requests 0 to 2 are the refused tokens, 3 is the token from endpoint 3 and 4 is the device
  // query that carries it. The endpoints are therefore tried in order, one after another.
  EXPECT_EQ(reqs[3]["endpoint"], 3);
  EXPECT_EQ(reqs[4]["path"], "/v1.0/devices/hub1");
  EXPECT_EQ(reqs[4]["token"], "tok3");
  EXPECT_EQ(reqs.back()["endpoint"], 3);  // found: the later endpoints are not asked
  EXPECT_EQ(data.readFile("tarnhold.log").find("topSecretValue"), std::string::npos);
}

TEST_F(TuyaCloudFake, NoKeysAndWrongCredentials) {
  auto got = tuyaFetchKeys("acc123", "topSecretValue", {"hub1"});
  // The credentials work but no endpoint knows the device, which gives an empty map and no error.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(requests().size(), 7u * 3);  // a token and both device forms everywhere
  try {
    tuyaFetchKeys("acc123", "wrong", {"hub1"});
    FAIL();
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "tuyaAuth");
  }
  auto reqs = requests();
  // One token request for each of the seven endpoints: without a token no device is asked for.
  EXPECT_EQ(reqs.size(), 7u);
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("Tuya 連結失敗：tuya 1004: sign invalid"), std::string::npos) << log;
  // The secret passed in is the word "wrong" itself, so this checks that a failed login does not
  // log it.
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  // Replies that are no object, too long, or say "success" as text.
  for (auto raw : {std::string("[1]"), std::string(R"({"success":"true","result":{}})"), std::string(2 << 20, ' ')}) {
    // All seven must reply badly: a single endpoint that gave a token would turn the error into an
    // empty result, as in the first fetch above.
    for (int i = 0; i < 7; i++) set(i, {{"raw", raw}});
    EXPECT_THROW(tuyaFetchKeys("acc123", "topSecretValue", {"hub1"}), apiErr);
  }
}

}  // namespace
}  // namespace th
