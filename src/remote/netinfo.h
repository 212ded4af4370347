#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "household/netrole.h"

// What the owner looks at when a family member cannot connect: the network warnings of the
// admin home, the connection details of the Connection page and the interface rules behind
// them. The refused-client log line and page (server/denied.h) are made here too.
namespace th {

// One network warning; empty members are left out of its JSON.
struct netWarn {
  std::string Code;  // "pubIface", "pubSeen", "loginOnly" or a second-copy code
  std::string IP;
  std::string Name;
  int64_t Index = 0;  // an interface index; this platform has none to give
  int64_t At = 0;     // Unix seconds of the event
  Json json() const;
};

// One address of this machine as the connection details list it.
struct netAddr {
  std::string IP;
  std::string Iface;  // "NAS" for the LAN address no interface has
  std::string Kind;   // "lan" or "tunnel"
  bool Main = false;  // the LAN address the companion app keeps
  std::string Note;   // "tarnlume", "tailscale", "zerotier" or "vpn"
  Json json() const;
};

// The warnings in order: public interface addresses, a public client seen in the last 30
// days, a server that starts only at login, then the second copy's. Never throws.
Json netWarnings();

// The interface is a container or virtual bridge (its name, any case).
bool dockerIface(std::string_view name);
// The tunnel kind of an address on an interface: "tarnlume" for the overlay prefixes,
// "tailscale", "zerotier", "vpn" or "" (no tunnel).
std::string tunnelNote(std::string_view name, std::string_view ip);
// This machine's LAN and tunnel addresses.
std::vector<netAddr> netAddrs();
// The same rules over given interface addresses, LAN address and overlay prefixes.
std::vector<netAddr> netAddrsFrom(const std::vector<IfAddr>& addrs, const std::string& lan,
                                  std::string_view ownerPrefix, std::string_view guestPrefix);

// The connection helper's local addresses for a peer id: "http://th-<hash>.localhost:<port>"
// and "http://127.0.0.<n>:<port>"; they depend only on the id.
std::pair<std::string, std::string> connectURLs(std::string_view peer);
// The node's addresses with the trailing "/p2p/<own>" cut, circuit addresses kept whole.
std::vector<std::string> p2pAddrsShown(const std::vector<std::string>& addrs, const std::string& own);
// The "net" member of the remote-access admin object.
Json netInfoView();

// Marking a network private: not available on this platform (always throws badAction).
void winSetPrivate(int64_t index);

// "&", "<", ">" and the double quote as entities; nothing else changes.
std::string htmlEsc(std::string_view s);

// The refused-client memory keeps at most this many addresses.
inline constexpr size_t kDeniedCap = 4096;
// Addresses the refused-client memory holds now (tests).
size_t deniedRemembered();

}  // namespace th
