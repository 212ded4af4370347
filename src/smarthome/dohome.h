#pragma once
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/netrole.h"

// DoHome Wi-Fi plugs: their UDP text protocol on port 6091, discovery and control.
namespace th {

inline constexpr int kDoHomePort = 6091;

// "&"-separated key=value pairs: the text trimmed, pieces split at their first "=", pieces
// without "=" or starting with it ignored, nothing decoded, a later key replacing an earlier.
using KVMap = std::map<std::string, std::vector<std::string>>;
KVMap parseKV(std::string_view text);
// The value of a key, "" when missing.
std::string kvGet(const KVMap& m, const std::string& key);

// One answer to a discovery ping.
struct doHomePong {
  std::string ID, IP, Name, Type;
  bool operator==(const doHomePong&) const = default;
};
// The answer in one datagram from `sender`, or nothing when it is no pong with a device id.
std::optional<doHomePong> doHomeDecodePong(std::string_view datagram, std::string_view sender);

// Where a discovery pings: the broadcast targets (255.255.255.255, each network's directed
// broadcast, the record's device addresses) and, with sweep, every host of the networks of
// /22 or narrower in ascending order, without this machine's own addresses.
struct DiscoverPlan {
  std::vector<std::string> targets, sweep;
};
DiscoverPlan doHomePlan(const std::vector<LanNet>& nets, const std::vector<std::string>& ownAddrs,
                        const std::vector<std::string>& recordAddrs, bool sweep);

// Pings the LAN and collects answers for `wait` after the last ping; the first answer per
// device id, in arrival order. Empty when no socket can be opened.
std::vector<doHomePong> doHomeDiscover(std::chrono::milliseconds wait, bool sweep);

// A failed control request: "bad ip", "bad reply", "res <value>" or the socket's error.
struct DoHomeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Sends one control request ({"cmd":5,"op":1} and the like) with up to 3 tries of 1.2 s;
// returns the decoded "op" object of the answer or throws DoHomeError.
Json doHomeCtrl(const std::string& ip, const std::string& id, const Json& op);
// The request text of a control request.
std::string doHomeCtrlText(const std::string& id, const Json& op);

// The device id can stand unescaped in a control request: no "&", "=", brackets, braces,
// white space or control characters, and not empty.
bool doHomeSafeID(std::string_view id);

}  // namespace th
