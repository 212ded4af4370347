/*
 * Checks the DNS message codec from both sides: a hand-written packet fixes the wire format, a
 * message built from structs goes through encode and decode, and a table of broken packets must
 * each raise DnsError. Encoding a decoded message again and comparing the bytes also covers fields
 * that have no check of their own.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/mdns/dns.h"

using namespace th;
using namespace th::mdns;

namespace {
// A typo in a test's hex throws std::bad_optional_access here, which EXPECT_THROW for DnsError
// does not accept as a refusal.
std::string unhex(std::string_view s) { return hexDecode(s).value(); }
}  // namespace

TEST(Dns, CompressedAnswerDecodesAndEncodesToTheSameBytes) {
  // A response as a responder on the network writes it: a PTR whose target points back at
  // the question-less owner name, and an SRV whose owner and host point into the PTR.
  std::string wire;
  // Offsets count from the start of the message. The owner name begins at 12, right after the
  // header, so c00c repeats "_hap._tcp.local." and c016 (22) only "local.". The PTR's data begins
  // at 39, so c027 is the full "Tarnhold._hap._tcp.local.".
  wire = unhex(
      "000084000000000100000001"
      "045f686170045f746370056c6f63616c00000c000100001194000b085461726e686f6c64c00c"
      "c027002180010000007800" "0d00000000" "1f9004686f7374c016");
  Message m = decode(wire);
  ASSERT_EQ(m.answers.size(), 1u);
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_EQ(m.flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_EQ(m.answers[0].name, "_hap._tcp.local.");
  EXPECT_EQ(m.answers[0].target, "Tarnhold._hap._tcp.local.");
  const Record& srv = m.additional[0];
  EXPECT_EQ(srv.name, "Tarnhold._hap._tcp.local.");
  EXPECT_EQ(srv.type, kSRV);
  EXPECT_EQ(srv.cls, kClassIN | kTopBit);
  EXPECT_EQ(srv.port, 8080);
  EXPECT_EQ(srv.target, "host.local.");
  // Equal bytes mean the encoder must choose the same pointers, also inside PTR and SRV data.
  EXPECT_EQ(encode(m), wire);
}

TEST(Dns, EveryRecordTypeRoundTrips) {
  Message m;
  m.id = 7;
  m.questions.push_back({"_hap._tcp.local.", kPTR, uint16_t(kClassIN | kTopBit)});
  Record txt{.name = "Living Room\\.1._hap._tcp.local.", .type = kTXT, .ttl = 4500};
  txt.txt = {"c#=2", "md=Living Room", "sf=1"};
  Record a{.name = "host.local.", .type = kA, .addr = std::string("\x0a\x4d\x00\x01", 4)};
  Record aaaa{.name = "host.local.", .type = kAAAA, .addr = std::string(16, '\x01')};
  // Type 300 lies in the second 256-type window of the NSEC bitmap (256 + 44), so two window
  // blocks are written. The types are listed in ascending order because a bitmap cannot record any
  // other.
  Record nsec{.name = "host.local.", .type = kNSEC, .next = "host.local.", .types = {kA, kAAAA, kSRV, 300}};
  Record other{.name = "x.local.", .type = 99, .rdata = "raw"};
  m.answers = {txt, a};
  m.authority = {nsec};
  m.additional = {aaaa, other};
  std::string wire = encode(m);
  Message back = decode(wire);
  EXPECT_TRUE(back.questions[0].unicast());
  EXPECT_EQ(back.answers[0].name, txt.name);  // the "." inside the label survives
  EXPECT_EQ(back.answers[0].txt, txt.txt);
  EXPECT_EQ(txtValue(back.answers[0].txt, "md"), "Living Room");
  EXPECT_EQ(back.answers[1].addr, a.addr);
  EXPECT_EQ(back.authority[0].types, nsec.types);
  EXPECT_EQ(back.additional[0].addr, aaaa.addr);
  EXPECT_EQ(back.additional[1].rdata, "raw");
  EXPECT_EQ(encode(back), wire);
  EXPECT_TRUE(sameName("TARNHOLD._hap._tcp.local", "tarnhold._HAP._tcp.local."));

  // A label holds at most 63 bytes. The name below has legal labels of 60, but 5 * 61 + 1 = 306
  // bytes exceed the limit of 255.
  EXPECT_THROW(encode(Message{.questions = {{std::string(64, 'a') + ".local."}}}), DnsError);
  std::string longName;
  for (int i = 0; i < 5; i++) longName += std::string(60, 'a') + ".";
  EXPECT_THROW(encode(Message{.questions = {{longName}}}), DnsError);
}

TEST(Dns, RefusesRatherThanGuesses) {
  // A 12-byte header with one question, so the question's name starts at offset 12 (0x0c). That
  // makes c00c there point to itself and c00e point past itself. After the label 0161, c00c does
  // point backwards and still loops.
  std::string head1q = "000000000001000000000000";
  struct Case {
    const char* why;
    std::string hex;
  } cases[] = {
      {"pointer to itself", head1q + "c00c00010001"},
      {"pointer forwards", head1q + "c00e00010001" + "0161" + "00"},
      {"pointer loop through a label", head1q + "0161c00c00010001"},
      {"reserved label type", head1q + "4161" "0000010001"},
      {"name past the end", head1q + "05616263"},
      {"name over 255 bytes", head1q + [] {
         std::string s;
         for (int i = 0; i < 5; i++) s += "3f" + std::string(126, '6');
         return s + "0000010001";
       }()},
      {"question cut short", head1q + "0000"},
      {"counts beyond the message", "000000000000000500000000"},
      {"record data past the end", "000084000000000100000000" "00" "00010001" "00000078" "00ff" "0a000001"},
      {"A of five bytes", "000084000000000100000000" "00" "00010001" "00000078" "0005" "0a00000101"},
      {"TXT string past its record", "000084000000000100000000" "00" "00100001" "00000078" "0002" "0561"},
      {"bytes after the last record", head1q + "0000010001" + "ff"},
      {"header cut short", "0000"},
  };
  for (auto& c : cases) EXPECT_THROW(decode(unhex(c.hex)), DnsError) << c.why;
}
