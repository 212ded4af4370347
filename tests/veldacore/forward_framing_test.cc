#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "veldacore/forward/framing.h"
#include "veldacore/p2p_fixture.h"

// The control frames, framed packets and ids of the forwarder, over in-memory readers and
// writers.
using namespace velda;
using th::test::errorOf;

namespace {

// A reader over fixed bytes, handing out at most `chunk` bytes a call; counts what it gave.
struct Bytes {
  std::string data;
  size_t chunk = 1 << 20, pos = 0;
  ByteReader reader() { return memoryReader(data, &pos, chunk); }
};

// A writer that keeps each write apart, taking at most `chunk` bytes of one.
struct Sink {
  std::vector<std::string> writes;
  size_t chunk = 1 << 20;
  ByteWriter writer() {
    return [this](const char* buf, size_t n) {
      size_t k = std::min(n, chunk);
      writes.emplace_back(buf, k);
      return k;
    };
  }
  std::string all() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
};

std::string be32(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
std::string framed(const std::string& json) { return be32(uint32_t(json.size())) + json; }

std::string readErr(const std::string& wire) {
  Bytes b{wire};
  return errorOf([&] { readControl(b.reader()); });
}

}  // namespace

TEST(ForwardFraming, ControlFrameSizesAndEncoding) {
  // The writer: exact keys and order, version forced to 1, the optional keys left out when
  // empty, a flow id of 2^64-1 exact; header and body as two writes.
  Sink s;
  writeControl(s.writer(), controlFrame{7, "open", "web", "", "datagram", UINT64_MAX});
  ASSERT_EQ(s.writes.size(), 2u);
  std::string body = R"({"version":1,"type":"open","service_id":"web","mode":"datagram","flow_id":18446744073709551615})";
  EXPECT_EQ(s.writes[0], be32(uint32_t(body.size())));
  EXPECT_EQ(s.writes[1], body);
  Bytes back{s.all()};
  EXPECT_EQ(readControl(back.reader()), (controlFrame{1, "open", "web", "", "datagram", UINT64_MAX}));

  for (auto [f, text] : std::vector<std::pair<controlFrame, std::string>>{
           {errorAnswer(kAnswerInvalidRequest), R"({"version":1,"type":"error","error":"invalid request"})"},
           {errorAnswer(kAnswerSessionLimit), R"({"version":1,"type":"error","error":"session limit reached"})"},
           {okAnswer(), R"({"version":1,"type":"ok"})"},
           {okAnswer("framed"), R"({"version":1,"type":"ok","mode":"framed"})"},
           {okAnswer("datagram"), R"({"version":1,"type":"ok","mode":"datagram"})"}}) {
    Sink w;
    writeControl(w.writer(), f);
    EXPECT_EQ(w.all(), framed(text));
  }

  // 4096 bytes of JSON pass both ways; 4097 are refused by the writer and by the reader,
  // which reads no further than the length.
  const std::string head = R"({"version":1,"type":"error","error":")";
  Sink w4096;
  writeControl(w4096.writer(), controlFrame{1, "error", "", std::string(4096 - head.size() - 2, 'e'), "", 0});
  EXPECT_EQ(w4096.writes[0], be32(4096));
  EXPECT_EQ(errorOf([&] {
              Sink w;
              writeControl(w.writer(), controlFrame{1, "error", "", std::string(4097 - head.size() - 2, 'e'), "", 0});
            }),
            "control message too large");
  const std::string open = R"({"version":1,"type":"open","service_id":"web","pad":")";
  Bytes exact{framed(open + std::string(4096 - open.size() - 2, 'p') + "\"}")};
  EXPECT_EQ(readControl(exact.reader()).ServiceID, "web");
  for (uint32_t n : {0u, 4097u, 0xFFFFFFFFu}) {
    Bytes b{be32(n) + std::string(5000, 'x')};
    EXPECT_EQ(errorOf([&] { readControl(b.reader()); }), "invalid control frame size " + std::to_string(n));
    EXPECT_EQ(b.pos, 4u);
  }
}

TEST(ForwardFraming, ControlFrameChecks) {
  const std::string fields = "invalid control frame version or fields";
  struct Case {
    std::string json;
    std::string err;  // "" accepted; "decoder" any error of the decoder's own
  } cases[] = {
      {R"({"version":1,"type":"open","service_id":"web"})", ""},
      {R"({"version":1,"type":"open","service_id":"web","later":{"x":[1,2]}})", ""},
      {R"({"version":1,"type":"ok"})", ""},  // the type is the handler's business
      {R"({"version":1,"type":"open","mode":"framed"})", ""},
      {R"({"version":1,"type":"open","mode":"datagram","flow_id":18446744073709551615})", ""},
      {R"({"version":1,"type":"open","service_id":")" + std::string(128, 's') + "\"}", ""},
      {R"({"version":1,"type":"error","error":")" + std::string(512, 'e') + "\"}", ""},
      {R"({"version":2,"type":"open"})", fields},
      {R"({"type":"open"})", fields},
      {R"({"version":1,"type":"open","mode":"Datagram"})", fields},
      {R"({"version":1,"type":"open","service_id":")" + std::string(129, 's') + "\"}", fields},
      {R"({"version":1,"type":"error","error":")" + std::string(513, 'e') + "\"}", fields},
      {R"({"version":1,"type":"open","flow_id":18446744073709551616})", "decoder"},
      {R"({"version":1,"type":"open","flow_id":-1})", "decoder"},
      {R"({"version":1,"type":"open","flow_id":1.5})", "decoder"},
      {R"({"version":4294967297,"type":"open"})", "decoder"},
      {R"({"version":"1","type":"open"})", "decoder"},
      {R"([{"version":1,"type":"open"}])", "decoder"},
      {R"("open")", "decoder"},
      {R"({"version":1,"type":"open")", "decoder"},
      {std::string(2048, '[') + std::string(2048, ']'), "decoder"},
  };
  for (auto& c : cases) {
    std::string err = readErr(framed(c.json));
    if (c.err.empty()) EXPECT_EQ(err, "(no error)") << c.json.substr(0, 80);
    else if (c.err == "decoder") EXPECT_TRUE(err != "(no error)" && err != fields) << c.json.substr(0, 80) << ": " << err;
    else EXPECT_EQ(err, c.err) << c.json.substr(0, 80);
  }
  Bytes big{framed(R"({"version":1,"type":"open","flow_id":18446744073709551615})")};
  EXPECT_EQ(readControl(big.reader()).FlowID, UINT64_MAX);
}

