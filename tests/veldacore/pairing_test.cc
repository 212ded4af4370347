/*
 * Checks the rules for a peer record and the text code that carries it between peers. PairingCode
 * turns a record into compact JSON in unpadded URL-safe base64, and ParsePairingCode goes back
 * through length check, base64, JSON and record validation. Each stage has its own error text, and
 * the tests use those texts to tell which stage refused an input. decodeAddressReply reads the
 * same keys but is looser about unknown ones.
 */
#include <gtest/gtest.h>

#include "support/errors.h"

#include "base/codec.h"
#include "veldacore/core/addresses.h"
#include "veldacore/core/pairing.h"
#include "veldacore/p2p_fixture.h"

using namespace velda;
using th::test::TestPeer;

namespace {

// Naming the template argument selects the version from support/errors.h; the fixture has a plain
// function of the same name that takes any std::exception.
template <class F>
std::string errorOf(F f) {
  return th::test::errorOf<Error>(f);
}

// Goes around PairingCode, which could not produce the malformed JSON that the tests below need.
std::string codeOfJson(const std::string& json) { return th::b64UrlEncode(json); }

}  // namespace

TEST(PeerRecord, ValidationStepsAndMessages) {
  TestPeer p, other;
  // A relay address names two peers. Only the last id, after p2p-circuit, has to be the record's
  // own.
  std::string relay = "/ip4/10.9.9.9/udp/443/quic-v1/p2p/" + other.text + "/p2p-circuit/p2p/" + p.text;
  struct Case {
    PeerRecord rec;
    std::string err;
  } cases[] = {
      {{7, p.text, {p.quic(1)}}, "unsupported pairing version 7"},
      {{1, "12D3KooWnope", {p.quic(1)}}, "invalid peer ID: "},
      {{1, p.text, {}}, "expected 1\u201332 addresses, got 0"},
      {p.record(33), "expected 1\u201332 addresses, got 33"},
      {{1, p.text, {"/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + p.text, "/ip4/1.2.3/udp/1/quic-v1"}},
       "invalid multiaddr: multiaddr ip4: invalid address \"1.2.3\""},
      {{1, p.text, {"/ip4/1.2.3.4/udp/1/quic-v1"}}, "address Peer ID does not match " + p.text + ": /ip4/1.2.3.4/udp/1/quic-v1"},
      {{1, p.text, {other.quic(1)}}, "address Peer ID does not match " + p.text + ": " + other.quic(1)},
      {{1, p.text, {"/ip4/1.2.3.4/tcp/4001/p2p/" + p.text}},
       "only QUIC v1 or relay circuit addresses supported: /ip4/1.2.3.4/tcp/4001/p2p/" + p.text},
      {{1, p.text, {"/ip4/1.2.3.4/udp/1/quic/p2p/" + p.text}}, "only QUIC v1 or relay circuit"},
  };
  // Compares only the start of the message, so a case may leave out a tail it does not want to
  // pin, as "invalid peer ID: " does.
  for (auto& c : cases) {
    auto e = errorOf([&] { ValidatePeerRecord(c.rec); });
    EXPECT_EQ(e.substr(0, c.err.size()), c.err);
  }
  // The upper limit itself passes, while 33 is refused in the table above.
  EXPECT_EQ(ValidatePeerRecord(p.record(32)).Addrs.size(), 32u);

  // Repeats kept once, the rest in byte order and as written; a relay address is fine.
  PeerRecord r{1, p.text, {p.quic(3), relay, p.quic(1), p.quic(3), p.quic(2)}};
  auto v = ValidatePeerRecord(r);
  // Five addresses become four. The relay comes last because "10.9" sorts after "10.0".
  EXPECT_EQ(v.Addrs, (std::vector<std::string>{p.quic(1), p.quic(2), p.quic(3), relay}));
  EXPECT_EQ(v.PeerID, p.text);

  // The id compare is on decoded ids: an address may spell it as a CID, the record keeps its own.
  std::string cidAddr = "/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + p.id.toCid();
  EXPECT_EQ(ValidatePeerRecord({1, p.text, {cidAddr}}).Addrs, std::vector<std::string>{cidAddr});
  // The reverse spelling: the record's id is the CID and the address has the usual text, and
  // neither is rewritten.
  EXPECT_EQ(ValidatePeerRecord({1, p.id.toCid(), {p.quic(1)}}).PeerID, p.id.toCid());
}

TEST(PairingCode, RoundTripAndVersion) {
  TestPeer p;
  PeerRecord r = p.record(2);
  // Validation alone would refuse version 7; PairingCode writes 1 whatever the record says, as the
  // decoded text shows.
  r.Version = 7;
  std::string code = PairingCode(r);
  EXPECT_EQ(code.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*th::b64UrlDecode(code),
            "{\"version\":1,\"peer_id\":\"" + p.text + "\",\"addrs\":[\"" + p.quic(1) + "\",\"" + p.quic(2) + "\"]}");
  PeerRecord back = ParsePairingCode(code);
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(back.Addrs, p.record(2).Addrs);

  EXPECT_EQ(errorOf([&] { PairingCode({1, p.text, {}}); }), "expected 1\u201332 addresses, got 0");
}

TEST(PairingCode, LengthWhiteSpaceAndAlphabet) {
  TestPeer p;
  std::string code = PairingCode(p.record(1));
  // The length rule counts the text as given, white space included.
  std::string full = "  " + code + std::string(16384 - code.size() - 2, '\n');
  ASSERT_EQ(full.size(), 16384u);
  // Exactly 16384 characters is still allowed, and the padding is dropped before decoding. One
  // more space tips the same code over the limit.
  EXPECT_EQ(ParsePairingCode(full).PeerID, p.text);
  EXPECT_EQ(errorOf([&] { ParsePairingCode(full + " "); }), "invalid pairing code length");
  EXPECT_EQ(errorOf([&] { ParsePairingCode(""); }), "invalid pairing code length");
  // Three spaces pass the length check and shrink to nothing, so the error comes from the JSON
  // stage instead.
  EXPECT_NE(errorOf([&] { ParsePairingCode("   "); }).find("decode pairing record: "), std::string::npos);

  // A code broken over three lines (as copied out of a chat) still parses.
  std::string lines = code.substr(0, 40) + "\r\n" + code.substr(40, 40) + "\n " + code.substr(80) + "\n";
  EXPECT_EQ(ParsePairingCode(lines), ParsePairingCode(code));

  std::string json = "{\"version\":1,\"peer_id\":\"" + p.text + "\",\"addrs\":[\"" + p.quic(1) + "\"]}";
  std::string padded = th::b64Encode(json + "x");  // std alphabet with padding
  // Guards the case itself: if the text happened to need no padding, it would no longer test a
  // trailing "=".
  ASSERT_NE(padded.find('='), std::string::npos);
  // Both "+" and "/" belong to standard base64 but not to the URL-safe alphabet, so one of them
  // anywhere must spoil the code.
  std::string swapped = code;
  swapped[5] = '+';
  std::string slashed = code;
  slashed[9] = '/';
  for (auto& bad : {padded, swapped, slashed, code + "=", code + "?"})
    EXPECT_EQ(errorOf([&] { ParsePairingCode(bad); }).substr(0, 21), "decode pairing code: ") << bad;
}

TEST(PairingCode, RecordKeysAreExact) {
  TestPeer p;
  std::string id = "\"peer_id\":\"" + p.text + "\"", addrs = "\"addrs\":[\"" + p.quic(1) + "\"]";
  struct Case {
    std::string json, err;
  } cases[] = {
      {"{\"version\":1," + id + "," + addrs + ",\"x\":0}", "unknown key \"x\""},
      {"{\"Version\":1," + id + "," + addrs + "}", "unknown key \"Version\""},
      {"{\"version\":1," + id + "," + addrs + "," + addrs + "}", "duplicate key \"addrs\""},
      {"{\"version\":\"1\"," + id + "," + addrs + "}", "key \"version\": unexpected string"},
      {"{\"version\":1.5," + id + "," + addrs + "}", "key \"version\": not an integer"},
      {"{\"version\":1," + id + ",\"addrs\":[{}]}", "key \"addrs\": unexpected object"},
      {"[1]", "expected a JSON object, got array"},
      {"{\"version\":1," + id, "syntax error"},
  };
  for (auto& c : cases) {
    auto e = errorOf([&] { ParsePairingCode(codeOfJson(c.json)); });
    // The first 23 characters are "decode pairing record: ", which shows that base64 passed and
    // JSON decoding refused the text. The detail is searched for separately because other words
    // may surround it.
    EXPECT_EQ(e.substr(0, 23), "decode pairing record: ") << c.json;
    EXPECT_NE(e.find(c.err), std::string::npos) << c.json << " -> " << e;
  }
  // Keys in any order; what follows the first JSON value is not looked at.
  auto r = ParsePairingCode(codeOfJson("{" + addrs + "," + id + ",\"version\":1} trailing {[ text"));
  EXPECT_EQ(r.PeerID, p.text);
  // A missing version is no decoding error: it reads as 0 and is then refused by record
  // validation, hence no "decode pairing record: " in front.
  EXPECT_EQ(errorOf([&] { ParsePairingCode(codeOfJson("{" + addrs + "," + id + "}")); }), "unsupported pairing version 0");
}

// A connectivity reply from a newer peer may carry more keys: they are passed over, whatever
// their values hold; a repeated key is still refused.
TEST(PairingCode, AddressRepliesIgnoreUnknownKeysOnly) {
  TestPeer p;
  std::string id = "\"peer_id\":\"" + p.text + "\"", addrs = "\"addrs\":[\"" + p.quic(1) + "\"]";
  // Unknown keys stand before, between and after the known ones, holding an object, a string and
  // an array, so skipping must consume each whole value to find the next key.
  auto r = decodeAddressReply("{\"x\":{\"y\":[1,[],{}]},\"version\":1," + id + ",\"z\":\"s\"," + addrs + ",\"w\":[]}");
  EXPECT_EQ(r.PeerID, p.text);
  EXPECT_EQ(r.Addrs, std::vector<std::string>{p.quic(1)});
  EXPECT_NE(errorOf([&] { decodeAddressReply("{\"version\":1," + id + "," + id + "," + addrs + "}"); }).find("duplicate key"),
            std::string::npos);
}
