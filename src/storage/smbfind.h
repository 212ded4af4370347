#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

// Finding the SMB servers of the home network that announce "_smb._tcp.local" by multicast
// DNS: one query (and one repeat), 1.5 seconds of listening, then the answers joined.
namespace th {

struct Found {
  std::string Name;  // the service instance, shown to the person
  std::string Host;  // IPv4, dotted
  int Port = 445;
};
Json toJson(const Found& f);

// What the answers of one discovery said, joined only after the window, so that records may
// arrive in any order and in any datagram.
struct FoundTables {
  std::vector<std::string> instances;                          // PTR answers in arrival order, repeats kept
  std::map<std::string, std::pair<std::string, int>> services;  // instance -> (target host, port)
  std::map<std::string, std::string> addrs;  // lower-cased host -> IPv4; "@" + instance -> answer's source
};

// Reads one datagram from `source` (dotted IPv4) into the tables; anything malformed ends the
// reading of that datagram, never more.
void readAnswers(std::string_view dgram, const std::string& source, FoundTables& t);
// The servers the tables resolve to an address, by display name in byte order.
std::vector<Found> joinFound(const FoundTables& t);
// The whole discovery; never fails (no socket, silence or garbage give fewer entries).
std::vector<Found> discoverSMB();

constexpr const char* kSmbService = "_smb._tcp.local";

}  // namespace th