TEST(ForwardFraming, PacketsAndStreamEnds) {
  std::vector<char> buf(kMaxUDPPayload);
  for (size_t n : {size_t(1), kMaxUDPPayload}) {
    Sink s;
    std::string payload(n, 'u');
    payload[0] = char(n & 0xff);
    writePacket(s.writer(), payload);
    ASSERT_EQ(s.writes.size(), 1u);  // header and payload in one write
    Bytes b{s.all(), 1000};  // read back in pieces
    auto got = readPacket(b.reader(), buf.data(), buf.size());
    EXPECT_EQ(got, payload);
    EXPECT_EQ(got.data(), buf.data());  // in the caller's buffer
  }
  for (size_t n : {size_t(0), kMaxUDPPayload + 1}) {
    Sink s;
    EXPECT_EQ(errorOf([&] { writePacket(s.writer(), std::string(n, 'u')); }), "invalid UDP payload length " + std::to_string(n));
    EXPECT_TRUE(s.writes.empty());
  }
  struct Case {
    std::string wire;
    size_t bufSize;
    std::string err;
  } cases[] = {
      {std::string("\x00\x00", 2), buf.size(), "invalid UDP packet length 0"},
      {std::string("\xff\xff", 2) + std::string(70000, 'x'), buf.size(), "invalid UDP packet length 65535"},
      {std::string("\xff\xe4", 2) + std::string(70000, 'x'), buf.size(), "invalid UDP packet length 65508"},
      {std::string("\x00\x0b", 2) + std::string(11, 'x'), 10, "invalid UDP packet length 11"},
      {"", buf.size(), "EOF"},
      {std::string("\x00", 1), buf.size(), "unexpected EOF"},
      {std::string("\x00\x05", 2) + "abc", buf.size(), "unexpected EOF"},
      {std::string("\x00\x05", 2), buf.size(), "unexpected EOF"},
  };
  for (auto& c : cases) {
    Bytes b{c.wire};
    EXPECT_EQ(errorOf([&] { readPacket(b.reader(), buf.data(), c.bufSize); }), c.err) << c.err;
    if (c.bufSize != buf.size()) continue;
    // The buffered reader fails the same way, also after a good packet.
    for (std::string lead : {std::string(), std::string("\x00\x01z", 3)}) {
      Bytes pb{lead + c.wire};
      packetReader r(pb.reader());
      if (!lead.empty()) EXPECT_EQ(r.next(), "z");
      EXPECT_EQ(errorOf([&] { r.next(); }), c.err) << c.err;
    }
  }
  // Packets appended into one write, the longest among them, come out of the buffered reader
  // one by one whatever pieces the stream hands out.
  std::vector<std::string> seq;
  for (size_t n : {size_t(1), size_t(1200), kMaxUDPPayload, size_t(7), kMaxUDPPayload, size_t(2)})
    seq.push_back(std::string(n, char('a' + seq.size())));
  std::string wire;
  for (auto& p : seq) appendPacket(wire, p);
  EXPECT_EQ(errorOf([&] { appendPacket(wire, ""); }), "invalid UDP payload length 0");
  for (size_t chunk : {size_t(1), size_t(1000), size_t(1) << 20}) {
    Bytes b{wire, chunk};
    packetReader r(b.reader());
    for (auto& p : seq) EXPECT_EQ(r.next(), p) << chunk;
    EXPECT_EQ(errorOf([&] { r.next(); }), "EOF");
  }
  EXPECT_EQ(readErr(""), "EOF");
  EXPECT_EQ(readErr(std::string("\x00\x00", 2)), "unexpected EOF");
  EXPECT_EQ(readErr(be32(20) + "{\"version\":1"), "unexpected EOF");

  // Partial writes are carried on; a write of nothing is a short write.
  Sink slow;
  slow.chunk = 3;
  writePacket(slow.writer(), "hello world");
  EXPECT_EQ(slow.all(), std::string("\x00\x0b", 2) + "hello world");
  ByteWriter stuck = [](const char*, size_t) { return size_t(0); };
  EXPECT_EQ(errorOf([&] { writeControl(stuck, okAnswer()); }), "short write");
  EXPECT_EQ(errorOf([&] { writePacket(stuck, "x"); }), "short write");
}

TEST(ForwardFraming, IDs) {
  const std::string allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
  std::string id96 = allowed + allowed.substr(0, 96 - allowed.size());
  ASSERT_EQ(id96.size(), 96u);
  EXPECT_TRUE(validID(id96));
  EXPECT_TRUE(validID("a"));
  for (std::string bad : {id96 + "x", std::string(), std::string(" "), std::string("web app"), std::string("a/b"),
                          std::string("caf\xc3\xa9"), std::string("a\0b", 3), std::string("a:b")})
    EXPECT_FALSE(validID(bad)) << bad;
}
