#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The session descriptions and ICE candidate texts of an answer-only data-channel peer: an
// offer parsed into what the answer needs, the answer written from it, and single candidate
// lines parsed for the ICE agent. Parsers throw SdpError with a short English text.
namespace th::webrtc {

struct SdpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr size_t kMaxOfferBytes = 65536;
constexpr size_t kMaxRemoteCandidates = 64;
constexpr size_t kMaxSdpLine = 4096;

// One "candidate:" line of ICE (with or without the "a=" prefix).
struct Candidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;    // an IPv4 or IPv6 literal
  int port = 0;
  std::string type;       // host, srflx, prflx, relay
  std::string tcpType;    // active, passive, so (tcp only)
  std::string relAddress;
  int relPort = 0;
};
// Throws SdpError for a line that is not a usable candidate (names instead of addresses,
// unknown types, bad numbers, longer than kMaxSdpLine).
Candidate parseCandidate(std::string_view line);

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string digest;     // raw bytes
};

struct Offer {
  struct Section {
    std::string media;  // "audio", "video", "application", ...
    std::string proto;
    std::string formats;
    std::string mid;
    bool data = false;  // the data-channel section
    // The data section in the older form "DTLS/SCTP <port>" with "a=sctpmap", which some
    // offerers still write; the answer then uses it too.
    bool legacySctp = false;
  };
  std::vector<Section> sections;  // in their order
  size_t dataIndex = 0;           // index of the data-channel section
  std::string ufrag, pwd;
  std::vector<Fingerprint> fingerprints;  // only the algorithms we can check
  std::string setup;                      // "actpass", "active" or "passive"
  int sctpPort = 5000;
  uint64_t maxMessageSize = 65536;        // what the peer takes per message
  bool trickle = false;
  std::vector<Candidate> candidates;      // at most kMaxRemoteCandidates; others dropped
};
// Throws SdpError for anything the answer cannot be made from: empty or oversized text, no
// session version, no data-channel section or two of them, missing ICE credentials, no
// fingerprint of a known algorithm, a setup other than actpass/active/passive.
Offer parseOffer(std::string_view sdp);

struct AnswerParams {
  std::string ufrag, pwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  bool dtlsClient = true;   // "a=setup:active", else "a=setup:passive"
  uint64_t maxMessageSize = 262144;
  uint64_t sessionId = 0;
};
std::string writeAnswer(const Offer& offer, const AnswerParams& p);

// "AB:CD:..." of the raw digest.
std::string fingerprintText(std::string_view digest);

}  // namespace th::webrtc
