#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// DNS messages (RFC 1035) as multicast DNS uses them (RFC 6762, RFC 6763): questions and
// resource records of the types PTR, SRV, TXT, A, AAAA and NSEC (other types keep their raw
// data), name compression on both sides. Names are dotted text ending in "." ("Living
// Room._hap._tcp.local."); a "." or "\" inside a label is written "\." or "\\".
namespace th::mdns {

enum RecordType : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kNSEC = 47, kANY = 255 };
constexpr uint16_t kClassIN = 1;
// The class's top bit: unicast-response wanted (questions) or cache-flush (answers).
constexpr uint16_t kTopBit = 0x8000;
constexpr uint16_t kFlagResponse = 0x8000, kFlagAuthoritative = 0x0400;

struct DnsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Question {
  std::string name;
  uint16_t type = kPTR;
  uint16_t cls = kClassIN;  // with the unicast-response bit when asked
  bool unicast() const { return cls & kTopBit; }
};

struct Record {
  std::string name;
  uint16_t type = kA;
  uint16_t cls = kClassIN;  // with the cache-flush bit when set
  uint32_t ttl = 120;
  std::string target;                       // PTR: the name pointed at; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;             // TXT: the strings ("key=value")
  std::string addr;                         // A: 4 bytes, AAAA: 16 bytes, raw
  std::string next;                         // NSEC: the next name
  std::vector<uint16_t> types;              // NSEC: the types present, ascending
  std::string rdata;                        // any other type: the raw data
};

struct Message {
  uint16_t id = 0, flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
};

// Encodes, compressing repeated name suffixes. Throws DnsError for a label over 63 bytes, a
// name over 255, a TXT string over 255 or an address of the wrong size.
std::string encode(const Message& m);
// Decodes a whole message and refuses rather than guesses: compression loops, pointers that
// do not point backwards, names over 255 bytes, reserved label kinds, lengths past the end,
// record data that does not fill its length, and bytes after the last record throw DnsError.
Message decode(std::string_view bytes);

// A one-question query for `name`'s PTR records (ID 0, class IN with the unicast-response bit).
std::string mdnsQuery(std::string_view name);

// The name at `pos`, read the forgiving way a one-shot browser reads answers it did not ask
// for: labels taken byte for byte and joined with "." (no escaping, no trailing "."),
// pointers followed by their low 14 bits, at most 64 labels and pointers in all. Returns the
// name and the position after it (after the first pointer when one was followed). A label or
// pointer that runs past the end gives ("", size); a name that reaches the end or the step
// limit without its zero byte keeps what was read and also gives size. Never throws.
struct NameAt {
  std::string name;
  size_t next = 0;
};
NameAt dnsName(std::string_view msg, size_t pos);
constexpr int kNameSteps = 64;

// Names compare case-insensitively (ASCII), with or without the trailing ".".
bool sameName(std::string_view a, std::string_view b);
// One label written for a dotted name (escaping "." and "\").
std::string escapeLabel(std::string_view label);
// The value of "key=..." among TXT strings; empty when absent.
std::string txtValue(const std::vector<std::string>& txt, std::string_view key);

}  // namespace th::mdns
