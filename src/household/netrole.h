#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

// Where a request comes from and what this machine's own addresses are: the client address
// of a request, its network role, the private LAN networks this machine sits on, its
// preferred LAN address and its address on the player's overlay network.
namespace th {

// The address of the peer-to-peer tunnel: requests through the forwarder carry it.
inline constexpr std::string_view kTunnelIP = "198.18.0.1";

// The request's client address: the TCP peer, or the forwarded address when the peer is
// this machine's loopback; in developer mode the X-Dev-IP header wins. A forwarded address
// that names a loopback address or the tunnel address is ignored: only a forger sends one.
std::string clientIP(const http::Request& r);

// The text parses as an address in 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool isLoopback(std::string_view ip);
// The text parses as an IPv4 address (plain or IPv4-mapped) in 10/8, 172.16/12 or
// 192.168/16. IPv6 addresses are never private here.
bool isPrivate(std::string_view ip);

// "admin" (owner range), "guest" (guest range), "lan" (this machine, the tunnel, the home
// LAN when allowed) or "" (refused). Reads the state afresh on each call; call outside mutate.
std::string netRole(std::string_view ip);

// The interface name looks like a virtual adapter (bridge, tunnel, VPN, container).
bool virtualIfName(std::string_view name);

// One private IPv4 network of this machine.
struct LanNet {
  std::array<uint8_t, 4> ip{};
  std::vector<uint8_t> mask;  // as the interface reports it: 4 (or 16) bytes
  bool gw = false;            // not a virtual interface: may lead to the home router
  bool wired = false;         // the name looks like Ethernet
};
using LanNets = std::shared_ptr<const std::vector<LanNet>>;

// One address of an interface, as the operating system reports it.
struct IfAddr {
  std::string name;
  bool up = false, loopback = false;
  std::string ip;             // text form; IPv4 or IPv6
  std::vector<uint8_t> mask;  // 4 bytes for IPv4
};
// Every interface address of this machine, in the order the system reports them.
std::vector<IfAddr> interfaceAddrs();

// This machine's private LAN networks (the overlay ranges left out). Kept for 30 s while
// non-empty; an empty list is rebuilt on every call. Safe from any thread.
LanNets lanNets();
// The LAN networks among the given interface addresses, skipping those that begin with
// either overlay prefix.
std::vector<LanNet> lanNetsFrom(const std::vector<IfAddr>& addrs, std::string_view ownerPrefix,
                                std::string_view guestPrefix);
// Forgets the cached list (tests only).
void lanNetsResetForTest();

// The address is private and lies in one of this machine's LAN networks.
bool isLanIP(std::string_view ip);
bool ipInNets(std::string_view ip, const std::vector<LanNet>& nets);

// TARNHOLD_LAN_IP when set; else the network holding the default gateway; else the first
// network, preferring real interfaces and then wired ones; "" when there is none.
std::string lanIP();
// The choice of lanIP among the given networks and gateway address ("" when unknown).
std::string pickLanIP(const std::vector<LanNet>& nets, std::string_view gateway);

// This machine's address on the overlay network, or "". The interface list behind it is
// read at most once in 5 s; the overlay prefix is applied afresh on each call.
std::string tarnlumeIP();

// The server's base addresses for the client, "http://<ip>:<port>/" or "".
struct Bases {
  std::string Lan, Tarnlume;
  template <class V> void visit(V& v) { v("lan", Lan); v("tarnlume", Tarnlume); }
};
Bases getBases();

// The overlay range prefixes in force ("10.100.0." and "10.100.255." unless set).
std::string ownerNetPrefix();
std::string guestNetPrefix();

}  // namespace th
