#pragma once
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "smarthome/dohome.h"
#include "smarthome/model.h"

// "Search home network": DoHome discovery, a multicast DNS browse and the Tuya beacon
// listener side by side, and what the owner can do with each device found.
namespace th {

// The service types browsed, with the label each is reported under, in order.
extern const std::vector<std::pair<std::string, std::string>> scanServiceTypes;

// One received datagram and its sender's address.
struct pkt {
  std::string b, src;
};

// One service instance the browse found.
struct mdnsHit {
  std::string Type;      // "_hap._tcp"
  std::string Instance;  // the PTR target as received
  std::string Host;      // the SRV target; empty when none was heard
  std::string IP;        // the host's A address, else the PTR answer's sender
  std::map<std::string, std::string> Txt;  // lower-cased keys
};

struct ScanItem {
  std::string IP, Name, Kind, Status, Model;
  template <class V> void visit(V& v) {
    v("ip", IP); v("name", Name); v("kind", Kind); v("status", Status); v("model", Model, kOmitEmpty);
  }
};

// The whole scan (about 7 s): merges the plugs and Tuya devices it finds into the record and
// returns the rows by status ("connected", "needKey", "hkFree", "later", "inHome", "hub"),
// then name. Never throws for what the network does.
std::vector<ScanItem> smartScan();
// The rows of one scan's findings; `own` holds this machine's LAN addresses. Reads the record.
std::vector<ScanItem> scanRows(const std::vector<doHomePong>& answers, const std::vector<tuyaBeacon>& beacons,
                               const std::vector<mdnsHit>& hits, const std::set<std::string>& own);

// Browses the service types until `timeout` after the call.
std::vector<mdnsHit> mdnsScan(const std::vector<std::string>& types, std::chrono::milliseconds timeout);
// The instances the received answers describe (datagrams that do not decode are skipped).
std::vector<mdnsHit> mdnsHits(const std::vector<pkt>& received);
// The readable instance name: "Living Room._hap._tcp.local." gives "Living Room".
std::string unescapeDNS(std::string_view name);

}  // namespace th
