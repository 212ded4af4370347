// Offers, answers, candidate lines and data-channel control messages.
#include <gtest/gtest.h>

#include "base/webrtc/dcep.h"
#include "base/webrtc/peer.h"
#include "base/webrtc/sdp.h"
#include "webrtc/offer.h"

using namespace th::webrtc;

namespace {

// Swaps the first match. A missing `from` throws, so a case built on text that sampleOffer() no
// longer holds fails loudly instead of testing an unchanged offer.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  if (p == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return s.replace(p, from.size(), to);
}

TEST(WebrtcOffer, ParsesTheDataSectionAndAnswersTheOthersRejected) {
  Offer o = parseOffer(sampleOffer());
  ASSERT_EQ(o.sections.size(), 2u);
  // Sections count from 0 in offer order, so the data section after the audio one is 1.
  EXPECT_EQ(o.dataIndex, 1u);
  EXPECT_EQ(o.ufrag, "Qx3b");
  EXPECT_EQ(o.setup, "actpass");
  EXPECT_EQ(o.maxMessageSize, 262144u);
  EXPECT_TRUE(o.trickle);
  ASSERT_EQ(o.candidates.size(), 2u);
  EXPECT_EQ(o.candidates[1].tcpType, "active");
  ASSERT_EQ(o.fingerprints.size(), 1u);
  // Eight characters cover three hex pairs and two colons, enough to show the digest was decoded
  // and printed back in the same byte order.
  EXPECT_EQ(fingerprintText(o.fingerprints[0].digest).substr(0, 8), "0A:1B:2C");

  std::string a = writeAnswer(o, {"uf", "pw", "sha-256 AA:BB", true, 262144, 7});
  // The audio section is refused with port 0 but keeps its place and its mid, so the answer's
  // sections still line up with the offer's. The BUNDLE group then names mid 1 alone.
  EXPECT_NE(a.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"), std::string::npos);
  EXPECT_LT(a.find("m=audio"), a.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
  EXPECT_NE(a.find("a=group:BUNDLE 1\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=sctp-port:5000\r\n"), std::string::npos);
  // The answer takes the opposite DTLS role: an offer of actpass got active above, and an offer of
  // active must get passive.
  EXPECT_EQ(writeAnswer(parseOffer(replaced(sampleOffer(), "setup:actpass", "setup:active")),
                        {"uf", "pw", "sha-256 AA", false, 1, 1})
                .find("a=setup:passive\r\n") != std::string::npos,
            true);
  // No max-message-size: the peer takes 64 KiB.
  EXPECT_EQ(parseOffer(replaced(sampleOffer(), "a=max-message-size:262144\r\n", "")).maxMessageSize, 65536u);
}

// The older data section that aiortc still offers: the SCTP port in the media line, the
// channel protocol in "a=sctpmap". The answer keeps the offer's form.
TEST(WebrtcOffer, OlderDataSectionIsAnsweredInItsOwnForm) {
  // The inner call rewrites the media line, the outer one the port attribute. Port 5001 differs
  // from the fixture's 5000, so the sctpPort check below proves the number came from the older
  // form.
  std::string legacy = replaced(replaced(sampleOffer(), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                                         "m=application 9 DTLS/SCTP 5001\r\n"),
                                "a=sctp-port:5000\r\n", "a=sctpmap:5001 webrtc-datachannel 65535\r\n");
  Offer o = parseOffer(legacy);
  EXPECT_EQ(o.dataIndex, 1u);
  EXPECT_EQ(o.sctpPort, 5001);
  std::string a = writeAnswer(o, {"uf", "pw", "sha-256 AA:BB", true, 262144, 7});
  // The answer states 5000, not the offered 5001: each end names its own SCTP port.
  EXPECT_NE(a.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos);
  EXPECT_EQ(a.find("a=sctp-port"), std::string::npos);
  EXPECT_EQ(parseOffer(sampleOffer()).sections[1].legacySctp, false);
  // Only a single port number makes the older form.
  EXPECT_THROW(parseOffer(replaced(legacy, "DTLS/SCTP 5001", "DTLS/SCTP webrtc-datachannel")), SdpError);
  // `legacy` itself parsed above, so the extra port number is what causes this refusal.
  EXPECT_THROW(parseOffer(replaced(legacy, "DTLS/SCTP 5001", "DTLS/SCTP 5001 5002")), SdpError);
}

TEST(WebrtcOffer, RefusesWhatCannotBeAnswered) {
  // This must match the fixture's fingerprint line byte for byte, line end included, or replaced()
  // throws while the table is being built.
  std::string fp = "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n";
  std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // The name goes into the failure message, since the offers themselves can be empty, binary or 64
  // KiB long.
  struct Case {
    const char* name;
    std::string offer;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string(65536, '\x9c')},
      {"too large", sampleOffer() + std::string(65536, 'a')},
      {"no data section", replaced(sampleOffer(), data, "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n")},
      {"two data sections", sampleOffer() + data + "a=mid:2\r\n"},
      {"no fingerprint", replaced(sampleOffer(), fp, "")},
      {"unknown fingerprint only", replaced(sampleOffer(), fp, "a=fingerprint:md5 00:11\r\n")},
      {"short digest", replaced(sampleOffer(), fp, "a=fingerprint:sha-256 0A:1B\r\n")},
      {"holdconn", replaced(sampleOffer(), "setup:actpass", "setup:holdconn")},
      {"no ice-pwd", replaced(sampleOffer(), "a=ice-pwd:Jf1cUy0u2QvVhbKqkBoPzA9S\r\n", "")},
      {"10 KiB line", sampleOffer() + "a=candidate:" + std::string(10240, '1') + "\r\n"},
      {"bad sctp-port", replaced(sampleOffer(), "sctp-port:5000", "sctp-port:70000")},
  };
  // SdpError is required by type, so a different exception escaping from the parser fails the case
  // too. The port case uses 70000, which is above the 16-bit limit of 65535.
  for (const auto& c : cases) EXPECT_THROW(parseOffer(c.offer), SdpError) << c.name;
}

// Surplus candidates are dropped and the offer still parses; they are no reason to refuse it.
TEST(WebrtcOffer, KeepsAtMost64Candidates) {
  std::string s = sampleOffer();
  // Each line is 43 to 46 bytes, so the size bound ends the loop after roughly 1,300 lines, far
  // past the cap of 64. Staying near 60000 bytes also keeps clear of the size that the "too large"
  // case expects to be refused.
  for (int i = 0; i < 10000 && s.size() < 60000; i++) s += "a=candidate:1 1 udp 1 10.0.0.1 " + std::to_string(i % 60000) + " typ host\r\n";
  EXPECT_EQ(parseOffer(s).candidates.size(), kMaxRemoteCandidates);
}

TEST(WebrtcCandidate, ParsesBrowserLinesAndRefusesOthers) {
  // The trailing generation, ufrag and network-cost pairs must not make the line fail.
  Candidate c = parseCandidate("candidate:842163049 1 udp 1677729535 203.0.113.5 51000 typ srflx raddr 10.0.0.2 rport 51000 generation 0 ufrag Qx3b network-cost 999");
  EXPECT_EQ(c.type, "srflx");
  EXPECT_EQ(c.address, "203.0.113.5");
  EXPECT_EQ(c.port, 51000);
  EXPECT_EQ(c.relAddress, "10.0.0.2");
  // Covers the leading "a=", an upper-case transport, an IPv6 address and a relay candidate
  // without raddr.
  EXPECT_EQ(parseCandidate("a=candidate:1 1 UDP 5 fe80::1 9 typ relay").address, "fe80::1");
  // Each line breaks one thing, such as a name in place of an IP address, component 0, port 99999,
  // or a tcp candidate with no tcptype.
  for (const char* bad : {"", "candidate:", "candidate:1 1 udp 5 10.0.0.1 9 typ",
                          "candidate:1 1 udp 5 abc.local 9 typ host", "candidate:1 1 sctp 5 10.0.0.1 9 typ host",
                          "candidate:1 1 udp 5 10.0.0.1 99999 typ host", "candidate:1 1 udp 5 10.0.0.1 9 typ weird",
                          "candidate:1 1 tcp 5 10.0.0.1 9 typ host", "candidate:1 0 udp 5 10.0.0.1 9 typ host",
                          "candidate:1 1 udp x 10.0.0.1 9 typ host"})
    EXPECT_THROW(parseCandidate(bad), SdpError) << bad;
}

TEST(WebrtcCandidate, JsonRoundTripAndNull) {
  IceCandidateInit c{"candidate:1 1 udp 5 10.0.0.1 9 typ host", "0", 0, "abc"};
  auto back = parseCandidateJSON(candidateJSON(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdpMid, "0");
  EXPECT_EQ(back->sdpMLineIndex, 0);
  EXPECT_EQ(back->usernameFragment, "abc");
  // Bad input gives an empty result here, where parseCandidate throws. "null" and "[]" are valid
  // JSON but not candidate objects, so they come back empty as well.
  for (const char* bad : {"null", "", "[]", "{\"candidate\":5}", "{\"sdpMLineIndex\":-1}"})
    EXPECT_FALSE(parseCandidateJSON(bad)) << bad;
}

TEST(WebrtcDcep, OpenAndAckDecodeAndBadOnesAreRefused) {
  DcepOpen o{kChannelReliable, 256, 0, "label", "proto"};
  auto m = decodeDcep(encodeOpen(o));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kDcepOpen);
  EXPECT_EQ(m->open.label, "label");
  EXPECT_EQ(m->open.protocol, "proto");
  EXPECT_EQ(m->open.priority, 256);
  EXPECT_TRUE(decodeDcep(encodeAck()));
  std::string longLabel = encodeOpen(o);
  // Bytes 8 and 9 hold the label length, high byte first, so this turns 5 into 200 in a message of
  // 22 bytes.
  longLabel[9] = char(200);  // label length beyond the message
  // Cutting at 11 bytes leaves the 12-byte fixed header one short, and the added "x" checks that
  // leftover bytes are refused. The last string passes its length because the literal would
  // otherwise end at the zero byte.
  for (const std::string& bad : {std::string(), std::string("\x07"), longLabel, encodeOpen(o).substr(0, 11),
                                 encodeOpen(o) + "x", std::string("\x02\x00", 2)})
    EXPECT_FALSE(decodeDcep(bad));
}

TEST(WebrtcIceServers, BadUrlsAreRefused) {
  Settings s;
  // URLs are checked when the connection is created, before any offer is set. The list covers a
  // wrong scheme, a missing host, ports 0 and 99999, an unsupported transport and an unclosed IPv6
  // bracket.
  for (const char* url : {"http://x", "turn:", "turn:h:0", "turn:h:99999", "turn:h?transport=sctp", "stun:[::1"})
    EXPECT_THROW(PeerConnection::create(s, {{{url}, "u", "p"}}), Error) << url;
  // One server entry may carry several URLs, and the port may be left out, as in the turns one.
  EXPECT_NO_THROW(PeerConnection::create(s, {{{"stun:127.0.0.1:3478", "turn:[::1]:3478?transport=tcp", "turns:127.0.0.1"}, "u", "p"}}));
}

}  // namespace
